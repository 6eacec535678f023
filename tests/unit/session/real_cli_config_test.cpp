// The agents' own configuration edited through `quillmoor-desktop --stdio`, then honoured by the real
// CLIs against the fake model server: a permission rule lets `claude` write without asking, and a
// hand-written `config.toml` edited in place still starts the Codex tool with the changed model. Run by
// tools/test-real-cli.sh; skipped elsewhere.
#include <cstdlib>
#include <fstream>

#include "stdio_client.hpp"
#include "storage/settings.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;
using test::StdioApp;
namespace fs = std::filesystem;

// Each test builds a throwaway home, starts the application on it, changes an agent's
// configuration and then runs a session, so that the edit is judged by what the CLI did with it.
// The proof comes from files: the written target, the run's `events.jsonl` read by
// `stored_events`, and the model server's request log read by `models_asked_for`. The order is
// fixed: settings before `start_run`, then `start_session`, a wait for the idle state before any
// proof is read, and `stop_session` before standard input is closed.
class RealCliConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    claude_ = std::getenv("QD_REAL_CLAUDE");
    codex_ = std::getenv("QD_REAL_CODEX");
    model_url_ = std::getenv("QD_FAKE_MODEL_URL");
    model_log_ = std::getenv("QD_FAKE_MODEL_LOG");
    // One missing variable is enough to leave, because the test bodies use these pointers without
    // a null check. FAIL and GTEST_SKIP both return from here, and GoogleTest then does not run
    // the body. With QD_REAL_CLI_REQUIRED set, a missing variable counts as a failure and not as a
    // skip.
    if (!claude_ || !codex_ || !model_url_ || !model_log_) {
      if (std::getenv("QD_REAL_CLI_REQUIRED")) FAIL() << "the real CLIs and the fake model server must be set";
      GTEST_SKIP() << "needs the real CLIs (tools/test-real-cli.sh)";
    }
    fs::create_directories(work());
  }

  fs::path work() const { return home_.path() / "work"; }
  fs::path run_dir(const std::string& run_id) const { return home_.path() / ".da-deva-gui" / "runs" / run_id; }
  // The bus events of a type stored in the run's log.
  std::vector<Json> stored_events(const std::string& run_id, const std::string& type) const {
    std::vector<Json> out;
    std::ifstream in(run_dir(run_id) / "events.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto v = parse_json(line);
      // Lines that do not parse or hold no `event` are passed over. A log that cannot be opened
      // gives the same empty list as a log without such events.
      if (v && v->contains("event") && (*v)["event"].value("type", "") == type) out.push_back((*v)["event"]);
    }
    return out;
  }
  // The models of the requests the fake model server received for a prompt.
  std::vector<std::string> models_asked_for(const std::string& prompt) const {
    std::vector<std::string> out;
    std::ifstream in(model_log_);
    std::string line;
    while (std::getline(in, line)) {
      auto v = parse_json(line);
      // The log's path comes from the environment and not from this test's home, so it may hold
      // other requests too: the prompt has to be distinctive. A request without a model is kept as
      // an empty string, which fails a later comparison with a name.
      if (v && v->value("last_user_text", "").find(prompt) != std::string::npos) out.push_back(v->value("model", ""));
    }
    return out;
  }

  const char* claude_ = nullptr;
  const char* codex_ = nullptr;
  const char* model_url_ = nullptr;
  const char* model_log_ = nullptr;
  test::TempDir home_;
};

TEST_F(RealCliConfig, AProjectAllowRuleLetsClaudeWriteWithoutAsking) {
  StdioApp app(home_.path(), {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_TELEMETRY=1",
                              "DISABLE_AUTOUPDATER=1", "DISABLE_ERROR_REPORTING=1"});
  ASSERT_FALSE(StdioApp::failed(app.call("update_user_settings", {{"patch",
                                                                    {{"claude_path", claude_},
                                                                     {"auth_mode", "api"},
                                                                     {"anthropic_api_key", "dummy"},
                                                                     {"anthropic_base_url", model_url_}}}})));
  // Tools ask before they run unless a rule allows them.
  ASSERT_FALSE(StdioApp::failed(
      app.call("update_agent_settings", {{"agent", "claude"}, {"patch", {{"permission_mode", "default"}}}})));
  // The same rule is given twice, once with spaces around it. It must come back as the single
  // entry "Write", so the names are trimmed before duplicates are dropped.
  EXPECT_EQ(app.call("update_cli_permissions",
                     {{"scope", "project"}, {"category", "allow"}, {"rules", {" Write ", "Write"}}, {"cwd", work().string()}}),
            nullptr);
  auto permissions = app.call("get_cli_permissions", {{"cwd", work().string()}});
  EXPECT_EQ(permissions["project"], (Json{{"allow", {"Write"}}, {"deny", Json::array()}})) << permissions;
  EXPECT_EQ(permissions["projectError"], nullptr);

  auto target = work() / "allowed.txt";
  // The `[[write:…]]` marker carries the path to the fake model, which answers with a call of the
  // Write tool for that file.
  auto run = app.call("start_run", {{"prompt", "[[write:" + target.string() + "]] write it down"},
                                    {"cwd", work().string()},
                                    {"agent", "claude"}});
  ASSERT_FALSE(StdioApp::failed(run)) << run;
  const std::string run_id = run["id"];
  ASSERT_EQ(app.call("start_session", {{"runId", run_id}, {"mode", "new"}, {"sessionId", nullptr},
                                       {"initialMessage", nullptr}}),
            nullptr);
  // The first idle state marks the end of the turn; before it the target file may not exist yet.
  ASSERT_TRUE(app.wait_state(run_id, "idle", 1, 90s)) << app.process().err();
  EXPECT_EQ(test::read_text(target), "written by the fake model\n");
  // The file shows that the tool ran, and the empty list shows that it ran because of the rule and
  // not after a question.
  EXPECT_TRUE(stored_events(run_id, "permission_prompt").empty());
  EXPECT_EQ(app.call("stop_session", {{"runId", run_id}}), nullptr);
  app.process().close_stdin();
  EXPECT_EQ(app.process().wait_exit(), 0);
}

TEST_F(RealCliConfig, AHandWrittenCodexConfigEditedInPlaceStillStartsTheTool) {
  const fs::path codex_home = home_.path() / "codex-home";
  fs::create_directories(codex_home);
  fs::create_directories(home_.path() / "tmp");
  // The line endings, uneven spaces, single quotes and trailing comments are there to be lost: an
  // edit that wrote the file out anew would differ from the expected bytes.
  const std::string hand_written =
      "# Codex, tuned by hand\r\n"
      "model   =   'o3'      # the old favourite\r\n"
      "\r\n"
      "[analytics]   # nothing leaves this machine\r\n"
      "enabled = false\r\n"
      "[features]\r\n"
      "plugins = false # looks up hosts otherwise\r\n";
  test::write_text(codex_home / "config.toml", hand_written);
  auto settings = default_settings();
  settings.user.agent_binary_path = codex_;
  // The provider's model stays empty and `start_run` below names none, which leaves the one in
  // `config.toml` to decide.
  settings.user.codex_provider = CodexProviderCredential{.id = "fake",
                                                         .name = "Fake",
                                                         .base_url = std::string(model_url_) + "/v1",
                                                         .env_key = "FAKE_OPENAI_API_KEY",
                                                         .wire_api = "responses",
                                                         .model = "",
                                                         .api_key = "dummy"};
  fs::create_directories(home_.path() / ".da-deva-gui");
  ASSERT_TRUE(save_settings_to(home_.path() / ".da-deva-gui" / "settings.json", settings).ok());
  // The sandbox helper cannot live under the temporary folder, so the two are kept apart.
  StdioApp app(home_.path(), {"CODEX_HOME=" + codex_home.string(), "TMPDIR=" + (home_.path() / "tmp").string()});

  auto config = app.call("update_codex_config", {{"patch", {{"model", "o4-mini"}}}});
  EXPECT_EQ(config["model"], "o4-mini") << config;
  std::string edited = hand_written;
  // The four characters `'o3'` give way to `"o4-mini"`, quotes included; the spaces before the
  // comment stay as they were, so it moves right by five columns.
  edited.replace(edited.find("'o3'"), 4, "\"o4-mini\"");
  EXPECT_EQ(test::read_text(codex_home / "config.toml"), edited);

  const std::string prompt = "which model reads this config";
  auto run = app.call("start_run", {{"prompt", prompt}, {"cwd", work().string()}, {"agent", "codex"}});
  ASSERT_FALSE(StdioApp::failed(run)) << run;
  const std::string run_id = run["id"];
  ASSERT_EQ(app.call("start_session", {{"runId", run_id}}), nullptr) << app.process().err();
  ASSERT_TRUE(app.wait_state(run_id, "idle", 1, 90s)) << app.process().err();
  auto models = models_asked_for(prompt);
  // An empty list would let the loop below pass without comparing anything.
  ASSERT_FALSE(models.empty()) << app.process().err();
  for (const auto& model : models) EXPECT_EQ(model, "o4-mini");
  EXPECT_EQ(app.call("stop_session", {{"runId", run_id}}), nullptr);
  app.process().close_stdin();
  EXPECT_EQ(app.process().wait_exit(), 0);
}

}  // namespace
}  // namespace qd
