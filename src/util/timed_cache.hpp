#pragma once
// Answers of outside services (catalogue searches, health checks, the changelog) kept for a while, so
// that a page that asks again, or several that ask at once, do not each go to the network. An answer is
// fresh while its age in whole seconds is below the window; a full cache first drops what is stale and,
// still full, everything.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace qd {

template <class Key, class Value>
class TimedCache {
 public:
  using Clock = std::chrono::steady_clock;

  TimedCache(std::chrono::seconds fresh_for, size_t max_entries) : fresh_for_(fresh_for), max_entries_(max_entries) {}

  // The fresh answer for `key`, with its age.
  std::optional<std::pair<Value, Clock::duration>> get(const Key& key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    const auto now = Clock::now();
    if (it == entries_.end() || !fresh(it->second.first, now)) return std::nullopt;
    return std::pair{it->second.second, now - it->second.first};
  }

  void put(const Key& key, Value value) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (entries_.size() >= max_entries_) {
      std::erase_if(entries_, [&](const auto& e) { return !fresh(e.second.first, now); });
      if (entries_.size() >= max_entries_) entries_.clear();
    }
    entries_[key] = {now, std::move(value)};
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  bool fresh(Clock::time_point stored, Clock::time_point now) const {
    return std::chrono::duration_cast<std::chrono::seconds>(now - stored) < fresh_for_;
  }

  const std::chrono::seconds fresh_for_;
  const size_t max_entries_;
  mutable std::mutex mutex_;
  std::map<Key, std::pair<Clock::time_point, Value>> entries_;
};

// One answer kept for a while (a health check, the changelog).
template <class Value>
class TimedValue {
 public:
  explicit TimedValue(std::chrono::seconds fresh_for) : cache_(fresh_for, 1) {}
  std::optional<std::pair<Value, typename TimedCache<bool, Value>::Clock::duration>> get() const { return cache_.get(true); }
  void put(Value value) { cache_.put(true, std::move(value)); }
  void clear() { cache_.clear(); }

 private:
  TimedCache<bool, Value> cache_;
};

}  // namespace qd
