#include "web_server/ws_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "util/log.hpp"
#include "web_server/ws_accept.hpp"

namespace qd {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
constexpr const char* kLog = "web_server::ws";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

struct WsSocket::Impl : std::enable_shared_from_this<WsSocket::Impl> {
  Impl(websocket::stream<beast::tcp_stream> s, WsSocketLimits l)
      : ws(std::move(s)), limits(l), write_timer(ws.get_executor()) {}

  websocket::stream<beast::tcp_stream> ws;
  WsSocketLimits limits;
  asio::steady_timer write_timer;
  beast::flat_buffer read_buffer;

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
  self->read_buffer.clear();
  auto [ec, n] = co_await self->ws.async_read(self->read_buffer, use_tuple);
  (void)n;
  WsIncoming in;
  if (ec == websocket::error::closed) {
    in.kind = WsIncoming::Kind::Closed;
    co_return in;
  }
  if (ec) {
    LOG_TRACE(kLog, "[ws] read ended: {}", ec.message());
    in.kind = WsIncoming::Kind::Ended;
    co_return in;
  }
  in.kind = self->ws.got_text() ? WsIncoming::Kind::Text : WsIncoming::Kind::Binary;
  in.text = beast::buffers_to_string(self->read_buffer.data());
  co_return in;
}

Task<bool> WsSocket::write_text(std::string_view text) {
  auto self = impl_->shared_from_this();
  self->ws.text(true);
  self->arm_write_deadline();
  auto [ec, n] = co_await self->ws.async_write(asio::buffer(text.data(), text.size()), use_tuple);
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
  auto [ec] = co_await ws.async_accept(request, use_tuple);
  if (ec) {
    LOG_DEBUG(kLog, "[ws] handshake failed: {}", ec.message());
    co_return nullptr;
  }
  co_return std::make_shared<WsSocket>(std::make_shared<WsSocket::Impl>(std::move(ws), limits));
}

}  // namespace qd
