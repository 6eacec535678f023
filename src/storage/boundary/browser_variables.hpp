#pragma once
// The environment variables a signed-in browser may set for the agents, in a provider's extra
// variables, the Codex provider's `env_key`, the Claude tool's `env`, the Codex tool's
// `shell_environment_policy.set` and an MCP server's variables: the providers' own, and those whose
// name and value say a limit, a time-out or a switch. Any other may name what a process loads or runs.
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// Whether a browser may set an environment variable for the agents, by its name: the providers'
// variables that the settings and the interface use (endpoints, keys, model names, regions and AWS
// profile, time limits, proxies and their certificates) and any `*_API_KEY`. Names compare without
// letter case.
bool browser_may_set_variable(std::string_view env_name);
// Whether a browser may set the variable to this value: a provider's variable (any scalar), or one
// whose name says a limit, a time-out or a switch (`BASH_DEFAULT_TIMEOUT_MS`, `DISABLE_TELEMETRY`,
// `CLAUDE_CODE_MAX_OUTPUT_TOKENS`) and none of a program, a path, an address, a key or a loader
// (`BASH_ENV`, `NODE_OPTIONS`, `LD_*`, `*_PATH`, `*_URL`, `*_SHELL`, ...), set to a number, a switch or
// a fixed word. Every other variable may change what a process loads or runs, so only the desktop sets it.
bool browser_may_set_variable_to(std::string_view env_name, const Json& value);
// What a refusal of such a variable says after its name.
inline constexpr std::string_view kVariableRefusal =
    "is not a variable a browser may set: it may name a program, a path, an address or a key";
// The refusal of a variable a browser may not set, named as `where` says ("platform_credentials.extra_env.X").
Err desktop_only_variable(std::string_view where);
// Refuses every name of the object `env` that a browser may not set with its value, all in one
// message; `where` prefixes each name.
Status check_browser_variables(const Json& env, std::string_view where);

}  // namespace qd
