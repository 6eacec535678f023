#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "util/runtime.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A lock() given up by its caller (here a timer wins the race) must neither enter the lock nor keep
// a place in the queue that swallows the next hand-over.
TEST(AsyncMutex, CancelledWaiterNeitherEntersNorBlocksTheNext) {
  asio::io_context ctx;
  AsyncMutex mutex;
  CancellationToken release;
  int inside = 0, max_inside = 0;
  bool cancelled_entered = false, cancelled_threw = false, last_entered = false;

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
      auto first = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
      if (first.index() == 0) cancelled_entered = true;
    } catch (const boost::system::system_error&) {
      cancelled_threw = true;
    }
  }, asio::detached);
  ctx.run_for(60ms);
  asio::co_spawn(ctx, [&]() -> Task<void> {
    auto guard = co_await mutex.lock();
    ++inside;
    max_inside = std::max(max_inside, inside);
    last_entered = true;
    --inside;
  }, asio::detached);
  release.cancel();
  ctx.restart();
  ctx.run_for(60ms);

  EXPECT_FALSE(cancelled_entered);
  EXPECT_FALSE(cancelled_threw);  // the operator swallows the loser's cancellation
  EXPECT_TRUE(last_entered);
  EXPECT_EQ(max_inside, 1);
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace qd
