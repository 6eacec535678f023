#pragma once
// The files a generation build writes (pages, blobs, sub-agent manifests), created by a thread of their
// own in the order they were handed over: creating one small file costs more than projecting the events
// that fill it, so the projection goes on while the file system works.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "util/result.hpp"

namespace qd::history {

namespace fs = std::filesystem;

class FileQueue {
 public:
  FileQueue();
  ~FileQueue();  // drops what is still queued
  FileQueue(const FileQueue&) = delete;
  FileQueue& operator=(const FileQueue&) = delete;

  // Queues `bytes` to be written to `path` (created or truncated). A failure reads `failure` followed by
  // the OS error text, and is answered by this call or a later one; waits while much is queued.
  Status write(fs::path path, std::string bytes, std::string failure);
  // Queues a folder to create (mode 0700; one that exists already is fine), before the files queued
  // after it. A failure reads "create {path}: " followed by the OS error text.
  Status make_dir(fs::path path);
  // Waits until every queued file is written; the first failure.
  Status drain();

 private:
  struct Job {
    fs::path path;
    std::string bytes;
    std::string failure;
    bool dir = false;
  };
  Status push(Job job);
  void run();
  Status write_now(const Job& job);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable room_;
  std::deque<Job> jobs_;
  uint64_t queued_bytes_ = 0;
  size_t unwritten_ = 0;  // queued or being written
  bool idle_ = false;  // the thread waits for work
  bool stop_ = false;
  std::optional<std::string> error_;
  // The folder of the last file written, kept open: most files go to the same `pages` folder, and
  // creating a file relative to it spares walking the whole path again.
  std::string dir_path_;
  int dir_fd_ = -1;
  std::thread thread_;
};

// "write {path}: " as page files report a failure.
std::string write_failure(const fs::path& path);

}  // namespace qd::history
