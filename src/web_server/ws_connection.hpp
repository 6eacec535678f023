#pragma once
// The inside of one WebSocket connection, shared by its tasks (ws.cpp: the connection, its write queue and
// heartbeat; ws_session.cpp: the session loop, replays and the forwarders). Every member is used on the
// connection's strand only.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "bus/broadcaster.hpp"
#include "web_server/ws.hpp"
#include "web_server/ws_socket.hpp"

namespace qd {

// A stored-event frame held back while its run is replayed.
struct BufferedFrame {
  std::shared_ptr<const WsText> frame;
  uint64_t seq = 0;
};

// Channel A events held per replaying run, at most.
inline constexpr size_t kReplayBufferLimit = 4096;

// What the connection knows about its subscriptions.
struct WsConnectionState {
  // Run id -> the highest seq of the run sent on this connection or covered by a replay. A frame of the run
  // goes out only above it, and it is raised before the frame is queued, under the same lock hold: per
  // run, the browser sees strictly increasing seq numbers, each at most once.
  std::map<std::string, uint64_t> subscriptions;
  std::map<std::string, std::vector<BufferedFrame>> replay_buffers;
  // Run id -> the number of the replay in progress; a replay whose number is no longer here was replaced
  // (by an unsubscribe and a new subscribe) and stops sending.
  std::map<std::string, uint64_t> replaying;
  std::set<std::string> full_reload_pending;
  uint64_t next_replay = 1;
};

// Wakes every task waiting on it (a condition variable for tasks of one strand).
class StrandSignal {
 public:
  explicit StrandSignal(const Executor& ex) : timer_(ex, std::chrono::steady_clock::time_point::max()) {}
  void notify() { timer_.cancel(); }
  // Returns at the next notify (or when the waiting task is cancelled).
  Task<void> wait();

 private:
  asio::steady_timer timer_;
};

// The connection's write queue: frames go out in the order they were queued, those queued while a write
// is in flight together in the next gathered write; a close frame goes before anything still queued. Producers wait for room before
// taking more work, so a slow browser holds a bounded amount of memory and, through the broadcast
// channels' lag, never slows anyone else.
class WsOutbox {
 public:
  // Bytes queued beyond which producers wait.
  static constexpr size_t kRoomBytes = 1 << 20;
  // Bytes of replies queued at most: a reply that would pass it (unless it is the only one queued, so a
  // single large answer always goes) means the browser does not take its answers, and the connection is
  // closed as one whose writes stalled.
  static constexpr size_t kMaxReplyBytes = 32 << 20;

  // Bytes of frames one gathered write takes at most, unless a single frame is larger. The write
  // time-out bounds a whole write: a browser behind with its reading but reading on must be able to
  // take this much within it (with 1 MiB, such browsers were cut off under load).
  static constexpr size_t kGatherBytes = 64 << 10;

  explicit WsOutbox(const Executor& ex) : wake_writer_(ex), room_(ex), done_(ex) {}

  // While one lives, frames are queued without being written; the last one to go starts the write, so
  // what a task queues in one wake-up leaves in one gathered write.
  class Gather {
   public:
    explicit Gather(WsOutbox& box) : box_(box) { ++box_.gathering_; }
    ~Gather() {
      if (--box_.gathering_ == 0) box_.send_next();
    }
    Gather(const Gather&) = delete;
    Gather& operator=(const Gather&) = delete;

   private:
    WsOutbox& box_;
  };

  // Queues a text frame; false once the connection is finished.
  bool push(std::shared_ptr<const WsText> frame);
  bool push(std::string frame) { return push(std::make_shared<const WsText>(WsText{std::move(frame), nullptr, {}})); }
  // Queues the answer to a request, under the reply bound; false once the connection is finished.
  bool push_reply(std::string frame);
  // Queues a ping ahead of the frames waiting (behind the write in flight only): a browser that is
  // behind with its reading still sees it, and answers, in time.
  bool push_ping();
  // Drops what is queued and sends the close frame next; the writer ends after it.
  void push_close(uint16_t code, std::string reason);
  // Waits until the queue is below its limit; false once the connection is finished.
  Task<bool> wait_for_room();
  bool has_room() const { return !finished_ && bytes_ < kRoomBytes; }
  // Waits at most `limit` for the writer to end (after a close frame, a failed write or finish()); true
  // when it has.
  Task<bool> wait_done(std::chrono::steady_clock::duration limit);
  // Ends the queue: nothing more is sent; waiting producers are released.
  void finish();
  bool finished() const { return finished_; }

  // The writer task: sends until a write fails, a close frame went out, or the queue is finished.
  // `owner` keeps the outbox while a write is in flight. A frame queued while nothing is being
  // written is started by the one who queues it, so it leaves without a trip through another thread.
  Task<void> run_writer(std::shared_ptr<WsSocket> socket, std::weak_ptr<void> owner);

 private:
  struct Item {
    enum class Kind { Text, Ping, Close } kind = Kind::Text;
    std::shared_ptr<const WsText> text;
    uint16_t code = 0;
    std::string reason;
    bool reply = false;
  };
  // Starts the next queued item when no write is in flight.
  void send_next();
  // The write in flight ended; false ends the writer.
  void sent(bool ok);

  std::deque<Item> queue_;
  std::shared_ptr<WsSocket> socket_;
  std::weak_ptr<void> owner_;
  bool sending_ = false;
  int gathering_ = 0;
  // A write failed or the close frame went out: nothing more is sent.
  bool ended_ = false;
  size_t bytes_ = 0;  // queued and in the write in flight
  size_t in_flight_ = 0;
  size_t reply_bytes_ = 0;
  bool closing_ = false;
  bool finished_ = false;
  bool writer_done_ = false;
  StrandSignal wake_writer_;
  StrandSignal room_;
  StrandSignal done_;
};

// One browser connection.
struct WsConnection {
  WsConnection(std::shared_ptr<WebAppState> a, Executor ex, std::optional<std::string> session)
      : app(std::move(a)), strand(ex), web_session_id(std::move(session)), outbox(ex), replay_slot_freed(ex) {}

  std::shared_ptr<WebAppState> app;
  Executor strand;
  std::optional<std::string> web_session_id;
  WsOutbox outbox;
  // Guards `state`; never held across a suspension, so never while a frame is sent.
  std::mutex state_mutex;
  WsConnectionState state;
  // Replays started by "_subscribe" that still run beside the session loop.
  int running_replays = 0;
  StrandSignal replay_slot_freed;
  // Catch-up page reads answered beside the frames after them (ws_session.cpp).
  int pages_aside = 0;

  bool closing() const { return outbox.finished(); }
};

// The stored-event frame {"event","payload","run_id","seq"} of a channel A message, around its payload.
WsText render_stored_frame(const BroadcastMessage& m);
// The live-only frame {"event","payload"} of a channel B message, around its payload.
WsText render_live_frame(const BroadcastMessage& m);

// The three tasks of ws_session.cpp; each ends when its work can no longer go on.
Task<void> ws_session_loop(std::shared_ptr<WsConnection> conn, std::shared_ptr<WsSocket> socket);
Task<void> forward_stored_events(std::shared_ptr<WsConnection> conn, std::shared_ptr<BroadcastReceiver> rx);
Task<void> forward_live_events(std::shared_ptr<WsConnection> conn, std::shared_ptr<BroadcastReceiver> rx);

}  // namespace qd
