// The web server's commands as the page calls them (through `--stdio`), checked against the server with
// a real HTTP client, and the address rules of `get_local_ip`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/web_server.hpp"
#include "http_client.hpp"
#include "storage/settings.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

namespace qd::test {
namespace {

using ::testing::HasSubstr;

// Sends one request and returns its reply line as JSON (null after 20 s without one).
Json call(AppProcess& app, const std::string& cmd, const Json& args) {
  static int last_id = 0;
  int id = ++last_id;
  app.send_line(dump_compact(Json{{"id", id}, {"cmd", cmd}, {"args", args}}));
  std::string prefix = "{\"id\":" + std::to_string(id) + ",";
  if (!app.wait_for_stdout(prefix, 20)) return nullptr;
  std::string out = app.out();
  auto start = out.find(prefix);
  return Json::parse(out.substr(start, out.find('\n', start) - start));
}

std::string data_folder(const TempDir& home) { return (home / ".da-deva-gui").string(); }

Json stored_user_settings(const TempDir& home) {
  return Json::parse(read_text(home / ".da-deva-gui" / "settings.json"))["user"];
}

Json config(bool enabled, int port, const std::string& bind, Json origins = nullptr, Json tunnel = nullptr) {
  return Json{{"enabled", enabled}, {"port", port}, {"bind", bind}, {"allowed_origins", origins},
              {"tunnel_url", tunnel}};
}

std::string sign_in(int port, const std::string& token) {
  auto r = http_post("http://127.0.0.1:" + std::to_string(port) + "/auth", R"({"token":")" + token + R"("})",
                     {"Content-Type: application/json"});
  std::string cookie = r.header("set-cookie");
  return "Cookie: " + cookie.substr(0, cookie.find(';'));
}

TEST(WebServerCommands, RestartStatusTokenAndDisable) {
  TempDir home;
  AppProcess app(home.path());

  // Disabled on a fresh home: the settings' defaults, keys in alphabetical order, no warning key.
  EXPECT_TRUE(call(app, "get_web_server_status", Json::object()).contains("ok"));
  EXPECT_THAT(app.out(), HasSubstr(R"("ok":{"bind":"127.0.0.1","enabled":false,"port":9476,"running":false}})"));

  int base = free_port_run(3);
  ASSERT_GT(base, 0);
  PortHolder first(base), second(base + 1);
  Json started = call(app, "restart_web_server",
                      {{"config", config(true, base, "127.0.0.1", {"https://a.example/x", "https://A.example:443"},
                                         " https://t.example/p/ ")}});
  EXPECT_EQ(started["ok"], Json::parse(R"({"started":true,"config_saved":true})")) << started;
  EXPECT_THAT(app.out(), HasSubstr(R"("ok":{"started":true,"config_saved":true})"));
  Json status = call(app, "get_web_server_status", Json::object())["ok"];
  EXPECT_EQ(status, (Json{{"bind", "127.0.0.1"}, {"enabled", true}, {"port", base + 2}, {"running", true}}));
  Json user = stored_user_settings(home);
  EXPECT_EQ(user["web_server_port"], base);
  EXPECT_EQ(user["web_server_enabled"], true);
  EXPECT_EQ(user["web_server_allowed_origins"], Json::array({"https://a.example"}));
  EXPECT_EQ(user["web_server_tunnel_url"], "https://t.example");

  // A session that worked stops working once the token is regenerated.
  std::string token = call(app, "get_web_server_token", Json::object())["ok"];
  ASSERT_EQ(token.size(), 32u);
  const std::string root = "http://127.0.0.1:" + std::to_string(base + 2) + "/";
  std::string cookie = sign_in(base + 2, token);
  EXPECT_EQ(http_get(root, {cookie}).status, 200);
  std::string fresh = call(app, "regenerate_web_server_token", Json::object())["ok"];
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_NE(fresh, token);
  auto after = http_get(root, {cookie});
  EXPECT_EQ(after.status, 302);
  EXPECT_EQ(after.header("location"), "/login");
  EXPECT_EQ(call(app, "get_web_server_token", Json::object())["ok"], fresh);
  EXPECT_EQ(http_get(root, {sign_in(base + 2, fresh)}).status, 200);

  // Refused configurations change nothing.
  struct Refused {
    Json config;
    std::string error;
  } refused[] = {
      {config(true, 80, "192.168.1.5"), "port must be 1024-65535, got 80"},
      {config(true, base, "192.168.1.5"), "bind must be one of: 127.0.0.1, 0.0.0.0, ::1, ::"},
      {config(true, base, "127.0.0.1", {"example.com"}), "Invalid origin 'example.com': relative URL without a base"},
      {config(true, base, "127.0.0.1", nullptr, "ftp://x"), "Tunnel URL must use http or https: 'ftp://x'"},
  };
  for (const auto& r : refused) EXPECT_EQ(call(app, "restart_web_server", {{"config", r.config}})["err"], r.error);
  EXPECT_EQ(http_get(root + "health").status, 200);
  EXPECT_THAT(call(app, "restart_web_server", Json::object())["err"].get<std::string>(),
              HasSubstr("invalid args `config` for command `restart_web_server`"));

  // Three busy ports: the server stays stopped and the settings keep the previous configuration.
  int busy = free_port_run(3);
  PortHolder b0(busy), b1(busy + 1), b2(busy + 2);
  EXPECT_EQ(call(app, "restart_web_server", {{"config", config(true, busy, "127.0.0.1")}})["err"],
            fmt::format("failed to bind 127.0.0.1:{} (tried +0/+1/+2)", busy));
  EXPECT_EQ(call(app, "get_web_server_status", Json::object())["ok"]["running"], false);
  EXPECT_EQ(stored_user_settings(home)["web_server_port"], base);

  Json disabled = call(app, "restart_web_server", {{"config", config(false, 0, "")}});
  EXPECT_EQ(disabled["ok"], Json::parse(R"({"started":false,"config_saved":true})"));
  EXPECT_EQ(call(app, "get_web_server_status", Json::object())["ok"],
            (Json{{"bind", "127.0.0.1"}, {"enabled", false}, {"port", base}, {"running", false}}));
  user = stored_user_settings(home);
  EXPECT_EQ(user["web_server_enabled"], false);
  EXPECT_EQ(user["web_server_tunnel_url"], "https://t.example");

  app.close_stdin();
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_THAT(app.err(), ::testing::Not(HasSubstr(token)));
  EXPECT_THAT(app.err(), ::testing::Not(HasSubstr(fresh)));
}

TEST(WebServerCommands, ConfigAsAnArrayAndItsErrors) {
  TempDir home;
  AppProcess app(home.path());
  int port = free_port_run();
  Json r = call(app, "restart_web_server", {{"config", Json::array({true, port, "127.0.0.1", nullptr, nullptr})}});
  EXPECT_EQ(r["ok"]["started"], true) << r;
  // The port the server took: another program may have taken the free one meanwhile, and then the server
  // is on the next.
  Json status = call(app, "get_web_server_status", Json::object())["ok"];
  ASSERT_EQ(status["running"], true) << status;
  EXPECT_EQ(http_get("http://127.0.0.1:" + std::to_string(status["port"].get<int>()) + "/health").status, 200);
  EXPECT_THAT(call(app, "restart_web_server", {{"config", {{"enabled", true}, {"port", 5000}}}})["err"].get<std::string>(),
              HasSubstr("missing field `bind`"));
  EXPECT_THAT(call(app, "restart_web_server", {{"config", Json::array({true, 5000})}})["err"].get<std::string>(),
              HasSubstr("invalid length 2, expected struct WebServerConfig with 5 elements"));
}

TEST(WebServerCommands, LocalIpProbesOnlyTheConfiguredTargets) {
  TempDir home;
  AllSettings doc = default_settings();
  doc.user.web_server_lan_probe_v4 = "127.0.0.1";
  doc.user.web_server_lan_probe_v6 = "::1";
  std::filesystem::create_directories(data_folder(home));
  ASSERT_TRUE(save_settings_to(home / ".da-deva-gui" / "settings.json", doc));
  AppProcess app(home.path());
  for (bool v6 : {false, true}) {
    Json r = call(app, "get_local_ip", {{"preferV6", v6}});
    ASSERT_TRUE(r.contains("ok")) << r;
    if (r["ok"].is_string()) {
      EXPECT_TRUE(is_lan_address(r["ok"].get<std::string>())) << r;
    }
  }
  EXPECT_TRUE(app.wait_for_stderr("[web_server] UDP probe returned non-LAN IP 127.0.0.1, trying interface enumeration"));
  EXPECT_THAT(call(app, "get_local_ip", Json::object())["err"].get<std::string>(),
              HasSubstr("invalid args `preferV6` for command `get_local_ip`"));
}

TEST(WebServerCommands, LanAddressRules) {
  struct Case {
    std::string address;
    bool lan;
  } cases[] = {
      {"10.1.2.3", true},     {"172.16.0.1", true},  {"172.31.255.255", true}, {"172.32.0.1", false},
      {"192.168.1.5", true},  {"192.169.0.1", false}, {"127.0.0.1", false},    {"169.254.3.4", false},
      {"8.8.8.8", false},     {"fd12::1", true},      {"fe80::1", false},      {"2001:db8::1", false},
      {"::1", false},         {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_lan_address(c.address), c.lan) << c.address;

  // A machine whose default route leaves through a public address but which has a 192.168 interface.
  std::vector<InterfaceAddress> interfaces = {
      {"lo", "127.0.0.1", false},         {"eth0", "203.0.113.7", false}, {"eth0", "fe80::1", true},
      {"wlan0", "192.168.1.5", false},    {"wlan0", "fd00::5", true},     {"eth1", "10.0.0.9", false},
  };
  EXPECT_EQ(first_lan_address(interfaces, false)->address, "192.168.1.5");
  EXPECT_EQ(first_lan_address(interfaces, true)->address, "fd00::5");
  EXPECT_FALSE(first_lan_address({{"lo", "127.0.0.1", false}}, false));
}

}  // namespace
}  // namespace qd::test
