#pragma once
// The web server's life: its configuration and the checks on it, the start from the settings at
// set-up, binding with a fall-back to the next two ports, the serve task and the bounded stop.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

inline constexpr uint16_t kDefaultWebPort = 9476;
inline constexpr std::string_view kDefaultWebBind = "127.0.0.1";
inline constexpr uint16_t kLowestWebPort = 1024;
inline constexpr std::array<std::string_view, 4> kAllowedWebBinds = {"127.0.0.1", "0.0.0.0", "::1", "::"};

// The configuration the interface sends to `restart_web_server`.
struct WebServerConfig {
  bool enabled = false;
  uint16_t port = 0;
  std::string bind;
  std::optional<std::vector<std::string>> allowed_origins;
  std::optional<std::string> tunnel_url;
};

// An object with the five keys (unknown keys ignored), or an array of the five values in that order.
Result<WebServerConfig> web_server_config_from_json(const Json& value);

// The web server's fields of the user settings.
struct WebServerSettings {
  bool enabled = false;
  std::optional<uint16_t> port;
  std::optional<std::string> bind;
  std::optional<std::vector<std::string>> allowed_origins;
  std::optional<std::string> tunnel_url;
};

// Reads them from the settings file (blocking; the settings loader's fall-backs apply).
WebServerSettings load_web_server_settings();

bool is_allowed_bind(std::string_view bind);
// The allowed binds joined by ", ".
std::string allowed_binds_text();

enum class WebStartOutcome { Started, Disabled };

// The start at set-up, under the lifecycle lock: reads the settings, checks bind and port, keeps the
// problems with the tunnel URL and allowed origins as the server's warning and starts. `force_enabled`
// starts it even when the settings have it off (the window-less mode has no other way in).
Task<Result<WebStartOutcome>> start_web_server_from_settings(WebServerContext context, bool force_enabled = false);

namespace web_server {

// Binds `bind`:`port`, else the next port, else the one after, and spawns the serve task of a fresh
// instance. Callers hold the lifecycle lock. Returns the bound port.
Task<Result<uint16_t>> start(const WebServerContext& context, std::optional<std::vector<std::string>> origins,
                             std::string bind, uint16_t port, std::optional<std::string> tunnel = std::nullopt);
// Signals the current instance to stop and waits for its serve task (5 s, then an abort and 1 s more);
// then nothing runs. Callers hold the lifecycle lock.
Task<void> stop(WebServerState& web);

}  // namespace web_server

}  // namespace qd
