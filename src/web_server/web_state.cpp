/*
 * Guards the web server's shared state with short locks: strings are copied out or moved in, while
 * cancellation tokens and latches are picked under the mutex and fired after its release.
 */
#include "web_server/web_state.hpp"

#include <utility>

namespace qd {

CancellationToken ShutdownSignal::subscribe() {
  std::lock_guard lock(mutex_);
  return current_;
}

void ShutdownSignal::send() {
  CancellationToken fired;
  {
    std::lock_guard lock(mutex_);
    // Whoever subscribes after this swap gets the fresh token, so this send does not cancel them.
    fired = std::exchange(current_, CancellationToken());
  }
  fired.cancel();
}

void ChannelSubscribers::add() {
  std::lock_guard lock(mutex_);
  if (count_++ == 0) none_ = Latch();
}

void ChannelSubscribers::remove() {
  Latch fell_to_none;
  {
    std::lock_guard lock(mutex_);
    if (--count_ != 0) return;
    // Copied under the lock, since an add() right after could replace none_ and leave this latch's
    // waiters asleep.
    fell_to_none = none_;
  }
  fell_to_none.set();
}

Task<void> ChannelSubscribers::wait_none() {
  // The count is read again after each wake, because a connection may have been added before this
  // task resumed.
  for (;;) {
    Latch none;
    {
      std::lock_guard lock(mutex_);
      if (count_ == 0) co_return;
      none = none_;
    }
    co_await none.wait();
  }
}

std::string current_token(WebServerState& web) {
  std::shared_lock lock(web.live_token_mutex);
  return web.live_token;
}

void replace_token(WebServerState& web, std::string token) {
  {
    std::unique_lock lock(web.live_token_mutex);
    web.live_token = std::move(token);
  }
  web.token_version.fetch_add(1);
  web.ws_shutdown->send();
}

std::string current_bind(WebServerState& web) {
  std::shared_lock lock(web.effective_bind_mutex);
  return web.effective_bind;
}

std::optional<std::string> current_warning(WebServerState& web) {
  std::shared_lock lock(web.warning_mutex);
  return web.warning;
}

void set_bind(WebServerState& web, std::string bind) {
  std::unique_lock lock(web.effective_bind_mutex);
  web.effective_bind = std::move(bind);
}

void set_warning(WebServerState& web, std::optional<std::string> warning) {
  std::unique_lock lock(web.warning_mutex);
  web.warning = std::move(warning);
}

}  // namespace qd
