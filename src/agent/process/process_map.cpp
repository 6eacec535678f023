/*
 * Ends agent processes and keeps the multimap that tracks them by run id. Map changes happen under
 * its asynchronous mutex, while stop_process kills and waits only after releasing it, so a slow
 * exit does not hold up work on other runs.
 */
#include "agent/process/process_map.hpp"

#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/process/child_process.hpp"
#include "util/log.hpp"

namespace qd {

Task<void> kill_and_reap(std::shared_ptr<ChildProcess> process, std::chrono::steady_clock::duration wait) {
  using namespace asio::experimental::awaitable_operators;
  if (!process) co_return;
  process->kill();
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  boost::system::error_code ec;
  // The first side to finish cancels the other; redirect_error stores a cancelled timer's error in
  // `ec` instead of throwing it.
  co_await (process->wait() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
}

Task<void> insert_process(ProcessMap& processes, const std::string& run_id, std::shared_ptr<ChildProcess> process) {
  auto guard = co_await processes.mutex.lock();
  processes.processes.emplace(run_id, std::move(process));
}

Task<bool> take_process(ProcessMap& processes, const std::string& run_id, const ChildProcess* process) {
  auto guard = co_await processes.mutex.lock();
  auto [first, last] = processes.processes.equal_range(run_id);
  for (auto it = first; it != last; ++it) {
    // Matches by address, so with A and B under one run id, taking B skips A and leaves it in the
    // map.
    if (it->second.get() != process) continue;
    processes.processes.erase(it);
    co_return true;
  }
  co_return false;
}

Task<bool> stop_process(ProcessMap& processes, const std::string& run_id) {
  LOG_DEBUG("agent::stream", "[stream] stop_process: run_id={}", run_id);
  std::vector<std::shared_ptr<ChildProcess>> taken;
  {
    auto guard = co_await processes.mutex.lock();
    auto [first, last] = processes.processes.equal_range(run_id);
    // The moved-from null handles are never seen by others, because the lock is held until the
    // range is erased.
    for (auto it = first; it != last; ++it) taken.push_back(std::move(it->second));
    processes.processes.erase(first, last);
  }
  if (taken.empty()) {
    LOG_DEBUG("agent::stream", "[stream] stop_process: no process for run_id={}", run_id);
    co_return false;
  }
  // Signals all of them before the first wait, so they end side by side.
  for (auto& process : taken) process->kill();
  for (auto& process : taken) co_await process->wait();
  LOG_DEBUG("agent::stream", "[stream] stop_process: killed run_id={}", run_id);
  co_return true;
}

}  // namespace qd
