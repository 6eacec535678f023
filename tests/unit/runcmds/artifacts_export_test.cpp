#include <gtest/gtest.h>

#include "commands/artifacts.hpp"
#include "commands/export.hpp"
#include "runcmds_home.hpp"
#include "storage/events.hpp"

namespace qd {
namespace {

using test::make_run;
using test::read_text;
using test::store_run;
using test::write_text;

namespace fs = std::filesystem;

class Artifacts : public test::RunsHomeTest {};

TEST_F(Artifacts, RecordOrEmptyRecord) {
  const std::string id = "11111111-1111-4111-8111-111111111111";
  store_run(make_run(id));
  const auto file = runs_dir() / id / "artifacts.json";
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    bool warns;
    std::string reply;  // compact JSON; "" for the empty record
  };
  const Case cases[] = {
      {"no file", std::nullopt, false, ""},
      {"not UTF-8", std::string("{\"task_id\":\"\xFF\"}"), false, ""},
      {"no updated_at", R"({"task_id":"t","files_changed":[],"diff_summary":"","commands":[]})", true, ""},
      {"files_changed as text",
       R"({"task_id":"t","files_changed":"a","diff_summary":"","commands":[],"updated_at":"u"})", true, ""},
      {"repeated key",
       R"({"task_id":"t","task_id":"t","files_changed":[],"diff_summary":"","commands":[],"updated_at":"u"})", true,
       ""},
      {"an array", "[1]", true, ""},
      {"trailing text", R"({"task_id":"t","files_changed":[],"diff_summary":"","commands":[],"updated_at":"u"} x)",
       true, ""},
      {"extra key and null cost",
       R"({"updated_at":"u","extra":1,"cost_estimate":null,"commands":["ls"],"diff_summary":"d","files_changed":["a.c"],"task_id":"t"})",
       false, R"({"task_id":"t","files_changed":["a.c"],"diff_summary":"d","commands":["ls"],"updated_at":"u"})"},
      {"cost", R"({"task_id":"x","files_changed":[],"diff_summary":"","commands":[],"cost_estimate":2,"updated_at":"u"})",
       false, R"({"task_id":"x","files_changed":[],"diff_summary":"","commands":[],"cost_estimate":2.0,"updated_at":"u"})"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(file, ec);
    if (c.content) write_text(file, *c.content);
    test::LogCapture log;
    const auto before = now_rfc3339();
    auto artifact = get_run_artifacts(id);
    ASSERT_TRUE(artifact) << c.what;
    auto reply = dump_compact(run_artifact_to_json(*artifact));
    if (c.reply.empty()) {
      EXPECT_EQ(artifact->task_id, id) << c.what;
      EXPECT_TRUE(artifact->files_changed.empty() && artifact->commands.empty() && artifact->diff_summary.empty());
      EXPECT_FALSE(artifact->cost_estimate) << c.what;
      EXPECT_GE(artifact->updated_at, before) << c.what;
      EXPECT_TRUE(parse_rfc3339(artifact->updated_at)) << c.what;
      EXPECT_EQ(reply.find("cost_estimate"), std::string::npos);
    } else {
      EXPECT_EQ(reply, c.reply) << c.what;
    }
    size_t warnings = 0;
    for (const auto& line : log.lines())
      if (line.find("[artifacts] corrupt artifacts.json for run " + id + ", regenerating: ") != std::string::npos)
        ++warnings;
    EXPECT_EQ(warnings, c.warns ? 1u : 0u) << c.what;
    EXPECT_EQ(fs::exists(file), c.content.has_value()) << c.what;
    if (c.content) {
      EXPECT_EQ(read_text(file), *c.content) << c.what;
    }
  }
}

TEST_F(Artifacts, WrongKindOfValueNamesTheRecord) {
  auto r = parse_run_artifact("5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: integer `5`, expected struct RunArtifact");
}

TEST_F(Artifacts, HiddenRunsAreNotFound) {
  auto deleted = make_run("22222222-2222-4222-8222-222222222222");
  deleted.deleted_at = now_rfc3339();
  store_run(deleted);
  write_text(runs_dir() / deleted.id / "artifacts.json",
             R"({"task_id":"t","files_changed":[],"diff_summary":"","commands":[],"updated_at":"u"})");
  for (std::string id : {deleted.id, std::string("missing"), std::string("..")}) {
    auto r = get_run_artifacts(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "Run " + id + " not found");
    auto md = export_conversation(id);
    ASSERT_FALSE(md) << id;
    EXPECT_EQ(md.error(), "Run " + id + " not found");
  }
}

class Export : public test::RunsHomeTest {};

TEST_F(Export, MarkdownOfUserAndAssistantMessages) {
  const std::string id = "33333333-3333-4333-8333-333333333333";
  store_run(make_run(id));
  struct Case {
    const char* what;
    std::string log;
    std::string body;  // after the heading
  };
  auto line = [](int seq, const char* type, const char* payload) {
    return fmt::format(R"({{"id":"e{}","task_id":"r","seq":{},"type":"{}","payload":{},"timestamp":"T"}})", seq, seq,
                       type, payload) +
           "\n";
  };
  const Case cases[] = {
      {"two lines", line(1, "user", R"({"text":"Hello"})") + line(2, "assistant", R"({"text":"Hi there"})"),
       "## User\n\nHello\n\n---\n\n## Assistant\n\nHi there\n\n---\n\n"},
      {"message when text is absent", line(1, "assistant", R"({"message":"from message"})"),
       "## Assistant\n\nfrom message\n\n---\n\n"},
      {"text null or empty hides message",
       line(1, "assistant", R"({"text":null,"message":"m"})") + line(2, "user", R"({"text":"","message":"m"})"), ""},
      {"other types and payloads",
       line(1, "stdout", R"({"text":"o"})") + line(2, "stderr", R"({"text":"e"})") +
           line(3, "system", R"({"text":"s"})") + line(4, "command", R"({"text":"c"})") +
           line(5, "user", R"("plain")") + line(6, "user", R"({"text":5})"),
       ""},
      {"bus lines only", R"({"_bus":true,"event":{"text":"hi","type":"user_message"},"seq":1,"ts":"T"})" "\n", ""},
      {"no log", "", ""},
  };
  for (const auto& c : cases) {
    write_text(runs_dir() / id / "events.jsonl", c.log);
    auto md = export_conversation(id);
    ASSERT_TRUE(md) << c.what;
    EXPECT_EQ(*md, "# Conversation \xE2\x80\x94 " + id + "\n\n" + c.body) << c.what;
  }
}

TEST(HtmlExportPath, ExtensionRule) {
  struct Case {
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"/tmp/out.html", true},     {"/tmp/A.HTML", true},   {"out.htm", true},       {"/x/.a.Htm", true},
      {"/tmp/a.txt", false},       {"/tmp/a.html.txt", false}, {"/tmp/.html", false}, {"/tmp/html", false},
      {"/tmp/a.", false},          {"", false},             {"/", false},            {"/tmp/a.html/..", false},
      {"/tmp/x.html5", false},     {"/tmp/a.xhtml", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_html_export_path(c.path), c.allowed) << c.path;
}

class HtmlExport : public ::testing::Test {
 protected:
  Runtime rt{1, 1};
  test::TempDir dir;
  Status write(const fs::path& path, std::string content) {
    return test::run_task(rt, write_html_export(rt, path.string(), std::move(content)));
  }
};

TEST_F(HtmlExport, WritesReplacesAndRefuses) {
  test::LogCapture log;
  auto refused = write(dir / "a.txt", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "write_html_export: only .html/.htm paths allowed");
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
  EXPECT_TRUE(log.contains("[export] write_html_export rejected non-html path: " + (dir / "a.txt").string()));

  ASSERT_TRUE(write(dir / "A.HTML", "<p>one</p>"));
  EXPECT_EQ(read_text(dir / "A.HTML"), "<p>one</p>");
  fs::permissions(dir / "A.HTML", fs::perms(0640));
  ASSERT_TRUE(write(dir / "A.HTML", "<p>two</p>"));
  EXPECT_EQ(read_text(dir / "A.HTML"), "<p>two</p>");
  EXPECT_EQ(test::file_mode(dir / "A.HTML"), 0640u);

  // Past the command's own argument check, the write itself still refuses a path the OS would cut short.
  write_text(dir / "victim.txt", "keep");
  auto nul = write(fs::path((dir / "victim.txt").string() + std::string(1, '\0') + ".html"), "x");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "file name contained an unexpected NUL byte");
  EXPECT_EQ(read_text(dir / "victim.txt"), "keep");

  auto missing = write(dir / "no-such-folder" / "x.html", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(log.contains("[export] write_html_export failed: No such file or directory (os error 2)"));
}

TEST_F(HtmlExport, NeverWritesThroughALinkNorLeavesAHalfFile) {
  write_text(dir / "secret.txt", "keep");
  fs::create_symlink(dir / "secret.txt", dir / "link.html");
  auto through_link = write(dir / "link.html", "<p>x</p>");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_text(dir / "secret.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir / "link.html"));

  write_text(dir / "page.html", "old");
  Status big = Status{};
  {
    test::FileSizeLimit limit(64 * 1024);
    big = write(dir / "page.html", std::string(256 * 1024, 'x'));
  }
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "File too large (os error 27)");
  EXPECT_EQ(read_text(dir / "page.html"), "old");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 3u);  // secret.txt, link.html, page.html: no temporary file left behind
}

}  // namespace
}  // namespace qd
