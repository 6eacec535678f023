/*
 * Serves the desktop's web server commands, with one of them, the status, also offered to a
 * browser. A restart runs under the lifecycle lock: it checks the whole configuration, stops the
 * running server, starts the new one and only then saves the settings, so a refused configuration
 * touches nothing. Status mixes live state (port, bind) with stored settings, and both callers
 * share one body for it. The local address comes from a socket probe first and from the interface
 * list second, and both answers pass the same range check.
 */
#include "commands/web_server.hpp"

#include <arpa/inet.h>

#include "commands/app_state.hpp"
#include "commands/arg_source.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "commands/web_methods.hpp"
#include "storage/settings.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web_server/origins.hpp"
#include "web_server/server.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

// Members taken with & point into `state`, so the AppState has to outlive every server started
// with this context.
WebServerContext web_server_context(AppState& state) {
  WebServerContext c;
  c.runtime = &state.runtime;
  c.web = &state.web;
  c.shell = &state.shell;
  c.event_writer = state.event_writer;
  c.caches = state.caches;
  c.processes = &state.processes;
  c.sessions = &state.sessions;
  c.spawn_locks = state.spawn_locks;
  c.cli_info = &state.cli_info;
  c.codex_info = &state.codex_info;
  c.codex_app_server_probe = state.codex_app_server_probe;
  c.app_cancel = state.app_cancel;
  c.broadcast_senders = state.broadcast_senders;
  c.emitter = state.emitter;
  c.notifier = state.notifier;
  c.ws_methods = web_methods();
  return c;
}

namespace {

constexpr const char* kLog = "commands::web_server";
constexpr const char* kSettingsLog = "storage::settings";
// Public resolvers' addresses; any routable address of the family would do, since nothing is sent.
constexpr std::string_view kDefaultProbeV4 = "8.8.8.8";
constexpr std::string_view kDefaultProbeV6 = "2001:4860:4860::8888";

// Three combinations occur: (false, true) after a disable, (true, true) after a full restart, and
// (true, false) when the server runs but its settings could not be stored. A failed start, or a
// disable that could not be saved, is returned as an error instead.
OJson restart_reply(bool started, bool saved) {
  OJson r = OJson::object();
  r["started"] = started;
  r["config_saved"] = saved;
  return r;
}

// The records of the window's web server commands (no browser reaches them).
struct RestartWebServerArgs {
  WebServerConfig config;
  template <class V>
  void visit(V& v) {
    v.record("config", config, web_server_config_from_json);
  }
};
struct LocalIpArgs {
  bool prefer_v6 = false;
  template <class V>
  void visit(V& v) {
    v.flag("prefer_v6", prefer_v6);
  }
};

Task<Result<OJson>> restart_web_server_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<RestartWebServerArgs>(args);
  if (!a) co_return a.err();
  const WebServerConfig& config = a->config;
  LOG_DEBUG(kLog, "[web_server] restart_web_server: enabled={}, port={}, bind={}, has_tunnel={}", config.enabled,
            config.port, config.bind, config.tunnel_url.has_value());
  WebServerState& web = state.web;
  // Held until the coroutine returns, across each await below, so two restarts cannot interleave
  // their stop, start and save steps.
  auto lifecycle = co_await web.lifecycle_lock.lock();

  if (!config.enabled) {
    co_await web_server::stop(web);
    // Touches just the switch and the timestamp: port, bind, origins and tunnel stay stored, and
    // the other fields of the request are neither checked nor saved.
    auto save = [] {
      return update_settings([](AllSettings& doc) -> Status {
        doc.user.web_server_enabled = false;
        doc.user.updated_at = now_rfc3339();
        return {};
      });
    };
    Status saved = co_await run_blocking(state.runtime, std::move(save));
    if (!saved) co_return saved.err();
    LOG_DEBUG(kSettingsLog, "[storage/settings] web_server partial disable saved");
    co_return restart_reply(false, true);
  }

  // The checks from here to the merged origins come before the stop, so a bad port, bind, origin
  // or tunnel address leaves the current server running.
  if (config.port < kLowestWebPort) co_return errf("port must be 1024-65535, got {}", config.port);
  if (!is_allowed_bind(config.bind)) co_return errf("bind must be one of: {}", allowed_binds_text());
  auto allowed = validate_allowed_origins(config.allowed_origins);
  if (!allowed) co_return allowed.err();
  std::optional<std::string> tunnel;
  // A tunnel address of nothing but white space counts as none, and is then stored as absent.
  if (config.tunnel_url && !trim(*config.tunnel_url).empty()) {
    auto origin = tunnel_origin(*config.tunnel_url);
    if (!origin) co_return origin.err();
    LOG_DEBUG(kLog, "[web_server] tunnel origin: {}", *origin);
    tunnel = std::move(*origin);
  }
  auto origins = merge_cors_origins(*allowed, tunnel);

  // Dropped only once the configuration has passed its checks; a refused one leaves the earlier
  // warning in place.
  set_warning(web, std::nullopt);
  // The old server goes first, since the new one may ask for the same port. If the start then
  // fails, no server runs, while the stored settings still describe the previous configuration.
  co_await web_server::stop(web);
  auto started = co_await web_server::start(web_server_context(state), origins, config.bind, config.port, tunnel);
  if (!started) {
    LOG_ERROR(kLog, "[web_server] restart failed, settings unchanged: {}", started.error());
    co_return started.err();
  }

  // The validated list without the tunnel's origin is what gets stored. The tunnel has its own
  // field, and the two are merged again at each restart.
  const auto& stored_origins = *allowed;
  // Captures by reference are sound here because the coroutine's frame holds the referents and
  // waits for the save to finish.
  auto save = [&config, &stored_origins, &tunnel] {
    return update_settings([&](AllSettings& doc) -> Status {
      doc.user.web_server_enabled = config.enabled;
      doc.user.web_server_port = config.port;
      doc.user.web_server_bind = config.bind;
      doc.user.web_server_allowed_origins = stored_origins;
      doc.user.web_server_tunnel_url = tunnel;
      doc.user.updated_at = now_rfc3339();
      return {};
    });
  };
  Status saved = co_await run_blocking(state.runtime, std::move(save));
  // Not an error to the caller, because the server is already up; the reply reports the two
  // outcomes separately.
  if (!saved) {
    LOG_ERROR(kLog,
              "[web_server] server started but config save failed: {}. Server is running; next launch may use "
              "stale config.",
              saved.error());
    co_return restart_reply(true, false);
  }
  LOG_DEBUG(kSettingsLog, "[storage/settings] web_server config saved: enabled={}, port={}, bind={}, tunnel={}",
            config.enabled, config.port, config.bind, tunnel.value_or("none"));
  co_return restart_reply(true, true);
}

Task<Result<OJson>> get_web_server_status_command(AppState& state, const CommandArgs&) {
  LOG_DEBUG(kLog, "[web_server] get_web_server_status");
  co_return co_await cmd::get_web_server_status(state.runtime, state.web.effective_port.load(), current_bind(state.web),
                                                current_warning(state.web));
}

Task<Result<OJson>> get_web_server_token_command(AppState& state, const CommandArgs&) {
  LOG_DEBUG(kLog, "[web_server] get_web_server_token (IPC-only)");
  std::string token = current_token(state.web);
  // No token yet is answered with null, so the caller can tell it from a real value without
  // testing for an empty string.
  if (token.empty()) co_return OJson(nullptr);
  co_return OJson(std::move(token));
}

Task<Result<OJson>> regenerate_web_server_token_command(AppState& state, const CommandArgs&) {
  std::string token = random_alphanumeric(32);
  replace_token(state.web, token);
  LOG_DEBUG(kLog, "[web_server] token regenerated, all sessions invalidated");
  co_return OJson(std::move(token));
}

Result<OJson> get_local_ip_command(AppState&, const CommandArgs& args) {
  auto a = read_args<LocalIpArgs>(args);
  if (!a) return a.err();
  bool v6 = a->prefer_v6;
  LOG_DEBUG(kLog, "[web_server] get_local_ip(prefer_v6={})", v6);
  UserSettings user = get_user_settings();
  // A probe target from the user's settings wins over the built-in one of the same family.
  std::string target = v6 ? user.web_server_lan_probe_v6.value_or(std::string(kDefaultProbeV6))
                          : user.web_server_lan_probe_v4.value_or(std::string(kDefaultProbeV4));
  std::optional<std::string> found;
  // The probe yields the address the system would use to reach the target. With a VPN as default
  // route that may be a non-local one, which is dropped here in favour of the interface list.
  if (auto probed = probe_outgoing_address(target, v6)) {
    if (is_lan_address(*probed)) found = std::move(*probed);
    else LOG_DEBUG(kLog, "[web_server] UDP probe returned non-LAN IP {}, trying interface enumeration", *probed);
  }
  if (!found) {
    if (auto addresses = list_interface_addresses()) {
      if (auto lan = first_lan_address(*addresses, v6)) {
        LOG_DEBUG(kLog, "[web_server] found LAN IP via interface {}: {}", lan->interface, lan->address);
        found = lan->address;
      }
    }
  }
  if (!found) {
    LOG_WARN(kLog, "[web_server] IP detection failed ({})", v6 ? "IPv6 path" : "IPv4 path");
    return OJson(nullptr);
  }
  LOG_DEBUG(kLog, "[web_server] detected IP: {}", *found);
  return OJson(std::move(*found));
}

}  // namespace

namespace cmd {

// `bind` and `warning` are taken by value so that they live in the coroutine's frame across the
// wait for the settings.
Task<OJson> get_web_server_status(Runtime& rt, uint16_t port, std::string bind, std::optional<std::string> warning) {
  WebServerSettings settings = co_await run_blocking(rt, [] { return load_web_server_settings(); });
  bool running = port != 0;
  OJson status = OJson::object();
  // A running server with an empty `bind` falls back to the configured address, then to the
  // default one. `enabled` is read from the settings in either case, so it can differ from
  // `running`.
  status["bind"] = running && !bind.empty() ? bind : settings.bind.value_or(std::string(kDefaultWebBind));
  status["enabled"] = settings.enabled;
  status["port"] = running ? port : settings.port.value_or(kDefaultWebPort);
  status["running"] = running;
  if (warning) status["warning"] = *warning;
  co_return status;
}

}  // namespace cmd

bool is_lan_address(std::string_view address) {
  std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return v6.s6_addr[0] == 0xfd;
  return false;
}

std::optional<InterfaceAddress> first_lan_address(const std::vector<InterfaceAddress>& addresses, bool v6) {
  // Link-local IPv6 addresses (fe80::/10) never fall in fd00::/8, so the rule skips them by itself.
  for (const auto& a : addresses)
    if (a.v6 == v6 && is_lan_address(a.address)) return a;
  return std::nullopt;
}

namespace {

// The port is the live one from the shared state, while the bind is the one held by the browser's
// own app state.
Task<Result<Json>> get_web_server_status_method(const WsParams&, WebAppState& app) {
  LOG_DEBUG(kBrowserCallLog, "[web_server] get_web_server_status");
  // The start-up warning is for the desktop's user; a browser's reply never carries it.
  auto status =
      co_await cmd::get_web_server_status(*app.context.runtime, app.web.effective_port.load(), app.bind, std::nullopt);
  co_return browser_value(status);
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the returned span
// stays valid.
std::span<const CommandSpec> web_server_commands() {
  static const CommandSpec table[] = {
      task_command<RestartWebServerArgs>("restart_web_server", restart_web_server_command),
      task_command("get_web_server_status", get_web_server_status_command, get_web_server_status_method),
      task_command("get_web_server_token", get_web_server_token_command).only_on_the_desktop(),
      task_command("regenerate_web_server_token", regenerate_web_server_token_command),
      at_once_command<LocalIpArgs>("get_local_ip", get_local_ip_command),
  };
  return table;
}

}  // namespace qd
