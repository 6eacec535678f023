// The answers to prompts through the answer commands: the answer objects they build, a Codex approval
// answered and resolved as the server's result, control requests of a Codex session, and the refusals
// of the commands and of the actor.
#include "commands/session_answers.hpp"
#include "session_harness.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;

// Folds three outcomes into one string: a missing optional gives "no answer", an OK status gives
// "", and a failure gives its own text. Comparing with "" therefore fails both when nothing came
// back and when the command was refused, and the output tells the two apart.
std::string error_of(const std::optional<Status>& s) { return !s ? "no answer" : s->ok() ? "" : s->error(); }

TEST(AnswerObjects, PermissionAnswersAllowOnlyForAllow) {
  struct Case {
    std::string behavior;
    std::optional<Json> permissions, input;
    std::optional<std::string> message;
    std::optional<bool> interrupt;
    Json expected;
  };
  // Used as input and inside the expected value, so the rows check that the rules are passed
  // through unaltered.
  Json rule = Json::array({Json{{"type", "addRules"}}});
  // Columns follow the struct: behavior, permissions, input, message, interrupt, expected. In the
  // second row an empty permissions array yields no updatedPermissions, and the message and
  // interrupt are dropped because they belong to a denial. "reject" comes out as "deny". The last
  // row shows that an empty message is kept, not replaced by the default, while an interrupt of
  // false is left out.
  std::vector<Case> cases = {
      {"allow", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       Json{{"behavior", "allow"}, {"updatedInput", Json::object()}}},
      {"allow", Json::array(), Json{{"command", "ls"}}, "no", true,
       Json{{"behavior", "allow"}, {"updatedInput", {{"command", "ls"}}}}},
      {"allow", rule, Json("text"), std::nullopt, std::nullopt,
       Json{{"behavior", "allow"}, {"updatedInput", "text"}, {"updatedPermissions", rule}}},
      {"reject", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       Json{{"behavior", "deny"}, {"message", "User denied permission"}}},
      {"deny", rule, std::nullopt, std::nullopt, true,
       Json{{"behavior", "deny"}, {"message", "User denied permission"}, {"interrupt", true}}},
      {"deny", std::nullopt, std::nullopt, "", false, Json{{"behavior", "deny"}, {"message", ""}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_permission_answer(c.behavior, c.permissions, c.input, c.message, c.interrupt), c.expected)
        << c.behavior;
}

TEST(AnswerObjects, HookElicitationAndQuestionAnswers) {
  // Unlike a permission answer, a hook decision is passed on as given, even "whatever"; the input
  // goes along with "allow" but is dropped for "deny".
  EXPECT_EQ(build_hook_answer("allow", Json{{"x", 1}}), (Json{{"decision", "allow"}, {"updatedInput", {{"x", 1}}}}));
  EXPECT_EQ(build_hook_answer("deny", Json{{"x", 1}}), (Json{{"decision", "deny"}}));
  EXPECT_EQ(build_hook_answer("whatever", std::nullopt), (Json{{"decision", "whatever"}}));

  // Content is sent only with "accept", where a missing value becomes an empty object. Actions are
  // case-sensitive, so "Accept" is an error and not an alias.
  EXPECT_EQ(*build_elicitation_answer("accept", std::nullopt), (Json{{"action", "accept"}, {"content", Json::object()}}));
  EXPECT_EQ(*build_elicitation_answer("accept", Json{{"a", 1}}), (Json{{"action", "accept"}, {"content", {{"a", 1}}}}));
  EXPECT_EQ(*build_elicitation_answer("decline", Json{{"a", 1}}), (Json{{"action", "decline"}}));
  EXPECT_EQ(*build_elicitation_answer("cancel", std::nullopt), (Json{{"action", "cancel"}}));
  EXPECT_EQ(build_elicitation_answer("accept", Json::array()).error(), "content must be a JSON object for accept");
  EXPECT_EQ(build_elicitation_answer("Accept", std::nullopt).error(), "Invalid elicitation action: Accept");

  EXPECT_EQ(*build_user_input_answer(Json{{"q1", "yes"}}), (Json{{"answers", {{"q1", "yes"}}}}));
  // The container itself must be an object: null, an array and a bare string are all refused with
  // the same text.
  for (const Json& bad : {Json(nullptr), Json::array({"yes"}), Json("yes")})
    EXPECT_EQ(build_user_input_answer(bad).error(), "answers must be a JSON object keyed by question id");
}

class SessionAnswers : public test::SessionTest {};

// The id is the literal 2, so the reply fits only a client whose thread request carries id 2.
Json thread_reply(const std::string& thread) {
  return Json{{"id", 2}, {"result", {{"thread", {{"id", thread}, {"turns", Json::array()}}}}}};
}

TEST_F(SessionAnswers, ACodexApprovalIsAnsweredAsTheServersResultAndTheTurnEnds) {
  // The three notifications below must agree on "t1" and "turn-1", since they describe a single
  // turn of a single thread.
  Json started = {{"method", "turn/started"}, {"params", {{"threadId", "t1"}, {"turn", {{"id", "turn-1"}}}}}};
  Json approval = {{"method", "item/commandExecution/requestApproval"},
                   {"id", 50},
                   {"params",
                    {{"threadId", "t1"}, {"turnId", "turn-1"}, {"itemId", "call_1"}, {"command", "rm -rf build"},
                     {"reason", "outside the sandbox"}}}};
  Json completed = {{"method", "turn/completed"},
                    {"params", {{"threadId", "t1"}, {"turn", {{"id", "turn-1"}, {"status", "completed"}}}}}};
  // The id is taken from the incoming request, so this reply doesn't depend on how many requests
  // the client sent before it.
  Json skills = {{"id", "$in.id"}, {"result", {{"skills", Json::array({Json{{"name", "lint"}}})}}}};
  auto rule = [](const std::string& match, Json then) { return Json{{"match", match}, {"then", std::move(then)}}; };
  // The turn's completion hangs on the rule for "id":50, the id of the approval, so the turn stays
  // open until the client's answer is written.
  scenario({Json{{"read", 2}}, Json{{"print", thread_reply("t1")}},
            Json{{"serve", Json::array({rule("turn/start", Json::array({Json{{"print", started}}, Json{{"print", approval}}})),
                                        rule("\"id\":50", Json::array({Json{{"print", completed}}})),
                                        rule("skills/list", Json::array({Json{{"reply", skills}}}))})}}});
  auto run_id = session_run("codex-answers", "codex");
  auto started_session = start(run_id);
  ASSERT_TRUE(started_session && *started_session) << error_of(started_session);

  // The prompt arrives asynchronously; without this wait, the index [0] below could hit an empty
  // list.
  ASSERT_TRUE(wait_until([&] { return !events_of(run_id, "permission_prompt").empty(); }));
  // The server's numeric id 50 is shown to callers as the string "50", and the commands take it in
  // that form. The answer checked below must carry the number again.
  EXPECT_EQ(events_of(run_id, "permission_prompt")[0]["request_id"], "50");
  EXPECT_EQ(error_of(run(cmd::respond_permission(sessions, run_id, "50", {.behavior = "allow"}))), "");
  Json answer;
  ASSERT_TRUE(wait_until([&] {
    // Non-object lines are skipped first because value() throws on them; an object without an id
    // compares as null and doesn't match.
    for (auto& l : agents().stdin_lines())
      if (l.is_object() && l.value("id", Json()) == 50) answer = l;
    return !answer.is_null();
  }));
  // The caller's "allow" is translated to Codex's "accept".
  EXPECT_EQ(answer, (Json{{"id", 50}, {"jsonrpc", "2.0"}, {"result", {{"decision", "accept"}}}}));
  // Keeps only the interaction events, each as type:resolution, so the comparison checks their
  // order and that neither is repeated.
  std::vector<std::string> outcome;
  for (auto& e : events(run_id)) {
    std::string type = e.value("type", "");
    if (type.starts_with("interaction_")) outcome.push_back(type + ":" + e.value("resolution", ""));
  }
  EXPECT_EQ(outcome, (std::vector<std::string>{"interaction_response_started:allow", "interaction_resolved:allow"}));
  ASSERT_TRUE(wait_until([&] { return states(run_id).back() == "idle"; }));

  // Must come after the first answer: once resolved, the id is no longer known, so answering twice
  // is refused.
  EXPECT_EQ(error_of(run(cmd::respond_permission(sessions, run_id, "50", {.behavior = "allow"}))),
            "[interaction:not_started] unknown Codex interactive request_id 50");
  EXPECT_EQ(error_of(run(cmd::cancel_control_request(sessions, run_id, "50"))),
            "[interaction:not_started] cancel_control_request is unsupported for Codex app-server");

  // The outer optional tells whether an answer came, the inner result whether it succeeded, hence
  // the double dereference below. The value is the reply's result alone, without its id.
  auto listed = finish(cmd::send_session_control(sessions, run_id, "skills_list", std::nullopt));
  ASSERT_TRUE(listed && *listed) << (listed ? listed->error() : "no answer");
  EXPECT_EQ(**listed, (Json{{"skills", Json::array({Json{{"name", "lint"}}})}}));
  auto request = agents().requests("skills/list").at(0);
  // The caller passed no parameters, so the thread id was filled in from the session.
  EXPECT_EQ(request["params"], (Json{{"threadId", "t1"}}));
}

TEST_F(SessionAnswers, AnswersTheActorCannotPlaceOrTheCommandRefuses) {
  scenario({Json{{"drain", true}}});
  auto run_id = session_run("claude-answers", "claude", RunStatus::Idle);
  // The session id is saved before the start, so that the resume finds it in the run's metadata.
  auto m = meta(run_id);
  m.session_id = "s-1";
  ASSERT_TRUE(save_meta(m));
  auto started = start(cmd::StartSessionArgs{.run_id = run_id, .mode = SessionMode::Resume});
  ASSERT_TRUE(started && *started) << error_of(started);

  EXPECT_EQ(error_of(run(cmd::respond_permission(sessions, run_id, "never-asked", {.behavior = "allow"}))),
            "[interaction:not_started] no pending interactive request");
  EXPECT_EQ(error_of(run(cmd::respond_hook_callback(sessions, run_id, "never-asked", "allow", std::nullopt))),
            "[interaction:not_started] no pending interactive request");
  // Cancelling names the unknown id in its error, whereas the two answers above share a text
  // without it.
  EXPECT_EQ(error_of(run(cmd::cancel_control_request(sessions, run_id, "never-asked"))),
            "[interaction:not_started] unknown interactive request_id never-asked");
  // "e-1" was never asked either, yet the error is about the action, so its form is checked before
  // the pending request is looked up.
  EXPECT_EQ(error_of(run(cmd::respond_elicitation(sessions, run_id, "e-1", "Accept", std::nullopt))),
            "Invalid elicitation action: Accept");

  // The answer is checked before the session: these fail the same way for a run without one.
  EXPECT_EQ(error_of(run(cmd::respond_user_input(sessions, "no-such-run", "q", Json::array()))),
            "answers must be a JSON object keyed by question id");
  EXPECT_EQ(error_of(run(cmd::respond_elicitation(sessions, "no-such-run", "e", "accept", Json::array()))),
            "content must be a JSON object for accept");
  EXPECT_EQ(error_of(run(cmd::respond_permission(sessions, "no-such-run", "p", {.behavior = "allow"}))),
            "Session no-such-run not found");
  // An empty object is a valid set of answers, so this call passes the form check and fails only
  // at the session lookup.
  EXPECT_EQ(error_of(run(cmd::respond_user_input(sessions, "no-such-run", "q", Json::object()))),
            "Session no-such-run not found");
  // Nothing reached the agent.
  for (auto& line : agents().stdin_lines()) EXPECT_NE(line.value("type", ""), "control_response") << line;
}

}  // namespace
}  // namespace qd
