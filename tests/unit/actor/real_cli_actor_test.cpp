// The real Claude CLI driven through the session actor, against the project's fake model server on
// loopback: a tool that needs permission, answered through the actor (allow once, deny), and a long
// reply streamed with partial messages. The stored events must come out clean: no warnings, every
// assistant text exactly once. Run by tools/test-real-cli.sh; skipped elsewhere.
#include <cstdlib>

#include "actor_harness.hpp"
#include "agent/launch/adapter.hpp"
#include "agent/launch/binaries.hpp"
#include "agent/launch/credentials.hpp"
#include "agent/launch/path_cache.hpp"
#include "storage/settings.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;

class RealCli : public test::ActorTest {
 protected:
  void SetUp() override {
    claude_ = std::getenv("QD_REAL_CLAUDE");
    model_url_ = std::getenv("QD_FAKE_MODEL_URL");
    if (!claude_ || !model_url_) {
      if (std::getenv("QD_REAL_CLI_REQUIRED")) FAIL() << "QD_REAL_CLAUDE and QD_FAKE_MODEL_URL must be set";
      GTEST_SKIP() << "needs the real CLI (tools/test-real-cli.sh)";
    }
    test::ActorTest::SetUp();
    // Real agents take real time: no shrunk limits here.
    set_time_scale(1.0);
    ASSERT_TRUE(update_user_settings_store(Json{{"claude_path", claude_},
                                                {"auth_mode", "api"},
                                                {"anthropic_api_key", "dummy"},
                                                {"anthropic_base_url", model_url_}})
                    .ok());
    warn_observer_ = log::add_observer([this](log::Level level, std::string_view, std::string_view message) {
      if (level < log::Level::Warn) return;
      std::lock_guard lock(warn_mutex_);
      warnings_.emplace_back(message);
    });
    log::set_filter("quillmoor_desktop_lib=debug,warn");
  }
  void TearDown() override {
    if (!claude_ || !model_url_) return;
    test::ActorTest::TearDown();
    log::remove_observer(warn_observer_);
  }

  // Starts the CLI the way a session does, with permission prompts coming over stdio.
  test::FakeAgent start_claude() {
    test::FakeAgent agent;
    auto user = get_user_settings();
    auto adapter = build_adapter_settings(get_agent_settings("claude"), user, std::nullopt);
    adapter.permission_mode = "default";
    adapter.include_partial_messages = true;
    auto auth = resolve_auth_env_for_platform(std::nullopt, user, std::nullopt);
    std::vector<std::string> args = {"--output-format", "stream-json", "--input-format", "stream-json",
                                     "--verbose",       "--permission-prompt-tool", "stdio"};
    for (auto& f : build_flag_args(adapter, false)) args.push_back(f);
    args.emplace_back("--include-partial-messages");
    auto inherited = current_environment();
    inherited["HOME"] = (agent.dir->path() / "home").string();
    std::filesystem::create_directories(agent.dir->path() / "home");
    std::filesystem::create_directories(work());
    inherited["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    inherited["DISABLE_TELEMETRY"] = "1";
    inherited["DISABLE_AUTOUPDATER"] = "1";
    inherited["DISABLE_ERROR_REPORTING"] = "1";
    auto env = build_claude_env(auth, inherited, augmented_path());
    invalidate_claude_path_cache();
    auto spawned = spawn_child(rt.executor(), ChildSpec{.program = resolve_claude_binary(),
                                                        .args = args,
                                                        .cwd = work(),
                                                        .env = env,
                                                        .stdin_mode = StdinMode::Pipe});
    EXPECT_TRUE(spawned) << spawned.error.text;
    if (spawned) {
      agent.pid = spawned.child->pid();
      agent.process = std::move(*spawned.child);
    }
    work_dir_ = work();
    return agent;
  }
  std::filesystem::path work() const { return scratch_.path() / "work"; }

  bool turn_ended(const std::string& run_id, size_t turns) {
    return wait_until([&] { return events_of(run_id, "usage_update").size() >= turns; }, 90s);
  }
  // The stored assistant texts: each must appear once, and the deltas must spell them out.
  void expect_clean_texts(const std::string& run_id, const std::vector<std::string>& expected) {
    std::vector<std::string> completed;
    for (auto& e : events_of(run_id, "message_complete")) completed.push_back(e.value("text", ""));
    EXPECT_EQ(completed, expected);
    std::string streamed, whole;
    for (auto& e : events_of(run_id, "message_delta")) streamed += e.value("text", "");
    for (auto& t : expected) whole += t;
    EXPECT_EQ(streamed, whole);
    std::lock_guard lock(warn_mutex_);
    EXPECT_TRUE(warnings_.empty()) << warnings_.front();
    // Line types the parser does not know (the CLI's "command_lifecycle") stay raw events; a line that
    // is not JSON at all would mean the stream was cut or mixed up.
    for (auto& raw : events_of(run_id, "raw")) EXPECT_NE(raw["source"], "claude_stdout_text") << dump_compact(raw);
  }

  const char* claude_ = nullptr;
  const char* model_url_ = nullptr;
  test::TempDir scratch_;
  std::filesystem::path work_dir_;
  int warn_observer_ = -1;
  std::mutex warn_mutex_;
  std::vector<std::string> warnings_;
};

TEST_F(RealCli, APermissionPromptIsAnsweredThroughTheActor) {
  struct Case {
    std::string name;
    bool allow;
  };
  for (const auto& c : {Case{"allow", true}, Case{"deny", false}}) {
    SCOPED_TRACE(c.name);
    auto run_id = new_run("real-permission-" + c.name);
    auto agent = start_claude();
    auto target = work() / ("peer-note-" + c.name + ".txt");
    auto actor = spawn_actor(run_id, agent);
    auto sent = reply_of(send_message(actor, "[[write:" + target.string() + "]] please write a file"));
    ASSERT_TRUE(sent && *sent && **sent);
    ASSERT_TRUE(wait_until([&] { return !events_of(run_id, "permission_prompt").empty(); }, 60s));
    auto prompt = events_of(run_id, "permission_prompt")[0];
    EXPECT_EQ(prompt["tool_name"], "Write");
    EXPECT_EQ(prompt["tool_input"]["file_path"], target.string());
    EXPECT_FALSE(prompt["tool_use_id"].get<std::string>().empty());
    // The CLI names its suggestions "permission_suggestions"; they reach the prompt all the same.
    ASSERT_TRUE(prompt.contains("suggestions"));
    EXPECT_EQ(prompt["suggestions"][0]["type"], "setMode");

    Json response = c.allow ? Json{{"behavior", "allow"}, {"updatedInput", prompt["tool_input"]}}
                            : Json{{"behavior", "deny"}, {"message", "The user said no."}};
    auto [reply, receiver] = make_oneshot<Status>();
    send(actor, actor_cmd::RespondPermission{prompt["request_id"].get<std::string>(), response, std::move(reply)});
    auto answered = reply_of(receiver);
    ASSERT_TRUE(answered && *answered);
    ASSERT_TRUE(**answered) << (*answered)->error();
    ASSERT_TRUE(turn_ended(run_id, 1));
    ASSERT_TRUE(wait_until([&] { return meta(run_id).status == RunStatus::Idle; }));

    EXPECT_EQ(std::filesystem::exists(target), c.allow);
    if (c.allow) {
      EXPECT_EQ(test::read_text(target), "written by the fake model\n");
    }
    auto resolved = events_of(run_id, "interaction_resolved");
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0]["resolution"], c.allow ? "allow" : "deny");
    auto tool_end = events_of(run_id, "tool_end");
    ASSERT_EQ(tool_end.size(), 1u);
    EXPECT_EQ(tool_end[0]["status"], c.allow ? "success" : "error");
    auto completed = events_of(run_id, "message_complete");
    ASSERT_EQ(completed.size(), 2u);
    std::string last = completed[1]["text"];
    expect_clean_texts(run_id, {"I will write a file.", last});
    EXPECT_TRUE(last.starts_with("Done. The tool said: ")) << last;
    if (!c.allow) {
      EXPECT_NE(last.find("The user said no."), std::string::npos) << last;
    }
    EXPECT_EQ(meta(run_id).session_id, events_of(run_id, "session_init").at(0)["session_id"]);
    stop(actor);
  }
}

TEST_F(RealCli, ALongStreamedReplyIsStoredOnce) {
  auto run_id = new_run("real-long");
  auto agent = start_claude();
  auto actor = spawn_actor(run_id, agent);
  auto sent = reply_of(send_message(actor, "[[long]] tell me everything"));
  ASSERT_TRUE(sent && *sent && **sent);
  ASSERT_TRUE(turn_ended(run_id, 1));
  std::vector<std::string> blocks;
  for (int b = 1; b <= 2; ++b) {
    std::string text;
    for (int n = 1; n <= 300; ++n) text += fmt::format("{}block{}-word{}", n > 1 ? " " : "", b, n);
    blocks.push_back(text);
  }
  EXPECT_GE(events_of(run_id, "message_delta").size(), 600u);
  expect_clean_texts(run_id, blocks);
  auto usage = events_of(run_id, "usage_update");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["turn_index"], 1);
  EXPECT_EQ(states(run_id), (std::vector<std::string>{"running", "idle"}));
}

// "Deny & Stop": the CLI ends the turn as an error that holds only its own diagnostics, which the user
// is not shown.
TEST_F(RealCli, DenyAndStopEndsTheTurnWithoutAnError) {
  auto run_id = new_run("real-deny-stop");
  auto agent = start_claude();
  auto target = work() / "never-written.txt";
  auto actor = spawn_actor(run_id, agent);
  auto sent = reply_of(send_message(actor, "[[write:" + target.string() + "]] please write a file"));
  ASSERT_TRUE(sent && *sent && **sent);
  ASSERT_TRUE(wait_until([&] { return !events_of(run_id, "permission_prompt").empty(); }, 60s));
  auto prompt = events_of(run_id, "permission_prompt")[0];
  auto [reply, receiver] = make_oneshot<Status>();
  send(actor, actor_cmd::RespondPermission{prompt["request_id"].get<std::string>(),
                                           Json{{"behavior", "deny"}, {"message", "Stopped."}, {"interrupt", true}},
                                           std::move(reply)});
  auto answered = reply_of(receiver);
  ASSERT_TRUE(answered && *answered && **answered);
  ASSERT_TRUE(wait_until([&] {
    auto states = events_of(run_id, "run_state");
    return !states.empty() && states.back()["state"] == "idle";
  }, 60s));
  for (const auto& state : events_of(run_id, "run_state")) {
    EXPECT_TRUE(!state.contains("error") || state["error"].is_null()) << dump_compact(state);
  }
  for (const auto& e : events(run_id)) {
    EXPECT_EQ(dump_compact(e).find("ede_diagnostic"), std::string::npos) << dump_compact(e);
  }
  EXPECT_FALSE(std::filesystem::exists(target));
  stop(actor);
}

// Through a provider of the user's own, the CLI's figures are the turn's cost (its model is one the
// price table does not name), and its own answer to /cost reaches the page line by line, with no note
// claiming the answer is missing.
TEST_F(RealCli, TheCliCostIsShownThroughACustomProvider) {
  auto run_id = new_run("real-cost");
  auto agent = start_claude();
  auto actor = spawn_actor(run_id, agent, test::ActorOptions{.platform_id = "custom"});
  auto first = reply_of(send_message(actor, "say hello"));
  ASSERT_TRUE(first && *first && **first);
  ASSERT_TRUE(turn_ended(run_id, 1));
  auto cost = reply_of(send_message(actor, "/cost"));
  ASSERT_TRUE(cost && *cost && **cost);
  ASSERT_TRUE(turn_ended(run_id, 2));

  auto usage = events_of(run_id, "usage_update");
  ASSERT_EQ(usage.size(), 2u);
  for (const auto& u : usage) {
    EXPECT_TRUE(u["cost_available"].get<bool>()) << dump_compact(u);
    EXPECT_GT(u["total_cost_usd"].get<double>(), 0.0) << dump_compact(u);
  }
  auto outputs = events_of(run_id, "command_output");
  ASSERT_EQ(outputs.size(), 1u);
  std::string shown = outputs[0]["content"];
  EXPECT_NE(shown.find("\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("not available"), std::string::npos) << shown;
  EXPECT_NE(shown.find("$"), std::string::npos) << shown;
  // The answer is the command's output, not a reply of the model's.
  EXPECT_EQ(events_of(run_id, "message_complete").size(), 1u);
  stop(actor);
}

}  // namespace
}  // namespace qd
