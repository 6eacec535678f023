// Work on the blocking pool whose caller goes away: a browser that closes its connection while its call
// waits for a file scan cancels the waiting task, and the process must carry on.
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "util/runtime.hpp"
#include "wait_until.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;

// The job outlives its cancelled caller; it still runs to its end with what it borrowed from the
// caller, nothing is thrown on the pool's threads, and the pool serves the next job.
TEST(RunBlocking, CallerCancelledWhileTheJobRunsLeavesThePoolWorking) {
  // More than one pool thread: the cancellation must be able to reach the job's thread while it runs.
  Runtime rt(2, 4);
  std::atomic<bool> job_finished = false;
  std::atomic<int> borrowed_seen = 0;

  // Cancelled by losing a race with a timer. The job ends only once the timer has won: on the strand the
  // timer's win is settled in the step that tells the job, before the job's result can come back.
  auto strand = asio::make_strand(rt.executor());
  std::atomic<bool> timer_won = false;
  auto raced = [&]() -> Task<int> {
    int borrowed = 42;
    auto job = [&borrowed, &job_finished, &borrowed_seen, &timer_won] {
      const bool lost = test::wait_until([&] { return timer_won.load(); });
      borrowed_seen = borrowed;
      job_finished = lost;
      return 7;
    };
    auto timer = [&timer_won]() -> Task<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
      co_await timer.async_wait(asio::use_awaitable);
      timer_won = true;
    };
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (run_blocking(rt, std::move(job)) || timer());
    co_return static_cast<int>(first.index());
  };
  EXPECT_EQ(asio::co_spawn(strand, raced(), asio::use_future).get(), 1);

  // Cancelled from outside, the way a connection's tasks are aborted.
  std::atomic<bool> second_started = false;
  std::atomic<bool> second_finished = false;
  auto waiting = [&rt, &second_started, &second_finished]() -> Task<void> {
    auto job = [&second_started, &second_finished] {
      second_started = true;
      std::this_thread::sleep_for(100ms);
      second_finished = true;
      return 1;
    };
    (void)co_await run_blocking(rt, std::move(job));
  };
  auto handle = spawn_with_handle(rt.executor(), waiting(), "aborted caller");
  ASSERT_TRUE(test::wait_until([&] { return second_started.load(); }));
  handle->abort();
  auto ended = [handle]() -> Task<bool> { co_return co_await handle->wait_for(5s); };
  EXPECT_TRUE(asio::co_spawn(rt.executor(), ended(), asio::use_future).get());
  EXPECT_TRUE(second_finished);

  EXPECT_TRUE(job_finished);
  EXPECT_EQ(borrowed_seen, 42);
  auto next = [&rt]() -> Task<int> { co_return co_await run_blocking(rt, [] { return 5; }); };
  EXPECT_EQ(asio::co_spawn(rt.executor(), next(), asio::use_future).get(), 5);
}

TEST(RunBlocking, AJobThatThrowsFailsItsCallerOnly) {
  Runtime rt(1, 1);
  auto call = [&rt]() -> Task<std::string> {
    try {
      (void)co_await run_blocking(rt, []() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no failure";
  };
  EXPECT_EQ(asio::co_spawn(rt.executor(), call(), asio::use_future).get(), "disk gone");
}

}  // namespace
}  // namespace qd
