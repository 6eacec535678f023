#pragma once
// A small HTTP/1.1 server on the run time: a listener bound with address reuse, and a serve loop that
// parses each request, hands it to a plain handler and writes the answer. Beast stays inside
// http_server.cpp; everything else speaks the plain records below.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/runtime.hpp"
#include "web_server/ws_socket.hpp"

namespace qd {

struct HttpHeader {
  std::string name;
  std::string value;
};

// A request body the server wrote to a file instead of memory: the open file, read from its start. The
// route that opened it may keep more with it (the room it holds for the body) in a derived record.
struct SpooledBody {
  explicit SpooledBody(int descriptor) : fd(descriptor) {}
  virtual ~SpooledBody();
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;
  int fd = -1;
  uint64_t size = 0;
};

struct HttpRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent: path and query
  std::vector<HttpHeader> headers;  // in arrival order
  std::string body;
  // Whether the header announced a body (a length above zero, or chunks); known before any of it is read.
  bool body_expected = false;
  // The body's length as the header declared it (none for chunks).
  std::optional<uint64_t> declared_length;
  // The body, when the plan sent it to a file (`body` is then empty).
  std::shared_ptr<SpooledBody> spooled;
  // The first header of that name (case-insensitive), or null.
  const std::string* header(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<HttpHeader> headers;
  std::string body;
  // Appends a header line; several lines of one name are all sent.
  void add(std::string_view name, std::string_view value);
  const std::string* header(std::string_view name) const;
};

// A response with one `content-type` header and `body`.
HttpResponse text_response(unsigned status, std::string_view content_type, std::string body);

// Runs on the connection's own strand; must not block.
// The request is the handler's to take from (a large body is moved on, not copied).
using HttpHandler = std::function<HttpResponse(HttpRequest&)>;

// What becomes of a request on the WebSocket path: a refusal answered as plain HTTP, or the task that runs
// the connection once the handshake is done. That task gets the socket and a token that is cancelled
// when the server stops, and owns the connection until it returns.
struct WsUpgrade {
  std::optional<HttpResponse> refusal;
  std::function<Task<void>(std::shared_ptr<WsSocket>, CancellationToken server_stopping)> run;
  WsSocketLimits limits;
};
// Sees every request before the plain handler; none lets the request go on to it.
using WsUpgradeHandler = std::function<std::optional<WsUpgrade>(const HttpRequest&)>;

// Largest request body read (2 MiB); a longer one is answered 413 by the server itself.
inline constexpr size_t kHttpBodyLimit = 2 * 1024 * 1024;

// What becomes of a request's body, decided from its header alone, before a byte of the body is read:
// a client that may not send one is answered at once, so it never costs the server the body's memory.
struct BodyPlan {
  // Answered as it is, the body left unread (the connection then closes, since the body is still in it).
  std::optional<HttpResponse> refusal;
  // Largest body read; a longer one is answered 413.
  size_t limit = kHttpBodyLimit;
  // Where the body goes instead of memory: an open file, handed to the handler in HttpRequest::spooled.
  std::shared_ptr<SpooledBody> spool;
  // The request comes from a signed-in browser: its connection leaves the anonymous caps for good.
  bool signed_in = false;
};
// Sees each request's method, target and headers (no body yet, `body_expected` set).
using BodyGate = std::function<BodyPlan(const HttpRequest& head)>;

// What one client may hold of the server. A connection over a cap is closed as soon as it is accepted;
// a request header that stalls is dropped, so clients that trickle bytes cannot hold descriptors long.
struct HttpServerLimits {
  size_t max_connections = 1024;
  // Connections of clients that have not shown a signed-in browser's cookie: at most `max_per_address`
  // from one address and never the last `signed_in_reserve` of `max_connections`. A connection over
  // those caps is taken on probation into the reserve: its first request must come from a signed-in
  // browser (else 503), and when the reserve (or the whole server) is full the oldest newcomer that has
  // not shown one gives way.
  size_t max_per_address = 256;
  size_t signed_in_reserve = 0;
  // A new connection must send its first byte within this time, and so must one that never showed a
  // signed-in browser's cookie between its requests; a signed-in browser's keeps the keep-alive idle time.
  std::chrono::steady_clock::duration first_byte = std::chrono::seconds(5);
  // Once a request has begun, the next bytes of its header must come within `header_gap`, and the
  // whole header within `header_total`.
  std::chrono::steady_clock::duration header_gap = std::chrono::seconds(10);
  std::chrono::steady_clock::duration header_total = std::chrono::seconds(30);
  // Request bytes held in memory at once over all connections: header buffers and bodies read into
  // memory. A request that would pass it is answered 503 before its body is read.
  size_t max_buffered_bytes = 64 * 1024 * 1024;
  // A body written to a file (an upload, from a signed-in browser) may take `body_grace` plus the time
  // its bytes so far would take at `body_min_rate` bytes a second: a body that trickles is cut, one at
  // any usable speed is not, however large. Each read must still bring bytes within 60 s.
  std::chrono::steady_clock::duration body_grace = std::chrono::seconds(30);
  uint64_t body_min_rate = 16 * 1024;
};
// Caps well below the process's open-file limit: a quarter of it in all (at most 4,096 connections),
// a quarter of that per client address, an eighth kept for signed-in browsers, the rest left to agents,
// their pipes and run files.
HttpServerLimits default_http_limits(uint64_t open_file_limit);

class HttpListener;

// Binds a listener to `host` and `port`, host written without brackets even for IPv6. Every address the
// resolution yields is tried in turn; the socket reuses addresses so a port in TIME_WAIT can be bound.
// The error is the system's text of the last failure.
Result<std::shared_ptr<HttpListener>> bind_http_listener(asio::io_context& io, const std::string& host,
                                                         uint16_t port);
// The port the listener's local address reports.
uint16_t http_listener_port(const HttpListener& listener);

// The three steps of a request: its body plan, then the WebSocket upgrade, then the plain handler.
struct HttpRoutes {
  BodyGate plan_body;
  WsUpgradeHandler upgrade;
  HttpHandler handler;
};

// Serves connections until `shutdown` is cancelled, then stops accepting, closes idle keep-alive
// connections, tells WebSocket connections to close and waits for the requests in flight to be answered
// and the WebSockets to end. Must run on a strand of its own. Returns the error that ended accepting
// early, or none after a requested shut-down.
Task<std::optional<std::string>> serve_http(std::shared_ptr<HttpListener> listener, HttpRoutes routes,
                                            CancellationToken shutdown, HttpServerLimits limits = {});

}  // namespace qd
