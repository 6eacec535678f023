#pragma once
// The web server's five commands: apply a configuration (`restart_web_server`), report where it runs
// (`get_web_server_status`), reveal and replace the access token, and suggest the address under which
// another device on the local network reaches it (`get_local_ip`, the only one that runs at once).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "platform/network.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace qd {

struct AppState;
struct WebServerContext;

// The application's shared objects as the web server receives them.
WebServerContext web_server_context(AppState& state);

namespace cmd {

// The body of `get_web_server_status`: {bind, enabled, port, running, warning?}. While the server runs
// (`port` not 0) it reports the live port and `bind`, otherwise the configured ones; `warning` is shown
// as given (the web view passes the start-up warning, a browser none).
Task<OJson> get_web_server_status(Runtime& rt, uint16_t port, std::string bind, std::optional<std::string> warning);

}  // namespace cmd

std::span<const CommandSpec> web_server_commands();

// Addresses another device on the local network can reach: IPv4 10/8, 172.16/12 and 192.168/16, IPv6
// fd00::/8.
bool is_lan_address(std::string_view address);
// The first local-network address of the family, in the list's order.
std::optional<InterfaceAddress> first_lan_address(const std::vector<InterfaceAddress>& addresses, bool v6);

}  // namespace qd
