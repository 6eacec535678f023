#include "web_server/http_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/buffer_body.hpp>

#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web_server/ws_accept.hpp"

namespace qd {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kLog = "web_server";
using namespace std::chrono_literals;
// A signed-in browser's keep-alive connection that sends nothing for this long is closed.
constexpr auto kIdleTimeout = 120s;
// Reading one request's body, or writing one answer, may take at most this long.
constexpr auto kTransferTimeout = 60s;
constexpr uint32_t kHeaderLimit = 64 * 1024;
// How long, and how much, a refused request's unread rest is read and dropped before the close.
constexpr auto kLingerTime = 2s;
constexpr size_t kLingerBytes = 16 * 1024 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// What the server answers itself when a body cannot be read, before any handler runs.
constexpr std::string_view kBodyReadFailure = "Failed to buffer the request body: {}";

std::string system_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

enum class Standing { Anonymous, Probation, SignedIn };

struct Connection {
  Connection(tcp::socket socket, asio::ip::address peer) : stream(std::move(socket)), address(std::move(peer)) {}
  beast::tcp_stream stream;
  asio::ip::address address;
  // Waiting for the first byte of the next request; touched only on the connection's strand.
  bool idle = true;
  // Changed under ServerCore::mutex; only the connection's own task changes it after admission.
  Standing standing = Standing::Anonymous;
};

enum class Admission { Added, Stopping, OverCap };

// Request bytes held in memory by all connections of one server together.
class ByteBudget {
 public:
  explicit ByteBudget(size_t cap) : cap_(cap) {}
  bool take(size_t n) {
    size_t used = used_.load();
    do {
      if (n > cap_ - std::min(used, cap_)) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void give(size_t n) { used_.fetch_sub(n); }

 private:
  const size_t cap_;
  std::atomic<size_t> used_{0};
};

// What one connection holds of the budget; given back as it shrinks and when it ends.
class BudgetHold {
 public:
  explicit BudgetHold(ByteBudget& budget) : budget_(budget) {}
  ~BudgetHold() { set(0); }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  // Holds exactly `n` bytes; false, still holding what it held, when the budget has no room for more.
  bool set(size_t n) {
    if (n > held_ && !budget_.take(n - held_)) return false;
    if (n < held_) budget_.give(held_ - n);
    held_ = n;
    return true;
  }

 private:
  ByteBudget& budget_;
  size_t held_ = 0;
};

// The connections of one serve loop, so that a shut-down can close the idle ones and wait for the rest.
struct ServerCore : std::enable_shared_from_this<ServerCore> {
  explicit ServerCore(HttpServerLimits l) : limits(std::move(l)), budget(limits.max_buffered_bytes) {}
  std::mutex mutex;
  bool stopping = false;
  std::unordered_set<std::shared_ptr<Connection>> connections;
  // Anonymous connections only: in all, and per client address.
  size_t anonymous = 0;
  std::map<asio::ip::address, size_t> per_address;
  // Connections on probation in the reserve that have not shown a signed-in browser yet, oldest first.
  std::deque<std::shared_ptr<Connection>> probation;
  HttpServerLimits limits;
  ByteBudget budget;
  Latch drained;
  // Cancelled when the server stops; WebSocket connections close on it.
  CancellationToken websockets_stop;

  Admission add(const std::shared_ptr<Connection>& c) {
    std::shared_ptr<Connection> evicted;
    {
      std::lock_guard lock(mutex);
      if (stopping) return Admission::Stopping;
      const bool room = connections.size() < limits.max_connections;
      const size_t reserve = std::min(limits.signed_in_reserve, limits.max_connections);
      auto from = per_address.find(c->address);
      const size_t from_address = from == per_address.end() ? 0 : from->second;
      if (room && anonymous < limits.max_connections - reserve && from_address < limits.max_per_address) {
        ++per_address[c->address];
        ++anonymous;
        c->standing = Standing::Anonymous;
      } else {
        if (reserve == 0) return Admission::OverCap;
        // Newcomers that never show a signed-in browser must not keep the reserve from those that do. The
        // one dropped still counts until its task has ended, a moment later.
        if (probation.size() >= reserve || !room) {
          if (probation.empty()) return Admission::OverCap;
          evicted = std::move(probation.front());
          probation.pop_front();
        }
        c->standing = Standing::Probation;
        probation.push_back(c);
      }
      connections.insert(c);
    }
    if (evicted) {
      LOG_DEBUG(kLog, "[web_server] reserve full: oldest newcomer dropped");
      asio::post(evicted->stream.get_executor(), [self = shared_from_this(), evicted] {
        {
          std::lock_guard lock(self->mutex);
          if (evicted->standing != Standing::Probation) return;
        }
        boost::system::error_code ignored;
        evicted->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        evicted->stream.cancel();
      });
    }
    return Admission::Added;
  }
  void leave_standing_locked(const std::shared_ptr<Connection>& c) {
    switch (c->standing) {
      case Standing::Anonymous: {
        auto it = per_address.find(c->address);
        if (it != per_address.end() && --it->second == 0) per_address.erase(it);
        --anonymous;
        break;
      }
      case Standing::Probation:
        if (auto it = std::find(probation.begin(), probation.end(), c); it != probation.end()) probation.erase(it);
        break;
      case Standing::SignedIn:
        break;
    }
  }
  void promote(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex);
    if (c->standing == Standing::SignedIn) return;
    leave_standing_locked(c);
    c->standing = Standing::SignedIn;
  }
  void remove(const std::shared_ptr<Connection>& c) {
    bool done = false;
    {
      std::lock_guard lock(mutex);
      if (connections.erase(c) == 0) return;
      leave_standing_locked(c);
      done = stopping && connections.empty();
    }
    // Once this is logged the connection no longer counts against any cap.
    LOG_TRACE(kLog, "[web_server] connection ended");
    if (done) drained.set();
  }
  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }
  void begin_stop() {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      open.assign(connections.begin(), connections.end());
    }
    websockets_stop.cancel();
    if (open.empty()) drained.set();
    for (auto& c : open)
      asio::post(c->stream.get_executor(), [c] {
        if (c->idle) c->stream.cancel();
      });
  }
};

// The request's method, target and headers; the body comes later, as its plan says.
HttpRequest plain_head(const http::request<http::string_body>& req) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& field : req) out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  return out;
}

// Takes the answer by reference: g++ 12 mishandles class temporaries built inside a co_await expression.
Task<bool> write_response(beast::tcp_stream& stream, HttpResponse& res, unsigned version, bool head, bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  for (auto& h : res.headers) out.insert(h.name, h.value);
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  stream.expires_after(kTransferTimeout);
  boost::system::error_code ec;
  if (head) {
    http::response_serializer<http::string_body> serializer{out};
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream, serializer, use_tuple);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream, out, use_tuple);
  }
  if (ec) LOG_TRACE(kLog, "[web_server] write failed: {}", ec.message());
  co_return !ec;
}

// Closing a socket that still holds unread input makes the kernel answer with a reset. A client still
// sending the body it was refused then fails on its next send and may never read the refusal just
// written to it (curl reports "Failed sending data to the peer"). So once the refusal is out, the rest is
// read and dropped until the client closes, for a short while and a bounded amount, as web servers do.
Task<void> drop_unread_input(std::shared_ptr<Connection> conn, const CancellationToken& stop) {
  // A server that stops does not wait for the rest.
  const uint64_t stop_id = stop.on_cancel([conn] {
    asio::post(conn->stream.get_executor(), [conn] { conn->stream.cancel(); });
  });
  std::array<char, 16 * 1024> scratch;
  size_t dropped = 0;
  conn->stream.expires_after(kLingerTime);
  while (dropped < kLingerBytes) {
    auto [ec, n] = co_await conn->stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
    dropped += n;
  }
  stop.remove_callback(stop_id);
}

HttpResponse body_too_large() {
  return text_response(413, "text/plain; charset=utf-8",
                       fmt::format(fmt::runtime(kBodyReadFailure), "length limit exceeded"));
}

HttpResponse body_read_failure(unsigned status, std::string_view why) {
  return text_response(status, "text/plain; charset=utf-8", fmt::format(fmt::runtime(kBodyReadFailure), why));
}

// The request buffers of all connections hold as much as the server allows at once.
HttpResponse server_busy() {
  HttpResponse r = text_response(503, "text/plain; charset=utf-8", "Server busy, try again");
  r.add("retry-after", "1");
  return r;
}

// A connection taken into the reserve whose request is not a signed-in browser's.
HttpResponse too_many_connections() {
  HttpResponse r = text_response(503, "text/plain; charset=utf-8", "Too many connections");
  r.add("retry-after", "1");
  return r;
}

// Reads a request's header into `parser`. The wait for its first byte is `idle_limit`; from there each
// read must bring more within the header gap and the whole header must arrive within the header total,
// so a client that trickles a byte now and then is dropped instead of holding a descriptor. The buffer
// is held against the server's budget as it grows (no_buffer_space when the budget has no room).
Task<boost::system::error_code> read_request_header(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                    http::request_parser<http::string_body>& parser,
                                                    const HttpServerLimits& limits,
                                                    std::chrono::steady_clock::duration idle_limit,
                                                    BudgetHold& held) {
  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> header_deadline;
  stream.expires_after(idle_limit);
  for (;;) {
    if (buffer.size() > 0) {
      if (!header_deadline) header_deadline = clock::now() + limits.header_total;
      boost::system::error_code ec;
      size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
      if (parser.is_header_done()) co_return boost::system::error_code{};
      // A partial line is parsed again once more bytes come; a header over the limit never completes.
      if (buffer.size() > kHeaderLimit) co_return http::error::header_limit;
      stream.expires_at(std::min(clock::now() + limits.header_gap, *header_deadline));
    }
    auto space = buffer.prepare(16 * 1024);
    if (!held.set(buffer.capacity())) co_return asio::error::no_buffer_space;
    auto [ec, n] = co_await stream.async_read_some(space, use_tuple);
    if (ec == asio::error::eof) co_return buffer.size() > 0 ? http::error::partial_message : http::error::end_of_stream;
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

bool expects_continue(const http::request<http::string_body>& req) {
  auto it = req.find(http::field::expect);
  return it != req.end() && equals_ignore_ascii_case(trim(it->value()), "100-continue");
}

// Piece of a body written to its file at a time.
constexpr size_t kSpoolPiece = 64 * 1024;

// Reads the body into the plan's file, one piece in memory at a time. Each read must bring bytes within
// the transfer time, and the whole body keep the limits' pace (see HttpServerLimits::body_grace). The
// refusal when it cannot be read.
Task<std::optional<HttpResponse>> spool_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                             http::request_parser<http::string_body>& parser, size_t limit,
                                             SpooledBody& file, BudgetHold& held, const HttpServerLimits& limits) {
  if (!held.set(kSpoolPiece)) co_return server_busy();
  http::request_parser<http::buffer_body> body_parser(std::move(parser));
  body_parser.body_limit(limit);
  std::vector<char> piece(kSpoolPiece);
  const auto began = std::chrono::steady_clock::now();
  const uint64_t rate = std::max<uint64_t>(limits.body_min_rate, 1);
  while (!body_parser.is_done()) {
    body_parser.get().body().data = piece.data();
    body_parser.get().body().size = piece.size();
    const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(file.size) / static_cast<double>(rate)));
    stream.expires_at(std::min(began + limits.body_grace + earned, std::chrono::steady_clock::now() + kTransferTimeout));
    auto [ec, n] = co_await http::async_read_some(stream, buffer, body_parser, use_tuple);
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit) co_return body_too_large();
    if (ec) co_return body_read_failure(400, ec.message());
    const size_t got = piece.size() - body_parser.get().body().size;
    if (int err = write_all(file.fd, std::string_view(piece.data(), got)); err != 0)
      co_return body_read_failure(507, os_error_text(err));
    file.size += got;
  }
  co_return std::nullopt;
}

// The answer to a header that could not be read, or none when the connection just ended.
std::optional<HttpResponse> header_refusal(const boost::system::error_code& read_ec) {
  if (read_ec == asio::error::no_buffer_space) return server_busy();
  bool malformed = read_ec.category() == http::make_error_code(http::error::bad_target).category() &&
                   read_ec != http::error::end_of_stream && read_ec != http::error::partial_message;
  if (!malformed) {
    LOG_TRACE(kLog, "[web_server] connection closed: {}", read_ec.message());
    return std::nullopt;
  }
  HttpResponse refusal;
  refusal.status = read_ec == http::error::header_limit ? 431 : 400;
  return refusal;
}

// The route's plan for the request's body, with the refusal it meets before the body is read (the
// plan's own, a connection on probation, a declared length over the limit).
BodyPlan plan_request_body(ServerCore& core, const std::shared_ptr<Connection>& conn, const HttpRoutes& routes,
                           const HttpRequest& request, const http::request_parser<http::string_body>& parser) {
  BodyPlan plan;
  try {
    plan = routes.plan_body(request);
  } catch (const std::exception& e) {
    LOG_ERROR(kLog, "[web_server] handler failed: {}", e.what());
    plan.refusal = text_response(500, "text/plain; charset=utf-8", "Internal Server Error");
  }
  if (plan.signed_in) core.promote(conn);
  else if (conn->standing == Standing::Probation) plan.refusal = too_many_connections();
  // A declared length over the limit is refused as soon as the header is in.
  if (auto declared = parser.content_length(); !plan.refusal && declared && *declared > plan.limit)
    plan.refusal = body_too_large();
  return plan;
}

// How reading a body ended: read (into the request), refused, or with the connection lost.
struct BodyRead {
  bool lost = false;
  std::optional<HttpResponse> rejection;
};

// Reads the request's body as its plan says: into memory, or spooled to the plan's file.
Task<BodyRead> read_request_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                 http::request_parser<http::string_body>& parser, BodyPlan& plan, HttpRequest& request,
                                 BudgetHold& body_held, const HttpServerLimits& limits) {
  BodyRead out;
  if (expects_continue(parser.get())) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream.expires_after(kTransferTimeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()), use_tuple);
    (void)n;
    out.lost = static_cast<bool>(ec);
    if (ec) co_return out;
  }
  if (plan.spool) {
    out.rejection = co_await spool_body(stream, buffer, parser, plan.limit, *plan.spool, body_held, limits);
    if (!out.rejection) request.spooled = std::move(plan.spool);
    co_return out;
  }
  if (auto declared = parser.content_length(); !body_held.set(declared ? *declared : plan.limit)) {
    out.rejection = server_busy();
    co_return out;
  }
  parser.body_limit(plan.limit);
  stream.expires_after(kTransferTimeout);
  auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, use_tuple);
  (void)body_n;
  if (body_ec == http::error::body_limit) out.rejection = body_too_large();
  else if (body_ec) out.rejection = body_read_failure(400, body_ec.message());
  else request.body = std::move(parser.get().body());
  co_return out;
}

// The route's answer to a read request: a response, or the WebSocket it upgrades to.
std::optional<WsUpgrade> answer_request(const HttpRoutes& routes, HttpRequest& request, HttpResponse& response) {
  std::optional<WsUpgrade> ws;
  try {
    if (routes.upgrade && !request.spooled) ws = routes.upgrade(request);
    if (!ws) response = routes.handler(request);
  } catch (const std::exception& e) {
    LOG_ERROR(kLog, "[web_server] handler failed: {}", e.what());
    ws.reset();
    response = text_response(500, "text/plain; charset=utf-8", "Internal Server Error");
  }
  if (ws && ws->refusal) {
    response = std::move(*ws->refusal);
    ws.reset();
  }
  return ws;
}

// One connection: requests are read and answered one after the other until the peer closes, an error
// ends it, or the server stops (after the answer in flight).
Task<void> run_connection(std::shared_ptr<ServerCore> core, std::shared_ptr<Connection> conn,
                          std::shared_ptr<const HttpRoutes> routes) {
  struct Leave {
    ServerCore& core;
    std::shared_ptr<Connection> conn;
    bool left = false;
    void now() {
      if (left) return;
      left = true;
      core.remove(conn);
    }
    ~Leave() { now(); }
  } leave{*core, conn};
  auto& stream = conn->stream;
  beast::flat_buffer buffer;
  BudgetHold header_held(core->budget);
  bool unread_input = false;
  for (;;) {
    if (core->is_stopping()) break;
    conn->idle = true;
    // A connection waiting for its next request holds no buffer: there may be thousands of them.
    if (buffer.size() == 0) {
      buffer.shrink_to_fit();
      header_held.set(0);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The body's limit is its plan's, known once the header is in.
    parser.body_limit(boost::none);
    const auto idle_limit = conn->standing == Standing::SignedIn ? kIdleTimeout : core->limits.first_byte;
    auto read_ec = co_await read_request_header(stream, buffer, parser, core->limits, idle_limit, header_held);
    conn->idle = false;
    if (read_ec) {
      if (auto refusal = header_refusal(read_ec)) {
        co_await write_response(stream, *refusal, 11, false, false);
        unread_input = true;
      }
      break;
    }
    const auto& header = parser.get();
    const unsigned version = header.version();
    const bool head = header.method() == http::verb::head;
    bool keep_alive = header.keep_alive();
    HttpRequest request = plain_head(header);
    request.body_expected = !parser.is_done();
    if (auto declared = parser.content_length()) request.declared_length = *declared;
    BodyPlan plan = plan_request_body(*core, conn, *routes, request, parser);
    std::optional<HttpResponse> rejection = std::move(plan.refusal);
    BudgetHold body_held(core->budget);
    if (!rejection && request.body_expected) {
      BodyRead body = co_await read_request_body(stream, buffer, parser, plan, request, body_held, core->limits);
      if (body.lost) break;
      rejection = std::move(body.rejection);
    }
    if (rejection) {
      // A body that was not read is still in the connection, which therefore cannot carry another request.
      unread_input = co_await write_response(stream, *rejection, version, head, false);
      break;
    }

    HttpResponse response;
    if (std::optional<WsUpgrade> ws = answer_request(*routes, request, response)) {
      // From here the connection is a WebSocket until its task returns; its request buffers go.
      buffer.clear();
      buffer.shrink_to_fit();
      header_held.set(0);
      body_held.set(0);
      auto message = parser.release();
      auto socket = co_await accept_websocket(std::move(stream), std::move(message), ws->limits);
      if (socket) co_await ws->run(std::move(socket), core->websockets_stop);
      co_return;
    }
    request = HttpRequest{};
    keep_alive = keep_alive && !core->is_stopping();
    if (!co_await write_response(stream, response, version, head, keep_alive)) break;
    if (!keep_alive) break;
  }
  // The slot is given back before the peer can see the close: a client whose connection ended may open
  // the next one at once, and must not find it taken by the one it has just seen end.
  leave.now();
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (unread_input && !core->is_stopping()) co_await drop_unread_input(conn, core->websockets_stop);
  stream.socket().close(ignored);
}

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec.value() == ENFILE;
}

}  // namespace

class HttpListener {
 public:
  explicit HttpListener(asio::io_context& context) : io(context), acceptor(context) {}
  asio::io_context& io;
  tcp::acceptor acceptor;
};

SpooledBody::~SpooledBody() {
  if (fd >= 0) ::close(fd);
}

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equals_ignore_ascii_case(h.name, name)) return &h.value;
  return nullptr;
}

void HttpResponse::add(std::string_view name, std::string_view value) {
  headers.push_back({std::string(name), std::string(value)});
}

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equals_ignore_ascii_case(h.name, name)) return &h.value;
  return nullptr;
}

HttpResponse text_response(unsigned status, std::string_view content_type, std::string body) {
  HttpResponse r;
  r.status = status;
  r.add("content-type", content_type);
  r.body = std::move(body);
  return r;
}

Result<std::shared_ptr<HttpListener>> bind_http_listener(asio::io_context& io, const std::string& host,
                                                         uint16_t port) {
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) return Err{system_error_text(ec)};
  std::string last_error = "could not resolve to any address";
  for (const auto& entry : endpoints) {
    auto listener = std::make_shared<HttpListener>(io);
    auto& a = listener->acceptor;
    auto endpoint = entry.endpoint();
    a.open(endpoint.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(endpoint, ec);
    if (!ec) a.listen(1024, ec);
    if (!ec) return listener;
    last_error = system_error_text(ec);
  }
  return Err{last_error};
}

uint16_t http_listener_port(const HttpListener& listener) {
  boost::system::error_code ec;
  auto endpoint = listener.acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

HttpServerLimits default_http_limits(uint64_t open_file_limit) {
  HttpServerLimits limits;
  limits.max_connections = static_cast<size_t>(std::clamp<uint64_t>(open_file_limit / 4, 16, 4096));
  limits.max_per_address = std::max<size_t>(limits.max_connections / 4, 4);
  limits.signed_in_reserve = std::max<size_t>(limits.max_connections / 8, 2);
  return limits;
}

Task<std::optional<std::string>> serve_http(std::shared_ptr<HttpListener> listener, HttpRoutes routes,
                                            CancellationToken shutdown, HttpServerLimits limits) {
  auto strand = co_await asio::this_coro::executor;
  auto core = std::make_shared<ServerCore>(std::move(limits));
  auto shared_routes = std::make_shared<const HttpRoutes>(std::move(routes));
  // The WebSocket connections are told at once, not after the accept loop's next turn, so that their
  // close handshakes start while the listener closes.
  uint64_t stop_id = shutdown.on_cancel([listener, strand, websockets_stop = core->websockets_stop] {
    websockets_stop.cancel();
    asio::post(strand, [listener] {
      boost::system::error_code ignored;
      listener->acceptor.close(ignored);
    });
  });
  struct Unhook {
    CancellationToken token;
    uint64_t id;
    ~Unhook() { token.remove_callback(id); }
  } unhook{shutdown, stop_id};

  std::optional<std::string> failure;
  auto& acceptor = listener->acceptor;
  while (!shutdown.is_cancelled()) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(listener->io), use_tuple);
    if (ec) {
      if (shutdown.is_cancelled() || !acceptor.is_open()) {
        if (!shutdown.is_cancelled()) failure = system_error_text(ec);
        break;
      }
      if (!transient_accept_error(ec)) {
        failure = system_error_text(ec);
        break;
      }
      LOG_DEBUG(kLog, "[web_server] accept failed: {}", system_error_text(ec));
      co_await sleep_for(100ms);
      continue;
    }
    boost::system::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    auto conn = std::make_shared<Connection>(std::move(socket), peer_ec ? asio::ip::address() : peer.address());
    auto admission = core->add(conn);
    if (admission == Admission::Stopping) break;
    if (admission == Admission::OverCap) {
      LOG_DEBUG(kLog, "[web_server] connection refused: too many connections");
      boost::system::error_code ignored;
      conn->stream.socket().close(ignored);
      continue;
    }
    LOG_TRACE(kLog, "[web_server] connection accepted");
    auto ex = conn->stream.get_executor();
    spawn_detached(ex, run_connection(core, conn, shared_routes), "http connection");
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  core->begin_stop();
  co_await core->drained.wait();
  co_return failure;
}

}  // namespace qd
