#pragma once
// Runs one command task to its end on an io_context of its own, for tests of asynchronous commands.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "util/runtime.hpp"

namespace qd::test {

// Results are not default-constructible, which Asio's completions ask for.
template <class T>
Task<std::optional<T>> optional_of(Task<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

template <class T>
T run_task(Task<T> task) {
  using namespace std::chrono_literals;
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, optional_of(std::move(task)), asio::use_future);
  ctx.run_for(60s);
  if (fut.wait_for(0s) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
  return std::move(*fut.get());
}

}  // namespace qd::test
