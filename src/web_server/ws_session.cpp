// The session protocol of one WebSocket connection: the session loop with "_subscribe" and
// "_unsubscribe", replays from the event log with their hand-over to live delivery, "_full_reload", and the
// two forwarders of the broadcast channels.
#include <algorithm>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "storage/events.hpp"
#include "storage/runs.hpp"
#include "util/json_size.hpp"
#include "util/log.hpp"
#include "web_server/dispatch.hpp"
#include "web_server/web_app_state.hpp"
#include "web_server/ws_connection.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "web_server::ws";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Frames read ahead of the request being answered, so pings and pongs keep flowing during a slow call;
// reading stops while the frames waiting for an answer hold more than the byte budget.
constexpr size_t kRequestsReadAhead = 64;
constexpr size_t kReadAheadBytes = 1 << 20;
// "_subscribe" replays that may run beside the session loop at once; the next one waits for a slot.
constexpr int kReplaysBesideLoop = 4;

using RequestChannel = asio::experimental::channel<void(boost::system::error_code, WsIncoming)>;

// ---------------------------------------------------------------------------------------------------
// Frames (keys in sorted order)

std::string id_text(const std::optional<std::string>& id) {
  if (!id) return "null";
  std::string out;
  append_json_string(out, *id);
  return out;
}

std::string stored_frame(std::string_view event, const std::string& payload, std::string_view run_id, uint64_t seq) {
  std::string out;
  out.reserve(payload.size() + run_id.size() + 64);
  out += R"({"event":)";
  append_json_string(out, event);
  out += R"(,"payload":)";
  out += payload;
  out += R"(,"run_id":)";
  append_json_string(out, run_id);
  out += R"(,"seq":)";
  out += std::to_string(seq);
  out += '}';
  return out;
}

std::string full_reload_frame(std::string_view run_id) {
  std::string out = R"({"event":"_full_reload","run_id":)";
  append_json_string(out, run_id);
  out += '}';
  return out;
}

// Written straight into the frame: a reply spliced from kept texts (a run listing, a page) is megabytes.
std::string result_frame(const std::optional<std::string>& id, const Json& result) {
  std::string out = R"({"id":)" + id_text(id) + R"(,"result":)";
  // Text spliced whole (a whole log) is sized at once: growing past it would take a block twice as large.
  if (result.is_binary()) out.reserve(out.size() + result.get_binary().size() + 1);
  append_json_compact(out, result);
  out += '}';
  return out;
}

std::string error_frame(const std::optional<std::string>& id, std::string_view error) {
  std::string out = R"({"error":)";
  append_json_string(out, error);
  out += R"(,"id":)" + id_text(id) + "}";
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Subscription state (every helper here is called with the state lock held)

// Queues the stored-event frame when the run is subscribed and `seq` lies above its checkpoint, raising
// the checkpoint first: two tasks offering the same run never send a seq twice or out of order.
bool offer_locked(WsConnection& conn, const std::string& run_id, uint64_t seq, std::shared_ptr<const WsText> frame) {
  auto it = conn.state.subscriptions.find(run_id);
  if (it == conn.state.subscriptions.end() || seq <= it->second) return false;
  it->second = seq;
  conn.outbox.push(std::move(frame));
  return true;
}

bool owns_replay(const WsConnectionState& state, const std::string& run_id, uint64_t replay) {
  auto it = state.replaying.find(run_id);
  return it != state.replaying.end() && it->second == replay;
}

void raise_checkpoint_locked(WsConnectionState& state, const std::string& run_id, uint64_t seq) {
  auto it = state.subscriptions.find(run_id);
  if (it != state.subscriptions.end()) it->second = std::max(it->second, seq);
}

// ---------------------------------------------------------------------------------------------------
// Replay, flush and full reload

struct ReplayOutcome {
  enum class Kind { Done, ReadFailure, SendFailure, Replaced } kind = Kind::Done;
  uint64_t highest = 0;
  std::string error;
};

// Sends the run's stored events above `checkpoint` from the event log's catch-up pages, one page in
// memory at a time, each frame under the seq rule. Stops sending when the replay was replaced.
Task<ReplayOutcome> replay_events(std::shared_ptr<WsConnection> conn, std::string run_id, uint64_t checkpoint,
                                  uint64_t replay) {
  Runtime& rt = *conn->app->context.runtime;
  uint64_t since = checkpoint;
  std::optional<uint64_t> offset;
  uint64_t highest = checkpoint;
  uint64_t count = 0;
  for (;;) {
    // Wrapped: a task's result must be default-constructible.
    auto read = [run_id, since, offset, writer = conn->app->context.event_writer] {
      return std::optional(list_bus_events_page_text(run_id, since, offset, writer.get()));
    };
    auto page = *co_await run_blocking(rt, std::move(read));
    if (conn->closing()) co_return ReplayOutcome{ReplayOutcome::Kind::SendFailure, highest, "WS send failed during replay"};
    if (!page) co_return ReplayOutcome{ReplayOutcome::Kind::ReadFailure, highest, page.error()};
    for (size_t i = 0; i < page->events.size(); ++i) {
      // The item's text as stored, its number beside it.
      const uint64_t seq = page->seqs[i];
      auto frame = std::make_shared<const WsText>(WsText{stored_frame("bus-event", page->events[i], run_id, seq), nullptr, {}});
      {
        std::lock_guard lock(conn->state_mutex);
        if (!owns_replay(conn->state, run_id, replay)) co_return ReplayOutcome{ReplayOutcome::Kind::Replaced, highest, {}};
        offer_locked(*conn, run_id, seq, std::move(frame));
      }
      ++count;
      highest = std::max(highest, seq);
      if (!co_await conn->outbox.wait_for_room())
        co_return ReplayOutcome{ReplayOutcome::Kind::SendFailure, highest, "WS send failed during replay"};
    }
    if (!page->has_more) break;
    if (page->last_seq <= since)
      co_return ReplayOutcome{ReplayOutcome::Kind::ReadFailure, highest, "catch-up page cursor did not advance"};
    since = page->last_seq;
    offset = page->next_offset;
  }
  LOG_DEBUG(kLog, "[ws] replay: run_id={}, from_seq={}, replayed={} events", run_id, checkpoint, count);
  co_return ReplayOutcome{ReplayOutcome::Kind::Done, highest, {}};
}

enum class FlushOutcome { Done, Overflow, SendFailure };

// Sends what channel A delivered for the run during its replay and hands the run over to live delivery,
// in one hold of the state lock, so no event is lost or doubled at the hand-over.
FlushOutcome flush_replay_buffer(WsConnection& conn, const std::string& run_id, uint64_t replay) {
  std::vector<BufferedFrame> buffer;
  size_t flushed = 0;
  uint64_t new_checkpoint = 0;
  {
    std::lock_guard lock(conn.state_mutex);
    // A replaced replay leaves the run to its successor.
    if (!owns_replay(conn.state, run_id, replay)) return conn.closing() ? FlushOutcome::SendFailure : FlushOutcome::Done;
    if (auto node = conn.state.replay_buffers.extract(run_id)) buffer = std::move(node.mapped());
    conn.state.replaying.erase(run_id);
    if (buffer.size() >= kReplayBufferLimit) {
      LOG_DEBUG(kLog, "[ws] flush_replay_buffer: overflow for run={}, buffer_len={}", run_id, buffer.size());
      return FlushOutcome::Overflow;
    }
    for (auto& entry : buffer) {
      if (!offer_locked(conn, run_id, entry.seq, std::move(entry.frame))) continue;
      ++flushed;
      new_checkpoint = entry.seq;
    }
  }
  if (flushed > 0)
    LOG_DEBUG(kLog, "[ws] flush_replay_buffer: run={}, flushed={} events, new_checkpoint={}", run_id, flushed,
              new_checkpoint);
  return conn.closing() ? FlushOutcome::SendFailure : FlushOutcome::Done;
}

// Tells the browser to reload the run from scratch, once until it subscribes again. A replay passes its
// number: when it has been replaced, the successor owns the run and nothing is sent. False when the
// frame could not be queued.
bool send_full_reload(WsConnection& conn, const std::string& run_id, std::optional<uint64_t> replay = std::nullopt) {
  {
    std::lock_guard lock(conn.state_mutex);
    if (replay && !owns_replay(conn.state, run_id, *replay)) return !conn.closing();
    conn.state.replay_buffers.erase(run_id);
    conn.state.replaying.erase(run_id);
    if (!conn.state.full_reload_pending.insert(run_id).second) {
      LOG_DEBUG(kLog, "[ws] _full_reload already pending for run={}", run_id);
      return true;
    }
  }
  LOG_DEBUG(kLog, "[ws] sending _full_reload for run={}", run_id);
  return conn.outbox.push(full_reload_frame(run_id));
}

// ---------------------------------------------------------------------------------------------------
// Session loop

// The replay of one "_subscribe", beside the session loop: replayed events, then what arrived meanwhile,
// then the reply.
Task<void> subscribe_replay(std::shared_ptr<WsConnection> conn, std::string run_id, std::optional<std::string> id,
                            uint64_t checkpoint, uint64_t replay) {
  struct Slot {
    WsConnection& conn;
    ~Slot() {
      --conn.running_replays;
      conn.replay_slot_freed.notify();
    }
  } slot{*conn};
  static const Json kOk = Json{{"ok", true}};
  auto outcome = co_await replay_events(conn, run_id, checkpoint, replay);
  switch (outcome.kind) {
    case ReplayOutcome::Kind::SendFailure:
      co_return;
    case ReplayOutcome::Kind::Replaced:
      conn->outbox.push_reply(result_frame(id, kOk));
      co_return;
    case ReplayOutcome::Kind::ReadFailure:
      LOG_ERROR(kLog, "[ws] replay failed for run={}: {}", run_id, outcome.error);
      if (send_full_reload(*conn, run_id, replay)) conn->outbox.push_reply(error_frame(id, outcome.error));
      co_return;
    case ReplayOutcome::Kind::Done: {
      std::lock_guard lock(conn->state_mutex);
      raise_checkpoint_locked(conn->state, run_id, outcome.highest);
      break;
    }
  }
  switch (flush_replay_buffer(*conn, run_id, replay)) {
    case FlushOutcome::Done:
      conn->outbox.push_reply(result_frame(id, kOk));
      break;
    case FlushOutcome::SendFailure:
      LOG_ERROR(kLog, "[ws] flush_replay_buffer send error for run={}", run_id);
      break;
    case FlushOutcome::Overflow:
      if (send_full_reload(*conn, run_id))
        conn->outbox.push_reply(error_frame(id, "replay buffer overflow; full reload required"));
      break;
  }
}

Task<bool> handle_subscribe(std::shared_ptr<WsConnection> conn, std::optional<std::string> id, const Json& params) {
  const std::string* run = json_string_member(params, "run_id");
  if (!run || run->empty()) co_return conn->outbox.push_reply(error_frame(id, "run_id required"));
  std::string run_id = *run;
  uint64_t last_seq = json_u64_member(params, "last_seq").value_or(0);
  LOG_DEBUG(kLog, "[ws] _subscribe: run_id={}, last_seq={}", run_id, last_seq);
  if (!is_valid_run_id(run_id)) co_return conn->outbox.push_reply(error_frame(id, fmt::format("Run {} not found", run_id)));

  uint64_t checkpoint = 0;
  uint64_t replay = 0;
  for (;;) {
    if (conn->closing()) co_return false;
    {
      std::lock_guard lock(conn->state_mutex);
      auto& state = conn->state;
      bool already = state.replaying.contains(run_id);
      if (already || conn->running_replays < kReplaysBesideLoop) {
        auto& present = state.subscriptions[run_id];
        present = std::max(present, last_seq);
        checkpoint = present;
        state.full_reload_pending.erase(run_id);
        if (!already) {
          replay = state.next_replay++;
          state.replaying[run_id] = replay;
          state.replay_buffers.try_emplace(run_id);
        }
        break;
      }
    }
    co_await conn->replay_slot_freed.wait();
  }
  if (replay == 0) {
    LOG_DEBUG(kLog, "[ws] _subscribe: already replaying run={}, checkpoint updated", run_id);
    co_return conn->outbox.push_reply(result_frame(id, Json{{"status", "already_replaying"}}));
  }
  // From here channel A holds the run's events back in its buffer until the replay hands over.
  ++conn->running_replays;
  spawn_detached(conn->strand, subscribe_replay(conn, std::move(run_id), std::move(id), checkpoint, replay),
                 "ws replay");
  co_return true;
}

// The id a request names at its very start, as the interface writes it ({"id":"req_7",...}).
std::optional<std::string> leading_id(std::string_view text) {
  constexpr std::string_view kStart = R"({"id":")";
  if (!text.starts_with(kStart)) return std::nullopt;
  text.remove_prefix(kStart.size());
  auto end = text.find_first_of("\"\\");
  if (end == std::string_view::npos || text[end] != '"') return std::nullopt;
  return std::string(text.substr(0, end));
}

// Probes that wait on the network or on an agent program and change nothing: a connection's frames are
// otherwise answered one after another, and the page sends these among its first requests, before
// opening a run; they are answered beside the frames after them, so a slow registry never holds back a
// run's history.
bool answered_aside(std::string_view method) {
  for (std::string_view probe : {"get_cli_dist_tags", "check_agent_cli", "check_mcp_registry_health",
                                 "check_community_health"})
    if (method == probe) return true;
  return false;
}

Task<void> answer_aside(std::shared_ptr<WsConnection> conn, std::optional<std::string> id, std::string method,
                        Json params) {
  auto result = co_await dispatch(std::move(params), method, *conn->app);
  (void)conn->outbox.push_reply(result ? result_frame(id, *result) : error_frame(id, result.error()));
}

// A catch-up page only reads the log: the page asks for several at once when a run's log is long (each
// for its own range of numbers), and answering them one after another would put every read's trip to
// the blocking pool and back in a row. Up to this many per connection are answered beside the frames
// after them; more wait their turn like any request, so a page that floods gets no more than this.
constexpr int kPagesAside = 12;

Task<void> answer_page_aside(std::shared_ptr<WsConnection> conn, std::optional<std::string> id, std::string method,
                             Json params) {
  co_await answer_aside(conn, std::move(id), std::move(method), std::move(params));
  --conn->pages_aside;
}

// A catch-up page that reads little is answered on the connection's own thread: the blocking pool's
// round trip (two hand-overs between threads) costs more than such a read. Its frame is written from
// the page's item texts. None when the page goes the ordinary way: a parameter or the run refused
// (which that way words), or a read that would not be quick.
std::optional<std::string> quick_page_frame(const std::optional<std::string>& id, const Json& params) {
  WsParams reader(params);
  auto run_id = reader.run_id("id");
  if (!run_id) return std::nullopt;
  auto since = reader.u64("since_seq");
  if (!since || !require_run(*run_id)) return std::nullopt;
  auto page = quick_bus_events_page_text(*run_id, *since, reader.opt_u64("offset"), kQuickPageBytes);
  if (!page) return std::nullopt;
  if (!*page) return error_frame(id, page->error());
  std::string out = R"({"id":)" + id_text(id) + R"(,"result":)";
  append_bus_events_page_browser_reply(out, **page);
  out += '}';
  return out;
}

// A frame read as a request: its id, method and params, or the error frame that answers it.
struct WsRequest {
  std::optional<std::string> id;
  std::string method;
  Json params = Json::object();
  std::optional<std::string> refusal;
};

// The frame's text is let go once parsed, and its params move on to the method, so a large message is
// held once at a time.
WsRequest read_request(std::string text) {
  WsRequest request;
  if (auto error = json_text_too_complex(text)) {
    LOG_DEBUG(kLog, "[ws] message of {} bytes refused: {}", text.size(), *error);
    request.refusal = error_frame(leading_id(text), *error);
    return request;
  }
  // parse_json refuses frames nested deeper than kMaxJsonDepth before building anything.
  auto parsed = parse_json(text);
  std::string().swap(text);
  if (!parsed) {
    request.refusal = error_frame(std::nullopt, fmt::format("invalid JSON: {}", parsed.error()));
    return request;
  }
  Json& frame = *parsed;
  if (frame.is_object()) {
    request.id = json_opt_string(frame, "id");
    request.method = json_string_or(frame, "method", "");
    if (auto it = frame.find("params"); it != frame.end()) request.params = std::move(*it);
  }
  LOG_DEBUG(kLog, "[ws] dispatch: method={}, id={}", request.method, request.id.value_or("none"));
  return request;
}

// A catch-up page asked while every request before it is answered, and that reads little, is answered
// where its frame was read, and its frame written from there: the trip to the request loop costs more
// than such a read. False when the frame goes the ordinary way (it is then read again there).
bool answered_where_read(WsConnection& conn, const std::string& text) {
  if (text.find(R"("get_bus_events_page")") == std::string::npos || !conn.outbox.has_room()) return false;
  WsRequest request = read_request(text);
  if (request.refusal || request.method != "get_bus_events_page") return false;
  auto frame = quick_page_frame(request.id, request.params);
  if (!frame) return false;
  (void)conn.outbox.push_reply(std::move(*frame));
  return true;
}

// Answers one frame; false when the connection is finishing.
Task<bool> handle_frame(std::shared_ptr<WsConnection> conn, std::string text) {
  WsRequest request = read_request(std::move(text));
  if (request.refusal) co_return conn->outbox.push_reply(std::move(*request.refusal));
  auto& id = request.id;
  auto& method = request.method;
  auto& params = request.params;

  if (method == "_unsubscribe") {
    std::string run_id = json_string_or(params, "run_id", "");
    LOG_DEBUG(kLog, "[ws] _unsubscribe: run_id={}", run_id);
    {
      std::lock_guard lock(conn->state_mutex);
      conn->state.subscriptions.erase(run_id);
      conn->state.replay_buffers.erase(run_id);
      conn->state.replaying.erase(run_id);
      conn->state.full_reload_pending.erase(run_id);
    }
    co_return conn->outbox.push_reply(result_frame(id, Json{{"ok", true}}));
  }
  if (method == "_subscribe") co_return co_await handle_subscribe(conn, std::move(id), params);
  if (method == "get_bus_events_page") {
    if (auto frame = quick_page_frame(id, params)) co_return conn->outbox.push_reply(std::move(*frame));
  }
  if (method == "get_bus_events_page" && conn->pages_aside < kPagesAside) {
    ++conn->pages_aside;
    auto strand = conn->strand;
    spawn_detached(strand, answer_page_aside(std::move(conn), std::move(id), std::move(method), std::move(params)),
                   "ws page");
    co_return true;
  }
  if (answered_aside(method)) {
    auto strand = conn->strand;
    spawn_detached(strand, answer_aside(std::move(conn), std::move(id), std::move(method), std::move(params)),
                   "ws probe");
    co_return true;
  }

  auto result = co_await dispatch(std::move(params), method, *conn->app);
  co_return conn->outbox.push_reply(result ? result_frame(id, *result) : error_frame(id, result.error()));
}

// Bytes of the frames read but not yet answered.
struct ReadAhead {
  explicit ReadAhead(const Executor& ex) : answered(ex) {}
  size_t bytes = 0;
  // Frames handed to the request loop whose answer is not queued yet.
  size_t unanswered = 0;
  StrandSignal answered;
};

Task<void> read_frames(std::shared_ptr<WsConnection> conn, std::shared_ptr<WsSocket> socket,
                       std::shared_ptr<RequestChannel> requests, std::shared_ptr<ReadAhead> ahead) {
  for (;;) {
    while (ahead->bytes > kReadAheadBytes) co_await ahead->answered.wait();
    auto in = co_await socket->read();
    switch (in.kind) {
      case WsIncoming::Kind::Closed:
        LOG_DEBUG(kLog, "[ws] client sent close frame");
        co_return;
      case WsIncoming::Kind::Ended:
        co_return;
      case WsIncoming::Kind::Binary:
        continue;
      case WsIncoming::Kind::Text:
      case WsIncoming::Kind::TooLarge:
        break;
    }
    // Answers leave in the order of their requests: only with none outstanding is one answered here.
    if (in.kind == WsIncoming::Kind::Text && ahead->unanswered == 0 && answered_where_read(*conn, in.text)) {
      if (conn->closing()) co_return;
      continue;
    }
    ++ahead->unanswered;
    ahead->bytes += in.text.size();
    auto [ec] = co_await requests->async_send(boost::system::error_code{}, std::move(in), use_tuple);
    if (ec) co_return;
  }
}

Task<void> answer_frames(std::shared_ptr<WsConnection> conn, std::shared_ptr<RequestChannel> requests,
                         std::shared_ptr<ReadAhead> ahead) {
  for (;;) {
    // The next request is taken only once the replies before it are on their way: a browser that sends
    // requests and never reads its answers stops being read, instead of having them pile up here.
    if (!co_await conn->outbox.wait_for_room()) co_return;
    auto [ec, in] = co_await requests->async_receive(use_tuple);
    if (ec) co_return;
    ahead->bytes -= in.text.size();
    ahead->answered.notify();
    if (in.kind == WsIncoming::Kind::TooLarge) {
      // Answered like any request, so the page learns why its message went nowhere.
      const size_t limit = conn->app->context.ws.socket.max_message;
      LOG_DEBUG(kLog, "[ws] message of {} bytes over the limit of {}", in.size, limit);
      auto error = fmt::format("Message too large: {} bytes (limit {} bytes); send large files as attachments "
                               "through the upload",
                               in.size, limit);
      --ahead->unanswered;
      if (!conn->outbox.push_reply(error_frame(leading_id(in.text), error))) co_return;
      continue;
    }
    const bool going_on = co_await handle_frame(conn, std::move(in.text));
    --ahead->unanswered;
    if (!going_on) co_return;
  }
}

// ---------------------------------------------------------------------------------------------------
// Channel A catch-up

// After a lag on channel A: every subscribed run that is neither replaying nor waiting for a full reload
// is replayed from its checkpoint, then handed back to live delivery. False when the forwarder must end.
Task<bool> catch_up(std::shared_ptr<WsConnection> conn) {
  struct Entry {
    std::string run_id;
    uint64_t checkpoint;
    uint64_t replay;
    bool failed = false;
  };
  std::vector<Entry> runs;
  {
    std::lock_guard lock(conn->state_mutex);
    auto& state = conn->state;
    for (const auto& [run_id, checkpoint] : state.subscriptions) {
      if (state.replaying.contains(run_id) || state.full_reload_pending.contains(run_id)) continue;
      uint64_t replay = state.next_replay++;
      state.replaying[run_id] = replay;
      state.replay_buffers.try_emplace(run_id);
      runs.push_back({run_id, checkpoint, replay});
    }
  }
  for (auto& entry : runs) {
    auto outcome = co_await replay_events(conn, entry.run_id, entry.checkpoint, entry.replay);
    switch (outcome.kind) {
      case ReplayOutcome::Kind::Done: {
        std::lock_guard lock(conn->state_mutex);
        raise_checkpoint_locked(conn->state, entry.run_id, outcome.highest);
        break;
      }
      case ReplayOutcome::Kind::SendFailure:
        LOG_ERROR(kLog, "[ws] catchup replay send failed for run={}", entry.run_id);
        co_return false;
      case ReplayOutcome::Kind::ReadFailure:
        LOG_ERROR(kLog, "[ws] catchup replay failed for run={}: {}", entry.run_id, outcome.error);
        entry.failed = true;
        if (!send_full_reload(*conn, entry.run_id, entry.replay)) co_return false;
        break;
      case ReplayOutcome::Kind::Replaced:
        entry.failed = true;
        break;
    }
  }
  for (const auto& entry : runs) {
    if (entry.failed) continue;
    switch (flush_replay_buffer(*conn, entry.run_id, entry.replay)) {
      case FlushOutcome::Done:
        break;
      case FlushOutcome::SendFailure:
        co_return false;
      case FlushOutcome::Overflow:
        if (!send_full_reload(*conn, entry.run_id)) co_return false;
        break;
    }
  }
  co_return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Frames of the broadcast channels

namespace {

// {"event":…,"payload": around the message's shared payload; the caller closes the object.
WsText frame_around_payload(const BroadcastMessage& m) {
  WsText frame;
  frame.head = R"({"event":)";
  append_json_string(frame.head, m.event);
  frame.head += m.payload ? R"(,"payload":)" : R"(,"payload":null)";
  frame.body = m.payload;
  return frame;
}

}  // namespace

WsText render_stored_frame(const BroadcastMessage& m) {
  WsText frame = frame_around_payload(m);
  frame.tail = R"(,"run_id":)";
  append_json_string(frame.tail, m.run_id.value_or(""));
  frame.tail += R"(,"seq":)";
  frame.tail += std::to_string(m.seq.value_or(0));
  frame.tail += '}';
  return frame;
}

WsText render_live_frame(const BroadcastMessage& m) {
  WsText frame = frame_around_payload(m);
  frame.tail += '}';
  return frame;
}

// ---------------------------------------------------------------------------------------------------
// Tasks

Task<void> ws_session_loop(std::shared_ptr<WsConnection> conn, std::shared_ptr<WsSocket> socket) {
  using namespace asio::experimental::awaitable_operators;
  auto requests = std::make_shared<RequestChannel>(conn->strand, kRequestsReadAhead);
  auto ahead = std::make_shared<ReadAhead>(conn->strand);
  // Reading never waits for an answer (up to the read-ahead), and the answers go out strictly in order.
  co_await (read_frames(conn, std::move(socket), requests, ahead) || answer_frames(conn, requests, ahead));
}

namespace {

// A channel A message: queued for a subscribed run, or held back while the run is replayed.
void offer_stored(WsConnection& conn, const BroadcastRecv& got) {
  const BroadcastMessage& m = *got.message;
  if (!m.run_id || !m.seq) return;
  const std::string& run_id = *m.run_id;
  std::lock_guard lock(conn.state_mutex);
  auto& state = conn.state;
  if (!state.subscriptions.contains(run_id)) return;
  if (!state.replaying.contains(run_id)) {
    offer_locked(conn, run_id, *m.seq, got.rendered(render_stored_frame));
    return;
  }
  auto& buffer = state.replay_buffers[run_id];
  if (buffer.size() < kReplayBufferLimit) {
    buffer.push_back({got.rendered(render_stored_frame), *m.seq});
    LOG_TRACE(kLog, "[ws] a_forward: buffered event seq={} for run={} (replay in progress)", *m.seq, run_id);
  } else {
    LOG_WARN(kLog, "[ws] a_forward: replay buffer overflow for run={}, will trigger _full_reload", run_id);
  }
}

}  // namespace

// Each wake-up of a forwarder takes every message already waiting (while the outbox has room) and
// queues their frames as one gathered write: a browser that fell behind catches up in a few large
// writes instead of one per event.
Task<void> forward_stored_events(std::shared_ptr<WsConnection> conn, std::shared_ptr<BroadcastReceiver> rx) {
  for (;;) {
    if (!co_await conn->outbox.wait_for_room()) co_return;
    auto got = co_await rx->recv();
    {
      WsOutbox::Gather gather(conn->outbox);
      for (;; got = rx->try_recv()) {
        if (got.kind == BroadcastRecv::Kind::Closed || got.kind == BroadcastRecv::Kind::Cancelled) co_return;
        if (got.kind != BroadcastRecv::Kind::Message) break;
        offer_stored(*conn, got);
        if (conn->closing()) co_return;
        if (!conn->outbox.has_room()) break;
      }
    }
    if (got.kind == BroadcastRecv::Kind::Lagged) {
      LOG_WARN(kLog, "[ws] A-channel lagged by {} events, triggering catchup", got.missed);
      if (!co_await catch_up(conn)) co_return;
    }
  }
}

Task<void> forward_live_events(std::shared_ptr<WsConnection> conn, std::shared_ptr<BroadcastReceiver> rx) {
  for (;;) {
    if (!co_await conn->outbox.wait_for_room()) co_return;
    auto got = co_await rx->recv();
    WsOutbox::Gather gather(conn->outbox);
    for (;; got = rx->try_recv()) {
      if (got.kind == BroadcastRecv::Kind::Closed || got.kind == BroadcastRecv::Kind::Cancelled) co_return;
      if (got.kind == BroadcastRecv::Kind::Lagged) {
        LOG_DEBUG(kLog, "[ws] B-channel lagged by {} events (expected, skipping)", got.missed);
        continue;
      }
      if (got.kind != BroadcastRecv::Kind::Message) break;
      if (const auto& run_id = got.message->run_id) {
        std::lock_guard lock(conn->state_mutex);
        if (!conn->state.subscriptions.contains(*run_id)) continue;
      }
      if (!conn->outbox.push(got.rendered(render_live_frame))) co_return;
      if (!conn->outbox.has_room()) break;
    }
  }
}

}  // namespace qd
