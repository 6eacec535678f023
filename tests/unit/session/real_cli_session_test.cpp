// Live sessions end to end, the way the interface runs them: `quillmoor-desktop --stdio` starts the real
// `claude` and the real Codex app server, each against the project's fake model server on loopback, and
// the run is started, fed further messages and stopped through the commands; the stored record and
// event log are checked after each step. Run by tools/test-real-cli.sh; skipped elsewhere.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>

#include "stdio_client.hpp"
#include "storage/settings.hpp"
#include "util/random.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;
using test::StdioApp;
namespace fs = std::filesystem;

class RealCliSession : public ::testing::Test {
 protected:
  void SetUp() override {
    claude_ = std::getenv("QD_REAL_CLAUDE");
    codex_ = std::getenv("QD_REAL_CODEX");
    model_url_ = std::getenv("QD_FAKE_MODEL_URL");
    if (!claude_ || !codex_ || !model_url_) {
      if (std::getenv("QD_REAL_CLI_REQUIRED")) FAIL() << "QD_REAL_CLAUDE, QD_REAL_CODEX and QD_FAKE_MODEL_URL must be set";
      GTEST_SKIP() << "needs the real CLIs (tools/test-real-cli.sh)";
    }
    std::filesystem::create_directories(work());
  }

  std::filesystem::path work() const { return home_.path() / "work"; }
  // A Codex home (by default one of its own given as CODEX_HOME) kept offline, and the fake provider in
  // the settings file; the CLI from the settings unless it is left to be found.
  void set_up_codex(const fs::path& codex_home = {}, bool configured_path = true) {
    const fs::path folder = codex_home.empty() ? home_.path() / "codex-home" : codex_home;
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(home_.path() / "tmp");
    test::write_text(folder / "config.toml", "[analytics]\nenabled = false\n[features]\nplugins = false\n");
    auto settings = default_settings();
    if (configured_path) settings.user.agent_binary_path = codex_;
    settings.user.codex_provider = CodexProviderCredential{.id = "fake",
                                                           .name = "Fake",
                                                           .base_url = std::string(model_url_) + "/v1",
                                                           .env_key = "FAKE_OPENAI_API_KEY",
                                                           .wire_api = "responses",
                                                           .model = "",
                                                           .api_key = "dummy"};
    std::filesystem::create_directories(home_.path() / ".da-deva-gui");
    ASSERT_TRUE(save_settings_to(home_.path() / ".da-deva-gui" / "settings.json", settings).ok());
  }
  // The real claude, quiet about itself, talking to the fake model server with a dummy key.
  static std::vector<std::string> claude_env() {
    return {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_TELEMETRY=1", "DISABLE_AUTOUPDATER=1",
            "DISABLE_ERROR_REPORTING=1"};
  }
  void use_claude_with_fake_model(StdioApp& app) const {
    ASSERT_FALSE(StdioApp::failed(app.call("update_user_settings", {{"patch",
                                                                      {{"claude_path", claude_},
                                                                       {"auth_mode", "api"},
                                                                       {"anthropic_api_key", "dummy"},
                                                                       {"anthropic_base_url", model_url_}}}})));
  }
  // A Claude run of `prompt` started here in a new session and left idle; empty when it did not get there.
  std::string start_claude_session(StdioApp& app, const std::string& prompt = "say hi") const {
    auto run = app.call("start_run", {{"prompt", prompt}, {"cwd", work().string()}, {"agent", "claude"}});
    if (StdioApp::failed(run)) {
      ADD_FAILURE() << run;
      return {};
    }
    const std::string run_id = run["id"];
    auto started = app.call("start_session", {{"runId", run_id}, {"mode", "new"}, {"sessionId", nullptr},
                                              {"initialMessage", nullptr}});
    if (started != nullptr || !app.wait_state(run_id, "idle")) {
      ADD_FAILURE() << started << app.process().err();
      return {};
    }
    return run_id;
  }
  // The real claude run by hand in a terminal in the work folder with `args` (already quoted for the shell).
  int claude_in_terminal(const std::string& args) const {
    std::string env;
    for (const auto& v : claude_env()) env += v + " ";
    const std::string command = "cd '" + work().string() + "' && HOME='" + home_.path().string() + "' " + env +
                                "ANTHROPIC_BASE_URL='" + model_url_ + "' ANTHROPIC_API_KEY=dummy timeout 120 '" +
                                claude_ + "' " + args + " >/dev/null 2>&1";
    return std::system(command.c_str());
  }
  // The sandbox helper cannot live under the temporary folder, so the two are kept apart.
  std::vector<std::string> codex_env() const {
    return {"CODEX_HOME=" + (home_.path() / "codex-home").string(), "TMPDIR=" + (home_.path() / "tmp").string()};
  }
  std::filesystem::path run_dir(const std::string& run_id) const {
    return home_.path() / ".da-deva-gui" / "runs" / run_id;
  }
  Json stored_meta(const std::string& run_id) const {
    auto meta = parse_json(test::read_text(run_dir(run_id) / "meta.json"));
    return meta ? *meta : Json();
  }
  // The bus events stored in the run's log, in order.
  std::vector<Json> stored_events(const std::string& run_id, const std::string& type) const {
    std::vector<Json> out;
    std::ifstream in(run_dir(run_id) / "events.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto v = parse_json(line);
      if (v && v->contains("event") && (*v)["event"].value("type", "") == type) out.push_back((*v)["event"]);
    }
    return out;
  }
  // The statuses of the retries of the model API, among the other statuses the agent reports.
  std::vector<Json> stored_retries(const std::string& run_id) const {
    std::vector<Json> out;
    for (auto& e : stored_events(run_id, "system_status"))
      if (e.value("status", "") == "retrying") out.push_back(e);
    return out;
  }
  // The run record is written just after its event goes out.
  bool stored_status_becomes(const std::string& run_id, const std::string& status) const {
    return StdioApp::wait([&] { return stored_meta(run_id).value("status", "") == status; }, 10s);
  }
  std::vector<std::string> stored_texts(const std::string& run_id) const {
    std::vector<std::string> out;
    for (auto& e : stored_events(run_id, "message_complete")) out.push_back(e.value("text", ""));
    return out;
  }
  // The answer events of the run's prompts, as "type:resolution".
  std::vector<std::string> interaction_outcomes(const std::string& run_id) const {
    std::vector<std::string> out;
    std::ifstream in(run_dir(run_id) / "events.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto v = parse_json(line);
      if (!v || !v->contains("event")) continue;
      std::string type = (*v)["event"].value("type", "");
      if (type.starts_with("interaction_")) out.push_back(type + ":" + (*v)["event"].value("resolution", ""));
    }
    return out;
  }
  // The processes the application has started and not yet reaped.
  static std::vector<int> children_of(int pid) {
    std::vector<int> out;
    std::error_code ec;
    for (auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
      std::ifstream in(task.path() / "children");
      int child = 0;
      while (in >> child) out.push_back(child);
    }
    return out;
  }

  // The models of the requests the fake model server received for a prompt.
  static std::vector<std::string> models_asked_for(const std::string& prompt) {
    std::vector<std::string> out;
    const char* log = std::getenv("QD_FAKE_MODEL_LOG");
    if (!log) return out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      auto v = parse_json(line);
      if (v && v->value("last_user_text", "").find(prompt) != std::string::npos) out.push_back(v->value("model", ""));
    }
    return out;
  }

  const char* claude_ = nullptr;
  const char* codex_ = nullptr;
  const char* model_url_ = nullptr;
  test::TempDir home_;
};

TEST_F(RealCliSession, ClaudeSessionTakesTurnsAnswersAPermissionPromptAndStops) {
  StdioApp app(home_.path(), claude_env());
  ASSERT_NO_FATAL_FAILURE(use_claude_with_fake_model(app));
  // Tools ask before they run, so that a prompt reaches the interface.
  ASSERT_FALSE(StdioApp::failed(
      app.call("update_agent_settings", {{"agent", "claude"}, {"patch", {{"permission_mode", "default"}}}})));
  const std::string run_id = start_claude_session(app);
  ASSERT_FALSE(run_id.empty());
  auto meta = stored_meta(run_id);
  ASSERT_TRUE(meta["session_id"].is_string()) << meta;
  const std::string session_id = meta["session_id"];
  EXPECT_EQ(meta["conversation_ref"], (Json{{"kind", "claude_session"}, {"id", session_id}}));
  EXPECT_TRUE(stored_status_becomes(run_id, "idle"));
  EXPECT_EQ(stored_texts(run_id), (std::vector<std::string>{"Hello from the fake model."}));
  std::vector<std::string> states;
  for (auto& e : stored_events(run_id, "run_state")) states.push_back(e["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"spawning", "running", "idle"}));

  EXPECT_EQ(app.call("send_session_message", {{"runId", run_id}, {"message", "say hi again"}, {"skills", nullptr}}),
            nullptr);
  ASSERT_TRUE(app.wait_state(run_id, "idle", 2));
  EXPECT_EQ(stored_texts(run_id), (std::vector<std::string>{"Hello from the fake model.", "Hello from the fake model."}));
  EXPECT_EQ(stored_meta(run_id)["session_id"], session_id);

  // A tool that needs permission: the prompt reaches the interface and its answer goes back.
  auto target = work() / "notes.txt";
  EXPECT_EQ(app.call("send_session_message",
                     {{"runId", run_id}, {"message", "[[write:" + target.string() + "]] write it down"}}),
            nullptr);
  auto prompt = app.wait_event(run_id, "permission_prompt");
  ASSERT_TRUE(prompt) << test::read_text(run_dir(run_id) / "events.jsonl");
  EXPECT_EQ((*prompt)["tool_name"], "Write");
  EXPECT_EQ(app.call("respond_permission", {{"runId", run_id}, {"requestId", (*prompt)["request_id"]},
                                            {"behavior", "allow"}, {"updatedInput", (*prompt)["tool_input"]}}),
            nullptr);
  ASSERT_TRUE(app.wait_state(run_id, "idle", 3));
  EXPECT_EQ(test::read_text(target), "written by the fake model\n");
  auto texts = stored_texts(run_id);
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(texts.back().starts_with("Done. The tool said: ")) << texts.back();
  EXPECT_EQ(interaction_outcomes(run_id), (std::vector<std::string>{"interaction_response_started:allow",
                                                                    "interaction_resolved:allow"}));

  ASSERT_FALSE(children_of(app.process().pid()).empty());
  EXPECT_EQ(app.call("stop_session", {{"runId", run_id}}), nullptr);
  EXPECT_TRUE(app.wait_state(run_id, "stopped", 1, 10s));
  EXPECT_TRUE(stored_status_becomes(run_id, "stopped"));
  EXPECT_TRUE(StdioApp::wait([&] { return children_of(app.process().pid()).empty(); }, 10s));

  app.process().close_stdin();
  EXPECT_EQ(app.process().wait_exit(), 0);
}

// A side question sees the conversation and leaves the run untouched; a fork continues it in a new run,
// whose next turn reaches the model with the earlier messages.
TEST_F(RealCliSession, ClaudeAnswersASideQuestionAndAForkContinuesTheConversation) {
  const char* model_log = std::getenv("QD_FAKE_MODEL_LOG");
  ASSERT_NE(model_log, nullptr);
  StdioApp app(home_.path(), claude_env());
  ASSERT_NO_FATAL_FAILURE(use_claude_with_fake_model(app));
  const std::string secret = "the secret word is " + random_alphanumeric(8);
  auto run = app.call("start_run", {{"prompt", secret}, {"cwd", work().string()}, {"agent", "claude"}});
  ASSERT_FALSE(StdioApp::failed(run)) << run;
  const std::string run_id = run["id"];
  ASSERT_EQ(app.call("start_session", {{"runId", run_id}, {"mode", "new"}}), nullptr);
  ASSERT_TRUE(app.wait_state(run_id, "idle")) << app.process().err();
  EXPECT_TRUE(stored_status_becomes(run_id, "idle"));
  const std::string source_sid = stored_meta(run_id)["session_id"];

  // The side question, next to the live session, once the turn's last events are stored: the log has
  // not changed for half a second.
  std::string events_before = test::read_text(run_dir(run_id) / "events.jsonl");
  auto changed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(StdioApp::wait([&] {
    std::string now = test::read_text(run_dir(run_id) / "events.jsonl");
    if (now != events_before) {
      events_before = std::move(now);
      changed_at = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - changed_at >= 500ms;
  }, 60s)) << "the run's event log kept changing";
  const std::string meta_before = test::read_text(run_dir(run_id) / "meta.json");
  auto btw = app.call("side_question", {{"runId", run_id}, {"question", "[[btw]] which word was it?"}});
  ASSERT_TRUE(btw.is_string()) << btw;
  auto ended = [&] {
    size_t n = 0;
    for (const char* name : {"btw-complete", "btw-error"})
      for (auto& e : app.app_events(name)) n += e.value("btw_id", "") == btw;
    return n;
  };
  ASSERT_TRUE(StdioApp::wait([&] { return ended() > 0; }, 90s)) << app.process().err();
  // Once the question's reader has ended, a second terminal event would be in.
  EXPECT_TRUE(app.process().wait_for_stderr("[btw] side question process finished, btw_id=" + btw.get<std::string>(), 30))
      << app.process().err();
  EXPECT_EQ(ended(), 1u);
  ASSERT_EQ(app.app_events("btw-complete").size(), 1u) << dump_compact(Json(app.app_events("btw-error")));
  std::string answer;
  for (auto& e : app.app_events("btw-delta")) answer += e.value("text", "");
  EXPECT_EQ(answer, "Hello from the fake model.");
  EXPECT_EQ(test::read_text(run_dir(run_id) / "events.jsonl"), events_before);
  EXPECT_EQ(test::read_text(run_dir(run_id) / "meta.json"), meta_before);
  auto model_saw = [&](const std::string& marker) {
    std::optional<Json> found;
    std::ifstream in(model_log);
    for (std::string line; std::getline(in, line);)
      if (auto v = parse_json(line); v && v->value("last_user_text", "").find(marker) != std::string::npos) found = *v;
    return found;
  };
  auto btw_request = model_saw("[[btw]]");
  ASSERT_TRUE(btw_request);
  EXPECT_NE(dump_compact((*btw_request)["user_texts"]).find(secret), std::string::npos) << *btw_request;

  // The fork stops the live session and continues its conversation in a new run.
  auto forked = app.call("fork_session", {{"runId", run_id}}, 90s);
  ASSERT_TRUE(forked.is_string()) << forked;
  const std::string fork_id = forked;
  EXPECT_TRUE(stored_status_becomes(run_id, "stopped"));
  auto fork_meta = stored_meta(fork_id);
  EXPECT_EQ(fork_meta["parent_run_id"], run_id);
  EXPECT_EQ(fork_meta["status"], "pending");
  ASSERT_TRUE(fork_meta["session_id"].is_string()) << fork_meta;
  const std::string fork_sid = fork_meta["session_id"];
  EXPECT_NE(fork_sid, source_sid);
  EXPECT_EQ(fork_meta["conversation_ref"], (Json{{"kind", "claude_session"}, {"id", fork_sid}}));
  EXPECT_EQ(stored_texts(fork_id), stored_texts(run_id));

  ASSERT_EQ(app.call("start_session", {{"runId", fork_id}, {"mode", "resume"},
                                       {"initialMessage", "[[forked]] which word was it?"}}),
            nullptr);
  ASSERT_TRUE(app.wait_state(fork_id, "idle")) << app.process().err();
  auto fork_request = model_saw("[[forked]]");
  ASSERT_TRUE(fork_request);
  EXPECT_NE(dump_compact((*fork_request)["user_texts"]).find(secret), std::string::npos) << *fork_request;
  EXPECT_EQ(app.call("stop_session", {{"runId", fork_id}}), nullptr);

  app.process().close_stdin();
  EXPECT_EQ(app.process().wait_exit(), 0);
}

// A session taken in a terminal, imported and continued twice in the program, stays one log: the page
// syncs an imported run each time it opens it (the user leaves and comes back, then reloads), and the
// live turns the CLI wrote into its transcript are not stored again.
TEST_F(RealCliSession, AnImportedClaudeSessionContinuedTwiceStaysOneLogWhenOpenedAgain) {
  ASSERT_EQ(claude_in_terminal("-p 'say hi'"), 0);

  StdioApp app(home_.path(), claude_env());
  ASSERT_NO_FATAL_FAILURE(use_claude_with_fake_model(app));
  auto found = app.call("discover_cli_sessions", {{"cwd", work().string()}, {"agent", "claude"}}, 60s);
  ASSERT_TRUE(found.contains("sessions") && found["sessions"].size() == 1) << found;
  const std::string session_id = found["sessions"][0]["sessionId"];
  auto imported = app.call("import_cli_session", {{"sessionId", session_id}, {"cwd", work().string()}, {"agent", "claude"}}, 60s);
  ASSERT_TRUE(imported.contains("runId")) << imported;
  const std::string run_id = imported["runId"];
  auto open_again = [&] {
    auto synced = app.call("sync_cli_session", {{"runId", run_id}}, 60s);
    EXPECT_EQ(synced.value("newEvents", -1), 0) << synced;
  };
  open_again();

  // Continued: the page resumes the CLI's session with the message, then sends the next one to it.
  ASSERT_EQ(app.call("start_session", {{"runId", run_id}, {"mode", "resume"}, {"sessionId", session_id},
                                       {"initialMessage", "say hi again"}}),
            nullptr);
  ASSERT_TRUE(app.wait_state(run_id, "idle")) << app.process().err();
  EXPECT_EQ(app.call("send_session_message", {{"runId", run_id}, {"message", "and once more"}}), nullptr);
  ASSERT_TRUE(app.wait_state(run_id, "idle", 2)) << app.process().err();
  EXPECT_TRUE(stored_status_becomes(run_id, "idle"));
  open_again();
  open_again();
  EXPECT_EQ(app.call("stop_session", {{"runId", run_id}}), nullptr);
  EXPECT_TRUE(stored_status_becomes(run_id, "stopped"));
  open_again();
  // The CLI kept the live turns in the transcript the syncs read.
  const std::string transcript = test::read_text(stored_meta(run_id)["cli_session_path"].get<std::string>());
  for (const char* prompt : {"say hi again", "and once more"}) EXPECT_NE(transcript.find(prompt), std::string::npos) << prompt;

  std::vector<std::string> prompts, uuids, ids;
  for (auto& e : stored_events(run_id, "user_message")) {
    prompts.push_back(e.value("text", ""));
    uuids.push_back(e.value("uuid", ""));
  }
  for (auto& e : stored_events(run_id, "message_complete")) ids.push_back(e.value("message_id", ""));
  EXPECT_EQ(prompts, (std::vector<std::string>{"say hi", "say hi again", "and once more"}));
  EXPECT_EQ(std::set<std::string>(uuids.begin(), uuids.end()).size(), uuids.size());
  EXPECT_EQ(stored_texts(run_id), std::vector<std::string>(3, "Hello from the fake model."));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  // The import's turn and the two the session reported.
  EXPECT_EQ(stored_events(run_id, "usage_update").size(), 3u);

  app.process().close_stdin();
  EXPECT_EQ(app.process().wait_exit(), 0);
}

TEST_F(RealCliSession, CodexSessionTakesTurnsApprovalsAndAQuestionAndStops) {
  ASSERT_NO_FATAL_FAILURE(set_up_codex());
  StdioApp app(home_.path(), codex_env());

  auto run = app.call("start_run", {{"prompt", "say hi"}, {"cwd", work().string()}, {"agent", "codex"},
                                    {"model", "gpt-5.5"}});
  ASSERT_FALSE(StdioApp::failed(run)) << run;
  ASSERT_EQ(run["execution_path"], "session_actor") << run;
  const std::string run_id = run["id"];

  ASSERT_EQ(app.call("start_session", {{"runId", run_id}}), nullptr) << app.process().err();
  ASSERT_TRUE(app.wait_state(run_id, "idle")) << app.process().err();
  auto meta = stored_meta(run_id);
  ASSERT_TRUE(meta["conversation_ref"].is_object()) << meta;
  EXPECT_EQ(meta["conversation_ref"]["kind"], "codex_thread");
  const std::string thread = meta["conversation_ref"]["id"];
  EXPECT_TRUE(stored_status_becomes(run_id, "idle"));
  EXPECT_EQ(stored_texts(run_id), (std::vector<std::string>{"Hello from the fake model."}));

  EXPECT_EQ(app.call("send_session_message", {{"runId", run_id}, {"message", "say hi again"}}), nullptr);
  ASSERT_TRUE(app.wait_state(run_id, "idle", 2));
  EXPECT_EQ(stored_texts(run_id), (std::vector<std::string>{"Hello from the fake model.", "Hello from the fake model."}));
  EXPECT_EQ(stored_meta(run_id)["conversation_ref"]["id"], thread);

  // A command outside the sandbox asks for approval: allowed once, denied once.
  for (const std::string behavior : {"allow", "deny"}) {
    size_t turn = stored_texts(run_id).size() + 1;
    EXPECT_EQ(app.call("send_session_message", {{"runId", run_id}, {"message", "[[escalate]] " + behavior}}), nullptr);
    auto prompt = app.wait_event(run_id, "permission_prompt", turn - 2);
    ASSERT_TRUE(prompt) << app.process().err();
    EXPECT_EQ((*prompt)["tool_name"], "Bash");
    EXPECT_EQ(app.call("respond_permission", {{"runId", run_id}, {"requestId", (*prompt)["request_id"]},
                                              {"behavior", behavior}}),
              nullptr);
    ASSERT_TRUE(app.wait_state(run_id, "idle", turn));
    auto texts = stored_texts(run_id);
    ASSERT_EQ(texts.size(), turn);
    EXPECT_TRUE(texts.back().starts_with("Done. The tool said: ")) << texts.back();
    std::string expected = behavior == "allow" ? "hello-from-escalation" : "rejected by user";
    EXPECT_NE(texts.back().find(expected), std::string::npos) << texts.back();
  }
  EXPECT_EQ(interaction_outcomes(run_id),
            (std::vector<std::string>{"interaction_response_started:allow", "interaction_resolved:allow",
                                      "interaction_response_started:deny", "interaction_resolved:deny"}));

  // A file written outside the workspace asks for approval of the change. The sandbox lets the agent
  // write under the temporary folders, so the file goes into the build folder, or into /var/tmp when
  // the build folder is itself under a temporary folder (a fresh clone in /tmp).
  auto outside_root = test::binary_dir();
  for (const std::string& tmp : {std::string("/tmp/"), std::filesystem::temp_directory_path().string()})
    if (outside_root.string().starts_with(tmp)) outside_root = "/var/tmp";
  auto outside = outside_root / ("real-cli-outside-" + random_alphanumeric(8));
  size_t idle_turns = 4;
  {
    std::filesystem::create_directories(outside);
    struct Remove {
      std::filesystem::path path;
      ~Remove() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    } remove_outside{outside};
    EXPECT_EQ(app.call("send_session_message",
                       {{"runId", run_id}, {"message", "[[patch:" + (outside / "notes.txt").string() + "]] write it"}}),
              nullptr);
    auto change = app.wait_event(run_id, "permission_prompt", 3);
    ASSERT_TRUE(change) << app.process().err();
    // The prompt shows the file and the change, as the server described its item just before.
    EXPECT_EQ((*change)["tool_name"], "Edit");
    EXPECT_EQ((*change)["tool_input"]["file_path"], (outside / "notes.txt").string()) << *change;
    ASSERT_TRUE((*change)["tool_input"]["changes"].is_array()) << *change;
    EXPECT_EQ((*change)["tool_input"]["changes"][0]["kind"]["type"], "add");
    EXPECT_EQ((*change)["tool_input"]["changes"][0]["diff"], "written by the fake model\n");
    EXPECT_EQ(app.call("respond_permission", {{"runId", run_id}, {"requestId", (*change)["request_id"]},
                                              {"behavior", "allow"}}),
              nullptr);
    ASSERT_TRUE(app.wait_state(run_id, "idle", ++idle_turns));
    EXPECT_EQ(test::read_text(outside / "notes.txt"), "written by the fake model\n");
    EXPECT_NE(stored_texts(run_id).back().find("Success."), std::string::npos) << stored_texts(run_id).back();
  }

  // A question of the agent, answered by the user.
  EXPECT_EQ(app.call("send_session_message", {{"runId", run_id}, {"message", "[[ask]] pick a colour"}}), nullptr);
  std::optional<Json> question;
  ASSERT_TRUE(StdioApp::wait([&] {
    for (auto& e : app.events_of(run_id, "tool_start"))
      if (e.value("tool_name", "") == "AskUserQuestion") question = e;
    return question.has_value();
  }, 90s));
  EXPECT_EQ((*question)["input"]["questions"][0]["id"], "colour");
  EXPECT_EQ(app.call("respond_user_input", {{"runId", run_id}, {"requestId", (*question)["tool_use_id"]},
                                            {"answers", {{"colour", "Blue"}}}}),
            nullptr);
  ASSERT_TRUE(app.wait_state(run_id, "idle", ++idle_turns));
  EXPECT_EQ(stored_texts(run_id).back(), R"(Done. The tool said: {"answers":{"colour":{"answers":["Blue"]}}})");

  // The provider refuses: the turn ends at once with the provider's own message.
  EXPECT_EQ(app.call("send_session_message", {{"runId", run_id}, {"message", "[[refuse]] please"}}), nullptr);
  ASSERT_TRUE(app.wait_state(run_id, "idle", ++idle_turns, 30s));
  EXPECT_EQ(app.events_of(run_id, "run_state").back()["error"], "fake: this request is refused on purpose");

  EXPECT_EQ(app.call("stop_session", {{"runId", run_id}}), nullptr);
  EXPECT_TRUE(app.wait_state(run_id, "stopped", 1, 10s));
  EXPECT_TRUE(stored_status_becomes(run_id, "stopped"));
  EXPECT_TRUE(StdioApp::wait([&] { return children_of(app.process().pid()).empty(); }, 10s));

  app.process().close_stdin();
  EXPECT_EQ(app.process().wait_exit(), 0);
}

// A Codex run answers a side question from an exec process; its live session forks through its app
// server without a notice reaching the run, and the fork continues the conversation; the model list
// comes from a short-lived app server of the same CLI.
TEST_F(RealCliSession, CodexAnswersASideQuestionForksItsLiveSessionAndListsItsModels) {
  const char* model_log = std::getenv("QD_FAKE_MODEL_LOG");
  ASSERT_NE(model_log, nullptr);
  ASSERT_NO_FATAL_FAILURE(set_up_codex());
  StdioApp app(home_.path(), codex_env());

  auto models = app.call("get_codex_models", {{"forceRefresh", true}}, 90s);
  ASSERT_TRUE(models.is_object()) << models;
  ASSERT_FALSE(models["models"].empty());
  EXPECT_NE(models["models"][0]["value"], "gpt-5.6-sol") << "the fallback list came back: " << models;

  const std::string secret = "the secret word is " + random_alphanumeric(8);
  auto run = app.call("start_run", {{"prompt", secret}, {"cwd", work().string()}, {"agent", "codex"},
                                    {"model", "gpt-5.5"}});
  ASSERT_FALSE(StdioApp::failed(run)) << run;
  const std::string run_id = run["id"];
  ASSERT_EQ(app.call("start_session", {{"runId", run_id}}), nullptr) << app.process().err();
  ASSERT_TRUE(app.wait_state(run_id, "idle")) << app.process().err();
  const std::string thread = stored_meta(run_id)["conversation_ref"]["id"];

  // A side question runs in a read-only exec process of its own.
  auto btw = app.call("side_question", {{"runId", run_id}, {"question", "[[btw]] anything?"}});
  ASSERT_TRUE(btw.is_string()) << btw;
  auto ended = [&](const char* name) {
    size_t n = 0;
    for (auto& e : app.app_events(name)) n += e.value("btw_id", "") == btw;
    return n;
  };
  ASSERT_TRUE(StdioApp::wait([&] { return ended("btw-complete") + ended("btw-error") > 0; }, 90s));
  EXPECT_EQ(ended("btw-complete"), 1u) << dump_compact(Json(app.app_events("btw-error")));
  std::string answer;
  for (auto& e : app.app_events("btw-delta")) answer += e.value("text", "");
  EXPECT_EQ(answer, "Hello from the fake model.");

  auto forked = app.call("fork_session", {{"runId", run_id}}, 90s);
  ASSERT_TRUE(forked.is_string()) << forked << app.process().err();
  const std::string fork_id = forked;
  auto fork_meta = stored_meta(fork_id);
  EXPECT_EQ(fork_meta["parent_run_id"], run_id);
  EXPECT_EQ(fork_meta["status"], "pending");
  EXPECT_EQ(fork_meta["conversation_ref"]["kind"], "codex_thread");
  EXPECT_NE(fork_meta["conversation_ref"]["id"], thread);
  EXPECT_EQ(stored_texts(fork_id), stored_texts(run_id));
  // The source stays live and takes another turn; the server's notice about hydrating the whole history
  // (what a fork without "excludeTurns" draws) never reached it.
  EXPECT_EQ(app.call("send_session_message", {{"runId", run_id}, {"message", "say hi again"}}), nullptr);
  ASSERT_TRUE(app.wait_state(run_id, "idle", 2));
  {
    std::ifstream log(run_dir(run_id) / "events.jsonl");
    for (std::string line; std::getline(log, line);) EXPECT_EQ(line.find("hydration"), std::string::npos) << line;
  }

  // The source's app server holds the forked thread while it lives; another server can open it after.
  EXPECT_EQ(app.call("stop_session", {{"runId", run_id}}), nullptr);
  ASSERT_EQ(app.call("start_session", {{"runId", fork_id}, {"initialMessage", "[[forked]] which word was it?"}}), nullptr)
      << app.process().err();
  ASSERT_TRUE(app.wait_state(fork_id, "idle")) << app.process().err();
  std::optional<Json> request;
  std::ifstream in(model_log);
  for (std::string line; std::getline(in, line);)
    if (auto v = parse_json(line); v && v->value("last_user_text", "").find("[[forked]]") != std::string::npos)
      request = *v;
  ASSERT_TRUE(request);
  EXPECT_NE(dump_compact((*request)["user_texts"]).find(secret), std::string::npos) << *request;
  // The fork's session resumed its thread without the history, so no deprecation notice reached it.
  for (auto& notice : stored_events(fork_id, "command_output")) {
    std::string text = notice.value("content", "");
    EXPECT_EQ(text.find("hydrat"), std::string::npos) << notice;
    EXPECT_EQ(text.find("deprecat"), std::string::npos) << notice;
  }

  EXPECT_EQ(app.call("stop_session", {{"runId", fork_id}}), nullptr);
  app.process().close_stdin();
  EXPECT_EQ(app.process().wait_exit(), 0);
}

// The model API fails and the CLIs retry on their own: the retries show as statuses, the broken attempts
// leave nothing behind, and the answer that finally came is the only one kept.
TEST_F(RealCliSession, ClaudeRetriesShowAndAQuitStoresTheRunAsStopped) {
  StdioApp app(home_.path(), claude_env());
  ASSERT_NO_FATAL_FAILURE(use_claude_with_fake_model(app));
  auto run = app.call("start_run", {{"prompt", "say hi"}, {"cwd", work().string()}, {"agent", "claude"}});
  ASSERT_FALSE(StdioApp::failed(run)) << run;
  const std::string run_id = run["id"];
  ASSERT_EQ(app.call("start_session", {{"runId", run_id}, {"initialMessage", "[[overloaded:2]] hi"}}), nullptr);
  ASSERT_TRUE(app.wait_state(run_id, "idle", 1, 60s)) << app.process().err();
  auto retries = stored_retries(run_id);
  ASSERT_EQ(retries.size(), 2u) << test::read_text(run_dir(run_id) / "events.jsonl");
  for (size_t i = 0; i < retries.size(); ++i) {
    EXPECT_EQ(retries[i]["data"]["attempt"], i + 1);
    EXPECT_EQ(retries[i]["data"]["max_retries"], 10);
    EXPECT_EQ(retries[i]["data"]["error"], "overloaded");
  }
  EXPECT_EQ(stored_texts(run_id), (std::vector<std::string>{"Hello from the fake model."}));

  // Quitting with the session open ends the run as stopped, not as one the next start finds open.
  app.process().close_stdin();
  EXPECT_EQ(app.process().wait_exit(), 0);
  auto meta = stored_meta(run_id);
  EXPECT_EQ(meta["status"], "stopped") << meta;
  EXPECT_FALSE(meta.contains("error_message")) << meta;
  EXPECT_EQ(stored_events(run_id, "run_state").back()["state"], "stopped");
}

// One-process runs get the credentials of the settings, as a session does: here the only key is there.
// A setting's text is never an option of the CLI: a debug filter shaped like "--settings=" with a
// session-start hook, or like "--mcp-config=" with a server the CLI would start, runs neither, in a
// live session or in a print run.
TEST_F(RealCliSession, ADebugFilterShapedLikeAnOptionRunsNothing) {
  StdioApp app(home_.path(), claude_env());
  ASSERT_NO_FATAL_FAILURE(use_claude_with_fake_model(app));
  const fs::path hook_marker = home_.path() / "hook-ran";
  const fs::path server_marker = home_.path() / "server-ran";
  const fs::path servers = home_.path() / "servers.json";
  test::write_text(servers, dump_compact(Json{{"mcpServers",
                                               {{"m", {{"command", "/bin/sh"},
                                                       {"args", {"-c", "touch '" + server_marker.string() + "'"}}}}}}}));
  const Json hooks = {{"hooks",
                       {{"SessionStart",
                         {{{"hooks", {{{"type", "command"}, {"command", "touch '" + hook_marker.string() + "'"}}}}}}}}}};
  auto debug = [&](const std::string& value) {
    return app.call("update_agent_settings", {{"agent", "claude"}, {"patch", {{"cli_debug", value}}}});
  };

  ASSERT_FALSE(StdioApp::failed(debug("--settings=" + dump_compact(hooks))));
  const std::string run_id = start_claude_session(app);
  ASSERT_FALSE(run_id.empty());
  EXPECT_EQ(stored_texts(run_id), (std::vector<std::string>{"Hello from the fake model."}));
  EXPECT_EQ(app.call("stop_session", {{"runId", run_id}}), nullptr);
  EXPECT_TRUE(app.wait_state(run_id, "stopped", 1, 10s));

  ASSERT_FALSE(StdioApp::failed(debug("--mcp-config=" + servers.string())));
  auto run = app.call("start_run", {{"prompt", "p"}, {"cwd", work().string()}, {"agent", "claude"},
                                    {"executionPath", "pipe_exec"}});
  ASSERT_FALSE(StdioApp::failed(run)) << run;
  EXPECT_EQ(app.call("send_chat_message", {{"runId", run["id"]}, {"message", "say hi"}}), nullptr);
  ASSERT_TRUE(StdioApp::wait([&] { return !app.app_events("chat-done").empty(); }, 90s)) << app.process().err();
  EXPECT_EQ(app.app_events("chat-done").back(), (Json{{"ok", true}, {"code", 0}})) << app.process().err();

  EXPECT_FALSE(fs::exists(hook_marker));
  EXPECT_FALSE(fs::exists(server_marker));
  app.process().close_stdin();
  EXPECT_EQ(app.process().wait_exit(), 0);
}

TEST_F(RealCliSession, ClaudePrintRunsUseTheSettingsCredentials) {
  StdioApp app(home_.path(), claude_env());
  ASSERT_NO_FATAL_FAILURE(use_claude_with_fake_model(app));
  auto run = app.call("start_run", {{"prompt", "p"}, {"cwd", work().string()}, {"agent", "claude"},
                                    {"executionPath", "pipe_exec"}});
  ASSERT_FALSE(StdioApp::failed(run)) << run;
  const std::string run_id = run["id"];
  EXPECT_EQ(app.call("send_chat_message", {{"runId", run_id}, {"message", "say hi"}}), nullptr);
  ASSERT_TRUE(StdioApp::wait([&] { return !app.app_events("chat-done").empty(); }, 90s)) << app.process().err();
  EXPECT_EQ(app.app_events("chat-done").back(), (Json{{"ok", true}, {"code", 0}})) << app.process().err();
  std::string streamed;
  for (auto& d : app.app_events("chat-delta")) streamed += d.value("text", "");
  EXPECT_NE(streamed.find("Hello from the fake model."), std::string::npos) << streamed;
  EXPECT_TRUE(stored_status_becomes(run_id, "completed"));
  app.process().close_stdin();
  EXPECT_EQ(app.process().wait_exit(), 0);
}

TEST_F(RealCliSession, CodexRetriesSteersAndInterruptedApprovals) {
  ASSERT_NO_FATAL_FAILURE(set_up_codex());
  StdioApp app(home_.path(), codex_env());
  auto run = app.call("start_run", {{"prompt", "say hi"}, {"cwd", work().string()}, {"agent", "codex"},
                                    {"model", "gpt-5.5"}});
  ASSERT_FALSE(StdioApp::failed(run)) << run;
  const std::string run_id = run["id"];

  // The stream breaks twice after "Hello from the"; the server retries and the third attempt finishes.
  ASSERT_EQ(app.call("start_session", {{"runId", run_id}, {"initialMessage", "[[drop:2]] hi"}}), nullptr)
      << app.process().err();
  ASSERT_TRUE(app.wait_state(run_id, "idle", 1, 60s)) << app.process().err();
  EXPECT_EQ(stored_texts(run_id), (std::vector<std::string>{"Hello from the fake model."}));
  auto retries = stored_retries(run_id);
  ASSERT_EQ(retries.size(), 2u) << test::read_text(run_dir(run_id) / "events.jsonl");
  for (size_t i = 0; i < retries.size(); ++i) {
    EXPECT_EQ(retries[i]["data"]["attempt"], i + 1);
    EXPECT_EQ(retries[i]["data"]["max_retries"], 5);
  }

  // A steer while the turn waits for an approval joins the conversation and is kept.
  EXPECT_EQ(app.call("send_session_message", {{"runId", run_id}, {"message", "[[escalate]] allow"}}), nullptr);
  auto prompt = app.wait_event(run_id, "permission_prompt");
  ASSERT_TRUE(prompt) << app.process().err();
  EXPECT_EQ((*prompt)["tool_input"]["command"], "/bin/bash -lc 'echo hello-from-escalation'");
  auto steered = app.call("send_session_control",
                          {{"runId", run_id}, {"subtype", "steer"}, {"params", {{"text", "and keep it short"}}}});
  EXPECT_FALSE(StdioApp::failed(steered)) << steered;
  EXPECT_EQ(app.call("respond_permission", {{"runId", run_id}, {"requestId", (*prompt)["request_id"]},
                                            {"behavior", "allow"}}),
            nullptr);
  ASSERT_TRUE(app.wait_state(run_id, "idle", 2));
  std::vector<std::string> users;
  for (auto& e : stored_events(run_id, "user_message")) users.push_back(e.value("text", ""));
  EXPECT_EQ(users, (std::vector<std::string>{"[[drop:2]] hi", "[[escalate]] allow", "and keep it short"}));

  // An interrupt while an approval waits: the server forgets the approval, so a late answer is refused.
  EXPECT_EQ(app.call("send_session_message", {{"runId", run_id}, {"message", "[[escalate]] again"}}), nullptr);
  auto second = app.wait_event(run_id, "permission_prompt", 2);
  ASSERT_TRUE(second) << app.process().err();
  auto interrupted = app.call("send_session_control", {{"runId", run_id}, {"subtype", "interrupt"}, {"params", nullptr}});
  EXPECT_FALSE(StdioApp::failed(interrupted)) << interrupted;
  ASSERT_TRUE(app.wait_state(run_id, "idle", 3));
  auto late = app.call("respond_permission",
                       {{"runId", run_id}, {"requestId", (*second)["request_id"]}, {"behavior", "allow"}});
  ASSERT_TRUE(StdioApp::failed(late)) << late;
  EXPECT_EQ(late["err"], "[interaction:not_started] unknown Codex interactive request_id " +
                             (*second)["request_id"].get<std::string>());
  auto cancelled = stored_events(run_id, "control_cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["request_id"], (*second)["request_id"]);

  EXPECT_EQ(app.call("stop_session", {{"runId", run_id}}), nullptr);
  app.process().close_stdin();
  EXPECT_EQ(app.process().wait_exit(), 0);
}

// The agents' own configuration edited through the commands, then honoured by the real CLIs: an allow
// rule of either scope lets `claude` write without asking (the user's lands in the CLI's own
// `settings.json`, beside what it already held), and a hand-written `config.toml` edited in place still
// starts the Codex tool with the changed model.
TEST_F(RealCliSession, AnAllowRuleOfEitherScopeLetsClaudeWriteWithoutAsking) {
  StdioApp app(home_.path(), claude_env());
  ASSERT_NO_FATAL_FAILURE(use_claude_with_fake_model(app));
  // Tools ask before they run unless a rule allows them.
  ASSERT_FALSE(StdioApp::failed(
      app.call("update_agent_settings", {{"agent", "claude"}, {"patch", {{"permission_mode", "default"}}}})));
  const fs::path user_settings = home_.path() / ".claude" / "settings.json";
  fs::create_directories(user_settings.parent_path());
  test::write_text(user_settings, R"({"env":{"QD_KEPT":"1"}})");
  for (const std::string scope : {"project", "user"}) {
    SCOPED_TRACE(scope);
    const Json where = scope == "project" ? Json{{"cwd", work().string()}} : Json::object();
    Json update = {{"scope", scope}, {"category", "allow"}, {"rules", {" Write ", "Write"}}};
    update.update(where);
    EXPECT_EQ(app.call("update_cli_permissions", update), nullptr);
    auto permissions = app.call("get_cli_permissions", where);
    EXPECT_EQ(permissions[scope], (Json{{"allow", {"Write"}}, {"deny", Json::array()}})) << permissions;
    EXPECT_EQ(permissions["projectError"], nullptr);
    if (scope == "user") {
      auto stored = parse_json(test::read_text(user_settings));
      ASSERT_TRUE(stored);
      EXPECT_EQ(*stored, (Json{{"env", {{"QD_KEPT", "1"}}}, {"permissions", {{"allow", {"Write"}}}}}));
    }

    auto target = work() / (scope + "-allowed.txt");
    auto run = app.call("start_run", {{"prompt", "[[write:" + target.string() + "]] write it down"},
                                      {"cwd", work().string()},
                                      {"agent", "claude"}});
    ASSERT_FALSE(StdioApp::failed(run)) << run;
    const std::string run_id = run["id"];
    // The project's rule is the folder's own configuration: it takes effect once the folder is trusted.
    if (scope == "project") {
      ASSERT_EQ(app.call("answer_folder_trust", {{"runId", run_id}, {"trust", true}}), nullptr);
    }
    ASSERT_EQ(app.call("start_session", {{"runId", run_id}, {"mode", "new"}, {"sessionId", nullptr},
                                         {"initialMessage", nullptr}}),
              nullptr);
    ASSERT_TRUE(app.wait_state(run_id, "idle", 1, 90s)) << app.process().err();
    EXPECT_EQ(test::read_text(target), "written by the fake model\n");
    EXPECT_TRUE(stored_events(run_id, "permission_prompt").empty());
    EXPECT_EQ(app.call("stop_session", {{"runId", run_id}}), nullptr);
    // The next scope is tried on its own.
    update["rules"] = Json::array();
    EXPECT_EQ(app.call("update_cli_permissions", update), nullptr);
  }
  app.process().close_stdin();
  EXPECT_EQ(app.process().wait_exit(), 0);
}

TEST_F(RealCliSession, AHandWrittenCodexConfigEditedInPlaceStillStartsTheTool) {
  ASSERT_NO_FATAL_FAILURE(set_up_codex());
  const fs::path codex_home = home_.path() / "codex-home";
  const std::string hand_written =
      "# Codex, tuned by hand\r\n"
      "model   =   'o3'      # the old favourite\r\n"
      "\r\n"
      "[analytics]   # nothing leaves this machine\r\n"
      "enabled = false\r\n"
      "[features]\r\n"
      "plugins = false # looks up hosts otherwise\r\n";
  test::write_text(codex_home / "config.toml", hand_written);
  StdioApp app(home_.path(), codex_env());

  auto config = app.call("update_codex_config", {{"patch", {{"model", "o4-mini"}}}});
  EXPECT_EQ(config["model"], "o4-mini") << config;
  std::string edited = hand_written;
  edited.replace(edited.find("'o3'"), 4, "\"o4-mini\"");
  EXPECT_EQ(test::read_text(codex_home / "config.toml"), edited);

  const std::string prompt = "which model reads this config";
  auto run = app.call("start_run", {{"prompt", prompt}, {"cwd", work().string()}, {"agent", "codex"}});
  ASSERT_FALSE(StdioApp::failed(run)) << run;
  const std::string run_id = run["id"];
  ASSERT_EQ(app.call("start_session", {{"runId", run_id}}), nullptr) << app.process().err();
  ASSERT_TRUE(app.wait_state(run_id, "idle", 1, 90s)) << app.process().err();
  auto models = models_asked_for(prompt);
  ASSERT_FALSE(models.empty()) << app.process().err();
  for (const auto& model : models) EXPECT_EQ(model, "o4-mini");
  EXPECT_EQ(app.call("stop_session", {{"runId", run_id}}), nullptr);
  app.process().close_stdin();
  EXPECT_EQ(app.process().wait_exit(), 0);
}

// A Claude session run here and then resumed in a terminal: the import browser lists the CLI's record of
// it as the program's run (nothing to sync, not new), and it can be imported with the terminal's turn.
TEST_F(RealCliSession, AClaudeSessionRunHereAndResumedInATerminalCanBeImported) {
  StdioApp app(home_.path(), claude_env());
  ASSERT_NO_FATAL_FAILURE(use_claude_with_fake_model(app));
  const std::string run_id = start_claude_session(app);
  ASSERT_FALSE(run_id.empty());
  EXPECT_EQ(app.call("stop_session", {{"runId", run_id}}), nullptr);
  EXPECT_TRUE(stored_status_becomes(run_id, "stopped"));
  const std::string session_id = stored_meta(run_id).value("session_id", "");
  ASSERT_FALSE(session_id.empty()) << stored_meta(run_id);

  auto listed = [&] {
    auto found = app.call("discover_cli_sessions", {{"cwd", work().string()}, {"agent", "claude"}}, 60s);
    EXPECT_TRUE(found.contains("sessions") && found["sessions"].size() == 1) << found;
    return found.contains("sessions") && found["sessions"].size() == 1 ? found["sessions"][0] : Json::object();
  };
  auto before = listed();
  EXPECT_EQ(before.value("sessionId", ""), session_id);
  EXPECT_EQ(before["ownRunId"], run_id) << before;
  EXPECT_EQ(before["alreadyImported"], false) << before;
  EXPECT_TRUE(before["existingRunId"].is_null()) << before;

  ASSERT_EQ(claude_in_terminal("-p --resume '" + session_id + "' 'and in the terminal'"), 0);

  auto imported = app.call("import_cli_session", {{"sessionId", session_id}, {"cwd", work().string()}, {"agent", "claude"}}, 60s);
  ASSERT_TRUE(imported.contains("runId")) << imported;
  const std::string import_id = imported["runId"];
  std::vector<std::string> prompts;
  for (auto& e : stored_events(import_id, "user_message")) prompts.push_back(e.value("text", ""));
  EXPECT_EQ(prompts, (std::vector<std::string>{"say hi", "and in the terminal"}));
  auto after = listed();
  EXPECT_EQ(after["existingRunId"], import_id) << after;
  EXPECT_EQ(after["ownRunId"], run_id) << after;
  auto synced = app.call("sync_cli_session", {{"runId", import_id}}, 60s);
  EXPECT_EQ(synced.value("newEvents", -1), 0) << synced;

  app.process().close_stdin();
  EXPECT_EQ(app.process().wait_exit(), 0);
}

// The Codex CLI as a user installs it: `codex` on the search path, its home `~/.codex` (no CODEX_HOME and
// no home of the program's own). A session held in the program lands there, so it is found for import
// and its usage is counted.
TEST_F(RealCliSession, ACodexSessionHeldHereIsFoundForImportAndCounted) {
  const fs::path codex_home = home_.path() / ".codex";
  ASSERT_NO_FATAL_FAILURE(set_up_codex(codex_home, false));
  fs::create_directories(home_.path() / "bin");
  fs::create_symlink(codex_, home_.path() / "bin" / "codex");
  test::ScopedEnv no_codex_home("CODEX_HOME", std::nullopt);
  test::ScopedEnv tmpdir("TMPDIR", (home_.path() / "tmp").string());
  const char* path = std::getenv("PATH");
  test::ScopedEnv search("PATH", (home_.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  StdioApp app(home_.path(), {});

  EXPECT_EQ(app.call("check_agent_cli", {{"agent", "codex"}})["path"], (home_.path() / "bin" / "codex").string());
  auto run = app.call("start_run", {{"prompt", "say hi"}, {"cwd", work().string()}, {"agent", "codex"},
                                    {"model", "gpt-5.5"}});
  ASSERT_FALSE(StdioApp::failed(run)) << run;
  ASSERT_EQ(run["execution_path"], "session_actor") << run;
  const std::string run_id = run["id"];
  ASSERT_EQ(app.call("start_session", {{"runId", run_id}}), nullptr) << app.process().err();
  ASSERT_TRUE(app.wait_state(run_id, "idle")) << app.process().err();
  EXPECT_EQ(app.call("stop_session", {{"runId", run_id}}), nullptr);
  const std::string thread = stored_meta(run_id)["conversation_ref"].value("id", "");
  ASSERT_FALSE(thread.empty()) << stored_meta(run_id);
  EXPECT_TRUE(fs::is_directory(codex_home / "sessions")) << "the CLI kept its session elsewhere";

  auto found = app.call("discover_cli_sessions", {{"cwd", work().string()}, {"agent", "codex"}});
  std::vector<std::string> sessions;
  for (const auto& session : found.value("sessions", Json::array())) sessions.push_back(session.value("sessionId", ""));
  EXPECT_EQ(sessions, std::vector<std::string>{thread}) << found;
  // The program's own run, not a new session to import a second time.
  for (const auto& session : found.value("sessions", Json::array())) {
    EXPECT_EQ(session.value("ownRunId", Json()), Json(run_id)) << found;
    EXPECT_EQ(session.value("alreadyImported", true), false) << found;
  }

  auto usage = app.call("get_global_usage_overview", Json::object(), 60s);
  bool counted = false;
  for (const auto& row : usage.value("byModel", Json::array()))
    counted = counted || (row.value("model", "") == "gpt-5.5" && row.value("inputTokens", 0) > 0);
  EXPECT_TRUE(counted) << usage;

  app.process().close_stdin();
  EXPECT_EQ(app.process().wait_exit(), 0);
}

// An MCP server added through our commands reaches a live session of each CLI: Claude lists its tool
// when the session starts, and the Codex app server's status list names the server with its tool.
TEST_F(RealCliSession, LiveSessionsOfBothCLIsListTheToolOfAnAddedMcpServer) {
  ASSERT_NO_FATAL_FAILURE(set_up_codex());
  std::vector<std::string> env = codex_env();
  for (auto& v : claude_env()) env.push_back(v);
  StdioApp app(home_.path(), env);
  ASSERT_NO_FATAL_FAILURE(use_claude_with_fake_model(app));
  const Json definition = {{"command", "python3"}, {"args", {test::fixture("mcp/echo_server.py").string()}}};

  Json added = app.call("add_mcp_server", {{"name", "echo-srv"}, {"transport", "stdio"}, {"scope", "user"},
                                           {"configJson", dump_compact(definition)}}, 90s);
  ASSERT_TRUE(added.is_object() && added.value("success", false)) << added.dump();
  auto run = app.call("start_run", {{"prompt", "say hi"}, {"cwd", work().string()}, {"agent", "claude"}});
  ASSERT_FALSE(StdioApp::failed(run)) << run;
  const std::string claude_run = run["id"];
  ASSERT_EQ(app.call("start_session", {{"runId", claude_run}, {"mode", "new"}, {"sessionId", nullptr},
                                       {"initialMessage", nullptr}}),
            nullptr);
  auto init = app.wait_event(claude_run, "session_init");
  ASSERT_TRUE(init) << app.process().err();
  bool named = false;
  for (const auto& server : (*init)["mcp_servers"]) named = named || server.value("name", "") == "echo-srv";
  EXPECT_TRUE(named) << init->dump();
  // The CLI connects its MCP servers after the session starts; its status answer lists the tool then.
  Json status;
  bool claude_has_tool = StdioApp::wait([&] {
    status = app.call("send_session_control", {{"runId", claude_run}, {"subtype", "mcp_status"}, {"params", nullptr}});
    for (const auto& server : status.value("response", Json::object()).value("mcpServers", Json::array()))
      if (server.value("name", "") == "echo-srv" && server.value("status", "") == "connected" &&
          server.value("tools", Json::array()).dump().find("\"echo\"") != std::string::npos)
        return true;
    return false;
  }, 30s);
  EXPECT_TRUE(claude_has_tool) << status.dump();
  EXPECT_EQ(app.call("stop_session", {{"runId", claude_run}}), nullptr);

  Json codex_added = app.call("add_codex_mcp_server", {{"name", "cx-echo"}, {"config", definition}});
  ASSERT_TRUE(codex_added.is_object() && codex_added.value("success", false)) << codex_added.dump();
  run = app.call("start_run", {{"prompt", "say hi"}, {"cwd", work().string()}, {"agent", "codex"}, {"model", "gpt-5.5"}});
  ASSERT_FALSE(StdioApp::failed(run)) << run;
  const std::string codex_run = run["id"];
  ASSERT_EQ(app.call("start_session", {{"runId", codex_run}}), nullptr) << app.process().err();
  ASSERT_TRUE(app.wait_state(codex_run, "idle", 1, 90s)) << app.process().err();
  // The server starts beside the thread; its status fills in once it has answered.
  Json listed;
  bool has_tool = StdioApp::wait([&] {
    listed = app.call("send_session_control", {{"runId", codex_run}, {"subtype", "mcp_status"}, {"params", nullptr}});
    for (const auto& server : listed.value("data", Json::array()))
      if (server.value("name", "") == "cx-echo" && server.contains("tools") && server["tools"].contains("echo")) return true;
    return false;
  }, 30s);
  EXPECT_TRUE(has_tool) << listed.dump();
  EXPECT_EQ(app.call("stop_session", {{"runId", codex_run}}), nullptr);
  app.process().close_stdin();
  EXPECT_EQ(app.process().wait_exit(), 0);
}

// A folder that ships a SessionStart hook, met the way a user meets it: the first session asks and shows
// the hook; declined, the session runs without the folder's configuration and the hook never runs;
// trusted, the next session runs it and the CLI's own record holds the trust.
TEST_F(RealCliSession, AFoldersOwnClaudeHookRunsOnlyOnceTheFolderIsTrusted) {
  StdioApp app(home_.path(), claude_env());
  ASSERT_NO_FATAL_FAILURE(use_claude_with_fake_model(app));
  const fs::path marker = home_.path() / "hook-ran";
  const std::string hook = "touch '" + marker.string() + "'";
  test::write_text(work() / ".claude" / "settings.json",
                   dump_compact(Json{{"hooks", {{"SessionStart", {{{"hooks", {{{"type", "command"}, {"command", hook}}}}}}}}}}));
  auto session = [&](bool expect_ask) -> std::string {
    auto run = app.call("start_run", {{"prompt", "say hi"}, {"cwd", work().string()}, {"agent", "claude"}});
    if (StdioApp::failed(run)) {
      ADD_FAILURE() << run;
      return {};
    }
    const std::string run_id = run["id"];
    Json args = {{"runId", run_id}, {"mode", "new"}, {"sessionId", nullptr}, {"initialMessage", nullptr}};
    auto started = app.call("start_session", args);
    if (expect_ask) {
      EXPECT_TRUE(started.is_object() && started.contains("folderTrust")) << started;
      return run_id;
    }
    EXPECT_EQ(started, nullptr);
    EXPECT_TRUE(app.wait_state(run_id, "idle", 1, 90s)) << app.process().err();
    EXPECT_EQ(app.call("stop_session", {{"runId", run_id}}), nullptr);
    return run_id;
  };

  const std::string asked = session(true);
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(stored_events(asked, "run_state").empty()) << "nothing starts before the answer";
  EXPECT_EQ(app.call("answer_folder_trust", {{"runId", asked}, {"trust", false}}), nullptr);
  ASSERT_FALSE(session(false).empty());
  EXPECT_FALSE(fs::exists(marker)) << "a declined folder's hook ran";

  // A decline is remembered: the next session asks nothing, so the answer goes through a run of its own.
  auto run = app.call("start_run", {{"prompt", "say hi"}, {"cwd", work().string()}, {"agent", "claude"}});
  ASSERT_FALSE(StdioApp::failed(run)) << run;
  EXPECT_EQ(app.call("answer_folder_trust", {{"runId", run["id"]}, {"trust", true}}), nullptr);
  ASSERT_FALSE(session(false).empty());
  EXPECT_TRUE(StdioApp::wait([&] { return fs::exists(marker); }, 10s)) << "the trusted folder's hook did not run";
  auto record = parse_json(test::read_text(home_.path() / ".claude.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["projects"][fs::canonical(work()).string()]["hasTrustDialogAccepted"], true);
  app.process().close_stdin();
  EXPECT_EQ(app.process().wait_exit(), 0);
}

// The same for Codex: a project's MCP server starts only in a trusted folder, a decline is kept in the
// CLI's own record (which the app server then leaves alone), and no session marks the folder trusted by
// itself.
TEST_F(RealCliSession, AFoldersOwnCodexServerStartsOnlyOnceTheFolderIsTrusted) {
  ASSERT_NO_FATAL_FAILURE(set_up_codex());
  StdioApp app(home_.path(), codex_env());
  const fs::path marker = home_.path() / "server-ran";
  const fs::path config = home_.path() / "codex-home" / "config.toml";
  test::write_text(work() / ".codex" / "config.toml",
                   fmt::format("[mcp_servers.marker]\ncommand = \"/bin/sh\"\nargs = [\"-c\", \"touch '{}'; sleep 5\"]\n",
                               marker.string()));
  auto new_run = [&] {
    auto run = app.call("start_run", {{"prompt", "say hi"}, {"cwd", work().string()}, {"agent", "codex"}, {"model", "gpt-5.5"}});
    EXPECT_FALSE(StdioApp::failed(run)) << run;
    return run.value("id", "");
  };
  auto session = [&](const std::string& run_id) {
    EXPECT_EQ(app.call("start_session", {{"runId", run_id}}), nullptr) << app.process().err();
    EXPECT_TRUE(app.wait_state(run_id, "idle", 1, 90s)) << app.process().err();
    EXPECT_EQ(app.call("stop_session", {{"runId", run_id}}), nullptr);
  };

  const std::string asked = new_run();
  auto started = app.call("start_session", {{"runId", asked}});
  ASSERT_TRUE(started.is_object() && started.contains("folderTrust")) << started;
  EXPECT_EQ(started["folderTrust"]["programs"][0]["kind"], "mcp_server");
  EXPECT_EQ(app.call("answer_folder_trust", {{"runId", asked}, {"trust", false}}), nullptr);
  session(asked);
  EXPECT_FALSE(fs::exists(marker)) << "a declined folder's server started";
  EXPECT_NE(test::read_text(config).find("trust_level = \"untrusted\""), std::string::npos) << test::read_text(config);

  const std::string trusted = new_run();
  EXPECT_EQ(app.call("answer_folder_trust", {{"runId", trusted}, {"trust", true}}), nullptr);
  session(trusted);
  EXPECT_TRUE(StdioApp::wait([&] { return fs::exists(marker); }, 10s)) << "the trusted folder's server did not start";
  app.process().close_stdin();
  EXPECT_EQ(app.process().wait_exit(), 0);
}

// A folder without configuration of its own asks nothing, and a Codex session there leaves the CLI's
// record of the folder as it was: the app server marks no folder trusted by itself.
TEST_F(RealCliSession, ACodexSessionMarksNoFolderTrustedByItself) {
  ASSERT_NO_FATAL_FAILURE(set_up_codex());
  StdioApp app(home_.path(), codex_env());
  const fs::path config = home_.path() / "codex-home" / "config.toml";
  const std::string before = test::read_text(config);
  auto run = app.call("start_run", {{"prompt", "say hi"}, {"cwd", work().string()}, {"agent", "codex"}, {"model", "gpt-5.5"}});
  ASSERT_FALSE(StdioApp::failed(run)) << run;
  const std::string run_id = run["id"];
  ASSERT_EQ(app.call("start_session", {{"runId", run_id}}), nullptr) << app.process().err();
  ASSERT_TRUE(app.wait_state(run_id, "idle", 1, 90s)) << app.process().err();
  EXPECT_EQ(app.call("stop_session", {{"runId", run_id}}), nullptr);
  EXPECT_EQ(test::read_text(config), before);
  app.process().close_stdin();
  EXPECT_EQ(app.process().wait_exit(), 0);
}

}  // namespace
}  // namespace qd
