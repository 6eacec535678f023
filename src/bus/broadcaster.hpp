#pragma once
// The single road by which a run's bus events leave their producer: stored through the EventWriter,
// pushed to the web view as "bus-event", and published to browser connections on two bounded
// broadcast channels (A: stored events with their seq; B: live-only events). A producer never waits
// for a browser: a slow receiver only falls behind and is told how much it missed.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/bus_event.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "bus/ws_text.hpp"

namespace qd {

class EventWriter;

// One message on channel A or B. Receivers share the one message, which never changes once sent.
struct BroadcastMessage {
  std::optional<uint64_t> seq;        // channel A: the event's seq in the run's log; channel B: none
  std::string event;                  // "bus-event" or "qrl:status-changed"
  std::optional<std::string> run_id;
  // The payload as compact JSON text, rendered once by the emitter: channel A the stored event with
  // "_seq", channel B without. The same buffer goes to the web view and into every browser's frame.
  std::shared_ptr<const std::string> payload;
};

inline constexpr size_t kStoredChannelCapacity = 8192;
inline constexpr size_t kLiveChannelCapacity = 1024;

struct BroadcastChannelCore;
struct SharedBroadcast;

// A message's frame as the browser connections send it (around the shared payload), made by `render`.
using BroadcastRender = WsText (*)(const BroadcastMessage&);

// The outcome of one receive.
struct BroadcastRecv {
  enum class Kind { Message, Lagged, Closed, Empty, Cancelled };
  Kind kind = Kind::Empty;
  std::shared_ptr<const BroadcastMessage> message;  // Kind::Message
  uint64_t missed = 0;  // Kind::Lagged: messages dropped before this receiver read them
  // The message as text, rendered once for all its receivers: the first one to ask runs `render`,
  // the others share its text. Every caller must pass the same renderer. Kind::Message only.
  std::shared_ptr<const WsText> rendered(BroadcastRender render) const;

 private:
  friend class BroadcastReceiver;
  std::shared_ptr<SharedBroadcast> shared_;
};

// A subscription: sees every message sent after it subscribed, once each and in send order, as long
// as it keeps within the channel's capacity; beyond that the oldest are dropped and the next receive
// reports the count, then continues with the oldest message still held. A message every receiver has
// taken (or left behind by unsubscribing) is dropped at once, so a channel nobody reads holds nothing.
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver();

  // Never waits: Empty when nothing new has arrived.
  BroadcastRecv try_recv();
  // Waits for a message, a lag report or the close (never Empty). Cancellable like any Asio operation
  // (for example by racing it with `||`); a cancelled wait gives Cancelled.
  Task<BroadcastRecv> recv();

 private:
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<BroadcastChannelCore> core, uint64_t next);
  Task<bool> wait_for_change();
  void release();
  std::shared_ptr<BroadcastChannelCore> core_;
  uint64_t next_ = 0;
  // Whether the last look found more to take. When it did not, `recv` parks at once (the wait looks
  // again under the lock): a thousand browsers taking one event each lock the channel twice, not three
  // times.
  bool maybe_more_ = true;
};

// The sending side of a bounded broadcast channel; copies share the channel, and the channel reports
// Closed to its receivers once every sender is gone. Safe from many threads; a send never waits.
class BroadcastSender {
 public:
  explicit BroadcastSender(size_t capacity);
  BroadcastSender(const BroadcastSender& other);
  BroadcastSender& operator=(const BroadcastSender& other);
  BroadcastSender(BroadcastSender&& other) noexcept;
  BroadcastSender& operator=(BroadcastSender&& other) noexcept;
  ~BroadcastSender();

  // False when no receiver exists; the message is then dropped.
  bool send(BroadcastMessage message) const;
  // The same for a message the caller keeps using (the emitter pushes it to the web view as well).
  bool send(std::shared_ptr<const BroadcastMessage> message) const;
  BroadcastReceiver subscribe() const;
  size_t receiver_count() const;
  size_t capacity() const;
  // Messages the channel still holds for receivers that have not taken them.
  size_t held() const;

 private:
  void release();
  std::shared_ptr<BroadcastChannelCore> core_;
};

// The emitter's two channels; start-up registers this pair for the web server's connections.
struct BroadcastSenders {
  BroadcastSender stored;  // channel A
  BroadcastSender live;    // channel B
};
// Channel A with room for 8,192 messages and channel B for 1,024, with no receiver yet.
BroadcastSenders new_broadcast_channels();

// Where the web view's events go: an event name and one JSON value already written. The desktop shell
// sits above this layer, so it is handed in as this callback.
using WebViewSink = std::function<void(std::string_view event, std::string_view payload_json)>;

// Holds no mutable state of its own; every operation runs on the caller's thread.
class BroadcastEmitter {
 public:
  BroadcastEmitter(WebViewSink webview, std::shared_ptr<EventWriter> writer, BroadcastSenders channels);
  // Any shell with `emit_json` (the desktop shell and the tests' stand-ins), kept by reference.
  template <class S>
    requires requires(S& s, std::string_view v) { s.emit_json(v, v); }
  BroadcastEmitter(S& shell, std::shared_ptr<EventWriter> writer, BroadcastSenders channels)
      : BroadcastEmitter([&shell](std::string_view event, std::string_view payload) { shell.emit_json(event, payload); },
                         std::move(writer), std::move(channels)) {}

  // Stores the event (ts = now), then pushes it with "_seq" to the web view and to channel A. Returns
  // the seq, or the storage error unchanged (nothing is delivered then).
  Result<uint64_t> persist_and_emit(std::string_view run_id, const BusEvent& event) const;
  // persist_and_emit; when storing fails the failure is logged, the web view still gets the event
  // (without "_seq", browsers get nothing) and the error is returned for the caller to act on.
  Result<uint64_t> emit_bus_event(std::string_view run_id, const BusEvent& event) const;
  // A bus event shown but never stored: to the web view and to channel B.
  void emit_realtime(const BusEvent& event, std::string_view run_id) const;
  // "qrl:status-changed" with `payload` ({"run_id", "status"}) to the web view and to channel B.
  void emit_status_changed(const Json& payload, std::string_view run_id) const;
  // Any other event of a run that is shown but never stored (the output of a one-process-per-message
  // run), its payload already written as JSON: to the web view and, for the browsers following the run,
  // to channel B.
  void emit_run_live(std::string_view event, std::string payload_json, std::string_view run_id) const;
  // The event alone under "bus-event" to the web view, without "_seq", its members in declared order.
  void emit_bus_event_to_webview(const BusEvent& event) const;

  const BroadcastSenders& channels() const { return channels_; }
  // The event log this emitter stores into.
  EventWriter& writer() const { return *writer_; }

 private:
  WebViewSink webview_;
  std::shared_ptr<EventWriter> writer_;
  BroadcastSenders channels_;
};

}  // namespace qd
