#pragma once
// The files a generation build writes (pages, blobs, sub-agent folders and manifests), created by a few
// threads of their own: creating one small file costs more than projecting the events that fill it, so
// the projection goes on while the file system works. Jobs of one lane are done in the order they
// were handed over; lanes run side by side. The lanes are threads of their own, not the worker pool's:
// each lives as long as the build, keeps its folder open and its order, and the producer waits on them
// for room; a lane left waiting behind a busy pool (or a build that itself runs on the pool) would stall
// the build.
#include <atomic>
#include <condition_variable>
#include <cstdint>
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
  // must follow each other share one). A failure reads `failure` (a literal, whose "{}" if any is filled
  // with the path) followed by the OS error text, and is answered by this call or a later one; waits
  // while much is queued.
  Status write(uint64_t lane, std::string path, std::string bytes, const char* failure);
  // Queues a folder to create (mode 0700; one that exists already is fine). A failure reads
  // "create {path}: " followed by the OS error text.
  Status make_dir(uint64_t lane, std::string path);
  // Waits until every queued job is done; the first failure.
  Status drain();

 private:
  struct Job {
    std::string path;
    std::string bytes;
    const char* failure = "";
    bool dir = false;
  };
  struct Lane {
    std::vector<Job> jobs;     // handed over to the lane's thread (under the mutex)
    std::vector<Job> pending;  // gathered by the producer, not yet handed over
    std::condition_variable wake;
    bool idle = false;  // its thread waits for work
    // The folder of the last file written, kept open: most files of a lane go to the same folder, and
    // creating a file relative to it spares walking the whole path again.
    std::string dir_path;
    int dir_fd = -1;
    std::thread thread;
  };
  Status push(uint64_t lane, Job job);
  Status hand_over();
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
  std::atomic<bool> failed_ = false;  // error_ is set: read without the mutex by the producer
  // Jobs done by the lanes, whose buffers the producer frees (under the mutex), and the producer's
  // emptied list that takes their place: freeing memory on another thread than the one that allocated
  // it contends for the allocator's lock with the producer.
  std::vector<Job> spent_;
  std::vector<Job> freed_;
  size_t pending_jobs_ = 0;     // producer only
  uint64_t pending_bytes_ = 0;  // producer only
};

}  // namespace qd::history
