#include "web_server/ws_socket.hpp"

#include <algorithm>
#include <array>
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

  void close_transport() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  // A write that outlasts the time-out means the peer stopped reading: the connection is closed, which
  // ends the write (and every other pending operation) with an error.
  void arm_write_deadline() {
    write_timer.expires_after(limits.write_timeout);
    write_timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      LOG_DEBUG(kLog, "[ws] write timed out, closing connection");
      self->close_transport();
    });
  }
  void disarm_write_deadline() { write_timer.cancel(); }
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

Task<bool> WsSocket::write_text(const WsText& text) {
  auto self = impl_->shared_from_this();
  const std::array<asio::const_buffer, 3> pieces = {
      asio::buffer(text.head), text.body ? asio::buffer(*text.body) : asio::const_buffer(), asio::buffer(text.tail)};
  self->ws.text(true);
  self->arm_write_deadline();
  auto [ec, n] = co_await self->ws.async_write(pieces, use_tuple);
  (void)n;
  self->disarm_write_deadline();
  co_return !ec;
}

Task<bool> WsSocket::ping() {
  auto self = impl_->shared_from_this();
  self->arm_write_deadline();
  auto [ec] = co_await self->ws.async_ping({}, use_tuple);
  self->disarm_write_deadline();
  co_return !ec;
}

Task<bool> WsSocket::close(uint16_t code, std::string_view reason) {
  auto self = impl_->shared_from_this();
  websocket::close_reason why(code);
  why.reason.assign(reason.data(), std::min(reason.size(), why.reason.max_size()));
  self->arm_write_deadline();
  auto [ec] = co_await self->ws.async_close(why, use_tuple);
  self->disarm_write_deadline();
  co_return !ec;
}

void WsSocket::shutdown() {
  impl_->disarm_write_deadline();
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
  auto [ec] = co_await ws.async_accept(request, use_tuple);
  if (ec) {
    LOG_DEBUG(kLog, "[ws] handshake failed: {}", ec.message());
    co_return nullptr;
  }
  co_return std::make_shared<WsSocket>(std::make_shared<WsSocket::Impl>(std::move(ws), limits));
}

}  // namespace qd
