#pragma once
// What a signed-in browser may not write: anything that chooses what this computer runs. The desktop
// window writes these as the user's own hand; a browser (possibly elsewhere, possibly a page left open)
// may send back unchanged what it was shown. In the agents' settings files (by the configuration
// commands or a file write) it may change only the keys of one allow-list (settings_allow_list.hpp).
// Refused besides: environment variables outside the providers' own, MCP and LSP servers that start a
// program, front matter and shell lines of the files the CLIs expand (storage/boundary/expanded_text.hpp),
// existing executable files and the files of a Git folder.
#include <filesystem>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// Whether a browser may set an environment variable for the agents: the providers' variables that the
// settings and the interface use (endpoints, keys, model names, regions and AWS profile, time limits,
// proxies and their certificates) and any `*_API_KEY`. Every other name may change what a process
// loads or runs (`LD_PRELOAD`, `AWS_CONFIG_FILE`, `CLAUDE_CODE_SHELL_PREFIX`, ...), so only the desktop
// sets it. Names compare without letter case.
bool browser_may_set_variable(std::string_view env_name);
// The refusal of a variable a browser may not set, named as `where` says ("platform_credentials.extra_env.X").
Err desktop_only_variable(std::string_view where);
// Refuses the first name of the object `env` that a browser may not set; `where` prefixes the name.
Status check_browser_variables(const Json& env, std::string_view where);

// The message of a refused change: "{what} runs programs on this computer; change it in the desktop app".
Err desktop_only_change(std::string_view what);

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
// What a plugin's marketplace entry or its folder carries that starts programs: inline `hooks`,
// `mcpServers` or `lspServers` of the entry, a `hooks` folder, `hooks.json`, `.mcp.json`, `.lsp.json` or
// a manifest (`.claude-plugin/plugin.json`) naming them, or a command, agent, skill or output style whose
// Markdown `check_browser_expanded_text` refuses (or that cannot be looked through). Empty when none.
std::string plugin_runs_programs(const Json& entry, const std::filesystem::path* folder);
// A browser's `write_text_file` of `content` to the resolved path: refused inside a `.git` folder or
// over a `.git` file, and over an existing executable file; for the agents' settings and configuration
// files (`settings_file_of`) when the new text changes a key the allow-list does not give a browser, or
// cannot be read the way the agent reads it; for a file the CLIs expand (`is_expanded_file`), as
// `check_browser_expanded_text`. `input` is the path as sent, for the message.
Status check_browser_file_write(const std::filesystem::path& resolved, std::string_view input,
                                std::string_view content);

}  // namespace qd
