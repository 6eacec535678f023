#include "web_server/dispatch.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/session_handle.hpp"
#include "storage/runs.hpp"
#include "util/log.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "web_server::dispatch";

Err missing(std::string_view key) { return errf("missing required param: {}", key); }

const WsMethod* find_method(std::span<const WsMethod> table, std::string_view name) {
  for (const auto& m : table)
    if (m.name == name) return &m;
  return nullptr;
}

bool desktop_only(std::string_view name) {
  return std::find(kDesktopOnlyMethods.begin(), kDesktopOnlyMethods.end(), name) != kDesktopOnlyMethods.end();
}

void log_if_slow(std::string_view method, std::chrono::steady_clock::time_point started) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (elapsed > kSlowDispatch) LOG_DEBUG(kLog, "[dispatch] method={} took {}ms", method, elapsed.count());
}

Json sorted_value(const OJson& v) {
  switch (v.type()) {
    case OJson::value_t::object: {
      Json out = Json::object();
      for (const auto& [key, value] : v.items()) out[key] = sorted_value(value);
      return out;
    }
    case OJson::value_t::array: {
      Json out = Json::array();
      for (const auto& item : v) out.push_back(sorted_value(item));
      return out;
    }
    case OJson::value_t::string:
      return v.get_ref<const std::string&>();
    case OJson::value_t::boolean:
      return v.get<bool>();
    case OJson::value_t::number_integer:
      return v.get<int64_t>();
    case OJson::value_t::number_unsigned:
      return v.get<uint64_t>();
    case OJson::value_t::number_float:
      return v.get<double>();
    case OJson::value_t::binary:
      return Json::binary(v.get_binary());
    case OJson::value_t::null:
    case OJson::value_t::discarded:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Parameters

Result<std::string> WsParams::str(std::string_view key) const {
  const std::string* s = json_string_member(params_, key);
  if (!s) return missing(key);
  return *s;
}

Result<uint64_t> WsParams::u64(std::string_view key) const {
  auto v = json_u64_member(params_, key);
  if (!v) return missing(key);
  return *v;
}

Result<std::string> WsParams::run_id(std::string_view key) const {
  auto id = str(key);
  if (!id) return id;
  if (!is_valid_run_id(*id)) return errf("Run {} not found", *id);
  return id;
}

std::optional<std::string> WsParams::opt_str(std::string_view key) const { return json_opt_string(params_, key); }

std::optional<bool> WsParams::opt_bool(std::string_view key) const {
  const Json* v = json_member(params_, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<uint64_t> WsParams::opt_u64(std::string_view key) const { return json_u64_member(params_, key); }

const Json* WsParams::opt_value(std::string_view key) const { return json_member(params_, key); }

// ---------------------------------------------------------------------------------------------------
// Dispatch

Task<Result<Json>> dispatch(const Json& params, std::string_view method, WebAppState& app) {
  const auto started = std::chrono::steady_clock::now();
  LOG_DEBUG(kLog, "[dispatch] method={}", method);
  if (desktop_only(method)) {
    log_if_slow(method, started);
    co_return Err{"desktop only"};
  }
  const WsMethod* row = find_method(app.context.ws_methods, method);
  if (!row || !row->body) {
    log_if_slow(method, started);
    if (method == "load_run_data") co_return Err{"unknown method"};
    co_return errf("unknown method: {}", method);
  }
  WsParams reader(params);
  auto result = co_await row->body(reader, app);
  if (result) log_if_slow(method, started);
  co_return result;
}

Json browser_value(const OJson& record) { return sorted_value(record); }

Status require_run(std::string_view run_id, std::string_view text) {
  if (get_run(run_id)) return {};
  return Err{fmt::format(fmt::runtime(text), run_id)};
}

}  // namespace qd
