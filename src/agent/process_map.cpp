/*
 * Kills one-shot agent processes and waits for their end. stop_process first takes the handle out
 * of the shared map under its mutex, then kills and waits with the mutex released, so other users
 * of the map are not held up.
 */
#include "agent/process_map.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/child_process.hpp"
#include "util/log.hpp"

namespace qd {

Task<void> kill_and_reap(std::shared_ptr<ChildProcess> process, std::chrono::steady_clock::duration wait) {
  using namespace asio::experimental::awaitable_operators;
  if (!process) co_return;
  process->kill();
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  boost::system::error_code ec;
  // Ends on the child's exit or the timer, whichever comes first, and cancels the loser.
  co_await (process->wait() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
}

Task<void> stop_process(ProcessMap& processes, const std::string& run_id) {
  LOG_DEBUG("agent::stream", "[stream] stop_process: run_id={}", run_id);
  std::shared_ptr<ChildProcess> process;
  {
    auto guard = co_await processes.mutex.lock();
    auto it = processes.processes.find(run_id);
    if (it != processes.processes.end()) {
      process = std::move(it->second);
      processes.processes.erase(it);
    }
  }
  // Null means the lookup found no entry, or one whose handle was null.
  if (!process) {
    LOG_DEBUG("agent::stream", "[stream] stop_process: no process for run_id={}", run_id);
    co_return;
  }
  process->kill();
  co_await process->wait();
  LOG_DEBUG("agent::stream", "[stream] stop_process: killed run_id={}", run_id);
}

}  // namespace qd
