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
  EXPECT_EQ(sink->shown(), (std::vector<std::pair<std::string, std::string>>{{"Codex", "needs your input"}}));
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
}

TEST_F(ActorCodex, RequestsThatNeedTheThreadSayThereIsNone) {
  auto run_id = new_run("codex-nothread");
  auto agent = start_fake("vq", {Json{{"drain", true}}});
  auto actor = spawn_actor(run_id, agent, {.codex = CodexAppServerState{}});
  EXPECT_EQ(control(actor, Json{{"subtype", "fork"}}), (Json{{"error", "no thread"}, {"ok", false}}));
  EXPECT_EQ(control(actor, Json{{"subtype", "interrupt"}}), (Json{{"ok", true}}));
  // Messages wait for the thread.
  auto queued = send_message(actor, "hello");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(queued.try_receive());
  EXPECT_TRUE(agent.stdin_lines().empty());
}

}  // namespace
}  // namespace qd
