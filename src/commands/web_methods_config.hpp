#pragma once
// The browser rows of the agent-settings and agent-configuration commands: each reads its snake_case
// parameters and calls the desktop command's body.
#include <span>

#include "web_server/dispatch.hpp"

namespace qd {

std::span<const WsMethod> agent_config_web_methods();

}  // namespace qd
