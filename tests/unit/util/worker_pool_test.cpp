// The worker pool: every item once, failures passed on to the caller, threads kept and bounded, and
// calls from many threads at once (or from inside the work) that finish without waiting on each other.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/parallel.hpp"

namespace qd {
namespace {

TEST(WorkerPool, EveryIndexOnceWhateverTheSplit) {
  struct Case {
    size_t count, per_thread;
    unsigned max_threads;
  };
  for (Case c : {Case{0, 1, 8}, Case{1, 1, 8}, Case{7, 1, 1}, Case{1000, 1, 8}, Case{1000, 64, 4}, Case{33, 32, 100}}) {
    std::vector<std::atomic<int>> calls(c.count);
    parallel_for_each_index(c.count, c.per_thread, c.max_threads, [&](size_t i) { calls[i].fetch_add(1); });
    for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(calls[i].load(), 1) << "count " << c.count << " item " << i;
  }
}

TEST(WorkerPool, FailuresReachTheCaller) {
  WorkerPool pool(3);
  std::atomic<int> calls{0};
  // Thrown on a helper (the caller's own call returns normally) and on the caller.
  const std::function<void()> helpers_fail = [&] {
    if (calls.fetch_add(1) > 0) throw std::runtime_error("helper");
    while (calls.load() < 2) std::this_thread::yield();
  };
  EXPECT_THROW(pool.run_together(1, helpers_fail), std::runtime_error);
  const std::function<void()> caller_fails = [&] { throw std::logic_error("caller"); };
  EXPECT_THROW(pool.run_together(3, caller_fails), std::logic_error);
  // Through the index loop: the failure stops the handing out of items.
  std::atomic<size_t> done{0};
  EXPECT_THROW(parallel_for_each_index(100000, 1, 8,
                                       [&](size_t i) {
                                         if (i == 10) throw std::runtime_error("item");
                                         done.fetch_add(1);
                                       }),
               std::runtime_error);
  EXPECT_LT(done.load(), 100000u);
}

TEST(WorkerPool, ThreadsAreKeptAndBounded) {
  WorkerPool pool(2);
  std::atomic<int> running{0}, most{0};
  const std::function<void()> work = [&] {
    int now = running.fetch_add(1) + 1;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    running.fetch_sub(1);
  };
  for (int round = 0; round < 20; ++round) pool.run_together(8, work);
  EXPECT_LE(pool.threads_started(), 2u);
  EXPECT_LE(most.load(), 3);  // two helpers and the caller
}

TEST(WorkerPool, ManyCallersAndNestedCallsFinish) {
  WorkerPool pool(2);
  std::atomic<size_t> items{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t)
    callers.emplace_back([&] {
      std::atomic<size_t> next{0};
      const std::function<void()> outer = [&] {
        while (next.fetch_add(1) < 50) {
          std::atomic<size_t> inner_next{0};
          const std::function<void()> inner = [&] {
            while (inner_next.fetch_add(1) < 10) items.fetch_add(1);
          };
          pool.run_together(2, inner);
        }
      };
      pool.run_together(2, outer);
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(items.load(), 6u * 50 * 10);
}

}  // namespace
}  // namespace qd
