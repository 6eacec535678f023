#pragma once
// Work over many independent items (run folders, transcripts, usage files) spread over a few threads
// when there is enough of it: reading and looking at files is what such loops wait on, and the system
// serves those side by side. The threads are kept for the life of the process: starting and ending
// seven threads takes 2 to 3 ms on a machine where every page-table change goes through the
// hypervisor, as long as a whole usage scan's read, and a new thread's buffers start cold.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qd {

// A set of threads started on demand, up to `max_helpers`, and kept until the pool goes.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max_helpers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Calls `work` on this thread and on up to `helpers` of the pool's threads at once, and returns once
  // every call has returned; the first exception any call threw is rethrown here. A helper that has not
  // started by the time this thread's call returns is not waited for (a busy pool or a busy machine
  // must not hold the caller): `work` takes whatever is left of a shared list, so any number of calls
  // finish the job. Since the caller always works too, calls from inside `work` cannot deadlock.
  void run_together(size_t helpers, const std::function<void()>& work);

  size_t max_helpers() const { return max_helpers_; }
  size_t threads_started() const;

 private:
  struct Batch {
    const std::function<void()>* work = nullptr;
    size_t running = 0;  // helpers inside `work`, under the pool's lock
    std::exception_ptr failure;
    std::condition_variable done;
  };

 public:
  // Calls of one `work` asked of the pool's threads while the asker goes on with something else (a
  // producer whose output the calls write out): `ask` returns at once, and ending the set withdraws
  // the calls no thread has started and waits for those that did. Whoever waits on what the calls do
  // must be able to do it itself, as a busy pool may never start them.
  class Calls {
   public:
    Calls(WorkerPool& pool, std::function<void()> work);
    ~Calls();  // `join` without the rethrow
    Calls(const Calls&) = delete;
    Calls& operator=(const Calls&) = delete;
    // Up to `n` more calls of `work`, each on a thread of the pool when one comes free.
    void ask(size_t n);
    // Withdraws the calls not started, waits for the others; the first exception one threw is rethrown.
    void join();

   private:
    WorkerPool& pool_;
    const std::function<void()> work_;
    Batch batch_;
    bool joined_ = false;
  };

 private:
  void start(Batch& batch, size_t helpers);
  void finish(Batch& batch);
  void fail(Batch& batch, std::exception_ptr failure);
  void serve();

  const size_t max_helpers_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Batch*> tickets_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t starting_ = 0;
  bool stopping_ = false;
};

// Jobs that add more jobs as they run (a walk of a folder tree: listing one folder finds folders to list
// and files to read), done by the calling thread and up to `helpers` of the pool's. Jobs added in front
// are taken first, the last added first; the others in the order they came.
class JobQueue {
 public:
  using Job = std::function<void()>;
  // From any thread, inside a job too.
  void add(std::vector<Job>& jobs, bool in_front);
  // Returns once no job is queued or running. The first exception a job throws drops the jobs not
  // started and is rethrown here once the running ones have returned.
  void run(size_t helpers);

 private:
  void work();

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  size_t running_ = 0;
  bool failed_ = false;
};

// The processors this process may run on (its affinity), at least one.
size_t usable_processors();

// The process's pool: one helper per usable processor but the caller's.
WorkerPool& worker_pool();

// Calls `work(i)` once for each i in [0, count), on up to `max_threads` threads (this one included,
// no more than the usable processors), one thread per `per_thread` items. Items are taken in order but
// finish in any order, so `work` must touch only what belongs to its item. The first exception thrown
// stops the handing out of items and is rethrown here once every thread has stopped.
template <class Work>
void parallel_for_each_index(size_t count, size_t per_thread, unsigned max_threads, Work&& work) {
  const size_t threads = std::clamp<size_t>(count / std::max<size_t>(per_thread, 1), 1,
                                            std::min<size_t>(std::max(1u, max_threads), usable_processors()));
  if (threads == 1) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<size_t> next{0};
  const std::function<void()> run = [&] {
    try {
      for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(i);
    } catch (...) {
      next.store(count, std::memory_order_relaxed);
      throw;
    }
  };
  worker_pool().run_together(threads - 1, run);
}

// One item per thread, on every usable processor.
template <class Work>
void parallel_for_each_index(size_t count, Work&& work) {
  parallel_for_each_index(count, 1, static_cast<unsigned>(usable_processors()), std::forward<Work>(work));
}

}  // namespace qd
