// A Codex app-server session in the actor: control requests mapped onto the server's requests or the
// next turn's settings, the server's approval request as a prompt, and the user's answer as its result.
#include "actor_harness.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;

class ActorCodex : public test::ActorTest {
 protected:
  std::optional<Json> control(const SessionActorHandle& actor, Json request) {
    auto [reply, receiver] = make_oneshot<Result<ControlTicket>>();
    send(actor, actor_cmd::SendControl{std::move(request), std::move(reply)});
    auto ticket = reply_of(receiver);
    if (!ticket || !*ticket || !**ticket) return std::nullopt;
    auto value = run((**ticket)->response.receive());
    if (!value || !*value) return std::nullopt;
    return **value;
  }
  static std::vector<Json> requests(const test::FakeAgent& agent, const std::string& method) {
    std::vector<Json> out;
    for (auto& l : agent.stdin_lines())
      if (l.value("method", "") == method) out.push_back(l);
    return out;
  }
};

TEST_F(ActorCodex, ControlRequestsAndAnswersTravelAsTheServersRequests) {
  auto run_id = new_run("codex-controls");
  Json thread_reply = {{"id", 2}, {"result", {{"thread", {{"id", "thr_c"}, {"turns", Json::array()}}}}}};
  Json started = {{"method", "turn/started"}, {"params", {{"threadId", "thr_c"}, {"turn", {{"id", "turn_c"}}}}}};
  Json approval = {{"method", "item/commandExecution/requestApproval"},
                   {"id", 0},
                   {"params",
                    {{"threadId", "thr_c"},
                     {"turnId", "turn_c"},
                     {"itemId", "call_1"},
                     {"command", "echo hi"},
                     {"reason", "needs a shell"}}}};
  Json skills_reply = {{"id", "$in.id"}, {"result", {{"skills", Json::array()}}}};
  auto agent = start_fake(
      "vq", {Json{{"print", thread_reply}},
             Json{{"serve", Json::array({Json{{"match", "skills/list"}, {"then", Json::array({Json{{"reply", skills_reply}}})}},
                                         Json{{"match", "turn/start"},
                                              {"then", Json::array({Json{{"print", started}}, Json{{"print", approval}}})}}})}}});
  auto actor = spawn_actor(run_id, agent, {.codex = CodexAppServerState{}});
  ASSERT_TRUE(wait_until([&] { return meta(run_id).conversation_ref.has_value(); }));
  EXPECT_EQ(meta(run_id).conversation_ref, (ConversationRef{ConversationRef::Kind::CodexThread, "thr_c"}));

  auto skills = control(actor, Json{{"subtype", "skills_list"}});
  ASSERT_TRUE(skills);
  EXPECT_EQ(*skills, (Json{{"skills", Json::array()}}));
  EXPECT_EQ(control(actor, Json{{"subtype", "set_model"}, {"model", "gpt-x"}}), (Json{{"ok", true}}));
  EXPECT_EQ(control(actor, Json{{"subtype", "unheard_of"}}), (Json{{"ok", true}}));

  ASSERT_TRUE(reply_of(send_message(actor, "run it")));
  ASSERT_TRUE(wait_until([&] { return !events_of(run_id, "permission_prompt").empty(); }));
  auto turn = requests(agent, "turn/start").at(0);
  EXPECT_EQ(turn["params"]["model"], "gpt-x");
  ASSERT_TRUE(wait_until([&] { return !sink->shown().empty(); }));
  EXPECT_EQ(sink->shown(), (std::vector<std::pair<std::string, std::string>>{{"Codex", "prompt of codex-controls needs your input"}}));
  EXPECT_EQ(states(run_id), (std::vector<std::string>{"running"}));

  auto [reply, receiver] = make_oneshot<Status>();
  send(actor, actor_cmd::RespondPermission{"0", Json{{"behavior", "allow"}}, std::move(reply)});
  auto answered = reply_of(receiver);
  ASSERT_TRUE(answered && *answered && **answered);
  ASSERT_TRUE(wait_until([&] {
    for (auto& l : agent.stdin_lines())
      if (l.contains("result") && l["id"] == 0) return true;
    return false;
  }));
  Json result_frame;
  for (auto& l : agent.stdin_lines())
    if (l.contains("result") && l["id"] == 0) result_frame = l;
  EXPECT_EQ(result_frame, (Json{{"id", 0}, {"jsonrpc", "2.0"}, {"result", {{"decision", "accept"}}}}));
  EXPECT_EQ(events_of(run_id, "interaction_resolved").size(), 1u);

  auto [again, again_receiver] = make_oneshot<Status>();
  send(actor, actor_cmd::RespondPermission{"0", Json{{"behavior", "allow"}}, std::move(again)});
  auto second = reply_of(again_receiver);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->error(), "[interaction:not_started] unknown Codex interactive request_id 0");

  // A steer joins the running turn and stays in the conversation, as a message typed between turns does.
  EXPECT_EQ(control(actor, Json{{"subtype", "steer"}, {"text", "and say hello"}}), (Json{{"ok", true}}));
  ASSERT_TRUE(wait_until([&] { return !requests(agent, "turn/steer").empty(); }));
  EXPECT_EQ(requests(agent, "turn/steer")[0]["params"]["input"][0]["text"], "and say hello");
  ASSERT_TRUE(wait_until([&] { return events_of(run_id, "user_message").size() == 2; }));
  auto users = events_of(run_id, "user_message");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0]["text"], "run it");
  EXPECT_EQ(users[1]["text"], "and say hello");
  EXPECT_TRUE(users[1]["uuid"].is_string());
}

TEST_F(ActorCodex, RequestsThatNeedTheThreadSayThereIsNone) {
  auto run_id = new_run("codex-nothread");
  auto agent = start_fake("vq", {Json{{"drain", true}}});
  auto actor = spawn_actor(run_id, agent, {.codex = CodexAppServerState{}});
  EXPECT_EQ(control(actor, Json{{"subtype", "fork"}}), (Json{{"error", "no thread"}, {"ok", false}}));
  EXPECT_EQ(control(actor, Json{{"subtype", "interrupt"}}), (Json{{"ok", true}}));
  // Messages wait for the thread. The actor takes its commands in order: once a request sent after the
  // message is answered, the message has been taken too.
  auto queued = send_message(actor, "hello");
  EXPECT_EQ(control(actor, Json{{"subtype", "fork"}}), (Json{{"error", "no thread"}, {"ok", false}}));
  EXPECT_FALSE(queued.try_receive());
  EXPECT_TRUE(agent.stdin_lines().empty());
}

}  // namespace
}  // namespace qd

namespace qd {
namespace {

Json thread_ready_reply(const std::string& thread) {
  return Json{{"id", 2}, {"result", {{"thread", {{"id", thread}, {"turns", Json::array()}}}}}};
}

Json turn_started(const std::string& thread, const std::string& turn) {
  return Json{{"method", "turn/started"}, {"params", {{"threadId", thread}, {"turn", {{"id", turn}}}}}};
}

// The thread's running totals, as the server reports them after a model call.
Json token_usage(const std::string& thread, uint64_t input) {
  Json total = {{"inputTokens", input}, {"outputTokens", 1}, {"cachedInputTokens", 0}};
  return Json{{"method", "thread/tokenUsage/updated"}, {"params", {{"threadId", thread}, {"tokenUsage", {{"total", total}}}}}};
}

Json turn_completed(const std::string& thread, const std::string& turn, const std::string& status, Json error = nullptr) {
  Json t = {{"id", turn}, {"status", status}, {"error", std::move(error)}};
  return Json{{"method", "turn/completed"}, {"params", {{"threadId", thread}, {"turn", std::move(t)}}}};
}

TEST_F(ActorCodex, TurnsEndAtOnceWhenTheServerSaysTheyFailedOrWereInterrupted) {
  auto run_id = new_run("codex-turn-ends");
  // The provider's refusal arrives as its JSON body, both in the error notification and in the turn.
  std::string body = R"({"error": {"message": "fake: this request is refused on purpose", "type": "invalid_request_error"}})";
  Json error_note = {{"method", "error"},
                     {"params", {{"threadId", "thr"}, {"turnId", "t1"}, {"willRetry", false}, {"error", {{"message", body}}}}}};
  Json first_turn = Json::array({Json{{"print", turn_started("thr", "t1")}}, Json{{"print", error_note}},
                                 Json{{"print", turn_completed("thr", "t1", "failed", Json{{"message", body}})}}});
  Json second_turn = Json::array({Json{{"print", turn_started("thr", "t2")}}, Json{{"print", token_usage("thr", 30)}},
                                  Json{{"print", turn_completed("thr", "t2", "interrupted")}}});
  // The first turn fails, the second is interrupted.
  auto agent = start_fake("vq", {Json{{"print", thread_ready_reply("thr")}},
                                 Json{{"serve", Json::array({Json{{"match", "refuse me"}, {"then", first_turn}},
                                                             Json{{"match", "stop me"}, {"then", second_turn}}})}}});
  auto actor = spawn_actor(run_id, agent, {.codex = CodexAppServerState{}});
  ASSERT_TRUE(reply_of(send_message(actor, "refuse me")));
  ASSERT_TRUE(wait_until([&] { return states(run_id).size() >= 2; }));
  auto failed = events_of(run_id, "run_state").back();
  EXPECT_EQ(failed["state"], "idle");
  EXPECT_EQ(failed["error"], "fake: this request is refused on purpose");
  auto shown = events_of(run_id, "command_output");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["content"], "[error] fake: this request is refused on purpose");

  ASSERT_TRUE(reply_of(send_message(actor, "stop me")));
  ASSERT_TRUE(wait_until([&] { return states(run_id).size() >= 4; }, 2s));
  auto interrupted = events_of(run_id, "run_state").back();
  EXPECT_EQ(interrupted["state"], "idle");
  EXPECT_EQ(interrupted["error"], nullptr);
  // Nobody here asked for the stop, so the turn is not the user's stopped one.
  EXPECT_FALSE(interrupted.contains("interrupted"));
  EXPECT_FALSE(failed.contains("interrupted"));
  EXPECT_TRUE(wait_until([&] { return meta(run_id).status == RunStatus::Idle; }, 2s));
  // The thread's usage, reported without a turn, is numbered as the turn it came in.
  auto usage = events_of(run_id, "usage_update");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["turn_index"], 2);
}

// The user's stop is recorded on the state that ends the turn it stopped, and on no later turn's: a stop
// asked for between turns belongs to none.
TEST_F(ActorCodex, TheStateEndingATurnTheUserStoppedSaysSo) {
  auto run_id = new_run("codex-user-stop");
  Json started = Json::array({Json{{"print", turn_started("thr", "t1")}}});
  Json stopped = Json::array({Json{{"print", turn_completed("thr", "t1", "interrupted")}}});
  Json plain = Json::array(
      {Json{{"print", turn_started("thr", "t2")}}, Json{{"print", turn_completed("thr", "t2", "completed")}}});
  Json rules = Json::array({Json{{"match", "stop me"}, {"then", started}},
                            Json{{"match", "turn/interrupt"}, {"then", stopped}},
                            Json{{"match", "go on"}, {"then", plain}}});
  auto agent = start_fake("vq", {Json{{"print", thread_ready_reply("thr")}}, Json{{"serve", rules}}});
  auto actor = spawn_actor(run_id, agent, {.codex = CodexAppServerState{}});
  ASSERT_TRUE(reply_of(send_message(actor, "stop me")));
  ASSERT_TRUE(wait_until([&] { return states(run_id) == std::vector<std::string>{"running"}; }, 2s));
  EXPECT_EQ(control(actor, Json{{"subtype", "interrupt"}}), (Json{{"ok", true}}));
  ASSERT_TRUE(wait_until([&] { return states(run_id).size() == 2; }, 2s));
  auto first = events_of(run_id, "run_state").back();
  EXPECT_EQ(first["state"], "idle");
  EXPECT_EQ(first["interrupted"], true);

  EXPECT_EQ(control(actor, Json{{"subtype", "interrupt"}}), (Json{{"ok", true}}));
  ASSERT_TRUE(reply_of(send_message(actor, "go on")));
  ASSERT_TRUE(wait_until([&] { return states(run_id).size() == 4; }, 2s));
  auto second = events_of(run_id, "run_state").back();
  EXPECT_EQ(second["state"], "idle");
  EXPECT_FALSE(second.contains("interrupted"));
}

// A stop that comes after the turn was asked for but before the server started it (and so before the
// turn has the name an interrupt needs) is held, and sent once the server names the turn. The server here
// starts the turn only when asked something after the stop, so the stop always comes first.
TEST_F(ActorCodex, AStopBeforeTheServerStartedTheTurnStopsItOnceStarted) {
  auto run_id = new_run("codex-early-stop");
  Json skills_reply = {{"id", "$in.id"}, {"result", {{"skills", Json::array()}}}};
  Json rules = Json::array(
      {Json{{"match", "stop me"}, {"then", Json::array()}},
       Json{{"match", "skills/list"},
            {"then", Json::array({Json{{"print", turn_started("thr", "t1")}}, Json{{"reply", skills_reply}}})}},
       Json{{"match", "turn/interrupt"},
            {"then", Json::array({Json{{"print", turn_completed("thr", "t1", "interrupted")}}})}}});
  auto agent = start_fake("vq", {Json{{"print", thread_ready_reply("thr")}}, Json{{"serve", rules}}});
  auto actor = spawn_actor(run_id, agent, {.codex = CodexAppServerState{}});
  ASSERT_TRUE(reply_of(send_message(actor, "stop me")));
  EXPECT_EQ(states(run_id), (std::vector<std::string>{"running"}));
  EXPECT_EQ(control(actor, Json{{"subtype", "interrupt"}}), (Json{{"ok", true}}));
  EXPECT_TRUE(requests(agent, "turn/interrupt").empty());
  EXPECT_EQ(control(actor, Json{{"subtype", "skills_list"}}), (Json{{"skills", Json::array()}}));
  ASSERT_TRUE(wait_until([&] { return states(run_id).size() == 2; }));
  auto interrupts = requests(agent, "turn/interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  EXPECT_EQ(interrupts[0]["params"]["turnId"], "t1");
  auto ended = events_of(run_id, "run_state").back();
  EXPECT_EQ(ended["state"], "idle");
  EXPECT_EQ(ended["interrupted"], true);
}

TEST_F(ActorCodex, ServerRequestsWithoutAHandlerAreRefusedAtOnce) {
  auto run_id = new_run("codex-unknown-request");
  Json odd = {{"method", "item/tool/call"}, {"id", 9}, {"params", {{"threadId", "thr"}}}};
  auto agent = start_fake("vq", {Json{{"print", thread_ready_reply("thr")}}, Json{{"print", odd}}, Json{{"drain", true}}});
  auto actor = spawn_actor(run_id, agent, {.codex = CodexAppServerState{}});
  ASSERT_TRUE(wait_until([&] { return !agent.stdin_lines().empty(); }));
  auto reply = agent.stdin_lines().at(0);
  EXPECT_EQ(reply["id"], 9);
  EXPECT_EQ(reply["error"]["code"], -32601);
  (void)actor;
}

TEST_F(ActorCodex, ARefusedHandshakeFailsTheQueuedMessagesWithTheServersMessage) {
  auto run_id = new_run("codex-refused");
  Json refusal = {{"id", 2}, {"error", {{"code", -32600}, {"message", "no such thread: t-gone"}}}};
  auto agent = start_fake("vq", {Json{{"sleep_ms", 100}}, Json{{"print", refusal}}, Json{{"drain", true}}});
  auto [done, handshake] = make_oneshot<Status>();
  auto actor = spawn_actor(run_id, agent, {.codex = CodexAppServerState{}, .handshake_done = std::move(done)});
  auto queued = send_message(actor, "hello");
  auto answer = reply_of(queued);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->ok() ? "" : (*answer)->error(), "no such thread: t-gone");
  auto outcome = reply_of(handshake);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->ok() ? "" : (*outcome)->error(), "no such thread: t-gone");
  // Later messages are refused the same way; nothing reaches the server.
  auto later = reply_of(send_message(actor, "again"));
  ASSERT_TRUE(later && *later);
  EXPECT_EQ((*later)->ok() ? "" : (*later)->error(), "no such thread: t-gone");
  EXPECT_TRUE(agent.stdin_lines().empty());
}

}  // namespace
}  // namespace qd

namespace qd {
namespace {

// A run started on the agent's default model keeps the model the server says it serves; a run that
// named its model keeps that name.
TEST_F(ActorCodex, TheServedModelIsRecordedOnlyForARunOnTheDefault) {
  struct Case {
    const char* run;
    std::optional<std::string> chosen;
    std::string recorded;
  };
  for (const Case& c : {Case{"codex-default-model", std::nullopt, "gpt-served"},
                        Case{"codex-named-model", std::string("gpt-chosen"), "gpt-chosen"}}) {
    SCOPED_TRACE(c.run);
    auto run_id = new_run(c.run);
    RunMeta m = meta(run_id);
    m.model = c.chosen;
    ASSERT_TRUE(save_meta(m));
    Json reply = {{"id", 2}, {"result", {{"model", "gpt-served"}, {"thread", {{"id", "thr_m"}, {"turns", Json::array()}}}}}};
    auto agent = start_fake("vq", {Json{{"print", reply}}, Json{{"drain", true}}});
    auto actor = spawn_actor(run_id, agent, {.codex = CodexAppServerState{}});
    // The record is changed before the event is stored.
    ASSERT_TRUE(wait_until([&] { return !events_of(run_id, "session_init").empty(); }));
    EXPECT_EQ(meta(run_id).model, c.recorded);
  }
}

}  // namespace
}  // namespace qd
