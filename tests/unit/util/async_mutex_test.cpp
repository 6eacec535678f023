#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "util/runtime.hpp"
#include "wait_until.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;

// Runs the loop until `done` holds (within a bound): each step of a test below depends on what the
// coroutines have done, and a loaded machine may not have run them within any fixed time.
void run_until(asio::io_context& ctx, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + test::widened(10s);
  while (!done() && std::chrono::steady_clock::now() < end) ctx.run_one_for(10ms);
}

// A lock() given up by its caller (here a timer wins the race) must neither enter the lock nor keep
// a place in the queue that swallows the next hand-over.
TEST(AsyncMutex, CancelledWaiterNeitherEntersNorBlocksTheNext) {
  asio::io_context ctx;
  AsyncMutex mutex;
  CancellationToken release;
  int inside = 0, max_inside = 0;
  bool cancelled_entered = false, cancelled_threw = false, raced = false, last_entered = false;

  asio::co_spawn(ctx, [&]() -> Task<void> {
    auto guard = co_await mutex.lock();
    ++inside;
    max_inside = std::max(max_inside, inside);
    co_await release.wait();
    --inside;
  }, asio::detached);
  // Queued ahead of the one that gives up: it must still wait for the holder.
  asio::co_spawn(ctx, [&]() -> Task<void> {
    auto guard = co_await mutex.lock();
    ++inside;
    max_inside = std::max(max_inside, inside);
    co_await asio::steady_timer(co_await asio::this_coro::executor, 5ms).async_wait(asio::use_awaitable);
    --inside;
  }, asio::detached);
  asio::co_spawn(ctx, [&]() -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    try {
      using namespace asio::experimental::awaitable_operators;
      auto first = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
      if (first.index() == 0) cancelled_entered = true;
    } catch (const boost::system::system_error&) {
      cancelled_threw = true;
    }
    raced = true;
  }, asio::detached);
  // The one that gives up has lost its race before the holder lets go.
  run_until(ctx, [&] { return raced; });
  ASSERT_TRUE(raced);
  asio::co_spawn(ctx, [&]() -> Task<void> {
    auto guard = co_await mutex.lock();
    ++inside;
    max_inside = std::max(max_inside, inside);
    last_entered = true;
    --inside;
  }, asio::detached);
  release.cancel();
  run_until(ctx, [&] { return last_entered; });

  EXPECT_FALSE(cancelled_entered);
  EXPECT_FALSE(cancelled_threw);  // the operator swallows the loser's cancellation
  EXPECT_TRUE(last_entered);
  EXPECT_EQ(max_inside, 1);
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace qd
