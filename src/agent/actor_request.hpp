#pragma once
// One request to a run's live session actor, as every command that talks to a session makes it: the
// handle is looked up ("Session {} not found"), the command goes into the actor's queue ("Actor dead"
// when it takes no more) and its one-shot reply is awaited ("Actor dropped reply" when the actor ended
// without answering). Desktop commands wait without a limit; browser requests pass a time limit so that
// one hung actor cannot freeze a connection (the actor keeps the request).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/session_handle.hpp"
#include "util/oneshot.hpp"
#include "util/result.hpp"

namespace qd {

// The sending side of the run's actor queue; "Session {} not found" when the run has no live actor.
Task<Result<ActorCommandSender>> session_command_sender(SessionMap& sessions, const std::string& run_id);

// `make` builds the command around the reply's sending side: `ActorCommand make(OneshotSender<T>)`.
// T is the reply's own result type (Status, Result<X>), so the actor's error text passes unchanged.
template <class T, class Make>
Task<T> request_actor(SessionMap& sessions, const std::string& run_id, Make make,
                      std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt,
                      std::string_view timeout_text = "Timeout waiting for actor reply") {
  using namespace asio::experimental::awaitable_operators;
  auto sender = co_await session_command_sender(sessions, run_id);
  if (!sender) co_return T(Err{sender.error()});
  auto [reply, answer] = make_oneshot<T>();
  // Named first: g++ 12 destroys a class temporary made inside a co_await expression twice.
  ActorCommand command = make(std::move(reply));
  if (!timeout) {
    if (!co_await sender->send(std::move(command))) co_return T(Err{"Actor dead"});
    auto value = co_await answer.receive();
    if (!value) co_return T(Err{"Actor dropped reply"});
    co_return std::move(*value);
  }
  // Waiting for room in the queue counts against the same deadline as the answer.
  asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::steady_clock::now() + *timeout);
  auto sent = co_await (sender->send(std::move(command)) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (sent.index() == 1) co_return T(Err{std::string(timeout_text)});
  if (!std::get<0>(sent)) co_return T(Err{"Actor dead"});
  auto value = co_await (answer.receive() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (value.index() == 1) co_return T(Err{std::string(timeout_text)});
  auto& received = std::get<0>(value);
  if (!received) co_return T(Err{"Actor dropped reply"});
  co_return std::move(*received);
}

}  // namespace qd
