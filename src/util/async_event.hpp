#pragma once
// A wake-up signal for one waiting task: any thread may set it; the task waits until it is set or a
// deadline passes. Several sets before the wait count as one. Built on a strand-bound timer, since a
// cancelled receive on an Asio 1.81 channel can leave the channel blocking its senders.
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/runtime.hpp"

namespace qd {

class AsyncEvent : public std::enable_shared_from_this<AsyncEvent> {
 public:
  // `strand` runs the waiting task; the timer's operations all happen on it.
  explicit AsyncEvent(Executor strand) : strand_(std::move(strand)), timer_(strand_) {}

  void set() {
    if (set_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  // Waits until set (and clears it) or until `deadline`; true when it was set. A wake-up may come
  // without a set: callers look at their sources again either way. Call it on the strand only.
  Task<bool> wait_until(std::chrono::steady_clock::time_point deadline) {
    if (set_.exchange(false)) co_return true;
    timer_.expires_at(deadline);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return set_.exchange(false);
  }

  // Wakes a pending wait without setting (clean-up).
  void cancel_wait() { timer_.cancel(); }

 private:
  Executor strand_;
  asio::steady_timer timer_;
  std::atomic<bool> set_{false};
};

}  // namespace qd
