/*
 * Turns settings or JSON into a web server configuration, binds a listener and runs one server
 * instance at a time as a spawned task. A start from the settings takes the lifecycle lock, checks
 * the values, records a warning and calls the plain start, which binds, publishes port and bind,
 * and spawns the serve task. Start and stop meet in the shared WebServerState: the stop token ends
 * the task, the handle lets stop wait for it, and the generation number tells a finishing task
 * whether it is still the current one. Both expect the caller to hold the lifecycle lock.
 */
#include "web_server/server.hpp"

#include <atomic>
#include <chrono>

#include <boost/asio/strand.hpp>

#include "platform/open_files.hpp"
#include "storage/settings.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web_server/origins.hpp"
#include "web_server/router.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "web_server";
using namespace std::chrono_literals;
// Stop waits at most 5 s for a normal exit plus 1 s after an abort, so 6 s in all for the serve
// task.
constexpr auto kStopWait = 5s;
constexpr auto kAbortWait = 1s;
// Offsets 0, 1 and 2: a start on 9476 tries 9476, 9477 and 9478. The failure text in start spells
// these offsets out and has to change with this number.
constexpr uint32_t kPortAttempts = 3;

// Writes `out` only when decoding succeeds; a failure leaves it as it was. The caller has checked
// that `index` is in range.
template <class T>
Status read_element(const Json& array, size_t index, T& out) {
  auto r = decode_json<T>(array[index]);
  if (!r) return Err{r.error()};
  out = std::move(*r);
  return {};
}

// A JSON null counts as absent: `out` keeps its empty value and no error is raised. Other values
// must decode as T.
template <class T>
Status read_optional_element(const Json& array, size_t index, std::optional<T>& out) {
  if (array[index].is_null()) return {};
  T value{};
  if (auto st = read_element(array, index, value); !st) return st;
  out = std::move(value);
  return {};
}

// The length must be exactly five, since the elements are told apart by position alone; this check
// also makes the fixed indexes below valid.
Result<WebServerConfig> config_from_array(const Json& array) {
  constexpr size_t kFields = 5;
  if (array.size() < kFields)
    return errf("invalid length {}, expected struct WebServerConfig with 5 elements", array.size());
  if (array.size() > kFields) return errf("invalid length {}, expected fewer elements in array", array.size());
  WebServerConfig c;
  // The braced list is evaluated in full before the loop starts, so all five elements are read and
  // the first failure in this order is the one returned.
  for (auto st : {read_element(array, 0, c.enabled), read_element(array, 1, c.port), read_element(array, 2, c.bind),
                  read_optional_element(array, 3, c.allowed_origins), read_optional_element(array, 4, c.tunnel_url)})
    if (!st) return st.err();
  return c;
}

// Runs one instance: serves until its stop token or the application token fires, then resets the
// effective port unless a newer instance has started meanwhile.
Task<void> serve_task(std::shared_ptr<HttpListener> listener, Router router, HttpServerLimits limits,
                      CancellationToken stop, CancellationToken app_cancel, WebServerState& web,
                      uint64_t my_generation) {
  // Joins the two stop sources into one token, as serve_http takes a single one.
  CancellationToken shutdown;
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto on_signal = [shutdown, fired](const char* reason) {
    return [shutdown, fired, reason] {
      // Both tokens may fire, even at the same time; the exchange lets only the first log its
      // reason and cancel.
      if (fired->exchange(true)) return;
      LOG_DEBUG(kLog, "[web_server] shutting down ({})", reason);
      shutdown.cancel();
    };
  };
  // Unhooks both callbacks when the coroutine's frame ends, however it ends. The application token
  // outlives a single instance, so without this each restart would leave another callback on it.
  struct Hooks {
    CancellationToken stop, app;
    uint64_t stop_id, app_id;
    ~Hooks() {
      stop.remove_callback(stop_id);
      app.remove_callback(app_id);
    }
  } hooks{stop, app_cancel, stop.on_cancel(on_signal("restart")), app_cancel.on_cancel(on_signal("app exit"))};

  HttpRoutes routes;
  routes.plan_body = [router](const HttpRequest& head) { return plan_body(router, head); };
  routes.upgrade = [router](const HttpRequest& request) { return route_upgrade(router, request); };
  // Moves the router, so it has to come after the two lambdas above, which copy it.
  routes.handler = [router = std::move(router)](HttpRequest& request) { return route_request(router, request); };
  auto failure = co_await serve_http(std::move(listener), std::move(routes), shutdown, limits);
  if (failure) LOG_ERROR(kLog, "[web_server] server error: {}", *failure);

  // A task of generation 4 that ends after a start has made it 5 leaves the port alone, because
  // the value then belongs to the newer instance.
  uint64_t current = web.generation.load();
  if (current == my_generation) {
    web.effective_port.store(0);
    LOG_DEBUG(kLog, "[web_server] serve task exited, effective_port reset (gen={})", my_generation);
  } else {
    LOG_DEBUG(kLog, "[web_server] stale serve task exited, NOT resetting effective_port (my_gen={}, current_gen={})",
              my_generation, current);
  }
}

// What a start from the settings uses: checked bind and port, the merged origins and the warning that
// collects the problems with the tunnel URL and the allowed origins (tunnel first).
struct SettingsStart {
  std::string bind;
  uint16_t port = 0;
  std::optional<std::vector<std::string>> origins;
  // The origin taken from the tunnel URL; empty when the URL is blank or invalid.
  std::optional<std::string> tunnel;
  std::optional<std::string> warning;
};

// A bad bind or port fails the start, while a bad tunnel URL or origin list only adds a warning
// and the server starts without it.
Result<SettingsStart> plan_start_from_settings(const WebServerSettings& settings) {
  SettingsStart plan;
  plan.port = settings.port.value_or(kDefaultWebPort);
  plan.bind = settings.bind.value_or(std::string(kDefaultWebBind));
  if (!is_allowed_bind(plan.bind))
    return errf("invalid bind '{}' in settings (allowed: {})", plan.bind, allowed_binds_text());
  if (plan.port < kLowestWebPort) return errf("invalid port {} in settings (range: 1024-65535)", plan.port);

  std::vector<std::string> warnings;
  if (settings.tunnel_url && !trim(*settings.tunnel_url).empty()) {
    auto origin = tunnel_origin(*settings.tunnel_url);
    if (!origin) {
      warnings.push_back(fmt::format("Invalid tunnel URL in settings: {}. Tunnel CORS disabled.", origin.error()));
      LOG_ERROR(kLog, "[web_server] {}", warnings.back());
    } else {
      LOG_DEBUG(kLog, "[web_server] tunnel origin on startup: {}", *origin);
      plan.tunnel = std::move(*origin);
    }
  }
  // Stays empty when validation fails, so the merge below still gets a valid tunnel origin.
  std::optional<std::vector<std::string>> allowed;
  if (auto validated = validate_allowed_origins(settings.allowed_origins); !validated) {
    warnings.push_back(fmt::format(
        "Invalid allowed_origins in settings: {}. Reverse proxy CORS will fail. Fix in Settings > Web Server.",
        validated.error()));
    LOG_ERROR(kLog, "[web_server] {}", warnings.back());
  } else {
    allowed = std::move(*validated);
  }
  plan.origins = merge_cors_origins(allowed, plan.tunnel);
  // Joins the warnings with line breaks; with none, the plan's warning stays empty.
  for (const auto& w : warnings) plan.warning = plan.warning ? *plan.warning + "\n" + w : w;
  return plan;
}

}  // namespace

Result<WebServerConfig> web_server_config_from_json(const Json& value) {
  if (value.is_array()) return config_from_array(value);
  auto reader = RecordReader::open(value, "WebServerConfig");
  if (!reader) return reader.err();
  WebServerConfig c;
  for (auto st : {reader->require("enabled", c.enabled), reader->require("port", c.port),
                  reader->require("bind", c.bind), reader->optional("allowed_origins", c.allowed_origins),
                  reader->optional("tunnel_url", c.tunnel_url)})
    if (!st) return st.err();
  return c;
}

WebServerSettings load_web_server_settings() {
  UserSettings user = load_settings().user;
  // Filled by position, so the order must follow the fields of WebServerSettings. A missing
  // enabled flag means off; a missing port or bind stays empty here and gets its default in
  // plan_start_from_settings.
  return WebServerSettings{user.web_server_enabled.value_or(false), user.web_server_port, user.web_server_bind,
                           user.web_server_allowed_origins, user.web_server_tunnel_url};
}

// Compares the exact text: "::1" passes, "localhost" does not.
bool is_allowed_bind(std::string_view bind) {
  for (auto allowed : kAllowedWebBinds)
    if (bind == allowed) return true;
  return false;
}

std::string allowed_binds_text() {
  std::string out;
  for (auto bind : kAllowedWebBinds) {
    if (!out.empty()) out += ", ";
    out += bind;
  }
  return out;
}

Task<Result<WebStartOutcome>> start_web_server_from_settings(WebServerContext context, bool force_enabled) {
  WebServerState& web = *context.web;
  // Held until the coroutine returns, so the settings are read and the server started as one step
  // against other holders of the lock.
  auto lifecycle = co_await web.lifecycle_lock.lock();
  WebServerSettings settings = co_await run_blocking(*context.runtime, [] { return load_web_server_settings(); });
  if (!settings.enabled && !force_enabled) {
    LOG_DEBUG(kLog, "[web_server] disabled in settings, not starting");
    co_return WebStartOutcome::Disabled;
  }
  auto plan = plan_start_from_settings(settings);
  if (!plan) co_return plan.err();
  // Set before the start, so the warning stays visible even if binding then fails; an empty one
  // clears what an earlier start left.
  set_warning(web, std::move(plan->warning));
  auto started = co_await web_server::start(context, std::move(plan->origins), std::move(plan->bind), plan->port,
                                            std::move(plan->tunnel));
  if (!started) co_return started.err();
  co_return WebStartOutcome::Started;
}

namespace web_server {

Task<Result<uint16_t>> start(const WebServerContext& context, std::optional<std::vector<std::string>> origins,
                             std::string bind, uint16_t port, std::optional<std::string> tunnel) {
  WebServerState& web = *context.web;
  // Checked before anything is bound or published, so this refusal leaves the state unchanged.
  if (current_token(web).empty()) co_return Err{"no web server token"};

  Executor strand = asio::make_strand(context.runtime->io());
  std::shared_ptr<HttpListener> listener;
  uint32_t offset = 0;
  for (; offset < kPortAttempts; ++offset) {
    // Widened to 32 bits so that 65535 + 1 gives 65536 and ends the loop instead of wrapping to
    // port 0.
    uint32_t candidate = uint32_t{port} + offset;
    if (candidate > 65535) break;
    auto bound = bind_http_listener(context.runtime->io(), bind, static_cast<uint16_t>(candidate));
    if (bound) {
      listener = std::move(*bound);
      break;
    }
    LOG_WARN(kLog, "[web_server] bind {}:{} failed: {}", bind, candidate, bound.error());
  }
  if (!listener) co_return errf("failed to bind {}:{} (tried +0/+1/+2)", bind, port);
  uint16_t bound_port = http_listener_port(*listener);
  // After a successful bind, `offset` equals the number of failed tries: 1 when 9476 was busy and
  // 9477 was bound.
  if (offset != 0) LOG_WARN(kLog, "[web_server] port {} busy, fell back to {}", port, bound_port);

  web.effective_port.store(bound_port);
  set_bind(web, bind);
  LOG_INFO(kLog, "[web_server] bound to {}:{}", bind, bound_port);
  // fetch_add returns the old value, so the added 1 gives this instance the number now stored.
  uint64_t my_generation = web.generation.fetch_add(1) + 1;

  BroadcastSenders channels =
      context.broadcast_senders ? *context.broadcast_senders : new_broadcast_channels();
  auto app = std::make_shared<WebAppState>(context, bind, std::move(tunnel), std::move(channels));

  // Copied under the mutex because stop cancels and replaces the shared token; the copy stays tied
  // to the one this instance must obey.
  CancellationToken stop;
  {
    auto guard = co_await web.stop_token_mutex.lock();
    stop = web.stop_token;
  }
  Router router = build_router(app, std::move(origins), bound_port);
  HttpServerLimits limits = context.http_limits.value_or(default_http_limits(open_file_limit()));
  auto handle = spawn_with_handle(strand,
                                  serve_task(std::move(listener), std::move(router), limits, stop,
                                             context.app_cancel, web, my_generation),
                                  "web server");
  {
    // Stop finds the task only through this handle.
    auto guard = co_await web.serve_handle_mutex.lock();
    web.serve_handle = std::move(handle);
  }
  LOG_INFO(kLog, "[web_server] serving on http://{}:{}", bind, bound_port);
  co_return bound_port;
}

Task<void> stop(WebServerState& web) {
  {
    auto guard = co_await web.stop_token_mutex.lock();
    web.stop_token.cancel();
    // A cancelled token stays cancelled, so the next start needs a fresh one or its server would
    // shut down at once.
    web.stop_token = CancellationToken();
  }
  {
    auto guard = co_await web.serve_handle_mutex.lock();
    // Leaves null behind, so a second stop has no task to wait for.
    auto handle = std::exchange(web.serve_handle, nullptr);
    if (handle) {
      if (co_await handle->wait_for(kStopWait)) {
        if (auto failure = handle->failure()) LOG_WARN(kLog, "[web_server] serve task join error: {}", *failure);
        else LOG_DEBUG(kLog, "[web_server] serve task exited cleanly");
      } else {
        LOG_WARN(kLog, "[web_server] serve task did not exit in 5s, aborting");
        handle->abort();
        if (co_await handle->wait_for(kAbortWait))
          LOG_DEBUG(kLog, "[web_server] aborted task confirmed terminated");
        else
          LOG_ERROR(kLog, "[web_server] aborted task did not terminate in 1s, proceeding anyway (port may still be held)");
      }
    }
  }
  // Every connection has been told to close by now, and each closes within its own bounds; the stop
  // ends only once none of them takes events from the broadcast channels any more.
  co_await web.ws_subscribers.wait_none();
  // Repeats the serve task's own reset, which an aborted task may never reach.
  web.effective_port.store(0);
  set_bind(web, "");
  set_warning(web, std::nullopt);
  LOG_DEBUG(kLog, "[web_server] stopped");
}

}  // namespace web_server

}  // namespace qd
