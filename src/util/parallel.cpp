#include "util/parallel.hpp"

#include <system_error>
#include <utility>

#include <sched.h>

namespace qd {

WorkerPool::WorkerPool(size_t max_helpers) : max_helpers_(max_helpers) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

size_t WorkerPool::threads_started() const {
  std::lock_guard guard(lock_);
  return threads_.size();
}

void WorkerPool::run_together(size_t helpers, const std::function<void()>& work) {
  helpers = std::min(helpers, max_helpers_);
  if (helpers == 0) {
    work();
    return;
  }
  Batch batch;
  batch.work = &work;
  start(batch, helpers);
  try {
    work();
  } catch (...) {
    fail(batch, std::current_exception());
  }
  finish(batch);
  if (batch.failure) std::rethrow_exception(batch.failure);
}

WorkerPool::Calls::Calls(WorkerPool& pool, std::function<void()> work) : pool_(pool), work_(std::move(work)) {
  batch_.work = &work_;
}

WorkerPool::Calls::~Calls() {
  if (!joined_) pool_.finish(batch_);
}

void WorkerPool::Calls::ask(size_t n) {
  n = std::min(n, pool_.max_helpers_);
  if (n > 0) pool_.start(batch_, n);
}

void WorkerPool::Calls::join() {
  joined_ = true;
  pool_.finish(batch_);
  if (batch_.failure) std::rethrow_exception(batch_.failure);
}

// Hands `batch` to `helpers` threads, starting those that are missing (within the bound); returns at once.
void WorkerPool::start(Batch& batch, size_t helpers) {
  std::unique_lock guard(lock_);
  for (size_t i = 0; i < helpers; ++i) tickets_.push_back(&batch);
  const size_t waiting = idle_ + starting_;
  size_t missing = tickets_.size() > waiting ? tickets_.size() - waiting : 0;
  missing = std::min(missing, max_helpers_ - std::min(max_helpers_, threads_.size() + starting_));
  starting_ += missing;
  guard.unlock();
  // One call asked (a file queue's lane) wakes one thread, not every idle one.
  if (helpers == 1) {
    wake_.notify_one();
  } else {
    wake_.notify_all();
  }
  for (size_t i = 0; i < missing; ++i) {
    std::thread helper;
    try {
      helper = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
      // No thread to be had: the threads there are, and the caller, do the work.
    }
    guard.lock();
    if (helper.joinable()) threads_.push_back(std::move(helper));
    --starting_;
    guard.unlock();
  }
}

// Withdraws the batch's tickets that no thread took, then waits for the calls that started: they use
// what the caller's frame holds.
void WorkerPool::finish(Batch& batch) {
  std::unique_lock guard(lock_);
  tickets_.erase(std::remove(tickets_.begin(), tickets_.end(), &batch), tickets_.end());
  batch.done.wait(guard, [&] { return batch.running == 0; });
}

void WorkerPool::fail(Batch& batch, std::exception_ptr failure) {
  std::lock_guard guard(lock_);
  if (!batch.failure) batch.failure = std::move(failure);
}

void WorkerPool::serve() {
  std::unique_lock guard(lock_);
  for (;;) {
    ++idle_;
    wake_.wait(guard, [&] { return stopping_ || !tickets_.empty(); });
    --idle_;
    if (tickets_.empty()) return;
    Batch* batch = tickets_.front();
    tickets_.pop_front();
    ++batch->running;
    guard.unlock();
    try {
      (*batch->work)();
    } catch (...) {
      fail(*batch, std::current_exception());
    }
    guard.lock();
    if (--batch->running == 0) batch->done.notify_all();
  }
}

void JobQueue::add(std::vector<Job>& jobs, bool in_front) {
  if (jobs.empty()) return;
  {
    std::lock_guard guard(lock_);
    if (failed_) return;
    for (auto& job : jobs) {
      if (in_front) {
        jobs_.push_front(std::move(job));
      } else {
        jobs_.push_back(std::move(job));
      }
    }
  }
  if (jobs.size() == 1) {
    changed_.notify_one();
  } else {
    changed_.notify_all();
  }
  jobs.clear();
}

void JobQueue::run(size_t helpers) {
  const std::function<void()> work = [this] { this->work(); };
  worker_pool().run_together(helpers, work);
}

// Takes jobs until none is queued or running; a thread with nothing to take while others run jobs
// waits, as those may add more.
void JobQueue::work() {
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [&] { return !jobs_.empty() || running_ == 0; });
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    guard.unlock();
    try {
      job();
    } catch (...) {
      guard.lock();
      failed_ = true;
      jobs_.clear();
      --running_;
      changed_.notify_all();
      throw;
    }
    job = nullptr;
    guard.lock();
    if (--running_ == 0 && jobs_.empty()) changed_.notify_all();
  }
}

size_t usable_processors() {
  static const size_t processors = [] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
      return static_cast<size_t>(CPU_COUNT(&allowed));
    return static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return processors;
}

WorkerPool& worker_pool() {
  static WorkerPool pool(usable_processors() - 1);
  return pool;
}

}  // namespace qd
