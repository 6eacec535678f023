#pragma once
// Which control requests a signed-in browser may hand a live session. A control request reaches the
// agent as it is sent: the Claude CLI also takes requests that add MCP servers, hooks, settings and
// addresses to the running session (`mcp_set_servers`, `apply_flag_settings`, `initialize`), which a
// browser may not add. So a browser's request passes only when its subtype is one of the chat's own
// controls, with only that control's members, each of its shape; the desktop window sends any.
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// The request object as the agent will receive it ({"subtype": ..., members...}). The refusal names the
// subtype or the member and why.
Status check_browser_control_request(const Json& request);

}  // namespace qd
