#include "web_server/ws_socket.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <string_view>
#include <vector>
#include <chrono>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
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

// The TCP stream under the WebSocket. Every write it is given goes out whole before it completes, and
// writes go one at a time in the order they were started: the outbox's gathered writes of data frames
// go straight to this stream, while the WebSocket writes its own frames (the handshake's answer, pings,
// the pongs and the close its reads answer) through it, and the two must never interleave on the wire.
class GatedStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit GatedStream(beast::tcp_stream stream) : next_(std::move(stream)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return next_; }
  const beast::tcp_stream& next_layer() const noexcept { return next_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_compose<Handler, void(boost::system::error_code, size_t)>(WholeWrite<Buffers>{*this, buffers},
                                                                                 handler, next_);
  }

 private:
  // A write started while another is in flight, resumed when that one ends.
  struct Waiting {
    virtual ~Waiting() = default;
    virtual void resume() = 0;
  };
  template <class Self>
  struct WaitingWrite final : Waiting {
    explicit WaitingWrite(Self&& s) : self(std::move(s)) {}
    void resume() override { self(); }
    Self self;
  };

  template <class Buffers>
  struct WholeWrite {
    GatedStream& gate;
    Buffers buffers;
    enum class Step { Start, Resumed, Written } step = Step::Start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t n = 0) {
      switch (step) {
        case Step::Start:
          if (gate.writing_) {
            step = Step::Resumed;
            gate.waiting_.push_back(std::make_unique<WaitingWrite<Self>>(std::move(self)));
            return;
          }
          [[fallthrough]];
        case Step::Resumed:
          gate.writing_ = true;
          step = Step::Written;
          asio::async_write(gate.next_, buffers, std::move(self));
          return;
        case Step::Written:
          gate.writing_ = false;
          // A failed write leaves the next one to fail on its own: each caller hears of its own write.
          if (!gate.waiting_.empty()) {
            auto next = std::move(gate.waiting_.front());
            gate.waiting_.pop_front();
            next->resume();
          }
          self.complete(ec, n);
          return;
      }
    }
  };

  beast::tcp_stream next_;
  bool writing_ = false;
  std::deque<std::unique_ptr<Waiting>> waiting_;
};

// The WebSocket's closing handshake ends with the TCP stream's own teardown.
template <class Handler>
void async_teardown(beast::role_type role, GatedStream& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// The header of an unmasked, unfragmented text frame of `length` bytes, as a server sends it (the
// connection negotiates no extension, so no frame of the server's is compressed).
struct FrameHeader {
  std::array<char, 10> bytes{};
  size_t size = 0;
};

FrameHeader text_frame_header(uint64_t length) {
  FrameHeader h;
  h.bytes[0] = static_cast<char>(0x81);  // FIN, text
  if (length < 126) {
    h.bytes[1] = static_cast<char>(length);
    h.size = 2;
  } else if (length <= 0xffff) {
    h.bytes[1] = 126;
    h.bytes[2] = static_cast<char>(length >> 8);
    h.bytes[3] = static_cast<char>(length & 0xff);
    h.size = 4;
  } else {
    h.bytes[1] = 127;
    for (int i = 0; i < 8; ++i) h.bytes[2 + i] = static_cast<char>((length >> (56 - 8 * i)) & 0xff);
    h.size = 10;
  }
  return h;
}

// Frames as the pieces of one gathered write: small frames and the small pieces of large ones are
// copied into one text, large pieces are written from where they are kept. Holds the texts until the
// write is over.
struct GatheredFrames {
  explicit GatheredFrames(std::vector<std::shared_ptr<const WsText>> t) : texts(std::move(t)) {
    struct Piece {
      size_t packed_end = 0;  // the packed text up to here precedes `kept`
      std::string_view kept;
    };
    std::vector<Piece> pieces;
    size_t small = 0;
    for (const auto& text : texts) small += text->size() < kPackedFrame ? text->size() + 10 : 32;
    packed.reserve(small);
    auto add = [&](std::string_view piece) {
      if (piece.size() < kPackedFrame) packed.append(piece);
      else pieces.push_back({packed.size(), piece});
    };
    for (const auto& text : texts) {
      const auto header = text_frame_header(text->size());
      packed.append(header.bytes.data(), header.size);
      add(text->head);
      if (text->body) add(*text->body);
      add(text->tail);
    }
    size_t at = 0;
    for (const auto& piece : pieces) {
      if (piece.packed_end > at) buffers.emplace_back(packed.data() + at, piece.packed_end - at);
      buffers.emplace_back(piece.kept.data(), piece.kept.size());
      at = piece.packed_end;
    }
    if (packed.size() > at) buffers.emplace_back(packed.data() + at, packed.size() - at);
  }
  std::vector<std::shared_ptr<const WsText>> texts;
  std::string packed;
  std::vector<asio::const_buffer> buffers;
};

}  // namespace

struct WsSocket::Impl : std::enable_shared_from_this<WsSocket::Impl> {
  Impl(websocket::stream<GatedStream> s, WsSocketLimits l)
      : ws(std::move(s)), limits(l), write_timer(ws.get_executor()) {}

  websocket::stream<GatedStream> ws;
  WsSocketLimits limits;
  asio::steady_timer write_timer;
  std::atomic<bool> closed{false};

  void close_transport() {
    closed.store(true);
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  // One watchdog per socket, rather than a timer armed and cancelled around every operation: with a
  // thousand browsers each event is a thousand writes, and every change of a timer passes the reactor's
  // one lock (and the cancelled wait's completion wakes another thread). It looks at the write in
  // flight: one that outlasts the write time-out means the peer stopped reading. And at when the peer
  // was last heard from: quiet for half the pong time-out, it is pinged; quiet for all of it, it is
  // gone. Either closes the connection, which ends every pending operation with an error. (Beast's own
  // idle time-out re-arms its timer at every read.) The watchdog runs on the socket's executor and the
  // writes and reads on their tasks', hence the atomics.
  std::atomic<int64_t> write_started_ns{0};  // 0: no write in flight
  std::atomic<int64_t> heard_ns{now_ns()};
  std::atomic<bool> pinged{false};  // since the peer was last heard from
  // Queues a ping behind what is already queued (the writer's, which owns the one stream of writes).
  std::function<void()> ping;

  static int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void begin_write() { write_started_ns.store(std::max<int64_t>(now_ns(), 1), std::memory_order_release); }
  void end_write() { write_started_ns.store(0, std::memory_order_release); }
  void heard() {
    heard_ns.store(now_ns(), std::memory_order_release);
    pinged.store(false, std::memory_order_release);
  }

  // Fires `after` from now, acts on what is overdue, and looks again when the next thing would be.
  void watch(std::chrono::nanoseconds after) {
    write_timer.expires_after(after);
    write_timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed.load()) return;
      const int64_t now = now_ns();
      const int64_t write_limit = std::chrono::nanoseconds(self->limits.write_timeout).count();
      const int64_t pong_limit = std::chrono::nanoseconds(self->limits.pong_timeout).count();
      const int64_t started = self->write_started_ns.load(std::memory_order_acquire);
      if (started != 0 && now - started >= write_limit) {
        LOG_DEBUG(kLog, "[ws] write timed out, closing connection");
        return self->close_transport();
      }
      const int64_t heard = self->heard_ns.load(std::memory_order_acquire);
      if (now - heard >= pong_limit) {
        LOG_DEBUG(kLog, "[ws] nothing heard from the peer, closing connection");
        return self->close_transport();
      }
      if (now - heard >= pong_limit / 2 && !self->pinged.exchange(true) && self->ping) self->ping();
      int64_t next = started != 0 ? started + write_limit : now + write_limit;
      next = std::min(next, heard + (self->pinged.load() ? pong_limit : pong_limit / 2));
      self->watch(std::chrono::nanoseconds(std::max<int64_t>(next - now, 1000000)));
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
    if (!ec) self->heard();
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

namespace {

// The end of a gathered write. Writes are started on the connection's strand and end there: marked as
// the continuation of the handler that started it, a write the socket takes at once completes on that
// thread, instead of waking another of the pool's threads for it.
struct GatheredWriteDone {
  std::shared_ptr<WsSocket::Impl> self;
  std::unique_ptr<GatheredFrames> frames;
  std::function<void(bool)> done;
  void operator()(boost::system::error_code ec, size_t) {
    self->end_write();
    done(!ec);
  }
  friend bool asio_handler_is_continuation(GatheredWriteDone*) { return true; }
};

}  // namespace

// Beast's stream writes one message per operation, each its own system call and completion: with a
// thousand browsers and a brisk agent, one `sendmsg` per frame per browser was most of the server's
// work. The frames are therefore framed here and written in one go to the stream under the WebSocket,
// which is free to take them once the handshake is over: the server's frames are neither masked nor
// compressed, and the stream keeps them apart from the WebSocket's own frames.
void WsSocket::start_write_texts(std::vector<std::shared_ptr<const WsText>> texts, std::function<void(bool)> done) {
  auto self = impl_->shared_from_this();
  // Once a close frame has come or gone, no data frame may follow it.
  if (!self->ws.is_open()) {
    asio::post(self->ws.get_executor(), [done = std::move(done)] { done(false); });
    return;
  }
  auto frames = std::make_unique<GatheredFrames>(std::move(texts));
  const auto& buffers = frames->buffers;
  self->begin_write();
  asio::async_write(self->ws.next_layer(), buffers, GatheredWriteDone{self, std::move(frames), std::move(done)});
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

void WsSocket::on_quiet_peer(std::function<void()> ping) { impl_->ping = std::move(ping); }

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
  websocket::stream<GatedStream> ws(std::move(stream));
  websocket::stream_base::timeout timeouts;
  // The close handshake waits for the peer as long as a write may take.
  timeouts.handshake_timeout = limits.write_timeout;
  // The peer's silence is the socket's watchdog's to judge (see WsSocket::Impl).
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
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
  auto impl = std::make_shared<WsSocket::Impl>(std::move(ws), limits);
  // A pong (or any control frame) is news from the peer too.
  impl->ws.control_callback([raw = impl.get()](websocket::frame_type, beast::string_view) { raw->heard(); });
  impl->watch(std::min(limits.write_timeout, limits.pong_timeout / 2));
  co_return std::make_shared<WsSocket>(std::move(impl));
}

}  // namespace qd
