/*
 * Connects and shakes hands on the caller's thread, then leaves the stream to a thread that runs
 * the io_context. A chain of reads there turns messages, closes and errors into frames on a locked
 * queue, from which the test's thread takes them with a time-out. Calls that touch the stream
 * after the handshake are posted to that thread, so they need a client that connected.
 */
#include "ws_client.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "test_support.hpp"

namespace qd::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Parsing without exceptions marks malformed text as discarded, which becomes null here.
Json WsFrame::json() const {
  auto v = Json::parse(text, nullptr, false);
  return v.is_discarded() ? Json() : v;
}

// `mutex` guards `frames` and `pings`, which both threads use. The connection results need no
// lock, as they are written before the thread starts.
struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  std::thread thread;
  bool connected = false;
  unsigned refused_status = 0;
  std::string refused_body;

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<WsFrame> frames;
  int pings = 0;

  void push(WsFrame f) {
    {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(f));
    }
    cv.notify_all();
  }

  // Each text frame starts the next read, so one read is pending at a time; a close or an error
  // queues a last frame and ends the chain.
  void read_next() {
    ws.async_read(buffer, [this](beast::error_code ec, size_t) {
      if (ec == websocket::error::closed) {
        WsFrame f;
        f.kind = WsFrame::Kind::Closed;
        f.close_code = ws.reason().code;
        f.close_reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
        push(std::move(f));
        return;
      }
      if (ec) {
        push(WsFrame{WsFrame::Kind::Ended, ec.message(), 0, {}});
        return;
      }
      push(WsFrame{WsFrame::Kind::Text, beast::buffers_to_string(buffer.data()), 0, {}});
      // Without this the next message would be appended to the one just queued.
      buffer.consume(buffer.size());
      read_next();
    });
  }
};

WsClient::WsClient(uint16_t port, WsConnectOptions options) : impl_(std::make_unique<Impl>()) {
  auto& i = *impl_;
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(i.ws).socket();
  // Opened by hand so that the receive buffer is set before connecting, when TCP settles its
  // window scaling.
  sock.open(tcp::v4(), ec);
  if (options.receive_buffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer), ec);
  beast::get_lowest_layer(i.ws).expires_after(std::chrono::seconds(10));
  beast::get_lowest_layer(i.ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return;
  auto headers = options.headers;
  i.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  // Beast calls this from within a read, so a client that is not reading counts no pings.
  i.ws.control_callback([&i](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::ping) return;
    std::lock_guard lock(i.mutex);
    ++i.pings;
  });
  websocket::response_type res;
  i.ws.handshake(res, "127.0.0.1:" + std::to_string(port), options.target, ec);
  // The expiry set above would otherwise carry over to the asynchronous reads and end a quiet
  // connection.
  beast::get_lowest_layer(i.ws).expires_never();
  if (ec) {
    i.refused_status = res.result_int();
    i.refused_body = res.body();
    return;
  }
  i.connected = true;
  if (options.read) i.read_next();
  i.thread = std::thread([&i] {
    // Keeps run() from returning while nothing is pending, as with a client that does not read;
    // later posts would then go unserved.
    auto guard = asio::make_work_guard(i.io);
    i.io.run();
  });
}

WsClient::~WsClient() {
  auto& i = *impl_;
  // The stop makes run() return despite the work guard, so the join can finish. After a refused
  // connection there is no thread, and the post simply never runs.
  asio::post(i.io, [&i] {
    beast::error_code ignored;
    beast::get_lowest_layer(i.ws).socket().close(ignored);
    i.io.stop();
  });
  if (i.thread.joinable()) i.thread.join();
}

bool WsClient::connected() const { return impl_->connected; }
unsigned WsClient::refused_status() const { return impl_->refused_status; }
std::string WsClient::refused_body() const { return impl_->refused_body; }

void WsClient::send(const std::string& text) {
  auto& i = *impl_;
  std::promise<void> done;
  asio::post(i.io, [&] {
    i.ws.text(true);
    // The write's error code is dropped, so the caller gets no sign of a failed send.
    i.ws.async_write(asio::buffer(text), [&](beast::error_code, size_t) { done.set_value(); });
  });
  done.get_future().wait_for(std::chrono::seconds(10));
}

void WsClient::call(const std::string& id, const std::string& method, const Json& params) {
  send(Json{{"id", id}, {"method", method}, {"params", params}}.dump());
}

WsFrame WsClient::next(std::chrono::milliseconds timeout) {
  auto& i = *impl_;
  std::unique_lock lock(i.mutex);
  // A frame already queued is returned even with a zero time-out. A default WsFrame has the kind
  // Timeout.
  if (!i.cv.wait_for(lock, timeout, [&] { return !i.frames.empty(); })) return WsFrame{};
  WsFrame f = std::move(i.frames.front());
  i.frames.pop_front();
  return f;
}

std::vector<WsFrame> WsClient::until_reply(const std::string& id, std::chrono::milliseconds timeout) {
  std::vector<WsFrame> out;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::milliseconds>(timeout * build_slowdown());
  for (;;) {
    // One deadline covers all frames: with 30 s and a slowdown of 2, a frame at 45 s leaves 15 s
    // for the rest.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    out.push_back(next(std::max(left, std::chrono::milliseconds(0))));
    const WsFrame& f = out.back();
    if (f.kind != WsFrame::Kind::Text) return out;
    Json j = f.json();
    // The id is compared as a string, so a numeric 7 does not match "7".
    if (j.is_object() && j.contains("id") && j["id"] == id) return out;
  }
}

// Meant for one call on a client made with `read` false: a second chain would put two reads on the
// stream at once, which Beast forbids.
void WsClient::resume_reading() {
  auto& i = *impl_;
  asio::post(i.io, [&i] { i.read_next(); });
}

int WsClient::pings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pings;
}

void WsClient::close() {
  auto& i = *impl_;
  std::promise<void> done;
  asio::post(i.io, [&] {
    i.ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done.set_value(); });
  });
  done.get_future().wait_for(std::chrono::seconds(5));
}

}  // namespace qd::test
