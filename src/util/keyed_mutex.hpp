#pragma once
// Blocking mutexes named by a text, one per name, made on first use and forgotten once nobody holds or
// waits for them: for work that must not overlap on one thing (a file, a session) while work on other
// things goes on.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qd {

class KeyedMutexes {
 public:
  // Held until destroyed.
  struct Guard {
    std::shared_ptr<std::mutex> mutex;  // declared first: destroyed after the lock is released
    std::unique_lock<std::mutex> lock;
  };

  // Blocks while another guard of the same key lives.
  Guard lock(const std::string& key) {
    std::shared_ptr<std::mutex> m;
    {
      std::lock_guard registry_lock(registry_mutex_);
      auto& slot = registry_[key];
      m = slot.lock();
      if (!m) {
        m = std::make_shared<std::mutex>();
        slot = m;
      }
      if (registry_.size() > kSweepSize) std::erase_if(registry_, [](const auto& kv) { return kv.second.expired(); });
    }
    return Guard{m, std::unique_lock<std::mutex>(*m)};
  }

 private:
  static constexpr size_t kSweepSize = 256;
  std::mutex registry_mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> registry_;
};

}  // namespace qd
