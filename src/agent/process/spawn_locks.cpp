#include "agent/process/spawn_locks.hpp"

namespace qd {

Task<SpawnLocks::Guard> SpawnLocks::acquire(const std::string& run_id) {
  std::shared_ptr<AsyncMutex> lock;
  {
    // Never held across the wait below, so waiting for one run never blocks the registry.
    std::lock_guard registry(registry_mutex_);
    std::erase_if(locks_, [](const auto& entry) { return entry.second.use_count() == 1; });
    auto& slot = locks_[run_id];
    if (!slot) slot = std::make_shared<AsyncMutex>();
    // A waiter keeps its reference, so pruning never removes a lock somebody waits for.
    lock = slot;
  }
  Guard guard;
  guard.held_ = co_await lock->lock();
  guard.lock_ = std::move(lock);
  co_return guard;
}

size_t SpawnLocks::size() const {
  std::lock_guard registry(registry_mutex_);
  return locks_.size();
}

}  // namespace qd
