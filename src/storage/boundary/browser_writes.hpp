#pragma once
// What a signed-in browser may not write: anything that chooses what this computer runs. The desktop
// window writes these as the user's own hand; a browser (possibly elsewhere, possibly a page left open)
// may send back unchanged what it was shown. In the agents' settings files (by the configuration
// commands or a file write) it may change only the keys of one allow-list (settings_allow_list.hpp).
// Refused besides: environment variables a browser may not set (browser_variables.hpp), MCP and LSP
// servers that start a program, front matter and shell lines of the files the CLIs expand (storage/boundary/expanded_text.hpp),
// existing executable files and the files of a Git folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/boundary/agent_file_secrets.hpp"
#include "storage/boundary/browser_variables.hpp"
#include "storage/boundary/refusals.hpp"
#include "storage/boundary/settings_allow_list.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// A browser's `update_cli_config` patch (top-level keys, null removes) against the Claude tool's current
// settings, by the allow-list of `check_browser_settings_change`.
Status check_browser_cli_config_patch(const Json& patch, const Json& current);
// The same for `update_codex_config` against the Codex tool's current configuration, its `profiles` too.
Status check_browser_codex_config_patch(const Json& patch, const Json& current);
// A browser's `update_codex_hooks` against the hooks the file holds: an event given a hook group the file
// does not hold is refused; removing or reordering groups is allowed.
Status check_browser_codex_hooks(const Json& hooks, const Json& current);
// A browser's MCP server definition, as `add_mcp_server` (the Claude tool's JSON) or
// `add_codex_mcp_server` (the Codex tool's table) receive it: a server the agent starts as a program
// (`command`, a "stdio" type, or a Claude definition that is not "http" or "sse") or that runs a helper
// (`headersHelper`) is refused. What is left carries literal values only: members outside one list
// (url, headers, the tools' switches and limits) are refused, so are the members that take a value from
// the environment (`bearer_token_env_var`, `env_http_headers`, `env`, ...), and so is any name or text
// that names a variable ("${NAME}", "$NAME"), which the Claude tool would expand to this computer's
// value and send to the server.
Status check_browser_mcp_server(const Json& definition, std::string_view name);
// What the refusal of an MCP server that starts a program says after its name.
inline constexpr std::string_view kStartsProgram = "starts a program on this computer";
// What a plugin's marketplace entry or its folder carries that starts programs: inline `hooks`,
// `mcpServers` or `lspServers` of the entry, a `hooks` folder, `hooks.json`, `.mcp.json`, `.lsp.json` or
// a manifest (`.claude-plugin/plugin.json`) naming them, or a command, agent, skill or output style whose
// Markdown `check_browser_expanded_text` refuses (or that cannot be looked through). Empty when none.
std::string plugin_runs_programs(const Json& entry, const std::filesystem::path* folder);
// What a browser's file write is to the agents, worked out once from the file's real path: a file they
// expand (`is_expanded_file` by its names, or `in_expanded_place` where links put it), and how they read it
// as configuration (`config_layer_at` by real path, else `agent_config_file_kind` and `settings_file_of`
// by name). `call_folders` are the call's own working folders, looked through with the known projects.
struct BrowserWriteTarget {
  std::filesystem::path resolved;
  std::string input;  // the path as sent, for the messages
  bool expanded = false;
  std::optional<AgentConfigFile> config;  // how its secrets are masked
  std::optional<SettingsFile> settings;   // the allow-list of its keys
  bool codex_role = false;                // a Codex role file: a layer of `config.toml` with a role's own keys
};
BrowserWriteTarget browser_write_target(const std::filesystem::path& resolved, std::string_view input,
                                        const std::vector<std::filesystem::path>& call_folders = {});

// How an agent reads the file as configuration, by its real path (`config_layer_at`) and else by its
// name (`agent_config_file_kind`): what a browser reads of it has its secrets masked.
std::optional<AgentConfigFile> agent_config_kind_at(const std::filesystem::path& resolved,
                                                    const std::vector<std::filesystem::path>& call_folders = {});

// A browser's `write_text_file` of `content` to the target, against the file's text now (empty when it
// has none): refused inside a `.git` folder or over a `.git` file, and over an existing executable file;
// for an expanded file, as `check_browser_expanded_text`; for a configuration file when the new text
// changes a key its allow-list does not give a browser, or cannot be read the way the agent reads it.
// A role file's own keys (`name`, `description`, `developer_instructions` as texts and
// `nickname_candidates` as a list of texts) are a browser's; every other key is checked as in `config.toml`.
Status check_browser_written_text(const BrowserWriteTarget& target, std::string_view content, std::string_view current);
// The same with the target worked out here and the file's text read here.
Status check_browser_file_write(const std::filesystem::path& resolved, std::string_view input,
                                std::string_view content);
// A browser's whole write on one way: the masks of a configuration file's secrets put back from the
// text now, the addresses its stored keys go to kept (`check_browser_agent_config_text_addresses`),
// then `check_browser_written_text`. The text to write.
Result<std::string> browser_write_content(const BrowserWriteTarget& target, std::string content);

}  // namespace qd
