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

// ---------------------------------------------------------------------------------------------------
// Session actor requests

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Queues the command, waiting for room until the deadline: none when queued, else the error.
Task<std::optional<std::string>> queue_actor_command(ActorCommandChannel& commands, ActorCommand command,
                                                     asio::steady_timer& deadline, std::string_view timeout_text) {
  using namespace asio::experimental::awaitable_operators;
  auto sent = co_await (commands.async_send(boost::system::error_code{}, std::move(command), kTuple) ||
                        deadline.async_wait(kTuple));
  if (sent.index() == 1) co_return std::string(timeout_text);
  if (auto [ec] = std::get<0>(sent); ec) co_return std::string("Actor dead");
  co_return std::nullopt;
}

// The actor's answer; its end without one is a dropped reply.
Task<Result<Json>> await_actor_reply(std::shared_ptr<ActorReply> reply, std::shared_ptr<TaskHandle> task,
                                     asio::steady_timer& deadline, std::string_view timeout_text) {
  using namespace asio::experimental::awaitable_operators;
  if (!task) {
    auto answer = co_await (reply->receive() || deadline.async_wait(kTuple));
    if (answer.index() == 1) co_return Err{std::string(timeout_text)};
    co_return std::get<0>(std::move(answer));
  }
  auto remaining = std::max(deadline.expiry() - std::chrono::steady_clock::now(),
                            std::chrono::steady_clock::duration::zero());
  auto answer = co_await (reply->receive() || task->wait_for(remaining));
  if (answer.index() == 0) co_return std::get<0>(std::move(answer));
  if (!std::get<1>(answer)) co_return Err{std::string(timeout_text)};
  // The actor ended; it may have answered just before.
  asio::steady_timer now(deadline.get_executor(), std::chrono::steady_clock::now());
  auto last = co_await (reply->receive() || now.async_wait(kTuple));
  if (last.index() == 0) co_return std::get<0>(std::move(last));
  co_return Err{"Actor dropped reply"};
}

}  // namespace

Task<Result<Json>> request_actor(SessionMap& sessions, const std::string& run_id, ActorCommandKind kind, Json payload,
                                 std::chrono::steady_clock::duration timeout, std::string_view timeout_text) {
  std::shared_ptr<ActorCommandChannel> commands;
  std::shared_ptr<TaskHandle> task;
  {
    auto guard = co_await sessions.mutex.lock();
    auto it = sessions.actors.find(run_id);
    if (it == sessions.actors.end()) co_return errf("Session {} not found", run_id);
    commands = it->second.commands;
    task = it->second.task;
  }
  if (!commands) co_return Err{"Actor dead"};
  // Waiting for room in the actor's queue counts against the same deadline as the answer.
  asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::steady_clock::now() + timeout);
  auto reply = std::make_shared<ActorReply>();
  // Named first: g++ 12 destroys a class temporary made inside a co_await expression twice.
  ActorCommand command{kind, std::move(payload), reply};
  if (auto failed = co_await queue_actor_command(*commands, std::move(command), deadline, timeout_text))
    co_return Err{std::move(*failed)};
  co_return co_await await_actor_reply(std::move(reply), std::move(task), deadline, timeout_text);
}

}  // namespace qd
