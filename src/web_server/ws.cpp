#include "web_server/ws.hpp"

#include <atomic>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/heap_release.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web_server/auth.hpp"
#include "web_server/origins.hpp"
#include "web_server/web_app_state.hpp"
#include "web_server/ws_connection.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "web_server::ws";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// How long a closing connection waits for each of its tasks once they are told to stop.
constexpr auto kTaskEndWait = std::chrono::seconds(2);
// How long a close frame may take to go out and be answered before the connection is torn down anyway.
// The closing handshake waits for the browser, and the stream's own close and read can wait on each
// other for good when the browser's close frame crosses ours: each holds one of the stream's two locks
// and waits for the other, and no time-out of the stream ends that. Only the tasks' cancellation does,
// which the teardown brings; without this bound a stopping server would wait on such a connection
// until it gave up on it and left its tasks behind.
constexpr auto kCloseWait = std::chrono::seconds(2);

HttpResponse plain(unsigned status, std::string body) {
  return text_response(status, "text/plain; charset=utf-8", std::move(body));
}

bool header_has_token(const std::string* value, std::string_view token) {
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (equals_ignore_ascii_case(trim(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// What the WebSocket layer requires of a handshake request; the refusal when it is not one.
std::optional<HttpResponse> handshake_refusal(const HttpRequest& request) {
  if (request.method != "GET") return plain(400, "WebSocket upgrade requires GET");
  if (!header_has_token(request.header("connection"), "upgrade"))
    return plain(400, "Connection header did not include 'upgrade'");
  const std::string* upgrade = request.header("upgrade");
  if (!upgrade || !header_has_token(upgrade, "websocket")) return plain(400, "'Upgrade' header did not include 'websocket'");
  const std::string* version = request.header("sec-websocket-version");
  if (!version || trim(*version) != "13") {
    HttpResponse r = plain(426, "'Sec-WebSocket-Version' header did not indicate 13");
    r.add("sec-websocket-version", "13");
    return r;
  }
  const std::string* key = request.header("sec-websocket-key");
  if (!key || trim(*key).empty()) return plain(400, "'Sec-WebSocket-Key' header is missing");
  return std::nullopt;
}

// What the heartbeat compares against, taken before the upgrade's credentials are checked, so that a
// token change at any moment after the check closes the connection.
struct WsWatch {
  CancellationToken rotated;
  uint64_t token_version = 0;
};

// Sends the close frame and waits, within a bound, until the closing handshake is over (or the connection
// failed).
Task<void> close_with(WsConnection& conn, std::string_view reason, std::atomic<bool>& by_heartbeat) {
  by_heartbeat.store(true);
  conn.outbox.push_close(kWsCloseUnauthorized, std::string(reason));
  const bool done = co_await conn.outbox.wait_done(kCloseWait);
  if (!done) LOG_DEBUG(kLog, "[ws] closing handshake unfinished, tearing the connection down");
}

// Checks the session and the token version now and every period after; closes the connection with 4401
// when the session has gone or expired, the token version moved, the token was replaced or the server is
// stopping. Pings the browser at every check that passes.
Task<void> ws_heartbeat(std::shared_ptr<WsConnection> conn, WsWatch watch, CancellationToken server_stopping,
                        std::chrono::steady_clock::duration period, std::shared_ptr<std::atomic<bool>> by_heartbeat) {
  using namespace asio::experimental::awaitable_operators;
  WebAppState& app = *conn->app;
  asio::steady_timer timer(conn->strand);
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next_tick);
    co_await (watch.rotated.wait() || server_stopping.wait() || timer.async_wait(use_tuple));
    if (conn->closing()) co_return;
    // A rotation is reported as such even when a tick is due at the same moment.
    if (watch.rotated.is_cancelled()) {
      LOG_DEBUG(kLog, "[ws] token rotated, closing connection");
      co_return co_await close_with(*conn, "token_rotated", *by_heartbeat);
    }
    if (server_stopping.is_cancelled()) {
      LOG_DEBUG(kLog, "[ws] server stopping, closing connection");
      co_return co_await close_with(*conn, "server_stopped", *by_heartbeat);
    }
    next_tick += period;
    if (app.web.token_version.load() != watch.token_version) {
      LOG_DEBUG(kLog, "[ws] heartbeat: token_version mismatch, closing");
      co_return co_await close_with(*conn, "token_version_mismatch", *by_heartbeat);
    }
    if (conn->web_session_id) {
      auto check = app.sessions.inspect(*conn->web_session_id, app.web.token_version.load(),
                                        std::chrono::system_clock::now());
      // Presence and expiry only: a stale token version is the version check's (or the rotation's) case.
      if (check == SessionCheck::Unknown || check == SessionCheck::Expired) {
        LOG_DEBUG(kLog, "[ws] heartbeat: session expired, closing");
        co_return co_await close_with(*conn, "session_expired", *by_heartbeat);
      }
    }
    conn->outbox.push_ping();
  }
}

// Runs `task` and marks `ended` when it finishes, whichever way.
Task<void> watched(CancellationToken ended, Task<void> task) {
  struct Mark {
    CancellationToken token;
    ~Mark() { token.cancel(); }
  } mark{std::move(ended)};
  co_await std::move(task);
}

Task<void> run_writer(std::shared_ptr<WsConnection> conn, std::shared_ptr<WsSocket> socket) {
  std::weak_ptr<void> owner = conn;
  co_await conn->outbox.run_writer(std::move(socket), std::move(owner));
}

// Counts the connection among the channels' subscribers until its forwarders and receivers are gone.
struct SubscriberMark {
  explicit SubscriberMark(ChannelSubscribers& s) : subscribers(s) { subscribers.add(); }
  ~SubscriberMark() { subscribers.remove(); }
  SubscriberMark(const SubscriberMark&) = delete;
  SubscriberMark& operator=(const SubscriberMark&) = delete;
  ChannelSubscribers& subscribers;
};

// One connection: the writer, the two forwarders, the session loop and the heartbeat; the first of them
// to end closes the connection and stops the others.
Task<void> handle_socket(std::shared_ptr<WebAppState> app, std::optional<std::string> web_session_id, WsWatch watch,
                         std::chrono::steady_clock::duration heartbeat_period, std::shared_ptr<WsSocket> socket,
                         CancellationToken server_stopping) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<WsConnection>(app, ex, std::move(web_session_id));
  // Declared before the receivers, so that whatever ends this task, it is left only after they are gone.
  std::optional<SubscriberMark> subscribed(std::in_place, app->web.ws_subscribers);
  // From here every message sent on either channel is kept for this connection.
  auto stored = std::make_shared<BroadcastReceiver>(app->channels.stored.subscribe());
  auto live = std::make_shared<BroadcastReceiver>(app->channels.live.subscribe());
  auto by_heartbeat = std::make_shared<std::atomic<bool>>(false);

  CancellationToken first_ended;
  std::vector<std::shared_ptr<TaskHandle>> forwarders;
  std::vector<std::shared_ptr<TaskHandle>> others;
  others.push_back(spawn_with_handle(ex, watched(first_ended, run_writer(conn, socket)), "ws writer"));
  forwarders.push_back(spawn_with_handle(ex, watched(first_ended, forward_stored_events(conn, stored)), "ws a_forward"));
  forwarders.push_back(spawn_with_handle(ex, watched(first_ended, forward_live_events(conn, live)), "ws b_forward"));
  others.push_back(spawn_with_handle(ex, watched(first_ended, ws_session_loop(conn, socket)), "ws session loop"));
  others.push_back(spawn_with_handle(
      ex, watched(first_ended, ws_heartbeat(conn, std::move(watch), server_stopping, heartbeat_period, by_heartbeat)),
      "ws heartbeat"));

  co_await first_ended.wait();
  if (by_heartbeat->load()) LOG_DEBUG(kLog, "[ws] heartbeat/shutdown triggered connection close");
  conn->outbox.finish();
  socket->shutdown();
  for (auto& t : forwarders) t->abort();
  for (auto& t : others) t->abort();
  // The forwarders are waited for without a bound, however slow the machine: the finished outbox and
  // the abort end each of their waits, and at most a log page read on the blocking pool finishes first.
  // Only then is the connection no longer subscribed (see ChannelSubscribers).
  for (auto& t : forwarders) {
    for (;;) {
      const bool ended = co_await t->wait_for(kTaskEndWait);
      if (ended) break;
      LOG_DEBUG(kLog, "[ws] a forwarder is still ending");
    }
  }
  stored.reset();
  live.reset();
  subscribed.reset();
  // A command of the session loop still on the blocking pool is not waited for past the bound.
  for (auto& t : others)
    if (!co_await t->wait_for(kTaskEndWait)) LOG_DEBUG(kLog, "[ws] a connection task outlived the close");
  LOG_DEBUG(kLog, "[ws] connection closed");
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Upgrade

bool origin_admitted(const HttpRequest& request, const std::optional<std::vector<std::string>>& allowed,
                     uint16_t bound_port) {
  const std::string* origin = request.header("origin");
  if (!origin) return true;
  if (cors_origin_allowed(*origin, allowed, bound_port)) return true;
  const std::string* host = request.header("host");
  if (!host) return false;
  auto page = parse_origin_header(*origin);
  if (!page) return false;
  auto reached = parse_web_url(page->scheme + "://" + std::string(trim(*host)));
  return reached && reached->host == page->host && reached->effective_port() == page->effective_port();
}

HttpResponse forbidden_response() { return plain(403, "Forbidden"); }

std::optional<WsUpgrade> ws_handler(const std::shared_ptr<WebAppState>& app, const HttpRequest& request,
                                    const std::optional<std::vector<std::string>>& allowed_origins,
                                    uint16_t bound_port) {
  WsUpgrade upgrade;
  if (auto refusal = handshake_refusal(request)) {
    upgrade.refusal = std::move(refusal);
    return upgrade;
  }
  if (const std::string* host = request.header("host"); !host || !host_header_allowed(*host, allowed_origins, bound_port)) {
    LOG_DEBUG(kLog, "[ws] upgrade rejected: host not allowed");
    upgrade.refusal = forbidden_response();
    return upgrade;
  }
  if (!origin_admitted(request, allowed_origins, bound_port)) {
    LOG_DEBUG(kLog, "[ws] upgrade rejected: origin not allowed");
    upgrade.refusal = forbidden_response();
    return upgrade;
  }
  WsWatch watch{app->web.ws_shutdown->subscribe(), app->web.token_version.load()};
  auto credential = ws_authenticate(*app, request);
  if (!credential) {
    upgrade.refusal = plain(400, credential.error());
    return upgrade;
  }
  if (!*credential) {
    LOG_DEBUG(kLog, "[ws] upgrade rejected: auth failed");
    upgrade.refusal = forbidden_response();
    return upgrade;
  }
  LOG_DEBUG(kLog, "[ws] upgrade accepted");
  const auto& settings = app->context.ws;
  upgrade.limits = settings.socket;
  upgrade.run = [app, session = std::move((*credential)->web_session_id), watch, period = settings.heartbeat_period](
                    std::shared_ptr<WsSocket> socket, CancellationToken server_stopping) {
    return handle_socket(app, session, watch, period, std::move(socket), std::move(server_stopping));
  };
  return upgrade;
}

// ---------------------------------------------------------------------------------------------------
// Write queue

Task<void> StrandSignal::wait() { co_await timer_.async_wait(use_tuple); }

bool WsOutbox::push(std::shared_ptr<const WsText> frame) {
  if (finished_) return false;
  // Once a close frame is queued nothing else goes out, but producers carry on until the connection ends.
  if (closing_) return true;
  bytes_ += frame->size();
  queue_.push_back(Item{Item::Kind::Text, std::move(frame), 0, {}, false});
  send_next();
  return true;
}

bool WsOutbox::push_reply(std::string frame) {
  if (finished_) return false;
  if (closing_) return true;
  if (reply_bytes_ > 0 && reply_bytes_ + frame.size() > kMaxReplyBytes) {
    LOG_DEBUG(kLog, "[ws] {} bytes of replies not taken, closing connection", reply_bytes_);
    finish();
    return false;
  }
  // A large reply's memory goes back to the system once the frame is sent and let go.
  std::shared_ptr<const WsText> text(new WsText{std::move(frame), nullptr, {}}, [](const WsText* sent) {
    const size_t size = sent->size();
    delete sent;
    release_memory_after_reply(size);
  });
  bytes_ += text->size();
  reply_bytes_ += text->size();
  queue_.push_back(Item{Item::Kind::Text, std::move(text), 0, {}, true});
  send_next();
  return true;
}

bool WsOutbox::push_ping() {
  if (finished_) return false;
  if (closing_) return true;
  queue_.push_front(Item{Item::Kind::Ping, nullptr, 0, {}, false});
  send_next();
  return true;
}

void WsOutbox::push_close(uint16_t code, std::string reason) {
  if (finished_ || closing_) return;
  closing_ = true;
  queue_.clear();
  bytes_ = in_flight_;
  reply_bytes_ = 0;
  queue_.push_back(Item{Item::Kind::Close, nullptr, code, std::move(reason), false});
  send_next();
  room_.notify();
}

Task<bool> WsOutbox::wait_for_room() {
  while (!finished_ && bytes_ >= kRoomBytes) co_await room_.wait();
  co_return !finished_;
}

Task<bool> WsOutbox::wait_done(std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  while (!writer_done_) {
    auto woken = co_await (done_.wait() || deadline.async_wait(use_tuple));
    if (woken.index() == 1) break;
  }
  co_return writer_done_;
}

void WsOutbox::finish() {
  finished_ = true;
  queue_.clear();
  bytes_ = 0;
  in_flight_ = 0;
  reply_bytes_ = 0;
  wake_writer_.notify();
  room_.notify();
}

Task<void> WsOutbox::run_writer(std::shared_ptr<WsSocket> socket, std::weak_ptr<void> owner) {
  struct Done {
    WsOutbox& box;
    ~Done() {
      box.finish();
      if (box.socket_) box.socket_->on_quiet_peer(nullptr);
      box.socket_.reset();
      box.writer_done_ = true;
      box.done_.notify();
    }
  } done{*this};
  socket_ = std::move(socket);
  owner_ = std::move(owner);
  socket_->on_quiet_peer([this] { push_ping(); });
  send_next();
  while (!finished_ && !ended_) co_await wake_writer_.wait();
}

void WsOutbox::send_next() {
  if (sending_ || gathering_ > 0 || ended_ || finished_ || !socket_ || queue_.empty()) return;
  // The write's completion comes back to this outbox: it must still be there.
  auto owner = owner_.lock();
  if (!owner) return;
  sending_ = true;
  auto after = [this, owner](bool ok) { sent(ok); };
  if (queue_.front().kind == Item::Kind::Text) {
    // Every text frame queued up to the next ping or close goes in one gathered write, within the
    // pieces one system call takes and a bound on the bytes (the first frame always goes).
    std::vector<std::shared_ptr<const WsText>> texts;
    size_t batch_bytes = 0, pieces = 1;
    while (!queue_.empty() && queue_.front().kind == Item::Kind::Text) {
      Item& item = queue_.front();
      const size_t size = item.text->size();
      // A frame written from where it is kept adds at most its head, body and tail, and the packed text after.
      const size_t adds = size < kPackedFrame ? 0 : 4;
      if (!texts.empty() && (batch_bytes + size > kGatherBytes || pieces + adds > kMaxGatheredPieces)) break;
      batch_bytes += size;
      pieces += adds;
      if (item.reply) reply_bytes_ -= size;
      texts.push_back(std::move(item.text));
      queue_.pop_front();
    }
    // The batch counts against the room until it is written: a browser that stops reading holds at
    // most about the room's worth, queued or in the write that waits for it.
    in_flight_ = batch_bytes;
    socket_->start_write_texts(std::move(texts), std::move(after));
    return;
  }
  Item item = std::move(queue_.front());
  queue_.pop_front();
  switch (item.kind) {
    case Item::Kind::Text:
      break;
    case Item::Kind::Ping:
      socket_->start_ping(std::move(after));
      break;
    case Item::Kind::Close:
      socket_->start_close(item.code, item.reason, [this, owner](bool) { sent(false); });
      break;
  }
}

void WsOutbox::sent(bool ok) {
  sending_ = false;
  const bool was_full = bytes_ >= kRoomBytes;
  bytes_ -= in_flight_;
  in_flight_ = 0;
  if (was_full && bytes_ < kRoomBytes) room_.notify();
  if (!ok) {
    ended_ = true;
    wake_writer_.notify();
    return;
  }
  send_next();
}

}  // namespace qd
