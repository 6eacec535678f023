// The MCP registry search and health check over a fake getter: the request sent, the reading of the
// answer, the errors and the caches; then the commands over HTTP against a loopback registry.
#include <gtest/gtest.h>

#include <vector>

#include "commands/mcp.hpp"
#include "isolated_home.hpp"
#include "loopback_http.hpp"
#include "extensions/mcp_registry.hpp"
#include "storage/settings.hpp"

namespace qd {
namespace {

// Searches and health checks run here against a getter that records each URL and hands back
// whatever reply the test has set. The getter holds a pointer to its FakeRegistry, so a reply
// changed later takes effect on the next call, and the object must outlive the getter. The caches
// are passed into each call, which lets a test see from the number of recorded URLs whether an
// answer came from memory, or clear them to force a new request. The last test replaces the getter
// with a loopback server that gives its scripted replies in order.
struct FakeRegistry {
  std::vector<std::string> urls;
  // The default is a valid empty list, so a search succeeds until a test sets another reply.
  Result<RegistryReply> reply = RegistryReply{200, R"({"servers":[]})"};
  RegistryGet getter() {
    return [this](const std::string& url) -> Result<RegistryReply> {
      urls.push_back(url);
      return reply;
    };
  }
};

constexpr const char* kBase = "http://127.0.0.1:9/v0";

// GoogleTest builds a new fixture for each test, so neither recorded URLs nor cached answers carry
// over from one test to the next.
class McpRegistryTest : public ::testing::Test {
 protected:
  FakeRegistry fake;
  McpRegistryCaches caches;
};

TEST_F(McpRegistryTest, QueriesAndTheRequestSent) {
  auto get = fake.getter();
  // Length is measured after trimming: "  a  " counts as one character and is refused. At the
  // other end 201 characters fail and 200 pass.
  EXPECT_EQ(search_mcp_registry(caches, get, kBase, "  a  ", std::nullopt, std::nullopt).error(),
            "Query must be at least 2 characters");
  EXPECT_EQ(search_mcp_registry(caches, get, kBase, std::string(201, 'q'), std::nullopt, std::nullopt).error(),
            "Query too long (max 200 characters)");
  // Both refusals must come before the getter is called.
  EXPECT_TRUE(fake.urls.empty());
  // An explicit limit of 0 is sent as it is; only a missing limit becomes 30, as the next search
  // shows.
  ASSERT_TRUE(search_mcp_registry(caches, get, kBase, std::string(200, 'q'), 0, std::nullopt));
  EXPECT_EQ(fake.urls.back(), std::string(kBase) + "/servers?search=" + std::string(200, 'q') + "&limit=0");

  // The query is trimmed before it is percent-encoded, so only the inner space becomes %20. In the
  // cursor "+", "=" and "/" must be escaped, or they could be read as part of the query syntax.
  ASSERT_TRUE(search_mcp_registry(caches, get, kBase, " MCP tools ", std::nullopt, "a+b=c/"));
  EXPECT_EQ(fake.urls.back(), std::string(kBase) + "/servers?search=MCP%20tools&limit=30&cursor=a%2Bb%3Dc%2F");
  // The same search in other letters within two minutes is answered from memory.
  size_t sent = fake.urls.size();
  // The explicit 30 matches the default used by the call before, so the cache goes by the limit in
  // effect and not by whether one was given.
  ASSERT_TRUE(search_mcp_registry(caches, get, kBase, "mcp TOOLS", 30, "a+b=c/"));
  EXPECT_EQ(fake.urls.size(), sent);
  // An empty cursor differs from a missing one: it is sent as "cursor=". It also differs from
  // "a+b=c/", so the cached answer does not apply.
  ASSERT_TRUE(search_mcp_registry(caches, get, kBase, "mcp TOOLS", 30, ""));
  EXPECT_EQ(fake.urls.back(), std::string(kBase) + "/servers?search=mcp%20TOOLS&limit=30&cursor=");

  // The same query "down" is used for each failure below. Every call reports its own reply, which
  // shows that failed searches are not cached.
  fake.reply = Err{"connection refused"};
  EXPECT_EQ(search_mcp_registry(caches, get, kBase, "down", std::nullopt, std::nullopt).error(),
            "Search request failed: connection refused");
  fake.reply = RegistryReply{404, "nope"};
  EXPECT_EQ(search_mcp_registry(caches, get, kBase, "down", std::nullopt, std::nullopt).error(),
            "Registry API returned HTTP 404 Not Found");
  // 299 lies in the success range, so the status check lets it through and the failure comes from
  // parsing the body. Only the prefix is compared because the parser's own text follows.
  fake.reply = RegistryReply{299, "nope"};
  EXPECT_EQ(search_mcp_registry(caches, get, kBase, "down", std::nullopt, std::nullopt).error().rfind(
                "Failed to parse registry response: ", 0),
            0u);
  // 599 has no standard reason phrase, so the message falls back to a placeholder.
  fake.reply = RegistryReply{599, ""};
  EXPECT_EQ(search_mcp_registry(caches, get, kBase, "down", std::nullopt, std::nullopt).error(),
            "Registry API returned HTTP 599 <unknown status code>");
}

TEST_F(McpRegistryTest, ReadingTheAnswer) {
  // Seven entries go in and two come out. The first "a" wins over the later one, and "old" is
  // dropped for an isLatest of false directly under _meta, while the same flag one level deeper
  // does not hide "deep". A missing name, a null description and a repeated key each drop their
  // entry without failing the whole answer.
  auto result = read_registry_response(R"({"servers":[
    {"server":{"name":"a","description":"first","version":"2","packages":[{"registryType":"npm","identifier":"pkg",
      "environmentVariables":[{"name":"KEY","isSecret":true}]}],"remotes":[{"type":"sse","url":"https://r",
      "headers":[{"name":"H","value":"v"}]}],"repository":{"url":"https://g"}}},
    {"server":{"name":"a","description":"older"}},
    {"server":{"name":"old"},"_meta":{"isLatest":false}},
    {"server":{"name":"deep"},"_meta":{"x":{"isLatest":false}}},
    {"server":{"description":"no name"}},
    {"server":{"name":"nulled","description":null}},
    {"server":{"name":"twice","name":"again"}}
  ]})");
  ASSERT_TRUE(result) << result.error();
  // Comparing text also fixes the key order. A missing description of a server becomes "", but
  // that of a variable or header becomes null. Without metadata the count is the number of entries
  // kept, here 2.
  EXPECT_EQ(dump_compact(*result),
            R"({"servers":[{"name":"a","description":"first","title":null,"version":"2","packages":[{"registryType":"npm",)"
            R"("identifier":"pkg","version":null,"environmentVariables":[{"name":"KEY","description":null,)"
            R"("isRequired":false,"isSecret":true}]}],"remotes":[{"type":"sse","url":"https://r","headers":[{"name":"H",)"
            R"("description":null,"value":"v","isRequired":false,"isSecret":false}]}],"repository":{"url":"https://g",)"
            R"("source":null}},{"name":"deep","description":"","title":null,"version":"","packages":[],"remotes":[],)"
            R"("repository":null}],"next_cursor":null,"count":2})");
  // A count given in the metadata wins over the length of the list: 57 is reported although no
  // server came back.
  result = read_registry_response(R"({"servers":[],"metadata":{"count":57,"nextCursor":"n1"}})");
  ASSERT_TRUE(result);
  EXPECT_EQ(dump_compact(*result), R"({"servers":[],"next_cursor":"n1","count":57})");
  EXPECT_FALSE(read_registry_response(R"({"servers":{}})"));
}

TEST_F(McpRegistryTest, HealthIsCheckedAtMostEveryFiveMinutes) {
  fake.reply = RegistryReply{503, ""};
  auto get = fake.getter();
  EXPECT_EQ(dump_compact(mcp_registry_health(caches, get, kBase)), R"({"available":false,"reason":"HTTP 503 Service Unavailable"})");
  // The probe is an ordinary search limited to one result.
  EXPECT_EQ(fake.urls, std::vector<std::string>{std::string(kBase) + "/servers?search=test&limit=1"});
  // The registry would now answer 200, yet the cached failure is returned and no second URL is
  // recorded. Unlike searches, failed health checks are remembered.
  fake.reply = RegistryReply{200, ""};
  EXPECT_EQ(mcp_registry_health(caches, get, kBase)["available"], false);
  EXPECT_EQ(fake.urls.size(), 1u);
  // Clearing the cache stands in for waiting five minutes.
  caches.health.clear();
  // The empty body is no obstacle: health is judged by the status alone.
  EXPECT_EQ(dump_compact(mcp_registry_health(caches, get, kBase)), R"({"available":true,"reason":null})");
  caches.health.clear();
  fake.reply = Err{"timed out"};
  EXPECT_EQ(dump_compact(mcp_registry_health(caches, get, kBase)), R"({"available":false,"reason":"timed out"})");
}

// The commands ask the registry that the settings name, through the program's HTTP client.
TEST_F(McpRegistryTest, CommandsAskTheConfiguredRegistryOverHttp) {
  (void)test::isolated_home();
  const std::string found =
      R"({"servers":[{"server":{"name":"io.x/fetch","version":"1.0.0"}}],"metadata":{"nextCursor":"n2","count":7}})";
  // The replies are used in order, the first for the search and the second for the health check.
  test::LoopbackHttpServer registry({test::http_reply("200 OK", found), test::http_reply("503 Service Unavailable", "")});
  // A failed ASSERT_TRUE only leaves this lambda, not the test that calls it.
  auto use_registry = [](std::optional<std::string> url) {
    ASSERT_TRUE(update_settings([&](AllSettings& doc) -> Status {
      doc.user.mcp_registry_url = url;
      return {};
    }));
  };
  // The spaces and the trailing slash must be removed before "/servers" is appended. The request
  // line checked below would otherwise contain a double slash.
  use_registry(" " + registry.base_url() + "/v0/ ");

  auto result = cmd::search_mcp_registry(caches, "fetch it", 5, "c1");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(dump_compact(*result),
            R"({"servers":[{"name":"io.x/fetch","description":"","title":null,"version":"1.0.0","packages":[],)"
            R"("remotes":[],"repository":null}],"next_cursor":"n2","count":7})");
  ASSERT_EQ(registry.requests().size(), 1u);
  EXPECT_TRUE(registry.requests()[0].starts_with("GET /v0/servers?search=fetch%20it&limit=5&cursor=c1 HTTP/1.1\r\n"))
      << registry.requests()[0];
  EXPECT_EQ(dump_compact(cmd::check_mcp_registry_health(caches)),
            R"({"available":false,"reason":"HTTP 503 Service Unavailable"})");
  EXPECT_TRUE(registry.requests().at(1).starts_with("GET /v0/servers?search=test&limit=1 HTTP/1.1\r\n"));

  // Nothing listening: the client's own text comes through.
  caches.searches.clear();
  // With both caches empty, the two commands have to try the closed port instead of answering from
  // memory.
  caches.health.clear();
  std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  use_registry(closed);
  auto failed = cmd::search_mcp_registry(caches, "fetch", std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Search request failed: ")) << failed.error();
  // The exact wording belongs to the HTTP client, so the test only requires that some text follows
  // the prefix.
  EXPECT_GT(failed.error().size(), std::string("Search request failed: ").size());
  OJson health = cmd::check_mcp_registry_health(caches);
  EXPECT_EQ(health["available"], false);
  EXPECT_FALSE(health["reason"].get<std::string>().empty());
  // The settings outlive this test, so the closed address must not be left for later ones.
  use_registry(std::nullopt);
}

}  // namespace
}  // namespace qd
