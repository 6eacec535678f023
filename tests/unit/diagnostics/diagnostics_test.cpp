/*
 * Checks the diagnostics report and the parts it is made of: findings on configuration files and
 * environment variables, the sandbox programs and the community catalogue check. The part tests
 * call one check directly on files or variables they set up. The report tests pass
 * run_diagnostics_with a DiagnosticsSources with fake tools, a registry address on the loopback
 * and small tasks that answer at once or wait an hour. A check that runs out of time must not hold
 * up the report: its field becomes null or false and the rest is still filled in.
 */
#include "commands/diagnostics.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/community.hpp"
#include "commands/service_health.hpp"
#include "diag_support.hpp"
#include "loopback_http.hpp"
#include "commands/command_caches.hpp"
#include "extensions/community_skills.hpp"
#include "storage/settings.hpp"
#include "temp_home.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::EnvVar;
using test::run;
using test::write_text;

// Flattens each finding to "scope|severity|message", so a whole list is compared at once and a
// mismatch prints readably. The file is left out and has to be checked separately.
std::vector<std::string> messages(const std::vector<ConfigIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.scope + "|" + i.severity + "|" + i.message);
  return out;
}

TEST(Diagnostics, ConfigFindings) {
  test::TempDir home, project;
  fs::path claude = home / ".claude";
  fs::create_directories(claude);
  fs::create_directories(project / ".claude");
  // Blank settings give no finding, so the only settings error expected below is the cut-off JSON
  // of the project.
  write_text(claude / "settings.json", "  \n");
  write_text(project / ".claude" / "settings.json", "{\"a\":");
  // "a" is a string and "b" is null, which are both allowed. The findings on "c" and "d" come in
  // key order, although the file has "d" first.
  write_text(claude / "keybindings.json", R"({"d":{},"c":1,"b":null,"a":"x"})");
  std::string cwd = project.path().string();
  // "ws" passes, "s" lacks its url, "n" has a type that is no string and is judged as stdio, and
  // "bad" is no object. The project is keyed twice, with and without a trailing slash, and the two
  // entries together must give exactly one local finding.
  write_text(home / ".claude.json",
             R"({"mcpServers":{"ws":{"type":"websocket"},"s":{"type":"sse"},"n":{"type":5},"bad":[]},)"
             R"("projects":{")" + cwd + R"(":{"mcpServers":null},")" + cwd + R"(/":{"mcpServers":1}}})");
  // Both servers are complete, one by url and one by command without a type, so this file must add
  // nothing to the findings.
  write_text(project / ".mcp.json", R"({"mcpServers":{"h":{"type":"http","url":"http://x"},"c":{"command":"run"}}})");

  auto found = check_agent_configs(home.path(), claude, cwd);
  ASSERT_EQ(found.settings.size(), 1u);
  EXPECT_EQ(found.settings[0].scope, "project");
  EXPECT_EQ(found.settings[0].severity, "error");
  EXPECT_TRUE(found.settings[0].message.starts_with("Invalid JSON: "));
  EXPECT_EQ(messages(found.keybindings),
            (std::vector<std::string>{"user|warning|Key \"c\" — value should be string or null (best-effort)",
                                      "user|warning|Key \"d\" — value should be string or null (best-effort)"}));
  EXPECT_EQ(messages(found.mcp), (std::vector<std::string>{
                                     "user|error|\"bad\" — entry must be an object",
                                     "user|error|\"n\" — missing \"command\" field (type=stdio)",
                                     "user|error|\"s\" — missing \"url\" field (type=sse)",
                                     "local|error|mcpServers must be an object",
                                 }));
  EXPECT_EQ(found.mcp[0].file, (home / ".claude.json").string());

  // Without a usable project only the user files count; an empty keybindings file is invalid JSON.
  write_text(claude / "keybindings.json", "");
  // An array is valid JSON, and the settings check reports nothing more about it.
  write_text(claude / "settings.json", "[1,2]");
  auto user_only = check_agent_configs(home.path(), claude, std::nullopt);
  EXPECT_TRUE(user_only.settings.empty());
  ASSERT_EQ(user_only.keybindings.size(), 1u);
  EXPECT_TRUE(user_only.keybindings[0].message.starts_with("Invalid JSON: "));
  // The three user entries "bad", "n" and "s" remain; the local finding is gone because no project
  // folder was given.
  EXPECT_EQ(user_only.mcp.size(), 3u);
}

// A plus sign and leading zeros are accepted, while a blank or a minus sign makes the value no
// integer. The range message shows the parsed number, so "+0002000000" is reported as 2000000; the
// other message shows the raw text. A value too large to parse counts as no integer, not as out of
// range.
TEST(Diagnostics, EnvRanges) {
  struct Case {
    const char* name;
    const char* value;
    std::vector<std::string> found;
  } cases[] = {
      {"BASH_MAX_OUTPUT_LENGTH", "0", {"BASH_MAX_OUTPUT_LENGTH=0 (valid range: 1–1000000)"}},
      {"BASH_MAX_OUTPUT_LENGTH", "+7", {}},
      {"BASH_MAX_OUTPUT_LENGTH", "007", {}},
      {"BASH_MAX_OUTPUT_LENGTH", " 7", {"BASH_MAX_OUTPUT_LENGTH= 7 — not a valid integer"}},
      {"TASK_MAX_OUTPUT_LENGTH", "-7", {"TASK_MAX_OUTPUT_LENGTH=-7 — not a valid integer"}},
      {"TASK_MAX_OUTPUT_LENGTH", "+0002000000", {"TASK_MAX_OUTPUT_LENGTH=2000000 (valid range: 1–1000000)"}},
      {"CLAUDE_CODE_MAX_OUTPUT_TOKENS", "128001", {"CLAUDE_CODE_MAX_OUTPUT_TOKENS=128001 (valid range: 1–128000)"}},
      {"CLAUDE_CODE_MAX_OUTPUT_TOKENS", "99999999999999999999", {"CLAUDE_CODE_MAX_OUTPUT_TOKENS=99999999999999999999 — not a valid integer"}},
  };
  for (const auto& c : cases) {
    EnvVar v(c.name, c.value);
    std::vector<std::string> got;
    // The check takes no arguments and looks at all its variables, so a bad value in another one,
    // set outside the test, would show up here as well.
    for (const auto& i : check_env_ranges()) {
      EXPECT_EQ(i.scope, "env");
      EXPECT_EQ(i.file, c.name);
      got.push_back(i.message);
    }
    EXPECT_EQ(got, c.found) << c.value;
  }
}

Task<ClaudeLogin> logged_in() { co_return ClaudeLogin{true, "dev@example.test"}; }
// Waits on a timer without holding a worker thread. The hour is not shrunk by the time scale, so a
// report can end early only by giving up on this task.
Task<ClaudeLogin> never_answers() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
  co_return ClaudeLogin{};
}
// The Runtime parameter is unused but belongs to the signature that the health checks in
// DiagnosticsSources have.
Task<bool> available(Runtime&) { co_return true; }
// Would answer true after its hour, so a null in the report shows that the check was abandoned,
// not that it answered.
Task<bool> hangs(Runtime&) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
  co_return true;
}

class DiagnosticsReport : public test::TempHomeTest {};

TEST_F(DiagnosticsReport, WholeReportOnFakes) {
  fs::path home = *home_dir();
  fs::create_directories(home / ".claude" / "locks");
  // The accented letter takes two bytes in UTF-8. The expected size_chars of 5 therefore counts
  // characters, where the file has 6 bytes.
  write_text(home / ".claude" / "CLAUDE.md", "héllo");
  write_text(home / ".claude" / "locks" / "a.lock", "");
  // The key's last four characters are what api_key_hint may show, and the channel must come back
  // in the cli part.
  write_text(home / ".claude" / "settings.json", R"({"apiKey":"sk-abcdef1234","autoUpdatesChannel":"latest"})");
  test::TempDir project;
  write_text(project / "AGENTS.md", "agents");
  write_text(project / ".claude" / "CLAUDE.md", "x");

  test::LoopbackHttpServer registry({test::http_reply("200 OK", R"({"latest":"2.1.3","stable":"2.0.9"})")});
  // The last two tasks are the community check and then the MCP check. Here the first answers and
  // the second hangs, which gives true and null in the services part.
  DiagnosticsSources sources{test::fake_tools_dir() / "claude", "vq", test::pinned_tools(), registry.base_url(),
                             logged_in, available, hangs};
  // Short enough that the hanging check ends the report early, long enough for the fakes' own answers
  // on a loaded machine under the sanitizers (the version query gets 1.5 s).
  test::ScaledLimits fast(0.15);
  auto start = std::chrono::steady_clock::now();
  OJson report = run(run_diagnostics_with(test::test_runtime(), project.path().string(), sources));
  EXPECT_LT(test::seconds_since(start), test::ended_early_s());

  EXPECT_EQ(dump_compact(report["cli"]),
            R"({"found":true,"version":"2.1.3","path":")" + (test::fake_tools_dir() / "claude").string() +
                R"(","latest":"2.1.3","stable":"2.0.9","auto_update_channel":"latest","ripgrep_available":true})");
  EXPECT_EQ(report["auth"]["has_oauth"], true);
  EXPECT_EQ(report["auth"]["oauth_account"], "dev@example.test");
  EXPECT_EQ(report["auth"]["api_key_hint"], "...1234");
  EXPECT_EQ(report["auth"]["api_key_source"], "settings");
  EXPECT_EQ(report["project"]["cwd"], project.path().string());
  EXPECT_EQ(report["project"]["skipped_project_scope"], false);
  // The user's file comes before the project's. AGENTS.md is not in this list but counted in one
  // of its own.
  EXPECT_EQ(dump_compact(report["project"]["claude_md_files"]),
            R"([{"path":")" + (home / ".claude" / "CLAUDE.md").string() + R"(","size_chars":5},{"path":")" +
                (project / ".claude" / "CLAUDE.md").string() + R"(","size_chars":1}])");
  EXPECT_EQ(report["project"]["agents_md_files"].size(), 1u);
  EXPECT_EQ(dump_compact(report["services"]), R"({"community_registry":true,"mcp_registry":null})");
  // The fake tools hold neither bubblewrap nor socat; Landlock is the kernel's to say.
  std::vector<std::string> system_keys;
  // Collected in the order the report holds them, so the comparison pins the order of the keys as
  // well as their names.
  for (const auto& [k, v] : report["system"].items()) system_keys.push_back(k);
  EXPECT_EQ(system_keys, (std::vector<std::string>{"sandbox_available", "sandbox_missing", "codex_sandbox", "lock_files"}));
  EXPECT_EQ(dump_compact(report["system"]["sandbox_missing"]), R"(["bwrap","socat"])");
  EXPECT_EQ(report["system"]["sandbox_available"], false);
  EXPECT_TRUE(report["system"]["codex_sandbox"].is_boolean());
  EXPECT_EQ(dump_compact(report["system"]["lock_files"]), R"(["a.lock"])");
  EXPECT_EQ(report["codex"]["auth_method"], "chatgpt");
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cli", "auth", "project", "configs", "services", "system", "codex"}));
  // Clears away the settings, notes and lock file, so that nothing later in this home reads them.
  fs::remove_all(home / ".claude");
}

// Claude's sandbox is there when both its programs are on the tools' path, whatever else is.
TEST(SandboxCheck, ClaudeNeedsBubblewrapAndSocat) {
  struct Case {
    std::vector<std::string> present;
    std::vector<std::string> missing;
  } cases[] = {
      {{}, {"bwrap", "socat"}},
      {{"bwrap"}, {"socat"}},
      {{"socat", "bwrap", "sandbox-exec"}, {}},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row, so programs from the row before cannot count as present.
    test::TempDir bin;
    for (const auto& name : c.present) {
      write_text(bin / name, "#!/bin/sh\n");
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    // The missing programs come in a fixed order, bwrap before socat. The third row shows that
    // neither the order of the present ones nor an extra program matters.
    EXPECT_EQ(check_sandboxes(ToolSearch{bin.path().string()}).claude_missing, c.missing) << c.present.size();
  }
}

// The report's catalogue check is the extensions page's health check: the configured catalogue, asked
// once, and the one answer both pages show.
TEST_F(DiagnosticsReport, TheCommunityCheckIsTheCataloguesOwnHealthCheck) {
  // Shared by both calls below; the second can answer without a request only because the first
  // left its result here.
  CommandCaches caches;
  test::LoopbackHttpServer catalogue({test::http_reply("503 Service Unavailable", "{}")});
  // Writes the catalogue address into the user settings, or removes it when given no value. Both
  // checks read the address from there, since neither gets it as an argument.
  auto point_at = [](std::optional<std::string> url) {
    return update_settings([&](AllSettings& doc) -> Status {
      doc.user.community_catalogue_url = url;
      return {};
    });
  };
  ASSERT_TRUE(point_at(catalogue.base_url()));
  EXPECT_FALSE(run(community_catalogue_available(test::test_runtime(), caches)));
  ASSERT_EQ(catalogue.requests().size(), 1u);
  EXPECT_TRUE(catalogue.requests()[0].starts_with("GET /api/search?q=test&limit=1 HTTP/1.1"))
      << catalogue.requests()[0];
  // Asks through the page's own command with the same cache. A failed answer is kept too: the 503
  // is reported again, with its reason, while the request count stays at one.
  OJson page = run(cmd::check_community_health(test::test_runtime(), caches.community));
  EXPECT_EQ(page["available"], false);
  EXPECT_TRUE(page["reason"].get<std::string>().starts_with("HTTP 503")) << page.dump();
  EXPECT_EQ(catalogue.requests().size(), 1u);
  // The catalogue server ends with this test, so its address must not stay in the settings.
  ASSERT_TRUE(point_at(std::nullopt));
}

// Every check times out at about the same moment: their cancellations and the children's ends meet on
// the run time's workers.
TEST_F(DiagnosticsReport, HangingChecksAndNoProject) {
  EnvVar rg("QD_FAKE_RG", "hang");
  EnvVar version("QD_FAKE_CLAUDE_VERSION", "hang");
  EnvVar status("QD_FAKE_VQ_STATUS", "hang");
  // Nobody listens on this port, so the registry request fails and "latest" becomes null.
  std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  // The tasks are the other way round from the whole-report test: now the community check hangs
  // and the MCP check answers.
  DiagnosticsSources sources{"claude", "vq", test::pinned_tools(), closed, never_answers, hangs, available};
  test::ScaledLimits fast(0.02);
  // Empty, blank and nonexistent folders are all treated as no project: the project scope is
  // skipped, but the report still repeats the text it was given.
  for (std::string cwd : {"", "   ", "/nonexistent/folder"}) {
    // A new capture in each round, so the timeout messages must be logged by this report and not
    // by an earlier one.
    test::LogCapture logs;
    auto start = std::chrono::steady_clock::now();
    OJson report = run(run_diagnostics_with(test::test_runtime(), cwd, sources));
    EXPECT_LT(test::seconds_since(start), test::ended_early_s());
    EXPECT_EQ(report["cli"]["found"], true);
    // The tool is found by lookup alone, so only its version is lost. A hanging ripgrep counts as
    // not available, which is false and not null.
    EXPECT_EQ(report["cli"]["version"], nullptr);
    EXPECT_EQ(report["cli"]["ripgrep_available"], false);
    EXPECT_EQ(report["cli"]["latest"], nullptr);
    EXPECT_EQ(report["auth"]["has_oauth"], false);
    EXPECT_EQ(report["auth"]["oauth_account"], nullptr);
    EXPECT_EQ(dump_compact(report["services"]), R"({"community_registry":null,"mcp_registry":true})");
    // The scale cut the wait to 12 s × 0.02 = 240 ms, but the text keeps the full limit.
    EXPECT_EQ(report["codex"]["status_text"], "timed out (12s)");
    EXPECT_EQ(report["project"]["cwd"], cwd);
    EXPECT_EQ(report["project"]["skipped_project_scope"], true);
    EXPECT_TRUE(logs.contains("[diagnostics] oauth check timed out"));
    EXPECT_TRUE(logs.contains("[diagnostics] community health check timed out"));
  }
}

}  // namespace
}  // namespace qd
