#include "agent/process/spawn_locks.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace qd {
namespace {

using namespace std::chrono_literals;

TEST(SpawnLocks, SameRunWaitsDifferentRunsDoNot) {
  asio::io_context ctx;
  SpawnLocks locks;
  std::vector<std::string> events;
  CancellationToken release_first;
  auto holder = [&](std::string name, std::string run, CancellationToken* hold) -> Task<void> {
    auto guard = co_await locks.acquire(run);
    events.push_back(name + " in");
    if (hold) co_await hold->wait();
    events.push_back(name + " out");
  };
  asio::co_spawn(ctx, holder("first", "run-a", &release_first), asio::detached);
  asio::co_spawn(ctx, holder("second", "run-a", nullptr), asio::detached);
  asio::co_spawn(ctx, holder("other", "run-b", nullptr), asio::detached);
  // Runs the handlers until `count` events are in (bounded), then whatever else is ready at once.
  auto run_until = [&](size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (ctx.stopped()) ctx.restart();
      ctx.run_one_for(10ms);
    }
    ctx.restart();
    ctx.poll();
    ctx.restart();
  };
  run_until(3);
  // The second start for run-a waits; run-b is not held up by run-a.
  EXPECT_EQ(events, (std::vector<std::string>{"first in", "other in", "other out"}));
  release_first.cancel();
  run_until(6);
  EXPECT_EQ(events, (std::vector<std::string>{"first in", "other in", "other out", "first out", "second in",
                                              "second out"}));
}

TEST(SpawnLocks, PruningKeepsOnlyHeldAndAwaitedEntries) {
  asio::io_context ctx;
  SpawnLocks locks;
  CancellationToken release, stop_runs;
  asio::co_spawn(ctx, [&]() -> Task<void> {
    auto held = co_await locks.acquire("held");
    {
      // Runs started together and then all stopped: nothing has pruned their entries yet.
      std::vector<SpawnLocks::Guard> finished;
      for (int i = 0; i < 20; ++i) finished.push_back(co_await locks.acquire("done-" + std::to_string(i)));
      co_await stop_runs.wait();
    }
    co_await release.wait();
  }, asio::detached);
  asio::co_spawn(ctx, [&]() -> Task<void> { auto waiting = co_await locks.acquire("held"); }, asio::detached);
  ctx.run_for(50ms);
  stop_runs.cancel();
  ctx.restart();
  ctx.run_for(50ms);
  EXPECT_EQ(locks.size(), 21u);
  asio::co_spawn(ctx, [&]() -> Task<void> { auto g = co_await locks.acquire("fresh"); }, asio::detached);
  ctx.restart();
  ctx.run_for(50ms);
  // "held" is held and awaited, "fresh" was inserted by the pruning call; the finished runs are gone.
  EXPECT_EQ(locks.size(), 2u);
  release.cancel();
  ctx.restart();
  ctx.run_for(50ms);
  asio::co_spawn(ctx, [&]() -> Task<void> { auto g = co_await locks.acquire("last"); }, asio::detached);
  ctx.restart();
  ctx.run_for(50ms);
  EXPECT_EQ(locks.size(), 1u);
}

}  // namespace
}  // namespace qd
