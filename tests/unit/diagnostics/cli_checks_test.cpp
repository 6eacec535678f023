/*
 * Drives the checks on the agent command line tools: finding a tool, reading its version, login
 * state and doctor report, and listing ways to install it. A test starts a check's task through
 * run(), which blocks until the value is there, and mostly compares the reply as compact JSON
 * text, so key order counts too. The tools are fakes on a pinned search path, switched into other
 * behaviour by QD_FAKE_ environment variables that must be set before the check starts and live
 * until it ends. The hanging cases also shrink the time limits.
 */
#include "commands/cli_checks.hpp"

#include <gtest/gtest.h>

#include "diag_support.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

using test::EnvVar;
using test::pinned_tools;
using test::run;

// Gives the full path, which is what a reply reports even when the check was given a bare name.
std::string fake(const char* name) { return (test::fake_tools_dir() / name).string(); }

// The version is the text before the first opening parenthesis, without the white space around it.
// The last row has two groups in parentheses and is still cut at the first.
TEST(CliChecks, VersionAndNodeTexts) {
  struct VersionCase {
    std::string output, version;
  } versions[] = {
      {"2.1.3 (Claude Code)\n", "2.1.3"},
      {"  \n", ""},
      {"0.50.0\n", "0.50.0"},
      {"vq-cli 0.50.0 (build 1) (x)", "vq-cli 0.50.0"},
  };
  for (const auto& c : versions) EXPECT_EQ(version_from_output(c.output), c.version) << c.output;

  // The number before the first dot must be at least 18. Leading "v"s and a plus sign are skipped,
  // and the dot may be absent. A number that is not all digits or is far too large makes the text
  // unusable, so 99999999999 does not pass as a very new Node.js.
  struct NodeCase {
    std::string output;
    bool ok;
  } nodes[] = {
      {"v16.20.2\n", false}, {"v18.0.0\n", true}, {"v20", true},      {"vv22.1.0", true}, {"+18.1", true},
      {"", false},           {"v1x.0", false},    {"v99999999999.0", false}, {"v-18.0", false},
  };
  for (const auto& c : nodes) EXPECT_EQ(node_version_text_ok(c.output), c.ok) << c.output;
}

TEST(CliChecks, CheckAgentCli) {
  // Agent names are matched by case, and an unknown one is an error. A known agent whose program
  // is absent is a successful reply with found set to false.
  auto unknown = run(check_agent_cli_with("Claude", "claude", pinned_tools()));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Unknown agent: Claude");

  auto missing = run(check_agent_cli_with("claude", "/nowhere/claude", pinned_tools()));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(dump_compact(to_json(*missing)), R"({"agent":"claude","found":false})");

  // The bare name is looked up on the pinned path, so the reply carries the path that was found,
  // not the name that was asked for.
  auto by_name = run(check_agent_cli_with("claude", "claude", pinned_tools()));
  ASSERT_TRUE(by_name.ok());
  EXPECT_EQ(dump_compact(to_json(*by_name)),
            R"({"agent":"claude","found":true,"path":")" + fake("claude") + R"(","version":"2.1.3"})");

  // Not on the pinned PATH: nothing of this machine is found.
  auto absent = run(check_agent_cli_with("codex", "codex", pinned_tools()));
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->found);
}

TEST(CliChecks, HangingVersionQueryEndsAtItsLimit) {
  EnvVar hang("QD_FAKE_CLAUDE_VERSION", "hang");
  // At 0.02 a limit of 10 s becomes 200 ms, well below the 5 s (times the build's slowdown) that
  // the elapsed time is held to.
  test::ScaledLimits fast(0.02);
  auto start = std::chrono::steady_clock::now();
  auto check = run(check_agent_cli_with("claude", fake("claude"), pinned_tools()));
  EXPECT_LT(test::seconds_since(start), test::ended_early_s());
  ASSERT_TRUE(check.ok());
  // Finding the program and asking its version are separate results: a tool that does not answer
  // is still found, just without a version.
  EXPECT_TRUE(check->found);
  EXPECT_FALSE(check->version.has_value());
}

TEST(CliChecks, CodexAuth) {
  struct Case {
    const char* mode;
    std::string reply;
  } cases[] = {
      {"chatgpt",
       R"({"installed":true,"version":"vq-cli 0.50.0","logged_in":true,"auth_method":"chatgpt","status_text":"Logged in using ChatGPT"})"},
      {"apikey",
       R"({"installed":true,"version":"vq-cli 0.50.0","logged_in":true,"auth_method":"api_key","status_text":"Logged in using an API key - sk-proj-***"})"},
      {"stderr",
       R"({"installed":true,"version":"vq-cli 0.50.0","logged_in":true,"auth_method":"unknown","status_text":""})"},
      {"out",
       R"({"installed":true,"version":"vq-cli 0.50.0","logged_in":false,"auth_method":null,"status_text":""})"},
  };
  for (const auto& c : cases) {
    // Made inside the loop so that each row's mode is in place before its own check starts the
    // tool.
    EnvVar mode("QD_FAKE_VQ_STATUS", c.mode);
    EXPECT_EQ(dump_compact(run(check_codex_auth_with("vq", pinned_tools()))), c.reply) << c.mode;
  }
  // There is no fake called "codex", so this is the reply for a missing tool. It keeps all five
  // keys and fills the unknown ones with null, where check_agent_cli_with leaves them out.
  EXPECT_EQ(dump_compact(run(check_codex_auth_with("codex", pinned_tools()))),
            R"({"installed":false,"version":null,"logged_in":false,"auth_method":null,"status_text":null})");

  EnvVar hang("QD_FAKE_VQ_STATUS", "hang");
  test::ScaledLimits fast(0.05);
  auto start = std::chrono::steady_clock::now();
  auto timed_out = run(check_codex_auth_with("vq", pinned_tools()));
  EXPECT_LT(test::seconds_since(start), test::ended_early_s());
  // The text names the full limit, although the scale cut the wait to 12 s × 0.05 = 600 ms.
  EXPECT_EQ(timed_out["status_text"], "timed out (12s)");
  EXPECT_EQ(timed_out["logged_in"], false);
}

TEST(CliChecks, CodexDoctor) {
  auto json = run(run_codex_doctor_with("vq", pinned_tools()));
  ASSERT_TRUE(json.ok());
  // A failed check inside the doctor's JSON is still a successful run; the report is passed on as
  // it came.
  EXPECT_EQ(dump_compact(*json), R"({"checks":[{"name":"auth","ok":false}]})");

  {
    EnvVar none("QD_FAKE_VQ_DOCTOR", "none");
    auto failed = run(run_codex_doctor_with("vq", pinned_tools()));
    ASSERT_FALSE(failed.ok());
    // Only the two ends of the message are compared, which leaves the detail in the parentheses
    // open.
    EXPECT_TRUE(failed.error().starts_with("codex doctor produced no JSON (")) << failed.error();
    EXPECT_TRUE(failed.error().ends_with("). stderr: doctor: broken")) << failed.error();
  }
  auto absent = run(run_codex_doctor_with("codex", pinned_tools()));
  ASSERT_FALSE(absent.ok());
  // A missing tool is an error here, while the login check above answers with installed set to
  // false.
  EXPECT_EQ(absent.error(), "Codex CLI not installed");

  EnvVar hang("QD_FAKE_VQ_DOCTOR", "hang");
  test::ScaledLimits fast(0.05);
  auto timed_out = run(run_codex_doctor_with("vq", pinned_tools()));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), "codex doctor timed out (25s)");
}

TEST(CliChecks, InstallMethods) {
  auto codex = run(detect_install_methods_with("codex", pinned_tools()));
  // The last piece needs the x delimiter: its text holds a closing parenthesis followed by a
  // quote, after "Node.js", which would end a plain raw string.
  EXPECT_EQ(dump_compact(codex),
            R"([{"id":"brew","name":"Homebrew","command":"brew install codex","available":false,)"
            R"("unavailable_reason":"Homebrew not installed"},)"
            R"x({"id":"npm","name":"npm (Node.js)","command":"npm install -g @openai/codex","available":true}])x");
  // A name that is not a known agent gets Claude's list of three methods, not an error.
  auto claude = run(detect_install_methods_with("anything", pinned_tools()));
  ASSERT_EQ(claude.size(), 3u);
  EXPECT_EQ(claude[1]["note"], "Deprecated — use native installer instead");
  EXPECT_EQ(claude[1]["command"], "npm install -g @anthropic-ai/claude-code");
  EXPECT_EQ(claude[2]["id"], "native");
  EXPECT_EQ(claude[2]["available"], true);
  EXPECT_TRUE(claude[2]["command"].get<std::string>().starts_with("curl -fsSL https://"));
  EXPECT_TRUE(claude[2]["command"].get<std::string>().ends_with("/install.sh | bash"));

  {
    // npm is there, but Node.js 16 is below 18, so the method is listed as unavailable. The note
    // on its being deprecated stays beside the reason.
    EnvVar old("QD_FAKE_NODE", "v16.20.2");
    auto methods = run(detect_install_methods_with("claude", pinned_tools()));
    EXPECT_EQ(methods[1]["available"], false);
    EXPECT_EQ(methods[1]["unavailable_reason"], "Requires Node.js 18+");
    EXPECT_EQ(methods[1]["note"], "Deprecated — use native installer instead");
  }
  {
    // A node that never answers counts as unusable, within the limit.
    EnvVar hang("QD_FAKE_NODE", "hang");
    test::ScaledLimits fast(0.02);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(node_version_ok(pinned_tools())));
    EXPECT_LT(test::seconds_since(start), test::ended_early_s());
  }
  // Without npm, node is never run: a hanging node would show as a wait.
  test::TempDir only_node;
  std::filesystem::create_symlink(test::fake_tools_dir() / "node", only_node / "node");
  EnvVar hang("QD_FAKE_NODE", "hang");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(node_version_ok(ToolSearch{only_node.path().string()})));
  // The scaled limits ended with the block above, so a node started here would wait out its full
  // limit.
  EXPECT_LT(test::seconds_since(start), 2);
}

}  // namespace
}  // namespace qd
