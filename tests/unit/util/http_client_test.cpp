// The HTTP client's redirects: which ones it follows, how a request changes on the way, and the bound.
#include "util/http_client.hpp"

#include <gtest/gtest.h>

#include "loopback_http.hpp"

namespace qd {
namespace {

using test::http_reply;
using test::LoopbackHttpServer;

// The zero length and the close tell the client that nothing follows the headers, so a followed
// redirect needs a connection of its own.
std::string redirect_reply(const std::string& status, const std::string& location) {
  return "HTTP/1.1 " + status + "\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Asks `redirect_refusal` directly, with no server involved. No value means the redirect may be
// followed; otherwise the text says why not.
TEST(HttpRedirects, EachNewAddressPassesTheChecksOfTheFirst) {
  // Plays the part of a caller's own check. The text of its error comes back unchanged as the
  // refusal.
  auto only_example = [](const std::string& url) -> Status {
    if (url.find("://a.example") == std::string::npos) return Err{"Host not allowed"};
    return {};
  };
  // "Own host" covers the port as well: for an https address, `:443` spelled out and capitals in
  // the name still match, while `:8443` or another name does not.
  const std::string kOwnHost = "a request carrying a credential stays with its own host";
  struct Case {
    // `secret` sets `carries_secret` and `checked` installs `only_example`. With both off, only
    // the scheme rules are left, so another host is fine but a step down from https is not.
    bool secret = false;
    bool checked = false;
    std::string from, to;
    std::optional<std::string> refusal;
  } cases[] = {
      {false, false, "https://a.example/x", "https://b.example/y", std::nullopt},
      {false, false, "http://a.example/x", "https://b.example/y", std::nullopt},
      {false, false, "http://a.example/x", "http://b.example/y", std::nullopt},
      {false, false, "https://a.example/x", "http://a.example/x", "an https request does not continue over http"},
      {false, false, "https://a.example/x", "ftp://a.example/x", "only http and https are followed"},
      {true, false, "https://a.example/x", "https://a.example:443/y", std::nullopt},
      {true, false, "https://a.example/x", "https://A.EXAMPLE/y", std::nullopt},
      {true, false, "https://a.example/x", "https://a.example:8443/y", kOwnHost},
      {true, false, "https://a.example/x", "https://b.example/x", kOwnHost},
      {false, true, "https://a.example/x", "https://a.example/mirror", std::nullopt},
      {false, true, "https://a.example/x", "https://b.example/x", "Host not allowed"},
  };
  for (const auto& c : cases) {
    HttpClientRequest request;
    request.url = c.from;
    request.carries_secret = c.secret;
    if (c.checked) request.url_allowed = only_example;
    EXPECT_EQ(redirect_refusal(request, c.from, c.to), c.refusal) << c.from << " -> " << c.to;
  }
}

// 301, 302 and 303 lead to a GET without a body here, while 307 and 308 must repeat the method and
// the body.
TEST(HttpRedirects, FollowsOverLoopbackChangingTheMethodAsBrowsersDo) {
  struct Case {
    std::string method, status;
    std::optional<std::string> body;
    std::string second_request_starts;
    bool body_kept;
  } cases[] = {
      {"GET", "301 Moved Permanently", std::nullopt, "GET /next HTTP/1.1", false},
      {"POST", "302 Found", "payload", "GET /next HTTP/1.1", false},
      {"POST", "303 See Other", "payload", "GET /next HTTP/1.1", false},
      {"POST", "307 Temporary Redirect", "payload", "POST /next HTTP/1.1", true},
      {"PUT", "308 Permanent Redirect", "payload", "PUT /next HTTP/1.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A relative address, resolved against the first.
    LoopbackHttpServer server({redirect_reply(c.status, "/next"), http_reply("200 OK", "arrived")});
    HttpClientRequest request;
    request.method = c.method;
    request.url = server.base_url() + "/first";
    request.body = c.body;
    if (c.body) request.headers = {{"Content-Type", "text/plain"}};
    auto outcome = http_request(request);
    ASSERT_TRUE(outcome) << outcome.error.text;
    EXPECT_EQ(outcome.response->status, 200);
    EXPECT_EQ(outcome.response->body, "arrived");
    // Exactly two requests: the first address and the one it led to. The count is asserted before
    // `requests[1]` is touched.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].starts_with(c.second_request_starts)) << requests[1];
    // The blank line ends the headers, so this matches only a body of exactly "payload". Comparing
    // with `body_kept` also fails a 302 or 303 that still sends the body on.
    EXPECT_EQ(requests[1].ends_with("\r\n\r\npayload"), c.body_kept) << requests[1];
  }

  // To another server: the first one's answer leads on.
  LoopbackHttpServer target({http_reply("200 OK", "moved here")});
  // `target` has to be running first, because its address goes into this server's answer.
  LoopbackHttpServer origin({redirect_reply("301 Moved Permanently", target.base_url() + "/new")});
  HttpClientRequest request;
  request.url = origin.base_url() + "/old";
  auto outcome = http_request(request);
  ASSERT_TRUE(outcome) << outcome.error.text;
  EXPECT_EQ(outcome.response->body, "moved here");
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_TRUE(target.requests()[0].starts_with("GET /new HTTP/1.1")) << target.requests()[0];
}

// The request logs of the servers are the proof here: an error alone would not show whether the
// refused address had been contacted.
TEST(HttpRedirects, StopsAtTheBoundOrARefusedAddressWithoutReachingIt) {
  // This one reply has to serve every request below, so the redirect leads back to the same server
  // without end.
  LoopbackHttpServer loop({redirect_reply("302 Found", "/again")});
  HttpClientRequest request;
  request.url = loop.base_url() + "/start";
  request.max_redirects = 3;
  auto outcome = http_request(request);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error.kind, HttpFailure::Redirect);
  EXPECT_EQ(outcome.error.text, "too many redirects (3)");
  // The first request plus three followed redirects make four. The redirect in the fourth answer
  // is the one over the bound.
  EXPECT_EQ(loop.requests().size(), 4u);
  // None followed: the redirect itself is the answer.
  request.max_redirects = 0;
  outcome = http_request(request);
  ASSERT_TRUE(outcome) << outcome.error.text;
  EXPECT_EQ(outcome.response->status, 302);
  // The log still holds the four from before, so a single new request brings it to five.
  EXPECT_EQ(loop.requests().size(), 5u);

  LoopbackHttpServer elsewhere({http_reply("200 OK", "never")});
  LoopbackHttpServer origin({redirect_reply("301 Moved Permanently", elsewhere.base_url() + "/x")});
  std::string origin_base = origin.base_url();
  // Starting afresh also drops `max_redirects = 0`, under which the redirect would come back as
  // the answer instead of being refused.
  request = {};
  request.url = origin_base + "/x";
  request.url_allowed = [origin_base](const std::string& url) -> Status {
    if (!url.starts_with(origin_base)) return Err{"Host not allowed"};
    return {};
  };
  outcome = http_request(request);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error.kind, HttpFailure::Redirect);
  EXPECT_EQ(outcome.error.text, "redirect to " + elsewhere.base_url() + "/x refused: Host not allowed");
  // The check runs before any connection to the new address, so its server has seen nothing.
  EXPECT_TRUE(elsewhere.requests().empty());

  // A credential never travels to another port of this machine.
  LoopbackHttpServer keyed({redirect_reply("307 Temporary Redirect", elsewhere.base_url() + "/x")});
  // Clears `url_allowed` too, which leaves the credential rule as the only reason to refuse.
  request = {};
  request.url = keyed.base_url() + "/x";
  request.carries_secret = true;
  request.headers = {{"x-api-key", "sk-secret"}};
  outcome = http_request(request);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error.kind, HttpFailure::Redirect);
  // The same server as in the case before, so its empty log covers both refusals.
  EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace qd
