#include "web_server/ws_socket.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

#include "util/log.hpp"
#include "web_server/ws_accept.hpp"

namespace qd {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
constexpr const char* kLog = "web_server::ws";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Largest piece of a message read at once.
constexpr size_t kReadPiece = 1024 * 1024;
// What is kept of a message over the size limit.
constexpr size_t kKeptPrefix = 512;
}  // namespace

struct WsSocket::Impl : std::enable_shared_from_this<WsSocket::Impl> {
  Impl(websocket::stream<beast::tcp_stream> s, WsSocketLimits l)
      : ws(std::move(s)), limits(l), write_timer(ws.get_executor()) {}

  websocket::stream<beast::tcp_stream> ws;
  WsSocketLimits limits;
  asio::steady_timer write_timer;
  std::atomic<bool> closed{false};

  void close_transport() {
    closed.store(true);
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  // A write that outlasts the time-out means the peer stopped reading: the connection is closed, which
  // ends the write (and every other pending operation) with an error. One watchdog per socket looks at
  // the write in flight, rather than a timer armed and cancelled around every write: with a thousand
  // browsers each event is a thousand writes, and every change of a timer passes the reactor's one lock.
  // The watchdog runs on the socket's executor and the writes on their task's, hence the atomics.
  std::atomic<int64_t> write_started_ns{0};  // 0: no write in flight
  std::atomic<bool> watching{false};

  static int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void begin_write() {
    write_started_ns.store(std::max<int64_t>(now_ns(), 1), std::memory_order_release);
    if (!watching.exchange(true)) watch_writes(limits.write_timeout);
  }
  void end_write() { write_started_ns.store(0, std::memory_order_release); }

  // Fires `after` from now; then closes the connection when the write in flight is overdue, else looks
  // again when it would be (or a whole time-out later when none is in flight), until the socket closes.
  void watch_writes(std::chrono::steady_clock::duration after) {
    write_timer.expires_after(after);
    write_timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed.load()) return;
      const auto timeout = self->limits.write_timeout;
      const int64_t started = self->write_started_ns.load(std::memory_order_acquire);
      if (started == 0) return self->watch_writes(timeout);
      const auto due = std::chrono::nanoseconds(started) + timeout - std::chrono::nanoseconds(now_ns());
      if (due > std::chrono::steady_clock::duration::zero()) return self->watch_writes(due);
      LOG_DEBUG(kLog, "[ws] write timed out, closing connection");
      self->close_transport();
    });
  }
  void stop_watching() {
    closed.store(true);
    write_timer.cancel();
  }
};

WsSocket::WsSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsSocket::~WsSocket() {
  if (impl_) impl_->close_transport();
}

Task<WsIncoming> WsSocket::read() {
  auto self = impl_->shared_from_this();
  WsIncoming in;
  // Read straight into the message's own text: no second copy of a large message is ever made.
  auto into_text = asio::dynamic_buffer(in.text);
  std::array<char, 16 * 1024> discard;
  bool too_large = false;
  for (;;) {
    boost::system::error_code ec;
    size_t n = 0;
    if (!too_large) {
      std::tie(ec, n) = co_await self->ws.async_read_some(into_text, kReadPiece, use_tuple);
    } else {
      std::tie(ec, n) = co_await self->ws.async_read_some(asio::buffer(discard), use_tuple);
      in.size += n;
    }
    if (ec == websocket::error::closed) {
      in.kind = WsIncoming::Kind::Closed;
      co_return in;
    }
    if (ec) {
      LOG_TRACE(kLog, "[ws] read ended: {}", ec.message());
      in.kind = WsIncoming::Kind::Ended;
      co_return in;
    }
    if (!too_large && in.text.size() > self->limits.max_message) {
      // The rest is read and dropped, keeping the start, where a request names its id.
      too_large = true;
      in.size = in.text.size();
      in.text.resize(std::min(in.text.size(), kKeptPrefix));
      in.text.shrink_to_fit();
    }
    if (self->ws.is_message_done()) break;
  }
  if (too_large) {
    in.kind = WsIncoming::Kind::TooLarge;
    co_return in;
  }
  in.kind = self->ws.got_text() ? WsIncoming::Kind::Text : WsIncoming::Kind::Binary;
  in.size = in.text.size();
  co_return in;
}

void WsSocket::start_write_text(std::shared_ptr<const WsText> text, std::function<void(bool)> done) {
  auto self = impl_->shared_from_this();
  const std::array<asio::const_buffer, 3> pieces = {
      asio::buffer(text->head), text->body ? asio::buffer(*text->body) : asio::const_buffer(), asio::buffer(text->tail)};
  self->ws.text(true);
  self->begin_write();
  self->ws.async_write(pieces, [self, text = std::move(text), done = std::move(done)](boost::system::error_code ec, size_t) {
    self->end_write();
    done(!ec);
  });
}

void WsSocket::start_ping(std::function<void(bool)> done) {
  auto self = impl_->shared_from_this();
  self->begin_write();
  self->ws.async_ping({}, [self, done = std::move(done)](boost::system::error_code ec) {
    self->end_write();
    done(!ec);
  });
}

void WsSocket::start_close(uint16_t code, std::string_view reason, std::function<void(bool)> done) {
  auto self = impl_->shared_from_this();
  websocket::close_reason why(code);
  why.reason.assign(reason.data(), std::min(reason.size(), why.reason.max_size()));
  self->begin_write();
  self->ws.async_close(why, [self, done = std::move(done)](boost::system::error_code ec) {
    self->end_write();
    done(!ec);
  });
}

void WsSocket::shutdown() {
  impl_->stop_watching();
  impl_->close_transport();
}

Task<std::shared_ptr<WsSocket>> accept_websocket(beast::tcp_stream stream,
                                                 beast::http::request<beast::http::string_body> request,
                                                 WsSocketLimits limits) {
  stream.expires_never();
  // Frames are small and go out one at a time: none may wait for the previous one's acknowledgement.
  boost::system::error_code ignored;
  stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  websocket::stream_base::timeout timeouts;
  // The close handshake waits for the peer as long as a write may take.
  timeouts.handshake_timeout = limits.write_timeout;
  timeouts.idle_timeout = limits.pong_timeout;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  // The size limit is the session's own (WsSocket::read), so an over-size message can be answered.
  ws.read_message_max(0);
  // A message goes out as one frame in one gathered write: cut into frames of the 4 KiB write buffer, a
  // catch-up page of a long run took five writes, each its own system call and completion.
  ws.auto_fragment(false);
  auto [ec] = co_await ws.async_accept(request, use_tuple);
  if (ec) {
    LOG_DEBUG(kLog, "[ws] handshake failed: {}", ec.message());
    co_return nullptr;
  }
  co_return std::make_shared<WsSocket>(std::make_shared<WsSocket::Impl>(std::move(ws), limits));
}

}  // namespace qd
