// The worker pool: every item once, failures passed on to the caller, threads kept and bounded, and
// calls from many threads at once (or from inside the work) that finish without waiting on each other.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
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

// Jobs that add jobs (a walk of a tree): each runs once, the run ends only when the last added one has,
// and a failure drops what is queued and reaches the caller.
TEST(JobQueue, JobsAddedByJobsAllRunAndFailuresReachTheCaller) {
  JobQueue queue;
  std::atomic<int> leaves{0};
  std::function<void(int)> branch = [&](int depth) {
    if (depth == 0) {
      leaves.fetch_add(1);
      return;
    }
    std::vector<JobQueue::Job> children;
    for (int i = 0; i < 3; ++i) children.push_back([&branch, depth] { branch(depth - 1); });
    queue.add(children, depth % 2 == 0);
  };
  std::vector<JobQueue::Job> root{[&] { branch(6); }};
  queue.add(root, true);
  queue.run(3);
  EXPECT_EQ(leaves.load(), 729);

  JobQueue failing;
  std::atomic<int> ran{0};
  std::vector<JobQueue::Job> jobs;
  for (int i = 0; i < 1000; ++i)
    jobs.push_back([&ran, i] {
      if (i == 5) throw std::runtime_error("job");
      ran.fetch_add(1);
    });
  failing.add(jobs, false);
  // On this thread alone, so what runs before the failure is known: the five before it, nothing after.
  EXPECT_THROW(failing.run(0), std::runtime_error);
  EXPECT_EQ(ran.load(), 5);
}

// Calls asked of a pool whose threads are all busy are withdrawn when the set ends, not waited for;
// calls that did start are waited for.
TEST(WorkerPool, AskedCallsEndWithoutABusyPool) {
  WorkerPool pool(2);
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0};
  const std::function<void()> block = [&] {
    blocked.fetch_add(1);
    while (!release.load()) std::this_thread::yield();
  };
  std::thread busy([&] { pool.run_together(2, block); });
  while (blocked.load() < 3) std::this_thread::yield();
  std::atomic<int> calls{0};
  {
    WorkerPool::Calls asked(pool, [&] { calls.fetch_add(1); });
    asked.ask(2);
    asked.join();  // returns although no thread was free
  }
  EXPECT_EQ(calls.load(), 0);
  release = true;
  busy.join();
  WorkerPool::Calls asked(pool, [&] { calls.fetch_add(1); });
  asked.ask(2);
  while (calls.load() < 2) std::this_thread::yield();
  asked.join();
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace qd
