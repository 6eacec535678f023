#pragma once
// The files a generation build writes (pages, blobs, sub-agent folders and manifests), created by a few
// threads of their own: creating one small file costs more than projecting the events that fill it, so
// the projection goes on while the file system works. Jobs of one lane are done in the order they
// were handed over; lanes run side by side.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/result.hpp"

namespace qd::history {

namespace fs = std::filesystem;

class FileQueue {
 public:
  FileQueue();
  ~FileQueue();  // drops what is still queued
  FileQueue(const FileQueue&) = delete;
  FileQueue& operator=(const FileQueue&) = delete;

  // Queues `bytes` to be written to `path` (created or truncated) in lane `lane` (any number; jobs that
  // must follow each other share one). A failure reads `failure` followed by the OS error text, and is
  // answered by this call or a later one; waits while much is queued.
  Status write(uint64_t lane, fs::path path, std::string bytes, std::string failure);
  // Queues a folder to create (mode 0700; one that exists already is fine). A failure reads
  // "create {path}: " followed by the OS error text.
  Status make_dir(uint64_t lane, fs::path path);
  // Waits until every queued job is done; the first failure.
  Status drain();

 private:
  struct Job {
    fs::path path;
    std::string bytes;
    std::string failure;
    bool dir = false;
  };
  struct Lane {
    std::deque<Job> jobs;
    std::condition_variable wake;
    bool idle = false;  // its thread waits for work
    // The folder of the last file written, kept open: most files of a lane go to the same folder, and
    // creating a file relative to it spares walking the whole path again.
    std::string dir_path;
    int dir_fd = -1;
    std::thread thread;
  };
  Status push(uint64_t lane, Job job);
  void wake_all_locked();
  void run(Lane& lane);
  static Status write_now(Lane& lane, const Job& job);

  std::mutex mutex_;
  std::condition_variable room_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  Lane inline_lane_;  // without threads, jobs are done at once on the caller's thread
  uint64_t queued_bytes_ = 0;
  size_t unfinished_ = 0;  // queued or being done
  bool stop_ = false;
  std::optional<std::string> error_;
};

// "write {path}: " as page files report a failure.
std::string write_failure(const fs::path& path);

}  // namespace qd::history
