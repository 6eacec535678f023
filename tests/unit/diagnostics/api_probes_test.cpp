/*
 * Runs the API connectivity check, the local proxy check and the release tag lookup against
 * loopback servers that are each given one canned reply. Most tests build a reply, pass the
 * server's base URL to a probe, wait for it with `run`, and compare the result with the expected
 * fields. Several also read back the request the server recorded, to pin the path, headers and
 * body. The remaining checks use no server: they cover text cutting, refused connections and the
 * rule on which URLs may carry a key.
 */
#include "commands/api_probes.hpp"

#include <gtest/gtest.h>

#include "diag_support.hpp"
#include "loopback_http.hpp"
#include "storage/cli_config.hpp"
#include "temp_home.hpp"
#include "test_support.hpp"
#include "util/http_client.hpp"

namespace qd {
namespace {

using test::http_reply;
using test::LoopbackHttpServer;
using test::run;

Runtime& rt() { return test::test_runtime(); }

// An empty `model` leaves the choice to the probe, which the status cases treat differently from a
// model named by the caller.
ApiTestArgs api_args(std::string base, std::string var = "ANTHROPIC_API_KEY", std::string model = "") {
  return ApiTestArgs{"sk-test-key", std::move(base), std::move(var), std::move(model)};
}

std::string lower(std::string s) {
  // `tolower` is undefined for negative values, which a plain `char` may hold, hence the cast to
  // unsigned first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(ApiProbes, ReplyPreviewCutsWholeCharacters) {
  std::string fifty(50, 'a');
  EXPECT_EQ(reply_preview(fifty), fifty);
  EXPECT_EQ(reply_preview(fifty + "b"), fifty + "…");
  // The limit is 50 bytes, not characters. Here "é" takes bytes 50 and 51, so it would be split;
  // it is dropped whole and 49 letters remain before the ellipsis.
  EXPECT_EQ(reply_preview(std::string(49, 'a') + "é"), std::string(49, 'a') + "…");
}

TEST(ApiProbes, RequestShapeAndAuthHeader) {
  std::string ok = http_reply("200 OK", R"({"content":[{"type":"text","text":"Hello"}]})");
  // Only the exact upper-case ANTHROPIC_AUTH_TOKEN selects the bearer header. The same name in
  // lower case, or an empty one, falls back to x-api-key.
  struct Case {
    std::string var;
    std::string header;
  } cases[] = {
      {"ANTHROPIC_AUTH_TOKEN", "authorization: bearer sk-test-key"},
      {"ANTHROPIC_API_KEY", "x-api-key: sk-test-key"},
      {"anthropic_auth_token", "x-api-key: sk-test-key"},
      {"", "x-api-key: sk-test-key"},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer server({ok});
    // Two slashes are added to the base URL, and the request line below must still have a single
    // one before "v1". The last argument is the default base, used only when the given one is
    // empty.
    auto reply = run(test_api_connectivity_with(rt(), api_args(server.base_url() + "//", c.var), "https://unused"));
    EXPECT_EQ(reply["success"], true) << c.var;
    EXPECT_EQ(reply["reply"], "Hello");
    EXPECT_EQ(reply["partial"], false);
    auto request = server.requests().at(0);
    EXPECT_TRUE(request.starts_with("POST /v1/messages HTTP/1.1\r\n")) << request;
    // Header names are case-insensitive, so the request is lowered before the search. The line
    // ending in the pattern makes sure that nothing follows the key.
    EXPECT_NE(lower(request).find(c.header + "\r\n"), std::string::npos) << request;
    EXPECT_NE(lower(request).find("anthropic-version: 2023-06-01\r\n"), std::string::npos);
    EXPECT_TRUE(request.ends_with(
        R"({"max_tokens":1,"messages":[{"content":"hi","role":"user"}],"model":"claude-sonnet-4-6"})"))
        << request;
  }
  // An empty base URL means the default one.
  LoopbackHttpServer server({ok});
  auto reply = run(test_api_connectivity_with(rt(), api_args(""), server.base_url()));
  EXPECT_EQ(reply["success"], true);
}

TEST(ApiProbes, Statuses) {
  std::string model_error = R"({"error":{"type":"not_found_error","message":"model: claude-x"}})";
  // The first two rows send the same 400 reply. With no model given, an unknown model counts as a
  // partial success; with one named by the caller, it is a failure that carries the server's
  // message. For 401 a fixed text replaces the server's own, and a 200 without usable content
  // still fails.
  struct Case {
    std::string reply;
    std::string model;
    std::string result;
  } cases[] = {
      {http_reply("400 Bad Request", model_error), "",
       R"({"success":true,"reply":null,"error":null,"partial":true})"},
      {http_reply("400 Bad Request", model_error), "claude-x",
       R"({"success":false,"reply":null,"error":"HTTP 400: model: claude-x","partial":false})"},
      {http_reply("401 Unauthorized", R"({"error":{"message":"invalid x-api-key"}})"), "",
       R"({"success":false,"reply":null,"error":"Authentication failed — check your API key","partial":false})"},
      {http_reply("404 Not Found", ""), "",
       R"({"success":false,"reply":null,"error":"Endpoint not found — check your base URL","partial":false})"},
      {http_reply("429 Too Many Requests", ""), "",
       R"({"success":false,"reply":null,"error":"Rate limited — try again later","partial":false})"},
      {http_reply("500 Internal Server Error", "oops", "text/plain"), "",
       R"({"success":false,"reply":null,"error":"HTTP 500","partial":false})"},
      {http_reply("200 OK", "not json", "text/plain"), "",
       R"({"success":false,"reply":null,"error":"Received 200 but response is not a valid Messages API reply","partial":false})"},
      {http_reply("200 OK", R"({"content":[]})"), "",
       R"({"success":false,"reply":null,"error":"Received 200 but response is not a valid Messages API reply","partial":false})"},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer server({c.reply});
    OJson reply = run(test_api_connectivity_with(rt(), api_args(server.base_url(), "", c.model), "https://unused"));
    // The latency differs from run to run, so it is removed before the exact comparison.
    reply.erase("latencyMs");
    EXPECT_EQ(dump_compact(reply), c.result) << c.reply;
  }
}

TEST(ApiProbes, TransportFailuresAndTheKeyRule) {
  // Nothing listens on this port, so the connection is refused at once and the test need not wait
  // for a timeout.
  std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  auto refused = run(test_api_connectivity_with(rt(), api_args(closed), "https://unused"));
  EXPECT_EQ(refused["error"], "Connection refused — is the service running?");
  EXPECT_EQ(refused["success"], false);

  // The key travels only over https or to this machine: plain http elsewhere is never sent.
  auto plain = run(test_api_connectivity_with(rt(), api_args("http://192.0.2.10:8080"), "https://unused"));
  EXPECT_EQ(plain["success"], false);
  // The error must be the refusal itself: a mere connection failure would also clear `success`,
  // but would not show that the key was held back.
  EXPECT_TRUE(plain["error"].get<std::string>().starts_with("Request failed: refusing to send a credential"))
      << plain["error"];
  EXPECT_TRUE(may_carry_secret("https://api.example.test"));
  EXPECT_TRUE(may_carry_secret("http://localhost:4000"));
  EXPECT_TRUE(may_carry_secret("http://[::1]:4000"));
  // The host begins like a loopback address but is an ordinary domain name, so the whole host must
  // be compared and not just its start.
  EXPECT_FALSE(may_carry_secret("http://127.0.0.1.example.test"));
  EXPECT_FALSE(is_local_url("http://127.0.0.1.evil.test/v1"));
  EXPECT_TRUE(is_local_url("http://127.0.0.1:8080/v1"));
  // A loopback host is not enough by itself; the scheme must be acceptable as well.
  EXPECT_FALSE(may_carry_secret("ftp://127.0.0.1"));
}

TEST(ApiProbes, LocalProxy) {
  // Any HTTP answer, even 404, proves that something is running. Only 401 and 403 mean that it
  // wants credentials.
  for (auto [status, auth] : {std::pair{"404 Not Found", false}, std::pair{"401 Unauthorized", true},
                              std::pair{"403 Forbidden", true}, std::pair{"200 OK", false}}) {
    LoopbackHttpServer server({http_reply(status, "{}")});
    auto reply = run(detect_local_proxy_with(rt(), "ollama", server.base_url() + "/"));
    // The result repeats the base URL with the trailing slash it was given, while the request path
    // checked below has no doubled slash.
    EXPECT_EQ(dump_compact(reply), R"({"proxyId":"ollama","running":true,"needsAuth":)" + std::string(auth ? "true" : "false") +
                                       R"(,"baseUrl":")" + server.base_url() + R"(/","error":null})");
    EXPECT_TRUE(server.requests().at(0).starts_with("GET /v1/models HTTP/1.1\r\n"));
  }
  std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  auto down = run(detect_local_proxy_with(rt(), "lm", closed));
  // A refused connection is reported as not running, with a reason, and not as a failure of the
  // probe itself.
  EXPECT_EQ(down["running"], false);
  EXPECT_FALSE(down["error"].get<std::string>().empty());
}

// Gives the tests a temporary home, in which the settings file below is written.
class DistTags : public test::TempHomeTest {};

TEST_F(DistTags, TagsAndTheChannel) {
  auto settings = *claude_home_dir() / "settings.json";
  std::filesystem::create_directories(settings.parent_path());
  test::write_text(settings, R"({"autoUpdatesChannel":"stable"})");
  // The channel comes from the settings file and not from the server, so it survives a 503 and a
  // JSON array. A 200 whose body is not JSON empties all three fields, the channel included. The
  // "next" tag in the first reply is not reported.
  struct Case {
    std::string reply;
    std::optional<std::string> latest, stable, channel;
  } cases[] = {
      {http_reply("200 OK", R"({"latest":"2.1.3","stable":"2.0.9","next":"2.2.0-beta"})"), "2.1.3", "2.0.9", "stable"},
      {http_reply("200 OK", "<html>", "text/html"), {}, {}, {}},
      {http_reply("503 Service Unavailable", ""), {}, {}, "stable"},
      {http_reply("200 OK", "[1]"), {}, {}, "stable"},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer server({c.reply});
    auto info = run(fetch_cli_dist_tags_with(rt(), server.base_url()));
    EXPECT_EQ(info.latest, c.latest) << c.reply;
    EXPECT_EQ(info.stable, c.stable) << c.reply;
    EXPECT_EQ(info.auto_update_channel, c.channel) << c.reply;
    auto request = server.requests().at(0);
    // The package name goes into the path as it is, with its "@" and slash unescaped.
    EXPECT_TRUE(request.starts_with("GET /-/package/@anthropic-ai/claude-code/dist-tags HTTP/1.1\r\n")) << request;
    EXPECT_NE(lower(request).find("accept: application/json\r\n"), std::string::npos);
  }
  std::filesystem::remove(settings);
}

}  // namespace
}  // namespace qd
