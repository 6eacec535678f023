#pragma once
// What a signed-in browser may not write: anything that chooses what this computer runs. The desktop
// window writes these as the user's own hand; a browser (possibly elsewhere, possibly a page left open)
// may change everything else in the same files and settings, and may send back unchanged what it was
// shown. Refused: environment variables that change what a process loads or runs, the agents' hooks
// and command helpers, MCP server commands, and existing executable files.
#include <filesystem>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// Whether an environment variable changes which program, library or start-up code a process loads or
// runs: LD_*, DYLD_*, *_PRELOAD, *PATH, the interpreters' option and library variables (NODE_*,
// PYTHON*, PERL5*, RUBY*, *_OPTIONS, *OPT), the shells' start-up files, editors, pagers and password
// helpers, GIT_*, npm's settings, and the variables that move the home or the agents' configuration
// folders. Names compare without letter case. Providers' own variables that the patterns would catch
// (NODE_EXTRA_CA_CERTS, NODE_TLS_REJECT_UNAUTHORIZED, NODE_USE_ENV_PROXY) are allowed.
bool changes_what_runs(std::string_view env_name);

// The message of a refused change: "{what} runs programs on this computer; change it in the desktop app".
Err desktop_only_change(std::string_view what);

// A browser's `update_cli_config` patch against the Claude tool's current settings: refused when it
// adds or changes `hooks`, a command helper (`apiKeyHelper`, `statusLine`, ...), `mcpServers`, or an
// `env` entry that `changes_what_runs`. Removing such a key is allowed.
Status check_browser_cli_config_patch(const Json& patch, const Json& current);
// The same for `update_codex_config` against the Codex tool's current configuration: `notify`,
// `mcp_servers`, `hooks`, variables that `changes_what_runs` in `shell_environment_policy.set`, and the
// same inside each of `profiles`.
Status check_browser_codex_config_patch(const Json& patch, const Json& current);
// A browser's `write_text_file` of `content` to the resolved path: refused over an existing executable
// file, and for the agents' configuration files (a `.claude` folder's settings, `hooks.json`,
// `.mcp.json`, `plugin.json`, the Codex `config.toml`) when the new text adds or changes what runs or
// cannot be read the way the agent reads it. `input` is the path as sent, for the message.
Status check_browser_file_write(const std::filesystem::path& resolved, std::string_view input,
                                std::string_view content);

}  // namespace qd
