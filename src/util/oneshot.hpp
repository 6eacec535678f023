#pragma once
// A one-shot channel: one value travels from one sender to one receiver, at most once. A sender dropped
// without sending tells the receiver so, which is how a caller learns that its answer will never come.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/runtime.hpp"

namespace qd {

namespace detail {
template <class T>
struct OneshotCore {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Latch ready;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  OneshotSender(OneshotSender&& o) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { close(); }

  // Delivers the value; false when the receiver has gone (the value is dropped) or it was sent before.
  bool send(T value) {
    auto core = std::exchange(core_, nullptr);
    if (!core) return false;
    bool delivered = false;
    {
      std::lock_guard lock(core->mutex);
      delivered = !core->receiver_gone;
      if (delivered) core->value.emplace(std::move(value));
      core->sender_gone = true;
    }
    core->ready.set();
    return delivered;
  }
  // True until the value is sent or the sender is dropped.
  bool is_open() const { return core_ != nullptr; }
  // True when nobody will read a value any more (the receiver was dropped).
  bool receiver_gone() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->receiver_gone;
  }

 private:
  void close() {
    auto core = std::exchange(core_, nullptr);
    if (!core) return;
    {
      std::lock_guard lock(core->mutex);
      core->sender_gone = true;
    }
    core->ready.set();
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { close(); }

  // Waits for the value; none when the sender went away without sending (or this was received before).
  // The wait holds the channel itself, not this receiver.
  Task<std::optional<T>> receive() { return receive_from(core_); }
  // Waits at most `timeout`: none when nothing was decided in time; otherwise like `receive`.
  Task<std::optional<std::optional<T>>> receive_for(std::chrono::steady_clock::duration timeout) {
    return receive_from_for(core_, timeout);
  }
  // Never waits: none while nothing has been decided; otherwise the value, or none inside when the sender
  // went away without sending.
  std::optional<std::optional<T>> try_receive() {
    if (!core_) return std::optional<T>{};
    std::lock_guard lock(core_->mutex);
    if (!core_->sender_gone) return std::nullopt;
    return std::exchange(core_->value, std::nullopt);
  }

 private:
  static Task<std::optional<T>> receive_from(std::shared_ptr<detail::OneshotCore<T>> core) {
    if (!core) co_return std::nullopt;
    co_await core->ready.wait();
    std::lock_guard lock(core->mutex);
    std::optional<T> out = std::exchange(core->value, std::nullopt);
    co_return out;
  }
  static Task<std::optional<std::optional<T>>> receive_from_for(std::shared_ptr<detail::OneshotCore<T>> core,
                                                                std::chrono::steady_clock::duration timeout) {
    if (!core) co_return std::optional<T>{};
    if (!co_await core->ready.wait_for(timeout)) co_return std::nullopt;
    std::lock_guard lock(core->mutex);
    co_return std::exchange(core->value, std::nullopt);
  }
  void close() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_gone = true;
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace qd
