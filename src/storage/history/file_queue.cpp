#include "storage/history/file_queue.hpp"

#include <cerrno>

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

}  // namespace

std::string write_failure(const fs::path& path) { return fmt::format("write {}: ", path.string()); }

FileQueue::FileQueue() : thread_([this] { run(); }) {}

FileQueue::~FileQueue() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  room_.notify_all();
  thread_.join();
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

Status FileQueue::write(fs::path path, std::string bytes, std::string failure) {
  return push(Job{std::move(path), std::move(bytes), std::move(failure)});
}

Status FileQueue::make_dir(fs::path path) {
  std::string failure = fmt::format("create {}: ", path.string());
  return push(Job{std::move(path), {}, std::move(failure), true});
}

Status FileQueue::push(Job job) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return error_ || queued_bytes_ < kMaxQueuedBytes; });
  if (error_) return Err{*error_};
  queued_bytes_ += job.bytes.size();
  ++unwritten_;
  jobs_.push_back(std::move(job));
  // Waking the thread is a system call: only when it sleeps, not for every file.
  bool asleep = idle_;
  lock.unlock();
  if (asleep) wake_.notify_one();
  return {};
}

Status FileQueue::drain() {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return error_ || (unwritten_ == 0); });
  if (error_) return Err{*error_};
  return {};
}

void FileQueue::run() {
  std::deque<Job> batch;
  std::unique_lock lock(mutex_);
  while (true) {
    idle_ = true;
    wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    idle_ = false;
    if (stop_) return;
    batch.swap(jobs_);
    bool failed = error_.has_value();
    lock.unlock();
    uint64_t written = 0;
    size_t batch_size = batch.size();
    Status st;
    for (const Job& job : batch) {
      if (!failed && !(st = write_now(job))) failed = true;
      written += job.bytes.size();
    }
    batch.clear();
    lock.lock();
    queued_bytes_ -= written;
    unwritten_ -= batch_size;
    if (!st && !error_) error_ = st.error();
    room_.notify_all();
  }
}

Status FileQueue::write_now(const Job& job) {
  std::string dir = job.path.parent_path().native();
  if (dir != dir_path_) {
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_path_.clear();
    dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) return Err{job.failure + os_error_text(errno)};
    dir_path_ = std::move(dir);
  }
  if (job.dir) {
    if (::mkdirat(dir_fd_, job.path.filename().c_str(), 0700) != 0 && errno != EEXIST)
      return Err{job.failure + os_error_text(errno)};
    return {};
  }
  int fd = ::openat(dir_fd_, job.path.filename().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err{job.failure + os_error_text(errno)};
  auto st = write_all(fd, job.bytes);
  ::close(fd);
  if (!st) return Err{job.failure + st.error()};
  return {};
}

}  // namespace qd::history
