#pragma once
// Browser connections over the WebSocket at "/ws": the upgrade with its checks (a proper handshake
// request, the Origin, then a session cookie or the access token), and one connection per socket running
// the channel A and B forwarders, the session loop and the heartbeat over a per-connection write queue.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "web_server/http_server.hpp"
#include "web_server/ws_socket.hpp"

namespace qd {

struct WebAppState;

struct WsConnectionSettings {
  WsSocketLimits socket;
  // How often a connection checks its session and the token version, and pings the browser.
  std::chrono::steady_clock::duration heartbeat_period = std::chrono::seconds(300);
};

// The close code of every close the server starts: the browser's credential is no longer good.
inline constexpr uint16_t kWsCloseUnauthorized = 4401;

// Whether a request's `Origin` is one the server's own pages send: a browser always names the page's
// origin, which must pass the cross-origin rule or be the address the request was sent to (scheme, host
// and port: every other server on this computer is another origin). A request without one (not from a
// browser) passes. Checked by the upgrade and by every route a page of another site must not reach with
// the user's cookie.
bool origin_admitted(const HttpRequest& request, const std::optional<std::vector<std::string>>& allowed,
                     uint16_t bound_port);
// The refusal of a Host or Origin: 403 "Forbidden" as plain text.
HttpResponse forbidden_response();

// The answer to a request whose path is "/ws": a refusal (400 or 426 for a request that is not a proper
// WebSocket handshake, 403 "Forbidden" for a refused Host or Origin or missing credentials) or the upgrade.
// None for any other path. The Origin is checked by origin_admitted.
std::optional<WsUpgrade> ws_handler(const std::shared_ptr<WebAppState>& app, const HttpRequest& request,
                                    const std::optional<std::vector<std::string>>& allowed_origins,
                                    uint16_t bound_port);

}  // namespace qd
