// What one client can hold of the server: connections over the caps are closed at once (or, over the
// anonymous caps, kept in the reserve only for a signed-in browser), a connection that stays silent or a
// request header that trickles in is dropped, so other clients, agents and run files keep their
// descriptors; and no body is read before the request is known to be welcome.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/open_files.hpp"
#include "heap_use.hpp"
#include "test_support.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "wait_until.hpp"
#include "web_fixture.hpp"
#include "ws_client.hpp"

namespace qd::test {
namespace {

using namespace std::chrono_literals;

// A raw TCP client from a chosen loopback address (127.0.0.2, 127.0.0.3, ... are separate clients).
class RawClient {
 public:
  RawClient(const char* from, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // Whether the server closed the connection (or reset it) within `wait`.
  bool closed_within(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      received_.append(buf, static_cast<size_t>(n));
    }
  }
  // Sends a whole request and returns what came back before the server closed or `wait` passed.
  std::string request(std::string_view text, std::chrono::milliseconds wait = 2000ms) {
    send(text);
    closed_within(wait);
    return received_;
  }
  // Whether `text` came back within `wait` (the connection staying open).
  bool received_within(std::string_view text, std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (received_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      received_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

constexpr std::string_view kHealth = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// A request header for `method` `path` with the extra header lines in `more` ("Name: value\r\n" each).
std::string request_head(std::string_view method, std::string_view path, std::string_view more = "") {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{}\r\n", method, path, more);
}

TEST(ConnectionLimits, AHeaderThatStallsOrTricklesIsDropped) {
  WebServerFixture f;
  HttpServerLimits limits;
  limits.header_gap = 300ms;
  limits.header_total = 900ms;
  f.http_limits = limits;
  ASSERT_TRUE(f.start());

  RawClient stalled("127.0.0.2", f.port);
  ASSERT_TRUE(stalled.connected());
  stalled.send("GET /health HTTP/1.1\r\n");
  RawClient trickling("127.0.0.2", f.port);
  ASSERT_TRUE(trickling.connected());
  trickling.send("GET /health HTTP/1.1\r\n");
  const auto began = std::chrono::steady_clock::now();
  bool trickler_closed = false;
  for (int i = 0; i < 40 && !trickler_closed; ++i) {
    trickling.send("X");  // a byte well within the gap, but the header never ends
    trickler_closed = trickling.closed_within(100ms);
  }
  EXPECT_TRUE(trickler_closed);
  EXPECT_LT(std::chrono::steady_clock::now() - began, widened(3s));
  EXPECT_TRUE(stalled.closed_within(widened(2s)));

  // A client that connects and waits before its request is an idle keep-alive peer, not a stalled header.
  RawClient patient("127.0.0.2", f.port);
  EXPECT_FALSE(patient.closed_within(500ms));
  EXPECT_NE(patient.request(kHealth).find("200 OK"), std::string::npos);
}

TEST(ConnectionLimits, ConnectionsOverTheCapsAreClosedAtOnce) {
  LogCapture logs;
  WebServerFixture f;
  HttpServerLimits limits;
  limits.max_per_address = 3;
  limits.max_connections = 5;
  f.http_limits = limits;
  ASSERT_TRUE(f.start());
  // A connection counts against the caps once the server has taken it in, which it logs.
  const auto taken_in = [&](size_t n) {
    return wait_until([&] {
      const auto lines = logs.lines();
      return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
               return l.find("[web_server] connection accepted") != std::string::npos;
             })) >= n;
    });
  };

  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawClient>("127.0.0.2", f.port));
  ASSERT_TRUE(taken_in(3));
  RawClient fourth("127.0.0.2", f.port);
  EXPECT_TRUE(fourth.closed_within(widened(2s)));
  // Another client still gets in, up to the total.
  RawClient other("127.0.0.3", f.port);
  EXPECT_NE(other.request(kHealth).find("200 OK"), std::string::npos);
  for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<RawClient>("127.0.0.3", f.port));
  ASSERT_TRUE(taken_in(6));
  RawClient over_total("127.0.0.4", f.port);
  EXPECT_TRUE(over_total.closed_within(widened(2s)));

  // Room again once held connections go: a try before the server let them go is closed at once, one
  // after it is served.
  held.clear();
  EXPECT_TRUE(wait_until([&] {
    RawClient again("127.0.0.2", f.port);
    return again.request(kHealth).find("200 OK") != std::string::npos;
  }));
}

// A socket that never sends is closed after the first-byte time, and so is an anonymous connection that
// falls silent after a request; a signed-in browser's connection keeps the keep-alive idle time.
TEST(ConnectionLimits, SilentConnectionsGetOnlyTheFirstByteTime) {
  WebServerFixture f;
  HttpServerLimits limits;
  limits.first_byte = 300ms;
  f.http_limits = limits;
  ASSERT_TRUE(f.start());
  const std::string cookie = f.sign_in();
  const std::string keep_alive = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";

  RawClient silent("127.0.0.2", f.port);
  ASSERT_TRUE(silent.connected());
  RawClient anonymous("127.0.0.2", f.port);
  anonymous.send(keep_alive + "\r\n");
  RawClient signed_in("127.0.0.2", f.port);
  signed_in.send(keep_alive + "Cookie: " + cookie + "\r\n\r\n");
  EXPECT_TRUE(silent.closed_within(widened(3s)));
  EXPECT_TRUE(anonymous.closed_within(widened(3s)));
  EXPECT_FALSE(signed_in.closed_within(1s));
  const std::string answers = signed_in.request(kHealth);
  EXPECT_EQ(answers.find("200 OK", answers.find("200 OK") + 1) != std::string::npos, true) << answers;
}

// Anonymous connections never take the last of the connections: a signed-in browser gets in while
// silent sockets hold every anonymous slot, and newcomers in the reserve that never show a signed-in
// browser give way to the next one, oldest first.
TEST(ConnectionLimits, SignedInBrowsersKeepAReserve) {
  LogCapture logs;
  WebServerFixture f;
  HttpServerLimits limits;
  limits.max_connections = 6;
  limits.max_per_address = 6;
  limits.signed_in_reserve = 2;
  limits.first_byte = 60s;
  f.http_limits = limits;
  ASSERT_TRUE(f.start());
  // Which connections hold a slot depends on which the server has let go, so each step waits until every
  // connection the server took in and then closed is gone from its counts, and each newcomer until it
  // has been taken in.
  const auto count = [&](std::string_view line) {
    const auto lines = logs.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(line) != l.npos; });
  };
  const auto open_now = [&] { return count("[web_server] connection accepted") - count("[web_server] connection ended"); };
  const auto open_becomes = [&](std::ptrdiff_t n) { return wait_until([&] { return open_now() == n; }); };

  const std::string cookie = f.sign_in();
  const std::string signed_in_health = request_head("GET", "/health", "Cookie: " + cookie + "\r\n");
  ASSERT_TRUE(open_becomes(0));

  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<RawClient>("127.0.0.2", f.port));
  ASSERT_TRUE(open_becomes(4));
  // These find the four anonymous slots taken.
  RawClient anonymous("127.0.0.3", f.port);
  EXPECT_NE(anonymous.request(kHealth).find("503 Service Unavailable"), std::string::npos);
  ASSERT_TRUE(open_becomes(4));
  RawClient browser("127.0.0.3", f.port);
  EXPECT_NE(browser.request(signed_in_health).find("200 OK"), std::string::npos);
  ASSERT_TRUE(open_becomes(4));

  // Two newcomers fill the reserve and stay silent; the next signed-in browser takes the oldest's place.
  RawClient first("127.0.0.4", f.port);
  ASSERT_TRUE(open_becomes(5));
  RawClient second("127.0.0.4", f.port);
  ASSERT_TRUE(open_becomes(6));
  RawClient next_browser("127.0.0.5", f.port);
  EXPECT_NE(next_browser.request(signed_in_health).find("200 OK"), std::string::npos);
  EXPECT_TRUE(first.closed_within(widened(2s)));
  EXPECT_FALSE(second.closed_within(200ms));
  for (auto& c : silent) EXPECT_FALSE(c->closed_within(10ms));
}

// The body of a request is read only once the request is known to be welcome: without a session, a
// route behind sign-in answers 401 as soon as the header is in, and the public routes take small bodies
// only. The clients here announce bodies they never send, so any attempt to read one would leave them
// without an answer.
TEST(RequestBodies, NoBodyIsReadBeforeItIsWelcome) {
  WebServerFixture f;
  ASSERT_TRUE(f.start());
  const std::string cookie = "Cookie: " + f.sign_in() + "\r\n";
  const std::string large = "Content-Length: 33554432\r\n";
  const struct {
    std::string head;
    std::string_view answer;
  } cases[] = {
      {request_head("POST", "/upload", large), "401 Unauthorized"},
      {request_head("POST", "/upload", "Transfer-Encoding: chunked\r\n"), "401 Unauthorized"},
      {request_head("POST", "/", large), "401 Unauthorized"},
      {request_head("PUT", "/settings", large + cookie.substr(0, 8) + "session=0\r\n"), "401 Unauthorized"},
      {request_head("POST", "/auth", "Content-Length: 1048576\r\nContent-Type: application/json\r\n"),
       "413 Payload Too Large"},
      {request_head("POST", "/", large + cookie), "413 Payload Too Large"},
      {request_head("POST", "/upload", "Content-Length: 209715200\r\n" + cookie), "413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    RawClient client("127.0.0.2", f.port);
    const std::string reply = client.request(c.head, widened(2s));
    EXPECT_NE(reply.find(c.answer), std::string::npos) << c.head << "\n---\n" << reply;
  }
  RawClient unwelcome("127.0.0.2", f.port);
  EXPECT_NE(unwelcome.request(request_head("POST", "/upload", large)).find(R"({"error":"not signed in"})"),
            std::string::npos);
}

// Bodies read into memory share one budget over all connections: a body that would pass it is refused
// before it is read, and one within it is read as usual.
TEST(RequestBodies, BodiesInMemoryShareOneBudget) {
  WebServerFixture f;
  HttpServerLimits limits;
  limits.max_buffered_bytes = 1 << 20;
  f.http_limits = limits;
  ASSERT_TRUE(f.start());
  const std::string cookie = "Cookie: " + f.sign_in() + "\r\n";
  RawClient over("127.0.0.2", f.port);
  const std::string refused = over.request(request_head("POST", "/", "Content-Length: 1572864\r\n" + cookie));
  EXPECT_NE(refused.find("503 Service Unavailable"), std::string::npos) << refused;
  RawClient within("127.0.0.2", f.port);
  const std::string body(100 * 1024, 'x');
  const std::string served =
      within.request(request_head("POST", "/", fmt::format("Content-Length: {}\r\n{}", body.size(), cookie)) + body);
  EXPECT_NE(served.find("200 OK"), std::string::npos) << served.substr(0, 200);
}

// An upload goes to disk as it arrives, not into memory, and comes back whole to the call that names it.
TEST(RequestBodies, AnUploadIsKeptOnDiskUntilACallTakesIt) {
  WebServerFixture f;
  ASSERT_TRUE(f.start());
  const std::string cookie = f.sign_in();
  std::string pdf = "%PDF-1.7\n";
  while (pdf.size() < (24u << 20)) pdf += std::to_string(pdf.size());
  std::string base64 = encode_base64(pdf);
  const size_t before = heap_bytes_in_use();
  auto uploaded = http_post(f.url("/upload"), base64, {"Content-Type: text/plain", "Cookie: " + cookie});
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const size_t after = heap_bytes_in_use();
  const size_t held = after > before ? after - before : 0;
  EXPECT_LT(held, size_t{4} << 20) << "the upload's " << base64.size() << " bytes are held in memory";
  const std::string id = Json::parse(uploaded.body).value("upload_id", "");
  base64 = std::string();

  WsClient client(f.port, WsConnectOptions{"/ws", {{"Cookie", cookie}}});
  ASSERT_TRUE(client.connected());
  client.call("save", "save_temp_attachment", {{"name", "big.pdf"}, {"upload_id", id}});
  Json saved = client.until_reply("save", 20s).back().json();
  ASSERT_TRUE(saved["result"].is_string()) << saved.dump();
  const std::filesystem::path saved_path = saved["result"].get<std::string>();
  // The attachment folder is the user's TMPDIR, shared with every other run: leave nothing there.
  std::shared_ptr<void> remove_saved(nullptr, [&](void*) { std::filesystem::remove(saved_path); });
  EXPECT_TRUE(read_text(saved_path.string()) == pdf);
  client.call("again", "save_temp_attachment", {{"name", "big.pdf"}, {"upload_id", id}});
  EXPECT_EQ(client.until_reply("again").back().json().value("error", ""),
            "The upload is unknown or has expired; attach it again");
  client.call("none", "save_temp_attachment", {{"name", "big.pdf"}});
  EXPECT_EQ(client.until_reply("none").back().json().value("error", ""), "missing required param: content_base64");
}

// The status line and the body of a raw answer.
std::pair<std::string, std::string> status_and_body(const std::string& reply) {
  const size_t head_end = reply.find("\r\n\r\n");
  return {reply.substr(0, reply.find("\r\n")), head_end == std::string::npos ? "" : reply.substr(head_end + 4)};
}

// Every other server on this computer is the same site to the cookie: a page of one (another port of
// 127.0.0.1 or localhost) carries the user's cookie to "/upload", which refuses it before reading the body,
// as the WebSocket upgrade refuses it. The server's own pages and callers that are no browser still upload.
TEST(RequestBodies, AnUploadIsTakenOnlyFromThisServersOwnPages) {
  WebServerFixture f;
  ASSERT_TRUE(f.start());
  const std::string cookie = "Cookie: " + f.sign_in() + "\r\n";
  const uint16_t other = f.port == 65535 ? 1024 : f.port + 1;
  const std::string body(4096, 'A');
  // A refused body is announced but not sent: the refusal must come without it.
  const auto upload = [&](const std::string& origin, bool send_body) {
    RawClient client("127.0.0.2", f.port);
    const std::string head =
        request_head("POST", "/upload", fmt::format("Content-Length: {}\r\n{}{}", body.size(), cookie, origin));
    return client.request(send_body ? head + body : head, widened(2s));
  };
  const auto upgrade = [&](const std::string& origin) {
    RawClient client("127.0.0.2", f.port);
    return client.request("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade, close\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                              cookie + origin + "\r\n",
                          widened(2s));
  };
  for (const std::string& page : {fmt::format("http://127.0.0.1:{}", other), fmt::format("http://localhost:{}", other),
                                 std::string("null"), std::string("http://evil.example")}) {
    SCOPED_TRACE(page);
    const auto refused = status_and_body(upload("Origin: " + page + "\r\n", false));
    EXPECT_EQ(refused.first, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(refused.second, "Forbidden");
    EXPECT_EQ(refused, status_and_body(upgrade("Origin: " + page + "\r\n")));
  }
  for (const std::string& origin : {fmt::format("Origin: http://127.0.0.1:{}\r\n", f.port), std::string()}) {
    const std::string reply = upload(origin, true);
    EXPECT_NE(reply.find("200 OK"), std::string::npos) << origin << reply;
    EXPECT_NE(reply.find("upload_id"), std::string::npos) << reply;
  }
}

// A body counts against the uploads' cap from its start, for the length it declares: uploads arriving
// at once cannot pass the cap together, and the room of one that fails comes back.
TEST(RequestBodies, UploadsStillArrivingCountAgainstTheCap) {
  WebServerFixture f;
  f.max_upload_bytes = 1 << 20;
  ASSERT_TRUE(f.start());
  const std::string cookie = "Cookie: " + f.sign_in() + "\r\n";
  const auto head = [&](size_t length, std::string_view more = "") {
    return request_head("POST", "/upload", fmt::format("Content-Length: {}\r\n{}{}", length, cookie, more));
  };
  constexpr size_t kLarge = 600 * 1024;
  // Its "100 Continue" comes once its room is held; it then sends half its body and stalls.
  auto arriving = std::make_unique<RawClient>("127.0.0.2", f.port);
  arriving->send(head(kLarge, "Expect: 100-continue\r\n"));
  ASSERT_TRUE(arriving->received_within("100 Continue", widened(5s)));
  arriving->send(std::string(kLarge / 2, 'A'));

  RawClient over("127.0.0.2", f.port);
  const std::string refused = over.request(head(kLarge), widened(2s));
  EXPECT_NE(refused.find("507 Insufficient Storage"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Upload refused: 614400 bytes of uploads already wait for their messages"), std::string::npos)
      << refused;
  RawClient within("127.0.0.2", f.port);
  const std::string kept = within.request(head(300 * 1024) + std::string(300 * 1024, 'B'), widened(5s));
  EXPECT_NE(kept.find("200 OK"), std::string::npos) << kept.substr(0, 300);

  // The stalled body goes with its connection, and its room with it.
  arriving.reset();
  EXPECT_TRUE(wait_until([&] {
    RawClient again("127.0.0.2", f.port);
    return again.request(head(kLarge) + std::string(kLarge, 'C'), widened(5s)).find("200 OK") != std::string::npos;
  }));
}

// A signed-in upload must keep a usable pace: one that trickles a byte at a time is cut once its grace
// time is over, while a body sent at speed is taken whatever its size.
TEST(RequestBodies, AnUploadThatTricklesIsCut) {
  WebServerFixture f;
  HttpServerLimits limits;
  limits.body_grace = widened(300ms);
  f.http_limits = limits;
  ASSERT_TRUE(f.start());
  const std::string cookie = "Cookie: " + f.sign_in() + "\r\n";
  const auto head = [&](size_t length) {
    return request_head("POST", "/upload", fmt::format("Content-Length: {}\r\n{}", length, cookie));
  };
  RawClient fast("127.0.0.2", f.port);
  const std::string body(2 << 20, 'F');
  EXPECT_NE(fast.request(head(body.size()) + body, widened(5s)).find("200 OK"), std::string::npos);

  RawClient trickling("127.0.0.2", f.port);
  trickling.send(head(1 << 20));
  const auto began = std::chrono::steady_clock::now();
  bool cut = false;
  for (int i = 0; i < 100 && !cut; ++i) {
    trickling.send("x");
    cut = trickling.closed_within(50ms);
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(std::chrono::steady_clock::now() - began, widened(3s));
}

TEST(ConnectionLimits, OpenFileLimitIsRaised) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 1024 || before.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "no finite hard limit to raise to";
  rlimit lowered = before;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(raise_open_file_limit(), before.rlim_max);
  EXPECT_EQ(open_file_limit(), before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

// The caps follow the limit, whatever this machine's is.
TEST(ConnectionLimits, TheCapsStayWellBelowTheOpenFileLimit) {
  for (uint64_t limit : {uint64_t{1024}, uint64_t{20000}, uint64_t{1} << 20}) {
    auto caps = default_http_limits(limit);
    EXPECT_LE(caps.max_connections * 4, std::max<uint64_t>(limit, 64)) << limit;
    EXPECT_LE(caps.max_per_address, caps.max_connections) << limit;
    EXPECT_GT(caps.max_per_address, 1u) << limit;
    EXPECT_GT(caps.signed_in_reserve, 1u) << limit;
    EXPECT_LT(caps.signed_in_reserve, caps.max_connections - caps.max_per_address) << limit;
  }
}

}  // namespace
}  // namespace qd::test
