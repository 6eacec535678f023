// The start at set-up: what the settings choose, what they may not, and the warnings they leave.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "storage/settings.hpp"
#include "temp_home.hpp"
#include "web_fixture.hpp"

namespace qd::test {
namespace {

// Each test saves a settings file and then calls start, which runs the set-up task against the
// state in `f`. gtest builds a new object for each test, so no port or warning carries over, and
// the destructor of `f` stops the server.
class StartFromSettings : public TempHomeTest {
 protected:
  void SetUp() override { clear_data_dir(); }
  // Edits begin from the defaults, not from the file on disk, so a second call in one test drops
  // what the first one set. The ASSERT ends only this helper: after a failed save the test body
  // goes on.
  static void write_settings(const std::function<void(UserSettings&)>& edit) {
    AllSettings doc = default_settings();
    edit(doc.user);
    ASSERT_TRUE(save_settings(doc));
  }
  // Bypasses WebServerFixture::start, so `f.port` stays 0 and `f.url` relies on effective_port.
  Result<WebStartOutcome> start(bool force = false) {
    return run_task(f.runtime, start_web_server_from_settings(f.context(), force));
  }
  WebServerFixture f;
};

TEST_F(StartFromSettings, DisabledUnlessForced) {
  LogCapture logs;
  write_settings([](UserSettings&) {});
  auto r = start();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, WebStartOutcome::Disabled);
  EXPECT_TRUE(logs.contains("[web_server] disabled in settings, not starting"));
  EXPECT_EQ(f.web.effective_port.load(), 0);

  int port = free_port_run();
  // web_server_enabled keeps its default here, so only the forced start can bring the server up.
  write_settings([&](UserSettings& u) { u.web_server_port = static_cast<uint16_t>(port); });
  r = start(true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, WebStartOutcome::Started);
  EXPECT_EQ(f.web.effective_port.load(), port);
}

TEST_F(StartFromSettings, DefaultsAreLoopbackAndTheDefaultPort) {
  write_settings([](UserSettings& u) { u.web_server_enabled = true; });
  auto r = start();
  ASSERT_TRUE(r) << r.error();
  // Another program may hold 9476 on this machine; the fall-back then takes one of the next two.
  EXPECT_GE(f.web.effective_port.load(), 9476);
  EXPECT_LE(f.web.effective_port.load(), 9478);
  EXPECT_EQ(current_bind(f.web), "127.0.0.1");
  EXPECT_EQ(current_warning(f.web), std::nullopt);
}

TEST_F(StartFromSettings, RefusedBindOrPortLeavesTheServerOffAndTheWarningAlone) {
  // A warning set beforehand lets the test tell an untouched warning from one that was cleared or
  // rewritten.
  set_warning(f.web, std::string("earlier"));
  struct Case {
    std::optional<std::string> bind;
    std::optional<uint16_t> port;
    std::string error;
  } cases[] = {
      {"192.168.1.5", std::nullopt, "invalid bind '192.168.1.5' in settings (allowed: 127.0.0.1, 0.0.0.0, ::1, ::)"},
      {std::nullopt, 80, "invalid port 80 in settings (range: 1024-65535)"},
  };
  // One field is bad in each case and the other is reset to nullopt, so the error can come only
  // from the value under test: port 80, say, lies below the lower bound of 1024.
  for (const auto& c : cases) {
    write_settings([&](UserSettings& u) {
      u.web_server_enabled = true;
      u.web_server_bind = c.bind;
      u.web_server_port = c.port;
    });
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(f.web.effective_port.load(), 0);
    EXPECT_EQ(current_warning(f.web), "earlier");
  }
}

TEST_F(StartFromSettings, BadTunnelAndOriginsStartWithBothWarnings) {
  int port = free_port_run();
  write_settings([&](UserSettings& u) {
    u.web_server_enabled = true;
    u.web_server_port = static_cast<uint16_t>(port);
    u.web_server_tunnel_url = "ftp://t.example/";
    // One good entry beside a bad one: the list is rejected as a whole, so the good origin is
    // refused below as well.
    u.web_server_allowed_origins = std::vector<std::string>{"https://ok.example", "nope"};
  });
  auto r = start();
  ASSERT_TRUE(r) << r.error();
  // Both warnings share one string, tunnel first, with a newline between them. The tunnel URL is
  // quoted without its trailing slash.
  EXPECT_EQ(current_warning(f.web),
            "Invalid tunnel URL in settings: Tunnel URL must use http or https: 'ftp://t.example'. Tunnel CORS "
            "disabled.\nInvalid allowed_origins in settings: Invalid origin 'nope': relative URL without a base. "
            "Reverse proxy CORS will fail. Fix in Settings > Web Server.");
  // Neither list made it in: only the server's own loopback origin is admitted.
  auto refused = http_get(f.url("/health"), {"Origin: https://ok.example"});
  EXPECT_FALSE(refused.has_header("access-control-allow-origin"));
}

TEST_F(StartFromSettings, GoodTunnelIsAnAllowedOrigin) {
  int port = free_port_run();
  write_settings([&](UserSettings& u) {
    u.web_server_enabled = true;
    u.web_server_port = static_cast<uint16_t>(port);
    // The spaces and the path must not count, because a browser's Origin header carries only
    // scheme, host and port.
    u.web_server_tunnel_url = "  https://t.example/app/ ";
  });
  ASSERT_TRUE(start());
  EXPECT_EQ(current_warning(f.web), std::nullopt);
  EXPECT_EQ(http_get(f.url("/health"), {"Origin: https://t.example"}).header("access-control-allow-origin"),
            "https://t.example");
}

// Whether this machine has the IPv6 loopback address: a socket can be bound to it.
bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The zeroed sin6_port lets the system pick a free port, so a busy one cannot make the probe
  // fail.
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

TEST_F(StartFromSettings, Ipv6LoopbackBind) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback address on this machine";
  int port = free_port_run();
  write_settings([&](UserSettings& u) {
    u.web_server_enabled = true;
    u.web_server_port = static_cast<uint16_t>(port);
    u.web_server_bind = "::1";
  });
  auto r = start();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(current_bind(f.web), "::1");
  auto health = http_get("http://[::1]:" + std::to_string(f.web.effective_port.load()) + "/health");
  EXPECT_EQ(health.status, 200) << health.error;
}

}  // namespace
}  // namespace qd::test
