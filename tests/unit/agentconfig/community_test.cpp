// Community skills against a loopback catalogue (search, detail with its fallback download, install,
// health), the checks on skill ids and download addresses, and the pure parts of the changelog feed
// and the update check.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/community.hpp"
#include "extensions/community_skills.hpp"
#include "isolated_home.hpp"
#include "loopback_http.hpp"
#include "storage/boundary/expanded_text.hpp"
#include "task_runner.hpp"
#include "test_support.hpp"
#include "util/clock.hpp"
#include "wait_until.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::http_reply;
using test::LoopbackHttpServer;

// Runs the community skill calls against small HTTP servers on the loopback address and checks the
// replies, the files written and the requests made. This helper sends all three endpoints to one
// such server. The fixture's methods turn each asynchronous call into a blocking one through
// run_task, on a run time with a single blocking thread and with caches that last for one test.
// The .claude folder in the isolated home and the time scale outlive a test, so both are put back
// around each one. The download address, changelog and update checks are called directly and need
// no server.
CommunityEndpoints at(const std::string& base) { return {base, base, base}; }

// The count shows whether an answer came from a cache, whether a call was refused before reaching
// the network, and how often a failing call was tried.
size_t count_requests(const LoopbackHttpServer& server) { return server.requests().size(); }

class CommunityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fake that writes a large reply to a client that stopped reading must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    // Shortens the pauses between retries, so tests with failing connections do not wait them out
    // in full. The scale is global, and TearDown sets it back to 1.0.
    qd::test::set_test_time_scale(0.01);
    // An earlier run may have left skills here, and an install refuses to write over an existing
    // one.
    fs::remove_all(home / ".claude");
  }
  void TearDown() override {
    set_time_scale(1.0);
    fs::remove_all(home / ".claude");
  }
  // The catalogue calls on a run time of their own, to their end.
  Result<OJson> search(CommunityEndpoints e, std::string query, std::optional<uint32_t> limit) {
    // The fixture's caches are passed to every search, so a repeated query within one test can be
    // answered without a request.
    return test::run_task(search_community_skills(rt, caches, std::move(e), std::move(query), limit));
  }
  Result<OJson> skill_detail(CommunityEndpoints e, std::string source, std::string id) {
    return test::run_task(community_skill_detail(rt, std::move(e), std::move(source), std::move(id)));
  }
  Result<OJson> install(CommunityEndpoints e, std::string source, std::string id, std::string scope,
                        std::optional<std::string> cwd) {
    // No text check is passed on this path; the test of the browser's check calls
    // install_community_skill itself to supply one.
    return test::run_task(install_community_skill(rt, std::move(e), std::move(source), std::move(id), std::move(scope),
                                                  std::move(cwd)));
  }

  // Declared before the run time, so that no call still under way outlives them.
  CommunityCaches caches;
  // One blocking thread: a retry that waited on it would hold up everything else.
  Runtime rt{1, 1};
  // A reference to the isolated home, not a folder of this test's own, which is why the .claude
  // folder in it is cleared by hand.
  const fs::path& home = test::isolated_home();
  test::TempDir project;
};

TEST(CommunityChecks, SkillIdsSlugsAndDownloadAddresses) {
  EXPECT_EQ(validate_skill_id("").error(), "Skill ID cannot be empty");
  // One character over the limit; the id of exactly 256 characters further down is accepted.
  EXPECT_EQ(validate_skill_id(std::string(257, 'a')).error(), "Skill ID too long (max 256 characters)");
  EXPECT_EQ(validate_skill_id("has space").error(), "Skill ID contains invalid characters");
  EXPECT_TRUE(validate_skill_id("owner/repo:skill.beta"));
  EXPECT_TRUE(validate_skill_id(std::string(256, 'a')));

  // The slug is made from the part after the last slash: repo:my.skill has its colon turned into a
  // hyphen and its dot dropped, giving repo-myskill.
  EXPECT_EQ(community_skill_slug("owner/repo:my.skill"), "repo-myskill");
  // A trailing slash leaves nothing after it, so the slug is empty. Callers have to handle that,
  // and the install refuses such an id.
  EXPECT_EQ(community_skill_slug("owner/repo/"), "");
  // The last part is "..:x"; with its dots dropped and the colon replaced, what remains is -x,
  // which no longer refers to a parent folder.
  EXPECT_EQ(community_skill_slug("../..:x"), "-x");

  CommunityEndpoints standard;
  struct Case {
    std::string url, error;
  };
  // An empty error means the address is accepted. The host is compared as a whole, so a longer
  // name that merely begins with an allowed host is refused, and plain http is refused even for an
  // allowed host.
  const Case cases[] = {
      {"https://raw.githubusercontent.com/o/r/main/skills/s/SKILL.md", ""},
      {"https://skills.sh/x", ""},
      {"http://raw.githubusercontent.com/x", "Only HTTPS URLs allowed"},
      {"https://evil.example/x", "Host not allowed: evil.example"},
      {"https://raw.githubusercontent.com.evil.example/x", "Host not allowed: raw.githubusercontent.com.evil.example"},
      {"not a url", "Invalid URL: "},
  };
  for (const auto& c : cases) {
    auto st = validate_download_url(c.url, standard);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.url << " " << st.error();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().rfind(c.error, 0), 0u) << c.url << " -> " << st.error();
    }
  }
  // A local mirror over plain http is allowed on its own host and port only.
  auto mirror = at("http://127.0.0.1:4567");
  EXPECT_TRUE(validate_download_url("http://127.0.0.1:4567/a/SKILL.md", mirror));
  // Another port on the same machine is not the mirror, so the rule against plain http applies
  // again.
  EXPECT_EQ(validate_download_url("http://127.0.0.1:4568/a", mirror).error(), "Only HTTPS URLs allowed");
  EXPECT_EQ(validate_download_url("http://127.0.0.1.evil.example:4567/a", mirror).error().rfind("Host not allowed", 0), 0u);
}

TEST_F(CommunityTest, SearchChecksQueriesAndCachesResults) {
  // The entries cover three shapes. An empty name is filled from the last part of the id, so
  // owner/repo/my-skill gives my-skill. Missing installs and source become 0 and an empty string.
  // The array form holds its fields by position, with the id first, installs fourth and the source
  // fifth.
  const Json body = {{"skills",
                      {{{"id", "owner/repo/my-skill"}, {"name", ""}, {"installs", 7}, {"source", "owner/repo"}},
                       {{"id", "o/r/x"}, {"skillId", "sx"}, {"name", "Named"}},
                       Json::array({"a/b/arr", "", "", 3, "a/b"})}},
                     {"count", 3}};
  // One reply is enough for the whole test: the later search with another limit is served the same
  // one again.
  LoopbackHttpServer server({http_reply("200 OK", body.dump())});
  auto e = at(server.base_url());
  struct Case {
    std::string query, error;
  };
  // " a " is one character once trimmed, so it is too short. The bytes c2 85 are the UTF-8 form of
  // U+0085, a control character outside ASCII. That literal is split in two because b is a hex
  // digit and would otherwise be read as part of the escape.
  const Case bad[] = {
      {" a ", "Query must be at least 2 characters"},
      {std::string(201, 'q'), "Query too long (max 200 characters)"},
      {"ab\tc", "Query contains invalid characters"},
      {"a\xc2\x85" "b", "Query contains invalid characters"},
  };
  for (const auto& c : bad) EXPECT_EQ(search(e, c.query, std::nullopt).error(), c.error);
  // Bad queries are turned away before any request is made.
  EXPECT_EQ(count_requests(server), 0u);

  // The query is trimmed before it is sent but keeps its capital letter, and a missing limit goes
  // out as 20.
  auto hits = search(e, "  React ", std::nullopt);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(dump_compact(*hits),
            R"([{"id":"owner/repo/my-skill","name":"my-skill","skill_id":"my-skill","installs":7,"source":"owner/repo"},)"
            R"({"id":"o/r/x","name":"Named","skill_id":"sx","installs":0,"source":""},)"
            R"({"id":"a/b/arr","name":"arr","skill_id":"arr","installs":3,"source":"a/b"}])");
  ASSERT_EQ(count_requests(server), 1u);
  EXPECT_NE(server.requests()[0].find("GET /api/search?q=React&limit=20 "), std::string::npos) << server.requests()[0];
  EXPECT_NE(server.requests()[0].find("User-Agent: Quillmoor/0.1"), std::string::npos);
  // Answered from the cache: the stored key ignores letter case, and an explicit 20 equals the
  // default. The limit is part of the key, so asking for 5 below needs a second request.
  ASSERT_TRUE(search(e, "react", 20));
  EXPECT_EQ(count_requests(server), 1u);
  ASSERT_TRUE(search(e, "react", 5));
  EXPECT_EQ(count_requests(server), 2u);
}

TEST_F(CommunityTest, SearchFailures) {
  struct Case {
    std::string reply, error;
  };
  // The last case repeats the skills key. Many JSON parsers would quietly keep one of the two, but
  // here it counts as a parse failure.
  const Case cases[] = {
      {http_reply("500 Internal Server Error", "{}"), "Search API returned HTTP 500 Internal Server Error"},
      {http_reply("200 OK", R"({"count":1})"), "Failed to parse search results: missing field `skills`"},
      {http_reply("200 OK", R"({"skills":[{"name":"no id"}]})"), "Failed to parse search results: missing field `id`"},
      {http_reply("200 OK", R"({"skills":[],"skills":[]})"), "Failed to parse search results: "},
  };
  for (const auto& c : cases) {
    // All cases use the same query, so anything kept from the previous round could answer in place
    // of the new server.
    caches.searches.clear();
    LoopbackHttpServer server({c.reply});
    auto r = search(at(server.base_url()), "query", std::nullopt);
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    EXPECT_EQ(count_requests(server), 1u) << "an answer, whatever its status, is not asked again";
  }
  // Nothing listens on this port, so no answer arrives at all. Unlike an HTTP error status, that
  // is tried again, three attempts in total.
  auto down = at("http://127.0.0.1:" + std::to_string(test::closed_loopback_port()));
  auto r = search(down, "query", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Search request failed: Request failed after 3 attempts: ", 0), 0u) << r.error();
}

TEST_F(CommunityTest, DetailFallsBackToTheRawFileOnlyWhenTheCatalogueFails) {
  {
    // The replies are used in order: the 404 answers the catalogue's detail request, and the text
    // answers the raw file request that follows.
    LoopbackHttpServer server({http_reply("404 Not Found", "{}"), http_reply("200 OK", "# Skill text", "text/plain")});
    auto d = skill_detail(at(server.base_url()), "owner/repo", "tool");
    ASSERT_TRUE(d) << d.error();
    // The fallback address is built from the source and the id on the main branch, under
    // skills/tool here.
    std::string raw = server.base_url() + "/owner/repo/main/skills/tool/SKILL.md";
    // With no catalogue entry to draw on, the id is the source and skill joined, the description
    // is empty and installs is 0.
    EXPECT_EQ(dump_compact(*d), R"({"id":"owner/repo/tool","name":"tool","description":"","installs":0,"source":"owner/repo",)"
                                R"("content":"# Skill text","raw_url":")" + raw +
                                    R"(","skills_sh_url":null,"github_url":"https://github.com/owner/repo"})");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("GET /skills/owner/repo/tool ", 0), 0u) << requests[0];
    EXPECT_EQ(requests[1].rfind("GET /owner/repo/main/skills/tool/SKILL.md ", 0), 0u) << requests[1];
  }
  {
    // Both requests fail, so there is nothing left to try and the error names the skill together
    // with the HTTP status.
    LoopbackHttpServer server({http_reply("404 Not Found", "{}"), http_reply("404 Not Found", "")});
    EXPECT_EQ(skill_detail(at(server.base_url()), "owner/repo", "tool").error(),
              "Skill source unavailable — the repository owner/repo/tool may have been removed or restructured (HTTP 404)");
  }
  {
    // The raw address lies on a host that is not among the endpoints and comes back as null, while
    // the rest of the entry is kept. The name is the requested id, tool, not the catalogue's title
    // T, and install_count is reported as installs.
    Json detail = {{"id", "x"}, {"title", "T"}, {"description", "D"}, {"source", "o/r"}, {"install_count", 9},
                   {"content", "body"}, {"refs", {{"raw", "https://elsewhere.example/SKILL.md"}, {"github", "https://github.com/o/r"}, {"skills_sh", nullptr}}}};
    LoopbackHttpServer server({http_reply("200 OK", detail.dump())});
    auto d = skill_detail(at(server.base_url()), "o/r", "tool");
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(dump_compact(*d), R"({"id":"x","name":"tool","description":"D","installs":9,"source":"o/r","content":"body",)"
                                R"("raw_url":null,"skills_sh_url":null,"github_url":"https://github.com/o/r"})");
  }
  {
    // A successful status with an unusable body is an error in its own right and does not start
    // the fallback, hence the single request.
    LoopbackHttpServer server({http_reply("200 OK", R"({"title":"no id"})")});
    EXPECT_EQ(skill_detail(at(server.base_url()), "o/r", "tool").error(),
              "Failed to parse detail: missing field `id`");
    EXPECT_EQ(count_requests(server), 1u);
  }
  {
    // One byte above the limit, delivered inside the catalogue's answer, so the size rule covers
    // embedded content as well as downloads.
    Json detail = {{"id", "x"}, {"content", std::string(kSkillFileLimit + 1, 'a')}};
    LoopbackHttpServer server({http_reply("200 OK", detail.dump())});
    EXPECT_EQ(skill_detail(at(server.base_url()), "o/r", "tool").error(), "SKILL.md too large (max 1MB)");
  }
  EXPECT_EQ(skill_detail(CommunityEndpoints{}, "o/r", "bad id").error(), "Skill ID contains invalid characters");
}

TEST_F(CommunityTest, InstallWritesOneSkillFileAndNeverOverwrites) {
  // The content has no front matter, so the install has to add it, and the quotes in the
  // description must be escaped to keep that block valid.
  Json detail = {{"id", "x"}, {"description", "Says \"hi\""}, {"content", "plain body"}};
  LoopbackHttpServer server({http_reply("200 OK", detail.dump())});
  auto e = at(server.base_url());
  auto r = install(e, "o/r", "o/r:my.tool", "user", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // The folder is named by the slug: o/r:my.tool becomes r-mytool.
  fs::path file = home / ".claude/skills/r-mytool/SKILL.md";
  EXPECT_EQ(dump_compact(*r), R"({"success":true,"message":"Installed o/r:my.tool to )" + file.string() + R"("})");
  EXPECT_EQ(test::read_text(file), "---\nname: \"r-mytool\"\ndescription: \"Says \\\"hi\\\"\"\n---\n\nplain body");
  test::write_text(file, "edited by the user");
  // An existing skill is a normal reply with success false, not an error, and the user's edited
  // file keeps its text.
  auto again = install(e, "o/r", "o/r:my.tool", "user", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(dump_compact(*again), R"({"success":false,"message":"Skill already installed at )" + file.string() + R"("})");
  EXPECT_EQ(test::read_text(file), "edited by the user");

  struct Case {
    std::string scope;
    std::optional<std::string> cwd;
    std::string error;
  };
  // A missing working directory and an empty one are told apart, each with its own message.
  const Case refused[] = {
      {"global", std::nullopt, "Invalid scope: global. Must be \"user\" or \"project\""},
      {"project", std::nullopt, "Project scope requires a working directory (cwd)"},
      {"project", "", "Project scope requires a non-empty working directory"},
      {"project", "/no/such/folder", "Working directory does not exist: /no/such/folder"},
  };
  for (const auto& c : refused) EXPECT_EQ(install(e, "o/r", "tool", c.scope, c.cwd).error(), c.error);
  // The trailing slash leaves an empty slug, and without a slug there would be no folder of the
  // skill's own to write to.
  EXPECT_EQ(install(e, "o/r", "o/r/", "user", std::nullopt).error(), "Invalid skill id");
  // The refused installs above all used the id tool, so its folder would show up here if one of
  // them had written to the home after all.
  EXPECT_FALSE(fs::exists(home / ".claude/skills/tool"));

  // Project scope writes below the given working directory instead of the home.
  auto in_project = install(e, "o/r", "ptool", "project", project.path().string());
  ASSERT_TRUE(in_project) << in_project.error();
  EXPECT_TRUE(fs::exists(project.path() / ".claude/skills/ptool/SKILL.md"));
}

// A browser's install is checked on the text as it would be written, front matter added, and a refusal
// writes nothing.
TEST_F(CommunityTest, ABrowsersCheckSeesTheTextBeforeItIsWritten) {
  Json detail = {{"id", "x"}, {"description", "d"}, {"content", "Now: !`id`"}};
  LoopbackHttpServer server({http_reply("200 OK", detail.dump())});
  std::string seen;
  // Records the text it is handed and then gives a real verdict, so the test can compare what was
  // checked with what would have been written. It refers to a local variable, which stays alive
  // because run_task finishes the install before returning.
  SkillTextCheck check = [&seen](std::string_view text) {
    seen = text;
    return check_browser_expanded_text(text, "", "the skill o/r:t");
  };
  auto r = test::run_task(install_community_skill(rt, at(server.base_url()), "o/r", "o/r:t", "user", std::nullopt, check));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "!`id` in the skill o/r:t is a shell line the Claude tool runs when it loads the file; edit the file on that "
            "computer, or in the desktop window");
  // The text includes the front matter, with the slug r-t as its name, which shows that the check
  // comes after the file text is put together.
  EXPECT_EQ(seen, "---\nname: \"r-t\"\ndescription: \"d\"\n---\n\nNow: !`id`");
  // Not even the skill's folder is created when the check refuses.
  EXPECT_FALSE(fs::exists(home / ".claude/skills/r-t"));
}

TEST_F(CommunityTest, InstallDownloadsWithinTheLimitAndRefusesAnEmptyFile) {
  // Empty content in the catalogue's answer makes the install download the file from refs.raw.
  auto detail_without_content = [](const std::string& raw) {
    return http_reply("200 OK", Json{{"id", "x"}, {"content", ""}, {"refs", {{"raw", raw}}}}.dump());
  };
  struct Case {
    std::string download, error;
  };
  // The longest file still accepted; the cases below use it as it stands and with one byte more.
  std::string exact(kSkillFileLimit, 'a');
  // Announces 1048577 bytes, one more than 1024 * 1024, but sends just 100. The refusal therefore
  // has to come from the announced length, which is also why its message can give the number.
  std::string announced_over = "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\nConnection: close\r\n\r\n" + std::string(100, 'a');
  // Replies without a Content-Length reveal their size only as the bytes arrive, so the error for
  // those names the limit alone. An empty error marks an install that succeeds.
  const Case cases[] = {
      {http_reply("200 OK", "", "text/plain"), "No SKILL.md content available for this skill"},
      {announced_over, "SKILL.md too large (1048577 bytes, max 1MB)"},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + exact + "a", "SKILL.md too large (max 1MB)"},
      {http_reply("403 Forbidden", ""), "Failed to download SKILL.md (HTTP 403 Forbidden)"},
      {http_reply("200 OK", "---\nname: kept\n---\nx", "text/plain"), ""},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + exact, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The raw address must name the fake itself, which is only known once it listens: a second fake.
    LoopbackHttpServer raw({c.download});
    LoopbackHttpServer catalogue({detail_without_content(raw.base_url() + "/SKILL.md")});
    // The third endpoint has to be the second fake, since the download comes from an address on
    // that server.
    CommunityEndpoints e{catalogue.base_url(), catalogue.base_url(), raw.base_url()};
    // A fresh id for each case, or an earlier success would turn a later one into an already
    // installed reply.
    std::string id = "tool" + std::to_string(n++);
    auto r = install(e, "o/r", id, "user", std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE((*r)["success"].get<bool>());
    } else {
      ASSERT_FALSE(r) << id;
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(fs::exists(home / ".claude/skills" / id));
    }
  }
  // tool4 is the fifth case, counting from zero. Its text already begins with front matter, so it
  // is written unchanged, without a second block.
  EXPECT_EQ(test::read_text(home / ".claude/skills/tool4/SKILL.md"), "---\nname: kept\n---\nx");
}

TEST_F(CommunityTest, HealthIsCachedFailuresIncluded) {
  LoopbackHttpServer server({http_reply("404 Not Found", "")});
  auto e = at(server.base_url());
  EXPECT_EQ(dump_compact(test::run_task(community_health(rt, caches, e))), R"({"available":false,"reason":"HTTP 404 Not Found"})");
  // The second call gets the same failure from the cache; the request count below stays at one.
  EXPECT_EQ(dump_compact(test::run_task(community_health(rt, caches, e))), R"({"available":false,"reason":"HTTP 404 Not Found"})");
  ASSERT_EQ(count_requests(server), 1u);
  // The probe is an ordinary search with a limit of 1, not a separate health address.
  EXPECT_EQ(server.requests()[0].rfind("GET /api/search?q=test&limit=1 ", 0), 0u);
}

// A catalogue that drops the connection is asked three times, and between attempts the probe waits on a
// timer: the pool's one thread serves other work meanwhile.
TEST_F(CommunityTest, HealthRetriesLeaveThePoolFreeBetweenAttempts) {
  // Undoes the shortened scale from SetUp: the pause between attempts must be long enough for the
  // other work to run inside it.
  set_time_scale(1.0);
  // An empty reply closes the connection without an answer, which counts as a failed attempt and
  // leads to a retry.
  LoopbackHttpServer server({""});
  // Starts the probe in the background and returns at once, so the test can act while it is still
  // retrying.
  auto health = asio::co_spawn(rt.executor(), community_health(rt, caches, at(server.base_url())), asio::use_future);
  // Waits for the first attempt to arrive, so that the work posted next falls into the pause after
  // it.
  ASSERT_TRUE(test::wait_until([&] { return count_requests(server) > 0; }));
  ASSERT_EQ(count_requests(server), 1u);
  std::promise<size_t> attempts_seen_by_other_work;
  // Goes to the same single thread that the probe's blocking work uses. The lambda refers to local
  // variables, which is fine because the get() below waits for it to run.
  asio::post(rt.blocking_pool(), [&] { attempts_seen_by_other_work.set_value(count_requests(server)); });
  // Seeing 1 means the work ran before the second attempt. Had the pause occupied the thread, this
  // job would have waited behind it and counted more requests.
  EXPECT_EQ(attempts_seen_by_other_work.get_future().get(), 1u);
  // Waits for the probe to finish, which also keeps the server and caches in place for as long as
  // it uses them.
  OJson status = health.get();
  EXPECT_EQ(status["available"], false);
  EXPECT_EQ(status["reason"].get<std::string>().rfind("Request failed after 3 attempts: ", 0), 0u) << status.dump();
  EXPECT_EQ(count_requests(server), 3u);
}

TEST(Changelog, ParsesVersionsAndItems) {
  // The item before any heading is ignored, and 1.9.0 disappears because it has no items. "-item"
  // lacks the space after its dash and "  - " has no text, so neither counts, while an indented
  // item does. "### Sub" does not open a new version.
  auto entries = parse_changelog(
      "# Changelog\n* before any heading\n## 2.0.31 - 2025-10-31\r\n- Fixed a crash\r\n* Added a flag\r\n"
      "## 1.9.0\n## 1.2.3 - 2025-01-01 - hotfix\n-item\n  - \n    - indented item\nprose\n### Sub\n## 1.0.0\n- last\n");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].version, "2.0.31");
  EXPECT_EQ(entries[0].date, "2025-10-31");
  EXPECT_EQ(entries[0].changes, (std::vector<std::string>{"Fixed a crash", "Added a flag"}));
  EXPECT_EQ(entries[1].version, "1.2.3");
  // The heading is split at its first " - " only, so everything after the version stays in the
  // date, even a further dash.
  EXPECT_EQ(entries[1].date, "2025-01-01 - hotfix");
  EXPECT_EQ(entries[1].changes, (std::vector<std::string>{"indented item"}));
  EXPECT_EQ(entries[2].version, "1.0.0");
  EXPECT_EQ(entries[2].date, "");
}

TEST(UpdateCheck, ComparesVersionsAndPicksALinuxDownload) {
  // Builds a finished HTTP outcome by hand, so the update check can be judged without a network.
  auto answer = [](long status, const std::string& body) {
    HttpOutcome outcome;
    outcome.response = HttpClientResponse{.status = status, .body = body, .declared_length = {}};
    return outcome;
  };
  // Null leaves the assets field out altogether, as opposed to sending an empty list.
  auto release = [](const std::string& tag, Json assets) {
    Json r = {{"tag_name", tag}, {"html_url", "https://example.test/release"}};
    if (!assets.is_null()) r["assets"] = std::move(assets);
    return r.dump();
  };
  struct Case {
    std::string current, tag;
    bool has_update;
  };
  // Parts are compared as numbers, so 0.2.10 is newer than 0.2.9, and a pre-release ranks below
  // its own release: 0.3.0-beta.1 is offered 0.3.0, but 0.3.0 is not offered 0.3.0-rc.1. Tags that
  // do not give three numbers after an optional small v, such as v1.2 or V1.2.3, mean no update. A
  // plus sign before a number is accepted.
  const Case versions[] = {
      {"0.2.9", "v0.3.0", true},        {"0.2.9", "v0.2.9", false},   {"0.3.0-beta.1", "v0.3.0", true},
      {"0.3.0", "v0.3.0-rc.1", false},  {"0.2.9", "v0.2.10", true},   {"0.2.9", "release-5", false},
      {"0.2.9", "v1.2", false},         {"0.2.9", "V1.2.3", false},   {"0.2.9", "v+1.+2.+3", true},
  };
  for (const auto& c : versions) {
    OJson r = update_check_result(answer(200, release(c.tag, nullptr)), c.current);
    EXPECT_EQ(r["hasUpdate"], c.has_update) << c.current << " " << c.tag;
    // Only a small v is removed from the tag; V1.2.3 is reported as it stands.
    EXPECT_EQ(r["latestVersion"], c.tag.starts_with('v') ? c.tag.substr(1) : c.tag);
    // Without assets the download address falls back to the release page.
    EXPECT_EQ(r["downloadUrl"], "https://example.test/release");
  }
  auto url = [&](const Json& assets) {
    return update_check_result(answer(200, release("v9.0.0", assets)), "0.1.0")["downloadUrl"].get<std::string>();
  };
  // File endings are matched without regard to case, so App.DMG is recognised and preferred to the
  // text file listed before it.
  EXPECT_EQ(url(Json::parse(R"([{"name":"notes.txt","browser_download_url":"n"},{"name":"App.DMG","browser_download_url":"d"}])")), "d");
  EXPECT_EQ(url(Json::parse(R"([{"name":"a.zip","browser_download_url":"a"},{"name":"b.tar.gz","browser_download_url":"b"}])")), "b");
  // The order of preference decides, not the order in the list: the AppImage comes last and is
  // still chosen over the dmg and the deb.
  EXPECT_EQ(url(Json::parse(R"([{"name":"App.dmg","browser_download_url":"d"},{"name":"app.deb","browser_download_url":"deb"},)"
                            R"({"name":"App.AppImage","browser_download_url":"ai"}])")), "ai");
  EXPECT_EQ(url(Json::parse(R"([{"name":"a.zip","browser_download_url":"a"},{"name":"b.exe","browser_download_url":"b"}])")), "a");

  // The single answer for a check that could not be made: no update, empty fields and the current
  // version. An offline machine, an HTTP error, a body that is not JSON and an empty tag all lead
  // here instead of to an error.
  const std::string none = R"({"hasUpdate":false,"latestVersion":"","currentVersion":"0.2.9","downloadUrl":""})";
  HttpOutcome offline;
  // The response is left unset and only the error text is filled in, which is how a request that
  // got no answer is represented here.
  offline.error.text = "Could not connect";
  EXPECT_EQ(dump_compact(update_check_result(offline, "0.2.9")), none);
  EXPECT_EQ(dump_compact(update_check_result(answer(403, "{}"), "0.2.9")), none);
  EXPECT_EQ(dump_compact(update_check_result(answer(200, "not json"), "0.2.9")), none);
  EXPECT_EQ(dump_compact(update_check_result(answer(200, R"({"tag_name":""})"), "0.2.9")), none);
}

}  // namespace
}  // namespace qd
