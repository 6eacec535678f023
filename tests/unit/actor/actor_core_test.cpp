// The session actor's own life: turns written to the agent, the queue behind a running turn, the end of
// the agent and of the session, the silence time-out, and a stop that always gets through.
#include <csignal>
#include <fstream>

#include "actor_harness.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;
using test::result_line;

class ActorCore : public test::ActorTest {};

TEST_F(ActorCore, AMessageBecomesOneUserLineAndTheEndOfTheAgentSettlesTheRun) {
  struct Case {
    const char* name;
    Json end;
    std::optional<int32_t> exit_code;
    RunStatus status;
    std::string final_state;
    std::optional<std::string> error;
  };
  // What the user reads says how the agent ended, in words.
  const Case cases[] = {
      {"exit-0", Json{{"exit", 0}}, 0, RunStatus::Completed, "completed", std::nullopt},
      {"exit-2", Json{{"exit", 2}}, 2, RunStatus::Failed, "failed", "Process exited with code 2"},
      {"abort", Json{{"signal", SIGABRT}}, std::nullopt, RunStatus::Failed, "failed", "Process was killed by signal 6 (SIGABRT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run_id = new_run(c.name);
    auto agent = start_fake("claude", {Json{{"read", 1}}, Json{{"sleep_ms", 50}}, c.end});
    auto actor = spawn_actor(run_id, agent);
    auto answer = send_message(actor, "hi");
    auto reply = reply_of(answer);
    ASSERT_TRUE(reply && *reply);
    EXPECT_TRUE(**reply) << (*reply)->error();
    ASSERT_TRUE(wait_finished(actor));

    auto lines = agent.stdin_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["type"], "user");
    EXPECT_EQ(lines[0]["message"], (Json{{"role", "user"}, {"content", "hi"}}));
    EXPECT_TRUE(test::is_uuid_v4(lines[0].value("uuid", "")));

    auto stored = events(run_id);
    ASSERT_GE(stored.size(), 3u);
    EXPECT_EQ(stored[0]["type"], "user_message");
    EXPECT_EQ(stored[0]["text"], "hi");
    EXPECT_EQ(stored[0]["uuid"], lines[0]["uuid"]);
    EXPECT_EQ(stored[1]["type"], "run_state");
    EXPECT_EQ(stored[1]["state"], "running");
    EXPECT_EQ(states(run_id).back(), c.final_state);
    auto m = meta(run_id);
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.exit_code, c.exit_code);
    EXPECT_EQ(m.error_message, c.error);
    EXPECT_FALSE(in_session_map(run_id));
    EXPECT_FALSE(agent.alive());
  }
}

TEST_F(ActorCore, AMessageDuringATurnWaitsForItsEnd) {
  auto run_id = new_run("queued");
  // The first turn lasts until the test lets it end, however slowly the machine runs.
  auto turn_may_end = std::filesystem::path(std::getenv("QUILLMOOR_HOME")) / ("turn-may-end-" + run_id);
  auto agent = start_fake("claude", {Json{{"read", 1}}, Json{{"wait_file", turn_may_end.string()}},
                                     Json{{"print", result_line()}}, Json{{"read", 1}}, Json{{"print", result_line()}},
                                     Json{{"drain", true}}});
  auto actor = spawn_actor(run_id, agent);
  auto first = send_message(actor, "one");
  auto first_reply = reply_of(first);
  ASSERT_TRUE(first_reply && *first_reply && **first_reply);
  // The second message is taken at once (its sender need not wait for the turn), and written after it.
  auto second = send_message(actor, "two");
  auto second_reply = reply_of(second);
  ASSERT_TRUE(second_reply && *second_reply) << "not taken while the first turn runs";
  EXPECT_TRUE(**second_reply);
  // The fake logs what it read at its own pace; it reads no more until the turn may end, so whether the
  // second message was written early shows in the order of the stored events below.
  EXPECT_TRUE(wait_until([&] { return agent.stdin_lines().size() == 1; }));
  std::ofstream(turn_may_end).put('\n');

  ASSERT_TRUE(wait_until([&] { return agent.stdin_lines().size() == 2; }));
  EXPECT_EQ(agent.stdin_lines()[1]["message"]["content"], "two");

  // The second message went out after the first turn's end was reported.
  ASSERT_TRUE(wait_until([&] { return states(run_id).size() >= 4; }));
  std::vector<std::string> order;
  for (auto& e : events(run_id)) {
    std::string type = e.value("type", "");
    if (type == "user_message") order.push_back("user:" + e.value("text", ""));
    if (type == "run_state") order.push_back(e.value("state", ""));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"user:one", "running", "idle", "user:two", "running", "idle"}));
}

// A message queued behind a turn was taken when it was sent; an agent that ends before that turn does
// never gets it, and the run ends as its agent did.
TEST_F(ActorCore, MessagesStillQueuedWhenTheAgentEndsAreNeverWritten) {
  auto run_id = new_run("ended");
  // The agent ends only once the second message is queued, however slowly the machine runs.
  auto may_end = std::filesystem::path(std::getenv("QUILLMOOR_HOME")) / ("agent-may-end-" + run_id);
  auto agent = start_fake("claude", {Json{{"read", 1}}, Json{{"wait_file", may_end.string()}}, Json{{"exit", 0}}});
  auto actor = spawn_actor(run_id, agent);
  auto first = send_message(actor, "one");
  ASSERT_TRUE(reply_of(first));
  auto second = send_message(actor, "two");
  auto reply = reply_of(second);
  ASSERT_TRUE(reply && *reply);
  EXPECT_TRUE(**reply);
  std::ofstream(may_end).put('\n');
  ASSERT_TRUE(wait_finished(actor, 20s));
  EXPECT_EQ(agent.stdin_lines().size(), 1u);
  EXPECT_EQ(events_of(run_id, "user_message").size(), 1u);
}

TEST_F(ActorCore, ASilentTurnIsInterruptedThenKilled) {
  auto run_id = new_run("silent");
  auto agent = start_fake("claude", {Json{{"read", 1}}, Json{{"drain", true}}});
  auto actor = spawn_actor(run_id, agent, {.user_hard_timeout = std::chrono::seconds(60)});
  test::LogCapture log;
  auto first = send_message(actor, "hello");
  ASSERT_TRUE(reply_of(first));
  auto queued = send_message(actor, "later");

  ASSERT_TRUE(wait_finished(actor, 20s));
  auto lines = agent.stdin_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["type"], "control_request");
  EXPECT_EQ(lines[1]["request"], (Json{{"subtype", "interrupt"}}));
  EXPECT_TRUE(lines[1].value("request_id", "").starts_with("qrl_qint_"));
  EXPECT_TRUE(test::is_uuid_v4(lines[1].value("request_id", "").substr(9)));

  // Taken when it was sent, and never written.
  auto reply = reply_of(queued);
  ASSERT_TRUE(reply && *reply);
  EXPECT_TRUE(**reply);
  auto m = meta(run_id);
  EXPECT_EQ(m.status, RunStatus::Failed);
  EXPECT_EQ(m.error_message, "Session timeout — no output from CLI for 1 minutes. Process killed.");
  EXPECT_EQ(states(run_id).back(), "failed");
  EXPECT_FALSE(agent.alive());
  EXPECT_FALSE(in_session_map(run_id));
  EXPECT_TRUE(log.contains("[turn] user hard timeout: entering quarantine for run_id=silent"));
  EXPECT_TRUE(log.contains("[turn] quarantine hard-timeout: run_id=silent, from_internal=false"));
}

TEST_F(ActorCore, OutputKeepsATurnAlive) {
  auto run_id = new_run("chatty");
  // Output every 50 ms for 1.5 s against a limit of 600 ms of silence: never quarantined. The gaps stay
  // far below the limit, so a loaded machine that delays the fake now and then does not make one silence.
  std::vector<Json> scenario = {Json{{"read", 1}}};
  for (int i = 0; i < 30; ++i) {
    scenario.push_back(Json{{"sleep_ms", 50}});
    scenario.push_back(Json{{"print", Json{{"type", "system"}, {"subtype", "status"}, {"status", "working"}}}});
  }
  scenario.push_back(Json{{"print", result_line()}});
  scenario.push_back(Json{{"drain", true}});
  auto agent = start_fake("claude", scenario);
  auto actor = spawn_actor(run_id, agent, {.user_hard_timeout = std::chrono::seconds(60)});
  auto first = send_message(actor, "hello");
  ASSERT_TRUE(reply_of(first));
  ASSERT_TRUE(wait_until([&] { return meta(run_id).status == RunStatus::Idle; }));
  EXPECT_EQ(states(run_id), (std::vector<std::string>{"running", "idle"}));
  EXPECT_EQ(agent.stdin_lines().size(), 1u);
}

TEST_F(ActorCore, ASilentCodexTurnIsInterruptedWithTurnInterrupt) {
  auto run_id = new_run("codex-silent");
  Json thread_reply = {{"id", 2}, {"result", {{"thread", {{"id", "thr_1"}, {"turns", Json::array()}}}}}};
  Json turn_started = {{"method", "turn/started"},
                       {"params", {{"threadId", "thr_1"}, {"turn", {{"id", "turn_1"}, {"status", "inProgress"}}}}}};
  auto agent = start_fake("vq", {Json{{"print", thread_reply}}, Json{{"expect", "turn/start"}},
                                 Json{{"print", turn_started}}, Json{{"drain", true}}});
  CodexAppServerState codex;
  auto actor = spawn_actor(run_id, agent, {.user_hard_timeout = std::chrono::seconds(60), .codex = std::move(codex)});
  auto first = send_message(actor, "hello");
  ASSERT_TRUE(reply_of(first));
  ASSERT_TRUE(wait_finished(actor, 20s));

  auto lines = agent.stdin_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["method"], "turn/start");
  EXPECT_EQ(lines[0]["params"]["threadId"], "thr_1");
  EXPECT_EQ(lines[1]["method"], "turn/interrupt");
  EXPECT_EQ(lines[1]["params"], (Json{{"threadId", "thr_1"}, {"turnId", "turn_1"}}));
  EXPECT_EQ(lines[1]["id"], lines[0]["id"].get<uint64_t>() + 1);
  EXPECT_EQ(meta(run_id).status, RunStatus::Failed);
  EXPECT_EQ(meta(run_id).conversation_ref, (ConversationRef{ConversationRef::Kind::CodexThread, "thr_1"}));
}

TEST_F(ActorCore, StopGetsThroughWhileTheAgentFloodsItsOutputAndReadsNothing) {
  auto run_id = new_run("flood");
  std::string line(1000, 'x');
  auto agent = start_fake("claude", {Json{{"flood", {{"line", line}, {"bytes", 50'000'000}}}}, Json{{"hang", true}}});
  auto actor = spawn_actor(run_id, agent);
  ASSERT_TRUE(wait_until([&] { return events(run_id).size() > 10; }));
  // A turn far larger than the pipe: the agent never reads it.
  AttachmentData image{std::string(8 * 1024 * 1024, 'A'), "image/png", "big.png"};
  auto big = send_message(actor, "look", {image});

  auto started = std::chrono::steady_clock::now();
  auto [reply, answer] = make_oneshot<Status>();
  send(actor, actor_cmd::Stop{std::move(reply)});
  auto stopped = reply_of(answer, 10s);
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_TRUE(**stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - started, test::widened(5s));
  ASSERT_TRUE(wait_finished(actor));
  EXPECT_FALSE(agent.alive());
  auto big_reply = reply_of(big);
  ASSERT_TRUE(big_reply && *big_reply);
  EXPECT_FALSE(**big_reply);
  EXPECT_TRUE((*big_reply)->error().starts_with("stdin write failed: ")) << (*big_reply)->error();
}

TEST_F(ActorCore, AnAgentThatClosesItsOutputButLivesOnIsKilled) {
  auto run_id = new_run("lingering");
  auto agent = start_fake("claude", {Json{{"close_stdout", true}}, Json{{"hang", true}}});
  auto started = std::chrono::steady_clock::now();
  auto actor = spawn_actor(run_id, agent);
  ASSERT_TRUE(wait_finished(actor, 15s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, test::widened(8s));
  EXPECT_FALSE(agent.alive());
  auto m = meta(run_id);
  EXPECT_EQ(m.status, RunStatus::Failed);
  EXPECT_EQ(m.error_message, "Process was killed by signal 9 (SIGKILL)");
}

TEST_F(ActorCore, TheApplicationsEndStopsTheAgent) {
  auto run_id = new_run("shutdown");
  auto agent = start_fake("claude", {Json{{"drain", true}}});
  auto actor = spawn_actor(run_id, agent);
  app_cancel.cancel();
  ASSERT_TRUE(wait_finished(actor));
  EXPECT_FALSE(agent.alive());
  EXPECT_FALSE(in_session_map(run_id));
  // Quitting ends the run as stopped, so the next start does not find it open.
  auto m = meta(run_id);
  EXPECT_EQ(m.status, RunStatus::Stopped);
  EXPECT_EQ(m.error_message, std::nullopt);
  EXPECT_TRUE(m.ended_at.has_value());
  EXPECT_EQ(states(run_id), (std::vector<std::string>{"stopped"}));
}

TEST_F(ActorCore, AnEndingActorLeavesANewerActorOfItsRunInPlace) {
  auto run_id = new_run("replaced");
  auto old_agent = start_fake("claude", {Json{{"drain", true}}});
  auto old_actor = spawn_actor(run_id, old_agent);
  auto new_agent = start_fake("claude", {Json{{"drain", true}}});
  auto new_actor = spawn_actor(run_id, new_agent);
  test::LogCapture log;
  stop(old_actor);
  EXPECT_TRUE(in_session_map(run_id));
  EXPECT_TRUE(log.contains("[actor] skipping SessionMap remove (replaced): run_id=replaced"));
  EXPECT_FALSE(old_agent.alive());
  EXPECT_TRUE(new_agent.alive());
  stop(new_actor);
  EXPECT_FALSE(in_session_map(run_id));
}

TEST_F(ActorCore, CommandsAfterTheActorsEndLearnThatNoAnswerWillCome) {
  auto run_id = new_run("gone");
  auto agent = start_fake("claude", {Json{{"exit", 0}}});
  auto actor = spawn_actor(run_id, agent);
  ASSERT_TRUE(wait_finished(actor));
  auto [reply, answer] = make_oneshot<Status>();
  auto sent = run(actor.commands.send(actor_cmd::SendMessage{"late", {}, {}, std::move(reply)}));
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
  auto late = reply_of(answer);
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
}

TEST_F(ActorCore, StandardErrorBecomesRawEventsWithoutTerminalColours) {
  auto run_id = new_run("stderr");
  auto agent = start_fake("claude", {Json{{"stderr", "\x1b[31mwarning\x1b[0m: low disk"}}, Json{{"stderr", "   "}},
                                     Json{{"stderr", "plain"}}, Json{{"drain", true}}});
  auto actor = spawn_actor(run_id, agent);
  ASSERT_TRUE(wait_until([&] { return events_of(run_id, "raw").size() >= 2; }));
  auto raw = events_of(run_id, "raw");
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0]["source"], "claude_stderr");
  EXPECT_EQ(raw[0]["data"], "warning: low disk");
  EXPECT_EQ(raw[1]["data"], "plain");
}

// A run whose events can no longer be stored (a full disk, say) does not go on out of sight: the first
// write that fails ends the session, the agent is stopped, the browsers and the web view are told the run
// failed with the storage error, and the record says so.
TEST_F(ActorCore, AnEventThatCannotBeStoredEndsTheSessionVisibly) {
  auto run_id = new_run("unstorable");
  auto log_broken = std::filesystem::path(std::getenv("QUILLMOOR_HOME")) / ("log-broken-" + run_id);
  auto agent = start_fake("claude", {Json{{"read", 1}}, Json{{"wait_file", log_broken.string()}},
                                     Json{{"stderr", "after the log broke"}}, Json{{"hang", true}}});
  auto browser = emitter->channels().live.subscribe();
  auto actor = spawn_actor(run_id, agent);
  auto reply = reply_of(send_message(actor, "hi"));
  ASSERT_TRUE(reply && *reply && **reply);
  ASSERT_TRUE(wait_until([&] { return states(run_id) == std::vector<std::string>{"running"}; }));

  // The log becomes a folder behind the writer's back: every later append fails.
  std::filesystem::remove(events_path(run_id));
  std::filesystem::create_directory(events_path(run_id));
  std::ofstream(log_broken).put('\n');
  ASSERT_TRUE(wait_finished(actor));
  EXPECT_FALSE(agent.alive());
  EXPECT_FALSE(in_session_map(run_id));

  auto m = meta(run_id);
  EXPECT_EQ(m.status, RunStatus::Failed);
  ASSERT_TRUE(m.error_message);
  EXPECT_NE(m.error_message->find("Is a directory (os error 21)"), std::string::npos) << *m.error_message;
  EXPECT_TRUE(m.ended_at);

  const Json failed = {{"type", "run_state"}, {"run_id", run_id}, {"state", "failed"},
                       {"exit_code", nullptr}, {"error", *m.error_message}};
  std::vector<std::pair<std::string, Json>> live;
  for (auto got = browser.try_recv(); got.kind == BroadcastRecv::Kind::Message; got = browser.try_recv())
    live.emplace_back(got.message->event, Json::parse(*got.message->payload));
  EXPECT_NE(std::find(live.begin(), live.end(), std::pair<std::string, Json>{"bus-event", failed}), live.end())
      << Json(live).dump();
  const Json status = {{"run_id", run_id}, {"status", "failed"}};
  EXPECT_NE(std::find(live.begin(), live.end(), std::pair<std::string, Json>{"qrl:status-changed", status}), live.end());
  auto shown = shell.events();
  EXPECT_NE(std::find(shown.begin(), shown.end(), std::pair<std::string, Json>{"bus-event", failed}), shown.end());
}

TEST_F(ActorCore, CancellingAPromptThatIsNotPendingWritesNothing) {
  auto run_id = new_run("cancel");
  auto agent = start_fake("claude", {Json{{"drain", true}}});
  auto actor = spawn_actor(run_id, agent);
  auto [reply, answer] = make_oneshot<Status>();
  send(actor, actor_cmd::CancelControlRequest{"req-9", std::move(reply)});
  auto result = reply_of(answer);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->error(), "[interaction:not_started] unknown interactive request_id req-9");
  stop(actor);
  EXPECT_TRUE(agent.stdin_lines().empty());

  auto codex_run = new_run("cancel-codex");
  auto codex_agent = start_fake("vq", {Json{{"drain", true}}});
  auto codex_actor = spawn_actor(codex_run, codex_agent, {.codex = CodexAppServerState{}});
  auto [codex_reply, codex_answer] = make_oneshot<Status>();
  send(codex_actor, actor_cmd::CancelControlRequest{"req-9", std::move(codex_reply)});
  auto codex_result = reply_of(codex_answer);
  ASSERT_TRUE(codex_result && *codex_result);
  EXPECT_EQ((*codex_result)->error(),
            "[interaction:not_started] cancel_control_request is unsupported for Codex app-server");
}

}  // namespace
}  // namespace qd
