#pragma once
// The browser rows of the extension commands (MCP servers of both agents, the MCP registry, plugins and
// marketplaces): each reads its snake_case parameters and calls the desktop command's body.
#include <span>

#include "web_server/dispatch.hpp"

namespace qd {

std::span<const WsMethod> extension_web_methods();

}  // namespace qd
