#pragma once
// Per-run ordering of the operations that create or tear down a run's agent process and session actor
// (start, stop, restart, fork): one of them works on a run at a time, different runs never wait for
// each other. The locks guard no data and record no holder.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/runtime.hpp"

namespace qd {

class SpawnLocks {
 public:
  // Holds one run's lock until dropped, on every way out of the holder's code.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      held_ = std::move(o.held_);  // the old lock is released before its last reference can go
      lock_ = std::move(o.lock_);
      return *this;
    }
    explicit operator bool() const { return static_cast<bool>(held_); }

   private:
    friend class SpawnLocks;
    // Declared first so it outlives the held lock it points into.
    std::shared_ptr<AsyncMutex> lock_;
    AsyncMutex::Guard held_;
  };

  // Waits for the run's lock (as long as another holder keeps it) and returns its guard. Entries that
  // nobody holds or waits for are pruned on the way.
  Task<Guard> acquire(const std::string& run_id);
  // Entries currently in the registry.
  size_t size() const;

 private:
  mutable std::mutex registry_mutex_;
  std::map<std::string, std::shared_ptr<AsyncMutex>> locks_;
};

}  // namespace qd
