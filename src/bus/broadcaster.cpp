#include "bus/broadcaster.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "storage/events.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace qd {

namespace {
constexpr const char* kLog = "web_server::broadcaster";

// A parked receive, whatever its completion handler's type.
struct ParkedWait {
  virtual ~ParkedWait() = default;
  // Resumes the receive on its own executor, never inside the sender's call.
  virtual void complete(boost::system::error_code ec) = 0;
  // Resumes the receive on the calling thread when its executor is free, else queues it there. Only
  // from a task of the pool, never inside a sender's call.
  virtual void resume_here(boost::system::error_code ec) = 0;
  virtual Executor executor() const = 0;
};

template <class Handler>
struct ParkedWaitFor final : ParkedWait {
  explicit ParkedWaitFor(Handler h) : handler(std::move(h)) {}
  void complete(boost::system::error_code ec) override { asio::post(asio::append(std::move(handler), ec)); }
  void resume_here(boost::system::error_code ec) override { asio::dispatch(asio::append(std::move(handler), ec)); }
  Executor executor() const override { return asio::get_associated_executor(handler); }
  Handler handler;
};

using WaitHandler = std::unique_ptr<ParkedWait>;

void complete(WaitHandler handler, boost::system::error_code ec) { handler->complete(ec); }
}  // namespace

// One sent message as every receiver shares it, with its frame rendered at most once.
struct SharedBroadcast {
  SharedBroadcast(std::shared_ptr<const BroadcastMessage> m, size_t receivers)
      : message(std::move(m)), unread(receivers) {}
  std::shared_ptr<const BroadcastMessage> message;
  // Receivers that have yet to take it; guarded by the channel's mutex.
  size_t unread;
  std::once_flag rendered;
  WsText text;
};

std::shared_ptr<const WsText> BroadcastRecv::rendered(BroadcastRender render) const {
  auto* shared = shared_.get();
  std::call_once(shared->rendered, [&] { shared->text = render(*shared->message); });
  return std::shared_ptr<const WsText>(shared_, &shared->text);
}

// The ring of the last `capacity` messages, numbered by position since the channel was made.
struct BroadcastChannelCore {
  explicit BroadcastChannelCore(size_t cap) : capacity(cap) {}

  struct Waiter {
    uint64_t id;
    WaitHandler handler;
  };

  const size_t capacity;
  std::mutex mutex;
  std::deque<std::shared_ptr<SharedBroadcast>> ring;
  uint64_t head = 0;  // position of ring.front()
  size_t senders = 0;
  size_t receivers = 0;
  uint64_t next_waiter_id = 0;
  std::vector<Waiter> waiters;

  uint64_t tail() const { return head + ring.size(); }
  bool closed() const { return senders == 0; }

  // Called with the mutex held; the caller completes the returned handlers after unlocking.
  std::vector<Waiter> take_waiters() { return std::exchange(waiters, {}); }
  // Called with the mutex held: drops the oldest messages that no receiver still has to take.
  void drop_taken() {
    while (!ring.empty() && ring.front()->unread == 0) {
      ring.pop_front();
      ++head;
    }
  }
};

namespace {

void wake(std::vector<BroadcastChannelCore::Waiter> waiters) {
  for (auto& w : waiters) complete(std::move(w.handler), {});
}

// Receivers one task of the pool resumes, one after another: small enough that the pool's threads share
// a thousand of them evenly (and one thread taken by the machine holds back only its few).
constexpr size_t kWokenPerTask = 32;

// Resumes `waiters[from, to)` one after another on this thread, each where its executor is free.
void resume_range(const std::shared_ptr<std::vector<BroadcastChannelCore::Waiter>>& waiters, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) std::exchange((*waiters)[i].handler, nullptr)->resume_here({});
}

// Shares the woken receivers among tasks of kWokenPerTask, each run on the executor of its first
// receiver and resuming the others in place: queueing every receive through the pool on its own took a
// thousand hand-overs between threads per event.
void hand_out(std::vector<BroadcastChannelCore::Waiter> waiters) {
  auto shared = std::make_shared<std::vector<BroadcastChannelCore::Waiter>>(std::move(waiters));
  const size_t n = shared->size();
  for (size_t from = 0; from < n; from += kWokenPerTask)
    asio::post((*shared)[from].handler->executor(),
               [shared, from, to = std::min(n, from + kWokenPerTask)] { resume_range(shared, from, to); });
}

// The thread that hands woken receivers to the pool for the senders. Waking a sleeping thread of the
// pool from the sender's own call cost the producer several times its append: the wake itself, and the
// woken thread (and the ones it woke in turn) taking the producer's core before its call returned. The
// sender only queues the batch and signals this thread, which never takes a running thread's core on
// waking (a batch thread), and wakes the pool from there.
class Waker {
 public:
  Waker() : thread_([this] { run(); }) { thread_.detach(); }

  void add(std::vector<BroadcastChannelCore::Waiter> waiters) {
    bool sleeping;
    {
      std::lock_guard lock(mutex_);
      batches_.push_back(std::move(waiters));
      ++queued_;
      sleeping = std::exchange(sleeping_, false);
    }
    if (sleeping) wake_.notify_one();
  }

  // Returns once every batch queued so far is in its executors' queues, where their owner's shutdown
  // finds it: a batch still held here would be posted to an executor that may be gone by then.
  // Waits for those batches only, so senders of other channels that keep it busy cannot hold it up.
  void settle() {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = queued_;
    settled_.wait(lock, [&] { return handed_ >= ticket; });
  }

 private:
  [[noreturn]] void run() {
    sched_param param{};
    if (::sched_setscheduler(0, SCHED_BATCH, &param) != 0)
      LOG_DEBUG(kLog, "[broadcaster] waker stays an ordinary thread: {}", os_error_text(errno));
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!batches_.empty()) {
        auto batch = std::move(batches_.front());
        batches_.pop_front();
        lock.unlock();
        hand_out(std::move(batch));
        lock.lock();
        ++handed_;
        settled_.notify_all();
      }
      sleeping_ = true;
      wake_.wait(lock, [this] { return !sleeping_; });
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settled_;
  std::deque<std::vector<BroadcastChannelCore::Waiter>> batches_;
  uint64_t queued_ = 0;
  uint64_t handed_ = 0;
  bool sleeping_ = false;
  std::thread thread_;
};

std::atomic<Waker*> g_waker{nullptr};

Waker& waker() {
  // Never destroyed: its thread serves the senders until the process ends.
  static Waker* const instance = [] {
    auto* w = new Waker;
    g_waker.store(w, std::memory_order_release);
    return w;
  }();
  return *instance;
}

// Wakes the receivers from tasks of their own: with a thousand browser connections parked, waking them
// from the sender's call would cost the producer far more than its append. One receiver is simply
// queued on its executor.
void wake_later(std::vector<BroadcastChannelCore::Waiter> waiters) {
  if (waiters.empty()) return;
  if (waiters.size() == 1) return wake(std::move(waiters));
  waker().add(std::move(waiters));
}

// Removes a parked receive whose wait was cancelled and completes it with operation_aborted.
struct CancelWait {
  std::weak_ptr<BroadcastChannelCore> core;
  uint64_t id;
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none)
      return;
    auto c = core.lock();
    if (!c) return;
    WaitHandler handler;
    {
      std::lock_guard lock(c->mutex);
      auto it = std::find_if(c->waiters.begin(), c->waiters.end(), [&](const auto& w) { return w.id == id; });
      if (it == c->waiters.end()) return;
      handler = std::move(it->handler);
      c->waiters.erase(it);
    }
    complete(std::move(handler), asio::error::operation_aborted);
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Receiver

BroadcastReceiver::BroadcastReceiver(std::shared_ptr<BroadcastChannelCore> core, uint64_t next)
    : core_(std::move(core)), next_(next) {}

BroadcastReceiver::BroadcastReceiver(BroadcastReceiver&& other) noexcept
    : core_(std::move(other.core_)), next_(other.next_), maybe_more_(other.maybe_more_) {}

BroadcastReceiver& BroadcastReceiver::operator=(BroadcastReceiver&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    next_ = other.next_;
    maybe_more_ = other.maybe_more_;
  }
  return *this;
}

BroadcastReceiver::~BroadcastReceiver() { release(); }

void BroadcastReceiver::release() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    for (uint64_t at = std::max(next_, core_->head); at < core_->tail(); ++at)
      --core_->ring[static_cast<size_t>(at - core_->head)]->unread;
    --core_->receivers;
    core_->drop_taken();
  }
  core_.reset();
}

BroadcastRecv BroadcastReceiver::try_recv() {
  BroadcastRecv out;
  std::lock_guard lock(core_->mutex);
  if (next_ < core_->head) {
    out.kind = BroadcastRecv::Kind::Lagged;
    out.missed = core_->head - next_;
    next_ = core_->head;
    maybe_more_ = true;
    return out;
  }
  if (next_ < core_->tail()) {
    out.kind = BroadcastRecv::Kind::Message;
    out.shared_ = core_->ring[static_cast<size_t>(next_ - core_->head)];
    out.message = out.shared_->message;
    ++next_;
    --out.shared_->unread;
    core_->drop_taken();
    maybe_more_ = next_ < core_->tail();
    return out;
  }
  maybe_more_ = false;
  out.kind = core_->closed() ? BroadcastRecv::Kind::Closed : BroadcastRecv::Kind::Empty;
  return out;
}

Task<bool> BroadcastReceiver::wait_for_change() {
  auto core = core_;
  uint64_t seen = next_;
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto initiation = [core, seen](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(core->mutex);
    // Checked under the same lock a sender takes, so a message sent after try_recv is never missed.
    if (core->tail() != seen || core->closed()) {
      lock.unlock();
      asio::post(asio::append(std::move(handler), boost::system::error_code{}));
      return;
    }
    uint64_t id = core->next_waiter_id++;
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{core, id});
    core->waiters.push_back({id, std::make_unique<ParkedWaitFor<decltype(handler)>>(std::move(handler))});
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation, token);
  co_return !ec;
}

Task<BroadcastRecv> BroadcastReceiver::recv() {
  for (;;) {
    if (maybe_more_) {
      auto r = try_recv();
      if (r.kind != BroadcastRecv::Kind::Empty) co_return r;
    }
    // Whatever wakes the wait (a message, a lag, the close) is taken by the next look.
    maybe_more_ = true;
    const bool changed = co_await wait_for_change();
    if (!changed) {
      BroadcastRecv cancelled;
      cancelled.kind = BroadcastRecv::Kind::Cancelled;
      co_return cancelled;
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Sender

BroadcastSender::BroadcastSender(size_t capacity) : core_(std::make_shared<BroadcastChannelCore>(capacity)) {
  core_->senders = 1;
}

BroadcastSender::BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

BroadcastSender& BroadcastSender::operator=(const BroadcastSender& other) {
  if (this != &other) {
    BroadcastSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

BroadcastSender::BroadcastSender(BroadcastSender&& other) noexcept : core_(std::move(other.core_)) {}

BroadcastSender& BroadcastSender::operator=(BroadcastSender&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

BroadcastSender::~BroadcastSender() { release(); }

void BroadcastSender::release() {
  if (!core_) return;
  std::vector<BroadcastChannelCore::Waiter> woken;
  bool last = false;
  {
    std::lock_guard lock(core_->mutex);
    last = --core_->senders == 0;
    if (last) woken = core_->take_waiters();
  }
  wake(std::move(woken));
  // The channel's owner is going away, and its executors may follow: receivers woken by its sends must
  // be queued there first.
  if (last) {
    if (Waker* w = g_waker.load(std::memory_order_acquire)) w->settle();
  }
  core_.reset();
}

bool BroadcastSender::send(BroadcastMessage message) const {
  if (receiver_count() == 0) return false;
  return send(std::make_shared<const BroadcastMessage>(std::move(message)));
}

bool BroadcastSender::send(std::shared_ptr<const BroadcastMessage> message) const {
  std::vector<BroadcastChannelCore::Waiter> woken;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->receivers == 0) return false;
    core_->ring.push_back(std::make_shared<SharedBroadcast>(std::move(message), core_->receivers));
    if (core_->ring.size() > core_->capacity) {
      core_->ring.pop_front();
      ++core_->head;
    }
    woken = core_->take_waiters();
  }
  wake_later(std::move(woken));
  return true;
}

BroadcastReceiver BroadcastSender::subscribe() const {
  std::lock_guard lock(core_->mutex);
  ++core_->receivers;
  return BroadcastReceiver(core_, core_->tail());
}

size_t BroadcastSender::receiver_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->receivers;
}

size_t BroadcastSender::capacity() const { return core_->capacity; }

size_t BroadcastSender::held() const {
  std::lock_guard lock(core_->mutex);
  return core_->ring.size();
}

BroadcastSenders new_broadcast_channels() {
  BroadcastSenders channels{BroadcastSender(kStoredChannelCapacity), BroadcastSender(kLiveChannelCapacity)};
  LOG_DEBUG(kLog, "[broadcaster] created: A-channel={}, B-channel={}", kStoredChannelCapacity, kLiveChannelCapacity);
  return channels;
}

// ---------------------------------------------------------------------------------------------------
// Emitter

BroadcastEmitter::BroadcastEmitter(WebViewSink webview, std::shared_ptr<EventWriter> writer, BroadcastSenders channels)
    : webview_(std::move(webview)), writer_(std::move(writer)), channels_(std::move(channels)) {
  LOG_DEBUG(kLog, "[emitter] BroadcastEmitter created");
}

Result<uint64_t> BroadcastEmitter::persist_and_emit(std::string_view run_id, const BusEvent& event) const {
  std::string ts = now_rfc3339();
  // Rendered once: the same text is stored, shown and sent, and one buffer of it is shared by the web
  // view's emit, the channel and every browser's frame.
  auto rendered = render_bus_event_text(event);
  // Sent on channel A while the writer still holds the run, so a run's events reach browsers in the
  // order of their seq even when several producers emit for it at once.
  std::shared_ptr<const std::string> payload;
  auto publish = [&](uint64_t seq) {
    payload = std::make_shared<const std::string>(rendered.with_seq(seq));
    if (channels_.stored.receiver_count() == 0) return;
    channels_.stored.send(
        std::make_shared<const BroadcastMessage>(BroadcastMessage{seq, "bus-event", std::string(run_id), payload}));
  };
  auto seq = writer_->write_bus_text_with_ts(run_id, rendered.text, ts, publish);
  if (!seq) return seq.err();
  LOG_TRACE(kLog, "[emitter] persist_and_emit: run_id={}, seq={}, type={}", run_id, *seq, bus_event_type(event));
  webview_("bus-event", *payload);
  return seq;
}

Result<uint64_t> BroadcastEmitter::emit_bus_event(std::string_view run_id, const BusEvent& event) const {
  auto seq = persist_and_emit(run_id, event);
  if (seq) return seq;
  LOG_WARN(kLog, "[emitter] persist failed for run_id={}: {}", run_id, seq.error());
  emit_bus_event_to_webview(event);
  return seq;
}

void BroadcastEmitter::emit_realtime(const BusEvent& event, std::string_view run_id) const {
  LOG_TRACE(kLog, "[emitter] emit_realtime: event={}, run_id={}", "bus-event", run_id);
  emit_bus_event_to_webview(event);
  if (channels_.live.receiver_count() == 0) return;
  channels_.live.send(BroadcastMessage{std::nullopt, "bus-event", std::string(run_id),
                                       std::make_shared<const std::string>(bus_event_value_text(event))});
}

void BroadcastEmitter::emit_status_changed(const Json& payload, std::string_view run_id) const {
  emit_run_live("qrl:status-changed", dump_compact(payload), run_id);
}

void BroadcastEmitter::emit_run_live(std::string_view event, std::string payload_json, std::string_view run_id) const {
  LOG_TRACE(kLog, "[emitter] emit_realtime: event={}, run_id={}", event, run_id);
  auto text = std::make_shared<const std::string>(std::move(payload_json));
  webview_(event, *text);
  channels_.live.send(BroadcastMessage{std::nullopt, std::string(event), std::string(run_id), text});
}

void BroadcastEmitter::emit_bus_event_to_webview(const BusEvent& event) const {
  webview_("bus-event", bus_event_to_json(event));
}

}  // namespace qd
