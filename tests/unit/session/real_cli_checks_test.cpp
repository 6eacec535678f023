// The agent CLI checks with the real CLIs, through `quillmoor-desktop --stdio` the way the interface
// calls them: the versions they print, and the Codex login status before and after a key is saved with
// the CLI's own `login --with-api-key`. Run by tools/test-real-cli.sh; skipped elsewhere.
#include <cstdio>
#include <cstdlib>

#include "stdio_client.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;
using test::StdioApp;
namespace fs = std::filesystem;

class RealCliChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    claude_ = std::getenv("QD_REAL_CLAUDE");
    codex_ = std::getenv("QD_REAL_CODEX");
    if (!claude_ || !codex_) {
      if (std::getenv("QD_REAL_CLI_REQUIRED")) FAIL() << "QD_REAL_CLAUDE and QD_REAL_CODEX must be set";
      GTEST_SKIP() << "needs the real CLIs (tools/test-real-cli.sh)";
    }
    fs::create_directories(codex_home());
    test::write_text(codex_home() / "config.toml", "[analytics]\nenabled = false\n[features]\nplugins = false\n");
  }
  fs::path codex_home() const { return home_.path() / "codex-home"; }
  std::vector<std::string> env() const {
    return {"CODEX_HOME=" + codex_home().string(), "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
            "DISABLE_TELEMETRY=1", "DISABLE_AUTOUPDATER=1"};
  }

  const char* claude_ = nullptr;
  const char* codex_ = nullptr;
  test::TempDir home_;
};

TEST_F(RealCliChecks, VersionsAndCodexLogin) {
  StdioApp app(home_.path(), env());
  ASSERT_FALSE(StdioApp::failed(
      app.call("update_user_settings", {{"patch", {{"claude_path", claude_}, {"agent_binary_path", codex_}}}})));

  EXPECT_EQ(app.call("check_agent_cli", {{"agent", "claude"}}, 60s),
            (Json{{"agent", "claude"}, {"found", true}, {"path", claude_}, {"version", "2.1.346"}}));
  EXPECT_EQ(app.call("check_agent_cli", {{"agent", "codex"}}, 60s),
            (Json{{"agent", "codex"}, {"found", true}, {"path", codex_}, {"version", "codex-cli 0.172.0"}}));

  // The pinned Codex CLI prints its login status on standard error ("Not logged in", "API key configured
  // - sk-…"), which the check leaves to the log: only the exit status tells.
  Json before = app.call("check_codex_auth", Json::object(), 60s);
  EXPECT_EQ(before, (Json{{"installed", true},
                          {"version", "codex-cli 0.172.0"},
                          {"logged_in", false},
                          {"auth_method", nullptr},
                          {"status_text", ""}}));
  std::string login = "cd '" + home_.path().string() + "' && echo sk-test-real-cli-1234 | HOME='" +
                      home_.path().string() + "' CODEX_HOME='" + codex_home().string() + "' timeout 60 '" + codex_ +
                      "' login --with-api-key >/dev/null 2>&1";
  ASSERT_EQ(std::system(login.c_str()), 0);
  Json after = app.call("check_codex_auth", Json::object(), 60s);
  EXPECT_EQ(after, (Json{{"installed", true},
                         {"version", "codex-cli 0.172.0"},
                         {"logged_in", true},
                         {"auth_method", "unknown"},
                         {"status_text", ""}}));
}

}  // namespace
}  // namespace qd
