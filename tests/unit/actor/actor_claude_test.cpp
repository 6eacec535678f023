// What the Claude CLI prints, as the actor handles it: prompts that wait for the user (with their
// notifications and answers), control requests answered at once, the results that end turns, the
// session id kept in the run, interrupts and the quarantine of a timed-out turn.
#include "actor_harness.hpp"
#include "agent/session/session_actor_state.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;
using test::result_line;

class ActorClaude : public test::ActorTest {
 protected:
  // The fake's stdin lines of one type.
  static std::vector<Json> lines_of(const test::FakeAgent& agent, const std::string& type) {
    std::vector<Json> out;
    for (auto& l : agent.stdin_lines())
      if (l.value("type", "") == type) out.push_back(l);
    return out;
  }
  Status answer(const SessionActorHandle& actor, ActorCommand command, OneshotReceiver<Status>& receiver) {
    send(actor, std::move(command));
    auto r = reply_of(receiver);
    if (!r || !*r) return Err{"no answer"};
    return **r;
  }
};

Json can_use_tool(const std::string& id) {
  return Json{{"type", "control_request"},
              {"request_id", id},
              {"parent_tool_use_id", "toolu_parent"},
              {"request",
               {{"subtype", "can_use_tool"},
                {"tool_name", "Bash"},
                {"display_name", "Bash"},
                {"input", {{"command", "ls"}}},
                {"tool_use_id", "toolu_1"},
                {"permission_suggestions", Json::array({Json{{"type", "addRules"}, {"behavior", "allow"}}})}}}};
}

Json hook_callback(const std::string& id, const std::string& event, std::optional<std::string> tool) {
  Json request = {{"subtype", "hook_callback"}, {"hook_event", event}, {"hook_id", "hk_" + id}};
  if (tool) request["tool_name"] = *tool;
  return Json{{"type", "control_request"}, {"request_id", id}, {"request", request}};
}

Json assistant(const std::string& id, const std::string& text) {
  return Json{{"type", "assistant"},
              {"message",
               {{"id", id},
                {"role", "assistant"},
                {"model", "claude-test"},
                {"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
                {"stop_reason", "end_turn"}}}};
}

Json error_result(const std::string& subtype, const std::string& error) {
  return Json{{"type", "result"}, {"subtype", subtype}, {"is_error", true}, {"error", error}, {"session_id", "s"}};
}

TEST_F(ActorClaude, APermissionPromptWaitsForTheUsersAnswer) {
  auto run_id = new_run("permission-run");
  auto agent = start_fake("claude", {Json{{"read", 1}}, Json{{"print", can_use_tool("req-1")}},
                                     Json{{"expect", "control_response"}}, Json{{"print", result_line()}},
                                     Json{{"drain", true}}});
  auto actor = spawn_actor(run_id, agent);
  (void)send_message(actor, "list files");
  ASSERT_TRUE(wait_until([&] { return !events_of(run_id, "permission_prompt").empty(); }));
  auto prompt = events_of(run_id, "permission_prompt")[0];
  EXPECT_EQ(prompt["request_id"], "req-1");
  EXPECT_EQ(prompt["tool_name"], "Bash");
  EXPECT_EQ(prompt["tool_use_id"], "toolu_1");
  EXPECT_EQ(prompt["tool_input"], (Json{{"command", "ls"}}));
  EXPECT_EQ(prompt["parent_tool_use_id"], "toolu_parent");
  EXPECT_EQ(prompt["suggestions"], (Json::array({Json{{"type", "addRules"}, {"behavior", "allow"}}})));
  // The pop-up follows the stored event, so a test thread can read the event before it is shown.
  ASSERT_TRUE(wait_until([&] { return !sink->shown().empty(); }));
  EXPECT_EQ(sink->shown(), (std::vector<std::pair<std::string, std::string>>{
                               {"Permission Required", "prompt of permission-run wants to use: Bash"}}));
  EXPECT_TRUE(lines_of(agent, "control_response").empty());

  Json allow = {{"behavior", "allow"}, {"updatedInput", {{"command", "ls -la"}}}};
  auto [reply, receiver] = make_oneshot<Status>();
  auto answered = answer(actor, actor_cmd::RespondPermission{"req-1", allow, std::move(reply)}, receiver);
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_TRUE(wait_until([&] { return !lines_of(agent, "control_response").empty(); }));
  auto records = agent.records();
  std::string written;
  for (auto& r : records)
    if (r.value("event", "") == "stdin" && r.value("line", "").find("control_response") != std::string::npos)
      written = r.value("line", "");
  EXPECT_EQ(written,
            R"({"response":{"request_id":"req-1","response":{"behavior":"allow","updatedInput":{"command":"ls -la"}},)"
            R"("subtype":"success"},"type":"control_response"})");
  auto started = events_of(run_id, "interaction_response_started");
  auto resolved = events_of(run_id, "interaction_resolved");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(started[0]["resolution"], "allow");
  EXPECT_EQ(resolved[0]["interaction_kind"], "permission");

  auto [again, again_receiver] = make_oneshot<Status>();
  auto second = answer(actor, actor_cmd::RespondPermission{"req-1", allow, std::move(again)}, again_receiver);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "[interaction:not_started] no pending interactive request");
}

// An interrupt while the CLI waits for a permission: the CLI withdraws its prompt and ends the turn.
// The user's answer that comes after is refused and never written to the CLI.
TEST_F(ActorClaude, AnAnswerToAPromptTheInterruptWithdrewIsRefused) {
  auto run_id = new_run("withdrawn-prompt");
  Json interrupted = {{"type", "result"}, {"subtype", "error_during_execution"}, {"is_error", true}, {"session_id", "s"}};
  auto agent = start_fake(
      "claude", {Json{{"read", 1}}, Json{{"print", can_use_tool("req-9")}}, Json{{"expect", "interrupt"}},
                 Json{{"print", Json{{"type", "control_cancel_request"}, {"request_id", "req-9"}}}},
                 Json{{"reply", Json{{"type", "control_response"},
                                     {"response", {{"subtype", "success"}, {"request_id", "$in.request_id"}, {"response", Json::object()}}}}}},
                 Json{{"print", interrupted}}, Json{{"drain", true}}});
  auto actor = spawn_actor(run_id, agent);
  (void)send_message(actor, "write it");
  ASSERT_TRUE(wait_until([&] { return !events_of(run_id, "permission_prompt").empty(); }));
  auto [ticket_reply, ticket_receiver] = make_oneshot<Result<ControlTicket>>();
  send(actor, actor_cmd::SendControl{Json{{"subtype", "interrupt"}}, std::move(ticket_reply)});
  ASSERT_TRUE(wait_until([&] { return !events_of(run_id, "control_cancelled").empty(); }));
  EXPECT_EQ(events_of(run_id, "control_cancelled")[0]["request_id"], "req-9");

  auto [reply, receiver] = make_oneshot<Status>();
  auto late = answer(actor, actor_cmd::RespondPermission{"req-9", Json{{"behavior", "allow"}}, std::move(reply)}, receiver);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "[interaction:not_started] no pending interactive request");
  EXPECT_TRUE(lines_of(agent, "control_response").empty());
  EXPECT_TRUE(events_of(run_id, "interaction_response_started").empty());
}

// A browser waits a bounded time for its message to be taken: one sent while a prompt waits is taken at
// once, and goes to the agent when the waiting turn has ended.
TEST_F(ActorClaude, AMessageSentWhileAPromptWaitsIsTakenAtOnceAndFollowsTheTurn) {
  auto run_id = new_run("queued-behind-prompt");
  auto agent = start_fake("claude", {Json{{"read", 1}}, Json{{"print", can_use_tool("req-1")}},
                                     Json{{"expect", "control_response"}}, Json{{"print", result_line()}},
                                     Json{{"read", 1}}, Json{{"print", result_line("second")}}, Json{{"drain", true}}});
  auto actor = spawn_actor(run_id, agent);
  auto first = send_message(actor, "list files");
  auto first_taken = reply_of(first);
  ASSERT_TRUE(first_taken && *first_taken && **first_taken);
  ASSERT_TRUE(wait_until([&] { return !events_of(run_id, "permission_prompt").empty(); }));

  auto second = send_message(actor, "then the docs");
  // Only a message taken while the prompt waits is answered before the prompt is: any bound proves it.
  auto taken = reply_of(second);
  ASSERT_TRUE(taken) << "the message was not taken while the prompt waited";
  ASSERT_TRUE(*taken && **taken);
  EXPECT_EQ(lines_of(agent, "user").size(), 1u);
  EXPECT_EQ(events_of(run_id, "user_message").size(), 1u);

  auto [reply, receiver] = make_oneshot<Status>();
  ASSERT_TRUE(answer(actor, actor_cmd::RespondPermission{"req-1", Json{{"behavior", "allow"}}, std::move(reply)}, receiver));
  ASSERT_TRUE(wait_until([&] { return events_of(run_id, "user_message").size() == 2; }));
  EXPECT_EQ(events_of(run_id, "user_message")[1]["text"], "then the docs");
  // The event is stored as the line is written; the fake logs the line once it has read it.
  EXPECT_TRUE(wait_until([&] { return lines_of(agent, "user").size() == 2; }));
}

TEST_F(ActorClaude, RequestsNobodyIsAskedAboutAreAnsweredAtOnce) {
  auto run_id = new_run("auto-answers");
  Json unknown = {{"type", "control_request"}, {"request_id", "u1"}, {"request", {{"subtype", "request_user_input"}}}};
  Json mcp = {{"type", "control_request"},
              {"request_id", "m1"},
              {"request", {{"subtype", "mcp_message"}, {"server_name", "srv"}}}};
  Json cancel = {{"type", "control_cancel_request"}, {"request_id", "gone-1"}};
  auto agent = start_fake("claude", {Json{{"print", hook_callback("h1", "PostToolUse", "Bash")}},
                                     Json{{"print", unknown}}, Json{{"print", hook_callback("h2", "PreToolUse", std::nullopt)}},
                                     Json{{"print", mcp}}, Json{{"print", cancel}}, Json{{"drain", true}}});
  auto actor = spawn_actor(run_id, agent);
  ASSERT_TRUE(wait_until([&] { return !events_of(run_id, "control_cancelled").empty(); }));
  ASSERT_TRUE(wait_until([&] { return lines_of(agent, "control_response").size() == 2; }));
  std::vector<std::string> written;
  for (auto& r : agent.records())
    if (r.value("event", "") == "stdin") written.push_back(r.value("line", ""));
  EXPECT_EQ(written, (std::vector<std::string>{
                         R"({"response":{"request_id":"h1","response":{"decision":"allow"},"subtype":"success"},"type":"control_response"})",
                         R"({"response":{"error":"unsupported control_request subtype: request_user_input","request_id":"u1","subtype":"error"},"type":"control_response"})"}));
  auto hooks = events_of(run_id, "hook_callback");
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[0]["hook_event"], "PostToolUse");
  EXPECT_EQ(hooks[0]["hook_name"], "Bash");
  EXPECT_EQ(hooks[0]["data"]["hook_id"], "hk_h1");
  EXPECT_EQ(sink->shown(), (std::vector<std::pair<std::string, std::string>>{
                               {"Hook Review Required", "prompt of auto-answers — PreToolUse: hook"}}));
  // MCP traffic is shown live but never stored.
  EXPECT_TRUE(events_of(run_id, "raw").empty());
  bool shown_live = false;
  for (auto& [name, payload] : shell.events())
    if (name == "bus-event" && payload.value("source", "") == "mcp_message") shown_live = !payload.contains("_seq");
  EXPECT_TRUE(shown_live);
  EXPECT_EQ(events_of(run_id, "control_cancelled")[0]["request_id"], "gone-1");

  // The PreToolUse review is pending: the user's cancellation reaches the CLI.
  auto [reply, receiver] = make_oneshot<Status>();
  ASSERT_TRUE(answer(actor, actor_cmd::CancelControlRequest{"h2", std::move(reply)}, receiver));
  ASSERT_TRUE(wait_until([&] { return !lines_of(agent, "control_cancel_request").empty(); }));
  EXPECT_EQ(lines_of(agent, "control_cancel_request")[0], (Json{{"type", "control_cancel_request"}, {"request_id", "h2"}}));
  EXPECT_EQ(events_of(run_id, "interaction_response_started")[0]["resolution"], "cancel");
  EXPECT_EQ(events_of(run_id, "control_cancelled").size(), 2u);
}

TEST_F(ActorClaude, AResultEndsTheTurnBeforeTheNextMessageGoesOut) {
  auto run_id = new_run("results");
  Json init = {{"type", "system"},  {"subtype", "init"}, {"session_id", "sess-abc"}, {"cwd", "/tmp"},
               {"model", "claude-test"}, {"tools", Json::array()}};
  auto agent = start_fake("claude", {Json{{"read", 1}}, Json{{"print", init}}, Json{{"print", "not json at all"}},
                                     Json{{"sleep_ms", 100}}, Json{{"print", result_line()}}, Json{{"read", 1}},
                                     Json{{"print", result_line()}}, Json{{"drain", true}}});
  auto actor = spawn_actor(run_id, agent);
  auto first = send_message(actor, "one");
  auto second = send_message(actor, "two");
  ASSERT_TRUE(reply_of(second));
  ASSERT_TRUE(wait_until([&] { return events_of(run_id, "usage_update").size() == 2; }));
  ASSERT_TRUE(wait_until([&] { return meta(run_id).status == RunStatus::Idle; }));

  std::vector<std::string> order;
  for (auto& e : events(run_id)) {
    std::string type = e.value("type", "");
    if (type == "user_message") type += ":" + e.value("text", "");
    if (type == "run_state") type += ":" + e.value("state", "");
    if (type == "usage_update") type += ":" + std::to_string(e.value("turn_index", 0));
    if (type == "raw") type += ":" + e.value("source", "");
    order.push_back(type);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"user_message:one", "run_state:running", "session_init",
                                             "raw:claude_stdout_text", "usage_update:1", "run_state:idle",
                                             "user_message:two", "run_state:running", "usage_update:2",
                                             "run_state:idle"}));
  auto m = meta(run_id);
  EXPECT_EQ(m.session_id, "sess-abc");
  EXPECT_EQ(m.conversation_ref, (ConversationRef{ConversationRef::Kind::ClaudeSession, "sess-abc"}));
  EXPECT_FALSE(m.error_message);
}

// What the spawn says about the conversation reaches the translation of the agent's lines: a resumed
// conversation's init line starts no run, and on a platform with its own price list a model is priced
// by that list rather than by the CLI's figure.
TEST_F(ActorClaude, TheSpawnsResumeFlagAndPlatformReachTheTranslation) {
  struct Case {
    std::string run_id;
    bool is_resume;
    std::optional<std::string> platform_id;
    std::vector<std::string> states;
    double cost;
  };
  const std::vector<Case> cases = {
      {"spawn-new", false, std::nullopt, {"running", "idle"}, 0.001},
      {"spawn-resumed-elsewhere", true, "openai", {"idle"}, (10 * 1.25 + 5 * 10) / 1e6},
  };
  Json init = {{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-1"}, {"cwd", "/tmp"}};
  Json result = result_line();
  result["modelUsage"] = {{"gpt-5", {{"inputTokens", 10}, {"outputTokens", 5}, {"costUSD", 0.001}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_id);
    auto run_id = new_run(c.run_id);
    auto agent = start_fake("claude", {Json{{"print", init}}, Json{{"print", result}}, Json{{"drain", true}}});
    spawn_actor(run_id, agent, {.is_resume = c.is_resume, .platform_id = c.platform_id});
    // The result's usage comes before the idle state that it ends with.
    ASSERT_TRUE(wait_until([&] { return !states(run_id).empty() && states(run_id).back() == "idle"; }));
    EXPECT_EQ(states(run_id), c.states);
    auto usage = events_of(run_id, "usage_update").at(0);
    EXPECT_TRUE(usage["cost_available"].get<bool>());
    EXPECT_NEAR(usage["total_cost_usd"].get<double>(), c.cost, 1e-12);
  }
}

TEST_F(ActorClaude, ControlRequestsOfCommandsGetTheirResponses) {
  auto run_id = new_run("controls");
  Json response = {{"type", "control_response"},
                   {"response", {{"subtype", "success"}, {"request_id", "$in.request_id"}, {"response", {{"ok", 1}}}}}};
  auto agent = start_fake("claude", {Json{{"read", 1}}, Json{{"expect", "set_model"}}, Json{{"reply", response}},
                                     Json{{"expect", "interrupt"}}, Json{{"reply", response}},
                                     Json{{"print", error_result("error_during_execution", "Interrupted")}},
                                     Json{{"drain", true}}});
  auto actor = spawn_actor(run_id, agent);
  ASSERT_TRUE(reply_of(send_message(actor, "work")));

  auto control = [&](Json request) -> std::optional<Json> {
    auto [reply, receiver] = make_oneshot<Result<ControlTicket>>();
    send(actor, actor_cmd::SendControl{std::move(request), std::move(reply)});
    auto ticket = reply_of(receiver);
    if (!ticket || !*ticket || !**ticket) return std::nullopt;
    EXPECT_TRUE((**ticket)->request_id.starts_with("qrl_ctrl_"));
    auto value = run((**ticket)->response.receive());
    if (!value || !*value) return std::nullopt;
    return **value;
  };
  auto set_model = control(Json{{"subtype", "set_model"}, {"model", "opus"}});
  ASSERT_TRUE(set_model);
  EXPECT_EQ((*set_model)["response"], (Json{{"ok", 1}}));
  auto request_line = lines_of(agent, "control_request").at(0);
  EXPECT_EQ(request_line["request"], (Json{{"model", "opus"}, {"subtype", "set_model"}}));
  EXPECT_EQ((*set_model)["request_id"], request_line["request_id"]);

  ASSERT_TRUE(control(Json{{"subtype", "interrupt"}}));
  // The interrupted turn's error result is reported as a plain end of the turn.
  ASSERT_TRUE(wait_until([&] { return meta(run_id).status == RunStatus::Idle; }));
  auto final_state = events_of(run_id, "run_state").back();
  EXPECT_EQ(final_state["state"], "idle");
  EXPECT_TRUE(final_state["error"].is_null());
  EXPECT_FALSE(meta(run_id).error_message);
}

TEST_F(ActorClaude, AnErrorResultStaysInTheRecordAndTheEndStillClosesTheRun) {
  auto run_id = new_run("error-result");
  auto agent = start_fake("claude", {Json{{"read", 1}}, Json{{"print", error_result("error_max_turns", "Too many turns")}},
                                     Json{{"sleep_ms", 50}}, Json{{"exit", 0}}});
  auto actor = spawn_actor(run_id, agent);
  ASSERT_TRUE(reply_of(send_message(actor, "go")));
  ASSERT_TRUE(wait_finished(actor));
  auto m = meta(run_id);
  EXPECT_EQ(m.status, RunStatus::Failed);
  EXPECT_EQ(m.result_subtype, "error_max_turns");
  EXPECT_EQ(m.error_message, "Too many turns");
  EXPECT_EQ(m.exit_code, 0);
  EXPECT_EQ(states(run_id), (std::vector<std::string>{"running", "idle", "failed"}));
  EXPECT_EQ(events_of(run_id, "run_state").back()["error"], "Too many turns");
}

TEST_F(ActorClaude, AQuarantinedTurnNeverSkipsAHookReview) {
  // 3 s of silence, then 0.5 s between the interrupt and the kill: room for the fake to answer.
  qd::test::set_test_time_scale(0.05);
  auto run_id = new_run("quarantine");
  auto agent = start_fake("claude", {Json{{"read", 1}}, Json{{"expect", "interrupt"}},
                                     Json{{"print", hook_callback("h9", "PreToolUse", "Write")}},
                                     Json{{"print", Json{{"type", "assistant"}, {"message", {{"id", "m"}, {"content", "x"}}}}}},
                                     Json{{"expect", "control_response"}},
                                     Json{{"print", error_result("error_during_execution", "Interrupted")}},
                                     Json{{"read", 1}}, Json{{"print", result_line()}}, Json{{"drain", true}}});
  auto actor = spawn_actor(run_id, agent, {.user_hard_timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(reply_of(send_message(actor, "slow")));
  auto later = send_message(actor, "after");
  ASSERT_TRUE(wait_until([&] { return lines_of(agent, "user").size() == 2; }, 15s));
  auto responses = lines_of(agent, "control_response");
  ASSERT_EQ(responses.size(), 1u);
  const Json& answer = responses[0]["response"]["response"];
  EXPECT_EQ(responses[0]["response"]["request_id"], "h9");
  EXPECT_EQ(answer["decision"], "block");
  EXPECT_EQ(answer["hookSpecificOutput"]["permissionDecision"], "deny");
  EXPECT_EQ(answer["hookSpecificOutput"]["hookEventName"], "PreToolUse");
  EXPECT_FALSE(answer.value("reason", "").empty());
  EXPECT_TRUE(events_of(run_id, "hook_callback").empty());
  EXPECT_TRUE(sink->shown().empty());
  auto reply = reply_of(later);
  ASSERT_TRUE(reply && *reply && **reply);
  ASSERT_TRUE(wait_until([&] { return meta(run_id).status == RunStatus::Idle; }));
  EXPECT_TRUE(agent.alive());
}

TEST_F(ActorClaude, TheLoopEndsWhenTheAgentKeepsItsPromise) {
  auto run_id = new_run("ralph-promise");
  auto agent = start_fake("claude", {Json{{"read", 1}}, Json{{"print", assistant("a1", "still working")}},
                                     Json{{"print", result_line()}}, Json{{"read", 1}},
                                     Json{{"print", assistant("a2", "All set. <promise> DONE </promise>")}},
                                     Json{{"print", result_line()}}, Json{{"drain", true}}});
  auto actor = spawn_actor(run_id, agent);
  auto [reply, receiver] = make_oneshot<Status>();
  ASSERT_TRUE(answer(actor, actor_cmd::StartRepeatLoop{"keep going", 5, std::string("DONE"), std::move(reply)}, receiver));
  auto [again, again_receiver] = make_oneshot<Status>();
  auto second = answer(actor, actor_cmd::StartRepeatLoop{"other", 1, std::nullopt, std::move(again)}, again_receiver);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Ralph loop already active");

  ASSERT_TRUE(wait_until([&] { return !events_of(run_id, "ralph_complete").empty(); }));
  auto started = events_of(run_id, "ralph_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["prompt"], "keep going");
  EXPECT_EQ(started[0]["max_iterations"], 5);
  EXPECT_EQ(started[0]["completion_promise"], "DONE");
  auto iterations = events_of(run_id, "ralph_iteration");
  ASSERT_EQ(iterations.size(), 1u);
  EXPECT_EQ(iterations[0]["iteration"], 1);
  auto complete = events_of(run_id, "ralph_complete")[0];
  EXPECT_EQ(complete["reason"], "completion_promise");
  EXPECT_EQ(complete["iteration"], 2);
  EXPECT_EQ(lines_of(agent, "user").size(), 2u);
  EXPECT_EQ(events_of(run_id, "user_message").size(), 2u);
}

TEST_F(ActorClaude, ThreeFailedIterationsInARowStopTheLoop) {
  auto run_id = new_run("ralph-fail");
  auto agent = start_fake(
      "claude", {Json{{"serve", Json::array({Json{{"match", "\"type\":\"user\""},
                                                  {"then", Json::array({Json{{"print", error_result("error_during_execution",
                                                                                                    "broke")}}})}}})}}});
  auto actor = spawn_actor(run_id, agent);
  test::LogCapture log;
  auto [reply, receiver] = make_oneshot<Status>();
  ASSERT_TRUE(answer(actor, actor_cmd::StartRepeatLoop{"try", 0, std::nullopt, std::move(reply)}, receiver));
  ASSERT_TRUE(wait_until([&] { return !events_of(run_id, "ralph_complete").empty(); }));
  auto complete = events_of(run_id, "ralph_complete")[0];
  EXPECT_EQ(complete["reason"], "fail_stopped");
  EXPECT_EQ(complete["iteration"], 0);
  EXPECT_EQ(lines_of(agent, "user").size(), 3u);
  EXPECT_TRUE(log.contains("[ralph] turn failed (1/3), backing off 2s"));
  EXPECT_TRUE(log.contains("[ralph] turn failed (2/3), backing off 4s"));
  EXPECT_TRUE(events_of(run_id, "ralph_iteration").empty());
}

TEST_F(ActorClaude, CancellingTheLoopDuringAnIterationEndsItWithThatIteration) {
  auto run_id = new_run("ralph-cancel");
  auto agent = start_fake("claude", {Json{{"read", 1}}, Json{{"expect", "never arrives"}}});
  auto actor = spawn_actor(run_id, agent);
  auto cancel = [&]() -> Result<RepeatLoopCancelResult> {
    auto [reply, receiver] = make_oneshot<Result<RepeatLoopCancelResult>>();
    send(actor, actor_cmd::CancelRepeatLoop{std::move(reply)});
    auto r = reply_of(receiver);
    if (!r || !*r) return Err{"no answer"};
    return std::move(**r);
  };
  auto none = cancel();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No active ralph loop");
  auto [reply, receiver] = make_oneshot<Status>();
  ASSERT_TRUE(answer(actor, actor_cmd::StartRepeatLoop{"loop", 3, std::nullopt, std::move(reply)}, receiver));
  ASSERT_TRUE(wait_until([&] { return lines_of(agent, "user").size() == 1; }));
  auto pending = cancel();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->iteration, 0u);
  EXPECT_FALSE(pending->immediate);
  EXPECT_TRUE(events_of(run_id, "ralph_complete").empty());
}

TEST_F(ActorClaude, AUserMessagePausesTheLoopForOneTurn) {
  auto run_id = new_run("ralph-pause");
  Json answer_turn = {{"match", "\"type\":\"user\""},
                      {"then", Json::array({Json{{"print", assistant("ax", "ok")}}, Json{{"print", result_line()}}})}};
  auto agent = start_fake("claude", {Json{{"read", 1}}, Json{{"sleep_ms", 300}}, Json{{"print", result_line()}},
                                     Json{{"serve", Json::array({answer_turn})}}});
  auto actor = spawn_actor(run_id, agent);
  auto [reply, receiver] = make_oneshot<Status>();
  ASSERT_TRUE(answer(actor, actor_cmd::StartRepeatLoop{"loop prompt", 2, std::nullopt, std::move(reply)}, receiver));
  ASSERT_TRUE(wait_until([&] { return lines_of(agent, "user").size() == 1; }));
  auto interjected = send_message(actor, "a word in between");
  ASSERT_TRUE(wait_until([&] { return !events_of(run_id, "ralph_complete").empty(); }));
  std::vector<std::string> sent;
  for (auto& l : lines_of(agent, "user")) sent.push_back(l["message"]["content"]);
  EXPECT_EQ(sent, (std::vector<std::string>{"loop prompt", "a word in between", "loop prompt"}));
  auto complete = events_of(run_id, "ralph_complete")[0];
  EXPECT_EQ(complete["reason"], "max_iterations");
  EXPECT_EQ(complete["iteration"], 2);
  EXPECT_EQ(events_of(run_id, "ralph_iteration").size(), 1u);
}

TEST_F(ActorClaude, AnElicitationIsAnsweredOnlyAsAnElicitation) {
  auto run_id = new_run("elicit");
  Json elicitation = {{"type", "control_request"},
                      {"request_id", "e1"},
                      {"request",
                       {{"subtype", "elicitation"},
                        {"mcp_server_name", "tickets"},
                        {"message", "Which project?"},
                        {"mode", "form"},
                        {"requested_schema", {{"type", "object"}}}}}};
  auto agent = start_fake("claude", {Json{{"print", elicitation}}, Json{{"drain", true}}});
  auto actor = spawn_actor(run_id, agent);
  ASSERT_TRUE(wait_until([&] { return !events_of(run_id, "elicitation_prompt").empty(); }));
  auto prompt = events_of(run_id, "elicitation_prompt")[0];
  EXPECT_EQ(prompt["mcp_server_name"], "tickets");
  EXPECT_EQ(prompt["message"], "Which project?");
  EXPECT_EQ(prompt["mode"], "form");
  EXPECT_EQ(prompt["requested_schema"], (Json{{"type", "object"}}));
  EXPECT_FALSE(prompt.contains("url"));
  // The notice is shown beside the stored event, not before it.
  ASSERT_TRUE(wait_until([&] { return !sink->shown().empty(); }));
  EXPECT_EQ(sink->shown(), (std::vector<std::pair<std::string, std::string>>{{"MCP Input Required", "prompt of elicit: tickets needs input"}}));

  auto [wrong, wrong_receiver] = make_oneshot<Status>();
  auto mismatched = answer(actor, actor_cmd::RespondHookCallback{"e1", Json{{"decision", "allow"}}, std::move(wrong)},
                           wrong_receiver);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error(), "[interaction:not_started] unknown or mismatched interactive request_id e1");
  Json accept = {{"action", "accept"}, {"content", {{"project", "qd"}}}};
  auto [right, right_receiver] = make_oneshot<Status>();
  ASSERT_TRUE(answer(actor, actor_cmd::RespondElicitation{"e1", accept, std::move(right)}, right_receiver));
  ASSERT_TRUE(wait_until([&] { return !lines_of(agent, "control_response").empty(); }));
  EXPECT_EQ(lines_of(agent, "control_response")[0]["response"]["response"], accept);
  EXPECT_EQ(events_of(run_id, "interaction_resolved")[0]["resolution"], "accept");
}

TEST(CompletionPromise, OnlyTheFirstTagPairInOrderCounts) {
  struct Case {
    const char* text;
    bool holds;
  };
  const Case cases[] = {
      {"<promise>DONE</promise>", true},
      {"done: <promise> DONE \n</promise> bye", true},
      {"</promise> <promise>DONE</promise>", false},
      {"<promise></promise>", false},
      {"<promise>done</promise>", false},
      {"<promise>DONE", false},
      {"<promise>NOT YET</promise> <promise>DONE</promise>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(session_actor::holds_completion_promise(c.text, "DONE"), c.holds) << c.text;
}

}  // namespace
}  // namespace qd
