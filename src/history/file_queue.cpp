#include "history/file_queue.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "history/content.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/parallel.hpp"

namespace qd::history {

namespace {

// Enough for a few full pages and blobs; a projection that runs ahead of the disk waits here, so memory
// stays bounded whatever the log's size.
constexpr uint64_t kMaxQueuedBytes = 8 << 20;
constexpr size_t kHandOverJobs = 16;
constexpr uint64_t kHandOverBytes = 1 << 20;

// Creating files in one folder takes that folder's lock, but allocating the inode and copying the bytes
// do not: a second and third thread still pay off; more mostly wait for each other.
size_t lane_count() { return std::clamp<size_t>(usable_processors() / 2, 1, 3); }

}  // namespace

FileQueue::FileQueue() : lanes_(lane_count()), helpers_(worker_pool(), [this] { serve(); }) {}

FileQueue::~FileQueue() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    for (auto& lane : lanes_) {
      lane.jobs.clear();
      lane.pending.clear();
    }
  }
  try {
    helpers_.join();
  } catch (...) {
    // Only a failed allocation can escape a write; the build that ends here has answered already.
  }
  for (auto& lane : lanes_)
    if (lane.dir_fd >= 0) ::close(lane.dir_fd);
}

Status FileQueue::write(uint64_t lane, std::string path, std::string bytes, const char* failure) {
  return push(lane, Job{std::move(path), std::move(bytes), failure});
}

Status FileQueue::make_dir(uint64_t lane, std::string path) { return push(lane, Job{std::move(path), {}, "create {}: ", true}); }

Status FileQueue::push(uint64_t lane_key, Job job) {
  if (failed_.load(std::memory_order_relaxed)) return hand_over();
  pending_bytes_ += job.bytes.size();
  ++pending_jobs_;
  lanes_[lane_key % lanes_.size()].pending.push_back(std::move(job));
  // Taking the lock costs a system call whenever a helper holds it: jobs go over a few at a time.
  if (pending_jobs_ >= kHandOverJobs || pending_bytes_ >= kHandOverBytes) return hand_over();
  return {};
}

// A call of the pool per lane with work that nobody does, counting the calls that hold no lane (asked
// and not started yet, or between two lanes) as about to take one: each call asked is a wake-up.
void FileQueue::ask_for_helpers_locked() {
  size_t waiting = 0;
  for (const auto& lane : lanes_)
    if (!lane.taken && !lane.jobs.empty()) ++waiting;
  const size_t free_calls = serving_ - holding_;
  if (waiting > free_calls) {
    helpers_.ask(waiting - free_calls);
    serving_ += waiting - free_calls;
  }
}

Status FileQueue::hand_over() {
  {
    std::unique_lock lock(mutex_);
    // Past the bound the producer does queued jobs itself, and waits only for lanes that others do.
    while (!error_ && queued_bytes_ >= kMaxQueuedBytes)
      if (!serve_one(lock, false)) room_.wait(lock, [&] { return error_ || queued_bytes_ < kMaxQueuedBytes || serve_possible_locked(); });
    if (!error_) {
      queued_bytes_ += pending_bytes_;
      for (auto& lane : lanes_) {
        if (lane.pending.empty()) continue;
        unfinished_ += lane.pending.size();
        for (Job& job : lane.pending) lane.jobs.push_back(std::move(job));
        lane.pending.clear();
      }
      ask_for_helpers_locked();
    }
    freed_.swap(spent_);
  }
  pending_jobs_ = 0;
  pending_bytes_ = 0;
  for (auto& lane : lanes_) lane.pending.clear();
  freed_.clear();
  return failure_if_any();
}

Status FileQueue::drain() {
  if (auto st = hand_over(); !st) return st;
  {
    std::unique_lock lock(mutex_);
    while (!error_ && unfinished_ != 0)
      if (!serve_one(lock, false)) room_.wait(lock, [&] { return error_ || unfinished_ == 0 || serve_possible_locked(); });
    freed_.swap(spent_);
  }
  freed_.clear();
  return failure_if_any();
}

Status FileQueue::failure_if_any() {
  if (!failed_.load(std::memory_order_relaxed)) return {};
  std::lock_guard lock(mutex_);
  return Err{*error_};
}

bool FileQueue::serve_possible_locked() const {
  for (const auto& lane : lanes_)
    if (!lane.taken && !lane.jobs.empty()) return true;
  return false;
}

bool FileQueue::serve_one(std::unique_lock<std::mutex>& lock, bool helper) {
  auto lane = std::find_if(lanes_.begin(), lanes_.end(), [](const Lane& l) { return !l.taken && !l.jobs.empty(); });
  if (lane == lanes_.end() || stop_) return false;
  lane->taken = true;
  if (helper) ++holding_;
  std::vector<Job> batch;
  while (!lane->jobs.empty() && !stop_) {
    batch.swap(lane->jobs);
    bool failed = error_.has_value();
    lock.unlock();
    uint64_t written = 0;
    Status st;
    for (const Job& job : batch) {
      try {
        if (!failed && !(st = write_now(*lane, job))) failed = true;
      } catch (const std::exception& e) {
        // Counted down all the same, or the drain would wait for it forever.
        st = Err{fmt::format("write {}: {}", job.path, e.what())};
        failed = true;
      }
      written += job.bytes.size();
    }
    lock.lock();
    queued_bytes_ -= written;
    unfinished_ -= batch.size();
    for (Job& job : batch) spent_.push_back(std::move(job));
    batch.clear();
    if (!st && !error_) {
      error_ = st.error();
      failed_.store(true, std::memory_order_relaxed);
    }
    room_.notify_all();
  }
  lane->taken = false;
  if (helper) --holding_;
  return true;
}

// Ends, under the same lock, when it finds no lane to take: work handed over later asks anew.
void FileQueue::serve() {
  std::unique_lock lock(mutex_);
  while (serve_one(lock, true)) {
  }
  --serving_;
}

Status FileQueue::write_now(Lane& lane, const Job& job) {
  auto failure = [&](int error) { return Err{fmt::format(fmt::runtime(job.failure), job.path) + os_error_text(error)}; };
  size_t slash = job.path.rfind('/');
  std::string_view dir = slash == std::string::npos ? std::string_view(".") : std::string_view(job.path).substr(0, slash);
  const char* name = job.path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  if (dir != lane.dir_path) {
    if (lane.dir_fd >= 0) ::close(lane.dir_fd);
    lane.dir_path.assign(dir);
    lane.dir_fd = ::open(lane.dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lane.dir_fd < 0) {
      int e = errno;
      lane.dir_path.clear();
      return failure(e);
    }
  }
  if (job.dir) {
    if (::mkdirat(lane.dir_fd, name, 0700) != 0 && errno != EEXIST) return failure(errno);
    return {};
  }
  int fd = ::openat(lane.dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failure(errno);
  int err = write_all(fd, job.bytes);
  ::close(fd);
  if (err != 0) return Err{fmt::format(fmt::runtime(job.failure), job.path) + os_error_text(err)};
  return {};
}

}  // namespace qd::history
