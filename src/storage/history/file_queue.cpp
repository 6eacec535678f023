#include "storage/history/file_queue.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/history/content.hpp"
#include "util/fs.hpp"

namespace qd::history {

namespace {

// Enough for a few full pages and blobs; a projection that runs ahead of the disk waits here, so memory
// stays bounded whatever the log's size.
constexpr uint64_t kMaxQueuedBytes = 8 << 20;
constexpr size_t kWakeJobs = 8;

// Creating files in one folder takes that folder's lock, but allocating the inode and copying the bytes
// do not: a second and third thread still pay off; more mostly wait for each other.
size_t lane_count() { return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 3); }

}  // namespace

std::string write_failure(const fs::path& path) { return fmt::format("write {}: ", path.string()); }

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
    for (auto& lane : lanes_) lane->jobs.clear();
  }
  for (auto& lane : lanes_) lane->wake.notify_all();
  room_.notify_all();
  for (auto& lane : lanes_) {
    lane->thread.join();
    if (lane->dir_fd >= 0) ::close(lane->dir_fd);
  }
  if (inline_lane_.dir_fd >= 0) ::close(inline_lane_.dir_fd);
}

Status FileQueue::write(uint64_t lane, fs::path path, std::string bytes, std::string failure) {
  return push(lane, Job{std::move(path), std::move(bytes), std::move(failure)});
}

Status FileQueue::make_dir(uint64_t lane, fs::path path) {
  std::string failure = fmt::format("create {}: ", path.string());
  return push(lane, Job{std::move(path), {}, std::move(failure), true});
}

void FileQueue::wake_all_locked() {
  for (auto& lane : lanes_)
    if (lane->idle && !lane->jobs.empty()) lane->wake.notify_one();
}

Status FileQueue::push(uint64_t lane_key, Job job) {
  if (lanes_.empty()) return write_now(inline_lane_, job);
  std::unique_lock lock(mutex_);
  if (queued_bytes_ >= kMaxQueuedBytes) {
    wake_all_locked();
    room_.wait(lock, [&] { return error_ || queued_bytes_ < kMaxQueuedBytes; });
  }
  if (error_) return Err{*error_};
  Lane& lane = *lanes_[lane_key % lanes_.size()];
  queued_bytes_ += job.bytes.size();
  ++unfinished_;
  lane.jobs.push_back(std::move(job));
  // Waking a thread is a system call: a sleeping one is woken for a handful of jobs, not for each.
  if (lane.idle && (lane.jobs.size() >= kWakeJobs || queued_bytes_ >= kMaxQueuedBytes)) lane.wake.notify_one();
  return {};
}

Status FileQueue::drain() {
  std::unique_lock lock(mutex_);
  wake_all_locked();
  room_.wait(lock, [&] { return error_ || unfinished_ == 0; });
  if (error_) return Err{*error_};
  return {};
}

void FileQueue::run(Lane& lane) {
  std::deque<Job> batch;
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
    size_t done = batch.size();
    batch.clear();
    lock.lock();
    queued_bytes_ -= written;
    unfinished_ -= done;
    if (!st && !error_) error_ = st.error();
    room_.notify_all();
  }
}

Status FileQueue::write_now(Lane& lane, const Job& job) {
  std::string dir = job.path.parent_path().native();
  if (dir != lane.dir_path) {
    if (lane.dir_fd >= 0) ::close(lane.dir_fd);
    lane.dir_path.clear();
    lane.dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lane.dir_fd < 0) return Err{job.failure + os_error_text(errno)};
    lane.dir_path = std::move(dir);
  }
  if (job.dir) {
    if (::mkdirat(lane.dir_fd, job.path.filename().c_str(), 0700) != 0 && errno != EEXIST)
      return Err{job.failure + os_error_text(errno)};
    return {};
  }
  int fd = ::openat(lane.dir_fd, job.path.filename().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err{job.failure + os_error_text(errno)};
  auto st = write_all(fd, job.bytes);
  ::close(fd);
  if (!st) return Err{job.failure + st.error()};
  return {};
}

}  // namespace qd::history
