#pragma once
// The files a generation build writes (pages, blobs, sub-agent folders and manifests), created on the
// worker pool's threads: creating one small file costs more than projecting the events that fill it, so
// the projection goes on while the file system works. Jobs of one lane are done in the order they
// were handed over, by one thread at a time; lanes run side by side. The build never waits for a lane
// that no thread has taken up: when it must wait (for room, or at the drain) it does that lane's jobs
// itself, so a busy pool (or a build that itself runs on the pool) slows the build but cannot stall it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/parallel.hpp"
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
    std::vector<Job> jobs;     // handed over, not yet taken (under the mutex)
    std::vector<Job> pending;  // gathered by the producer, not yet handed over
    bool taken = false;        // a thread is doing its jobs (under the mutex)
    // The folder of the last file written, kept open: most files of a lane go to the same folder, and
    // creating a file relative to it spares walking the whole path again.
    std::string dir_path;
    int dir_fd = -1;
  };
  Status push(uint64_t lane, Job job);
  Status hand_over();
  // Does the jobs of one lane no thread has taken (`helper`: on a call of the pool, not the producer);
  // false when there is none.
  bool serve_one(std::unique_lock<std::mutex>& lock, bool helper);
  // A call on the pool: lanes until none is left to take.
  void serve();
  void ask_for_helpers_locked();
  bool serve_possible_locked() const;
  Status failure_if_any();
  static Status write_now(Lane& lane, const Job& job);

  std::mutex mutex_;
  std::condition_variable room_;
  std::vector<Lane> lanes_;
  uint64_t queued_bytes_ = 0;
  size_t unfinished_ = 0;  // queued or being done
  size_t serving_ = 0;     // the pool's calls asked and not yet returned
  size_t holding_ = 0;     // of those, the ones doing a lane's jobs now
  bool stop_ = false;
  std::optional<std::string> error_;
  std::atomic<bool> failed_ = false;  // error_ is set: read without the mutex by the producer
  // Jobs done by the helpers, whose buffers the producer frees (under the mutex), and the producer's
  // emptied list that takes their place: freeing memory on another thread than the one that allocated
  // it contends for the allocator's lock with the producer.
  std::vector<Job> spent_;
  std::vector<Job> freed_;
  size_t pending_jobs_ = 0;     // producer only
  uint64_t pending_bytes_ = 0;  // producer only
  // Last, so that its calls have returned before anything they use goes.
  WorkerPool::Calls helpers_;
};

}  // namespace qd::history
