#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/billing.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

// A billing service on 127.0.0.1 that answers every request with one status and body and keeps each
// request's head.
class FakeBilling {
 public:
  FakeBilling(int status, std::string body) : status_(status), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeBilling() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string last_request() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  int requests() const { return requests_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        last_ = head;
      }
      ++requests_;
      std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  int status_;
  std::string body_;
  std::thread thread_;
  std::mutex mutex_;
  std::string last_;
  std::atomic<int> requests_{0};
};

const char* kEntry =
    R"({"id":"t1","created_at":"2025-03-14T10:00:00Z","feature":"chat","model":"m","input_tokens":3,"output_tokens":4,"cost":1,"extra":0})";

// The tool's configuration naming the service, with the key stored in the home's auth.json.
Json write_home(const test::TempDir& home, const std::string& base_url) {
  test::write_text(home / "auth.json", R"({"OPENAI_API_KEY":"sk-test"})");
  return {{"model_provider", "tolvane-dev"}, {"model_providers", {{"tolvane-dev", {{"base_url", base_url + "/v1/"}}}}}};
}

TEST(Billing, AsksTheServiceWithTheStoredKey) {
  FakeBilling service(200, std::string(R"({"items":[)") + kEntry + "]}");
  test::TempDir home;
  auto entries = get_billing_entries(write_home(home, service.base()), home.path());
  ASSERT_TRUE(entries.ok()) << entries.error();
  EXPECT_EQ(dump_compact(*entries),
            R"([{"id":"t1","created_at":"2025-03-14T10:00:00Z","feature":"chat","model":"m","input_tokens":3,"output_tokens":4,"cost":1.0}])");
  auto request = service.last_request();
  EXPECT_TRUE(request.starts_with("GET /api/transactions HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Authorization: Bearer sk-test\r\n"), std::string::npos);
}

TEST(Billing, StatusesAndBodies) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {401, "", "Your API key was rejected. Sign in again."},
      {403, "", "Your API key was rejected. Sign in again."},
      {404, "", "The billing service is unavailable at this address."},
      {429, "", "Too many requests. Try again shortly."},
      {502, "", "The billing service is having trouble. Try again later."},
      {418, "", "The billing service returned an unexpected status (418)."},
      {200, R"({"items":[{"id":"t","created_at":"c","model":"m","input_tokens":1,"output_tokens":1,"cost":1}]})",
       "The billing response could not be read: missing field `feature`"},
      {200, R"({"items":[{"id":"t","created_at":"c","feature":"f","model":"m","input_tokens":1.5,"output_tokens":1,"cost":1}]})",
       "The billing response could not be read: invalid type: `input_tokens` is not an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeBilling service(c.status, c.body);
    test::TempDir home;
    auto r = get_billing_entries(write_home(home, service.base()), home.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  FakeBilling empty(200, R"({"items":[]})");
  test::TempDir home;
  EXPECT_EQ(dump_compact(get_billing_entries(write_home(home, empty.base()), home.path()).value()), "[]");
}

TEST(Billing, ProviderKeyAndAddressRules) {
  std::map<std::string, std::string> vars;
  auto env = [&](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  const std::string auth = R"({"OPENAI_API_KEY":"sk-a"})";
  const std::string sign_in = "Expense details need the Tolvane provider and a stored API key. Sign in first.";

  auto builtin = billing_request(Json(nullptr), env, auth);
  ASSERT_TRUE(builtin.ok());
  EXPECT_EQ(builtin->url, "https://api.tolvane.com/api/transactions");
  EXPECT_EQ(builtin->api_key, "sk-a");
  vars["TOLVANE_BASE_URL"] = "https://t.example/v1/v1";
  EXPECT_EQ(billing_request(Json::object(), env, auth)->url, "https://t.example/v1/api/transactions");

  EXPECT_EQ(billing_request({{"model_provider", "openai"}}, env, auth).error(), sign_in);
  for (const char* bad : {R"({"OPENAI_API_KEY":null})", R"({"OPENAI_API_KEY":""})", "{}", "not json"})
    EXPECT_EQ(billing_request(Json::object(), env, std::string(bad)).error(), sign_in) << bad;

  Json cfg = {{"model_provider", "tolvane-eu"},
              {"model_providers", {{"tolvane-eu", {{"base_url", "https://eu.example/"}, {"env_key", "EU_KEY"}}}}}};
  EXPECT_EQ(billing_request(cfg, env, auth)->api_key, "sk-a");  // EU_KEY unset
  vars["EU_KEY"] = "sk-eu";
  auto eu = billing_request(cfg, env, auth);
  EXPECT_EQ(eu->url, "https://eu.example/api/transactions");
  EXPECT_EQ(eu->api_key, "sk-eu");

  // The key never travels in the clear to another machine; an empty base_url wins over the variable.
  cfg["model_providers"]["tolvane-eu"]["base_url"] = "http://billing.example/v1";
  EXPECT_EQ(billing_request(cfg, env, auth).error(),
            "Could not reach the billing service: the API key is sent only over https or to this machine");
  cfg["model_providers"]["tolvane-eu"]["base_url"] = "http://[::1]:9/v1";
  EXPECT_TRUE(billing_request(cfg, env, auth).ok());
  cfg["model_providers"]["tolvane-eu"]["base_url"] = "";
  EXPECT_TRUE(billing_request(cfg, env, auth).error().starts_with("Could not reach the billing service: "));
}

}  // namespace
}  // namespace qd
