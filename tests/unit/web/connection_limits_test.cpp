// What one client can hold of the server: connections over the caps are closed at once, and a request
// header that trickles in is dropped, so other clients, agents and run files keep their descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/open_files.hpp"
#include "test_support.hpp"
#include "wait_until.hpp"
#include "web_fixture.hpp"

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

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

constexpr std::string_view kHealth = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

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
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_TRUE(stalled.closed_within(2s));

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
  EXPECT_TRUE(fourth.closed_within(2s));
  // Another client still gets in, up to the total.
  RawClient other("127.0.0.3", f.port);
  EXPECT_NE(other.request(kHealth).find("200 OK"), std::string::npos);
  for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<RawClient>("127.0.0.3", f.port));
  ASSERT_TRUE(taken_in(6));
  RawClient over_total("127.0.0.4", f.port);
  EXPECT_TRUE(over_total.closed_within(2s));

  // Room again once held connections go: a try before the server let them go is closed at once, one
  // after it is served.
  held.clear();
  EXPECT_TRUE(wait_until([&] {
    RawClient again("127.0.0.2", f.port);
    return again.request(kHealth).find("200 OK") != std::string::npos;
  }));
}

TEST(ConnectionLimits, OpenFileLimitIsRaisedAndTheCapsStayWellBelowIt) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 1024 || before.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "no finite hard limit to raise to";
  rlimit lowered = before;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(raise_open_file_limit(), before.rlim_max);
  EXPECT_EQ(open_file_limit(), before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);

  for (uint64_t limit : {uint64_t{1024}, uint64_t{20000}, uint64_t{1} << 20}) {
    auto caps = default_http_limits(limit);
    EXPECT_LE(caps.max_connections * 4, std::max<uint64_t>(limit, 64)) << limit;
    EXPECT_LE(caps.max_per_address, caps.max_connections) << limit;
    EXPECT_GT(caps.max_per_address, 1u) << limit;
  }
}

}  // namespace
}  // namespace qd::test
