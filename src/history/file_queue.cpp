#include "history/file_queue.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "history/content.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"

namespace qd::history {

namespace {

// Enough for a few full pages and blobs; a projection that runs ahead of the disk waits here, so memory
// stays bounded whatever the log's size.
constexpr uint64_t kMaxQueuedBytes = 8 << 20;
constexpr size_t kWakeJobs = 8;
constexpr size_t kHandOverJobs = 16;
constexpr uint64_t kHandOverBytes = 1 << 20;

// Creating files in one folder takes that folder's lock, but allocating the inode and copying the bytes
// do not: a second and third thread still pay off; more mostly wait for each other.
size_t lane_count() { return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 3); }

}  // namespace

FileQueue::FileQueue() {
  size_t n = lane_count();
  for (size_t i = 0; i < n; ++i) {
    auto lane = std::make_unique<Lane>();
    try {
      lane->thread = std::thread([this, l = lane.get()] { run(*l); });
    } catch (const std::system_error&) {
      // No thread to be had: the lanes started so far do the work, or the caller's thread does.
      break;
    }
    lanes_.push_back(std::move(lane));
  }
}

FileQueue::~FileQueue() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    for (auto& lane : lanes_) {
      lane->jobs.clear();
      lane->pending.clear();
    }
  }
  for (auto& lane : lanes_) lane->wake.notify_all();
  room_.notify_all();
  for (auto& lane : lanes_) {
    lane->thread.join();
    if (lane->dir_fd >= 0) ::close(lane->dir_fd);
  }
  if (inline_lane_.dir_fd >= 0) ::close(inline_lane_.dir_fd);
}

Status FileQueue::write(uint64_t lane, std::string path, std::string bytes, const char* failure) {
  return push(lane, Job{std::move(path), std::move(bytes), failure});
}

Status FileQueue::make_dir(uint64_t lane, std::string path) { return push(lane, Job{std::move(path), {}, "create {}: ", true}); }

void FileQueue::wake_all_locked() {
  for (auto& lane : lanes_)
    if (lane->idle && !lane->jobs.empty()) lane->wake.notify_one();
}

Status FileQueue::push(uint64_t lane_key, Job job) {
  if (lanes_.empty()) return write_now(inline_lane_, job);
  if (failed_.load(std::memory_order_relaxed)) return hand_over();
  pending_bytes_ += job.bytes.size();
  ++pending_jobs_;
  lanes_[lane_key % lanes_.size()]->pending.push_back(std::move(job));
  // Taking the lock costs a system call whenever a lane holds it: jobs go over a few at a time.
  if (pending_jobs_ >= kHandOverJobs || pending_bytes_ >= kHandOverBytes) return hand_over();
  return {};
}

Status FileQueue::hand_over() {
  {
    std::unique_lock lock(mutex_);
    if (queued_bytes_ >= kMaxQueuedBytes) {
      wake_all_locked();
      room_.wait(lock, [&] { return error_ || queued_bytes_ < kMaxQueuedBytes; });
    }
    if (!error_) {
      queued_bytes_ += pending_bytes_;
      for (auto& lane : lanes_) {
        if (lane->pending.empty()) continue;
        unfinished_ += lane->pending.size();
        for (Job& job : lane->pending) lane->jobs.push_back(std::move(job));
        lane->pending.clear();
        // Waking a thread is a system call: a sleeping one is woken for a handful of jobs, not for each.
        if (lane->idle && (lane->jobs.size() >= kWakeJobs || queued_bytes_ >= kMaxQueuedBytes)) lane->wake.notify_one();
      }
    }
    freed_.swap(spent_);
  }
  pending_jobs_ = 0;
  pending_bytes_ = 0;
  for (auto& lane : lanes_) lane->pending.clear();
  freed_.clear();
  if (failed_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(mutex_);
    return Err{*error_};
  }
  return {};
}

Status FileQueue::drain() {
  if (lanes_.empty()) return {};
  if (auto st = hand_over(); !st) return st;
  {
    std::unique_lock lock(mutex_);
    wake_all_locked();
    room_.wait(lock, [&] { return error_ || unfinished_ == 0; });
    freed_.swap(spent_);
  }
  freed_.clear();
  if (failed_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(mutex_);
    return Err{*error_};
  }
  return {};
}

void FileQueue::run(Lane& lane) {
  std::vector<Job> batch;
  std::unique_lock lock(mutex_);
  while (true) {
    lane.idle = true;
    lane.wake.wait(lock, [&] { return stop_ || !lane.jobs.empty(); });
    lane.idle = false;
    if (stop_) return;
    batch.swap(lane.jobs);
    bool failed = error_.has_value();
    lock.unlock();
    uint64_t written = 0;
    Status st;
    for (const Job& job : batch) {
      if (!failed && !(st = write_now(lane, job))) failed = true;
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
