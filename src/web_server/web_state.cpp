#include "web_server/web_state.hpp"

namespace qd {

CancellationToken ShutdownSignal::subscribe() {
  std::lock_guard lock(mutex_);
  subscribers_.emplace_back();
  return subscribers_.back();
}

void ShutdownSignal::send() {
  std::vector<CancellationToken> subscribers;
  {
    std::lock_guard lock(mutex_);
    subscribers.swap(subscribers_);
  }
  for (auto& s : subscribers) s.cancel();
}

}  // namespace qd
