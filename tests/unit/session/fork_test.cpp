// Forks of a session against the fake agents: the Claude one-shot fork and its record, its failure, and
// the Codex fork through the live app-server session.
#include "commands/session_fork.hpp"
#include "session_harness.hpp"

namespace qd::test {
namespace {

using namespace std::chrono_literals;

class Fork : public SessionTest {
 protected:
  std::string claude_source(const std::string& id, std::optional<std::string> session_id = "S1") {
    session_run(id, "claude", RunStatus::Idle);
    auto m = meta(id);
    m.session_id = std::move(session_id);
    EXPECT_TRUE(save_meta(m));
    return id;
  }
  Result<std::string> fork(const std::string& run_id) {
    auto forked = finish(cmd::fork_session(context(), run_id), 30s);
    if (!forked) return Err{"no answer"};
    return std::move(*forked);
  }
  static std::vector<std::string> children_of(const std::string& parent) {
    std::vector<std::string> out;
    for (auto& m : list_run_metas())
      if (m.parent_run_id == parent) out.push_back(m.id);
    return out;
  }
  // A stored conversation: the user's message, the answer and the run's state changes.
  void converse(const std::string& run_id) {
    bus::UserMessage asked;
    asked.run_id = run_id;
    asked.text = "remember the number 7";
    ASSERT_TRUE(emitter->persist_and_emit(run_id, asked));
    ASSERT_TRUE(emitter->emit_bus_event(run_id, bus::RunState{.run_id = run_id, .state = "idle"}));
  }
};

TEST_F(Fork, AClaudeRunForksIntoAPendingRunWithTheConversationSoFar) {
  auto source = claude_source("fork-src");
  converse(source);
  scenario({Json{{"drain", true}},
            Json{{"print", Json::array({Json{{"type", "system"}, {"session_id", "S1"}},
                                        Json{{"type", "assistant"}, {"session_id", "S2"}},
                                        Json{{"type", "result"}, {"session_id", "S2"}, {"is_error", false}},
                                        "trailing"})}}});
  auto forked = fork(source);
  ASSERT_TRUE(forked) << forked.error();
  auto m = meta(*forked);
  EXPECT_EQ(m.parent_run_id, source);
  EXPECT_EQ(m.session_id, "S2");
  EXPECT_EQ(m.conversation_ref, (ConversationRef{ConversationRef::Kind::ClaudeSession, "S2"}));
  EXPECT_EQ(m.status, RunStatus::Pending);
  EXPECT_EQ(m.execution_path, ExecutionPath::SessionActor);
  EXPECT_EQ(m.prompt, meta(source).prompt);

  std::vector<Json> copied;
  std::istringstream lines(read_text(events_path(*forked)));
  for (std::string line; std::getline(lines, line);) copied.push_back(Json::parse(line));
  ASSERT_FALSE(copied.empty());
  for (size_t i = 0; i < copied.size(); ++i) EXPECT_EQ(copied[i].value("seq", 0u), i + 1);
  EXPECT_EQ(copied[0]["event"]["type"], "user_message");
  EXPECT_EQ(copied[0]["event"]["run_id"], *forked);
  EXPECT_EQ(copied[0]["event"]["text"], "remember the number 7");

  auto starts = agents().starts();
  ASSERT_EQ(starts.size(), 1u);
  std::vector<std::string> argv = starts[0]["argv"];
  ASSERT_GE(argv.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 8),
            (std::vector<std::string>{"--resume=S1", "--fork-session", "-p", "--output-format", "json", "--max-turns",
                                      "1"}));
  EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()),
            (std::vector<std::string>{"--", "(fork checkpoint)"}));
  EXPECT_EQ(agents().of("stdin_eof").size(), 1u);
}

TEST_F(Fork, AFailedClaudeForkLeavesTheNewRunFailed) {
  struct Case {
    Json printed;
    int exit_code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Json{{"type", "result"}, {"is_error", true}, {"result", "session not found"}}, 0,
       "fork_oneshot: CLI error: session not found"},
      {Json{{"type", "result"}, {"is_error", true}}, 0, "fork_oneshot: CLI error: unknown error"},
      {Json{{"type", "result"}}, 0, "fork_oneshot: no session_id in response: {\"type\":\"result\"}\n"},
      {Json("not json"), 0, ""},
      {Json("oops"), 3, "fork_oneshot failed (process exited with code 3): "},
  };
  for (const auto& c : cases) {
    auto source = claude_source("fork-fail-" + std::to_string(&c - cases.data()));
    scenario({Json{{"print", c.printed}}, Json{{"exit", c.exit_code}}});
    auto forked = fork(source);
    ASSERT_FALSE(forked) << c.printed;
    if (!c.error.empty())
      EXPECT_EQ(forked.error(), c.error);
    else
      EXPECT_TRUE(forked.error().starts_with("fork_oneshot: failed to parse JSON: ")) << forked.error();
    auto children = children_of(source);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(meta(children[0]).status, RunStatus::Failed);
    EXPECT_EQ(meta(children[0]).error_message, forked.error());
  }
}

TEST_F(Fork, RefusalsCreateNothing) {
  auto no_session = claude_source("fork-no-session", std::nullopt);
  auto refused = fork(no_session);
  EXPECT_EQ(refused ? "" : refused.error(), "No session_id available for fork");
  auto codex = session_run("fork-codex-idle", "codex", RunStatus::Idle);
  auto not_live = fork(codex);
  EXPECT_EQ(not_live ? "" : not_live.error(), "Fork requires a live Codex session (start it first)");
  auto other = session_run("fork-other", "gemini");
  auto unsupported = fork(other);
  EXPECT_EQ(unsupported ? "" : unsupported.error(), "Fork is not supported for gemini sessions");
  auto missing = fork("fork-missing");
  EXPECT_EQ(missing ? "" : missing.error(), "Run fork-missing not found");
  EXPECT_TRUE(children_of(no_session).empty());
  EXPECT_TRUE(children_of(codex).empty());
  EXPECT_TRUE(agents().starts().empty());
}

TEST_F(Fork, ACodexRunForksThroughItsLiveSession) {
  scenario({Json{{"read", 2}},
            Json{{"print", Json{{"id", 2}, {"result", {{"thread", {{"id", "t1"}, {"turns", Json::array()}}}}}}}},
            Json{{"serve", Json::array({Json{{"match", "thread/fork"},
                                             {"then", Json::array({Json{{"reply", Json{{"id", "$in.id"},
                                                                                       {"result", {{"thread", {{"id", "t2"}}}}}}}}})}}})}}});
  auto source = session_run("fork-codex", "codex");
  auto started = start(source);
  ASSERT_TRUE(started && *started) << (started ? started->error() : "no answer");
  converse(source);
  auto forked = fork(source);
  ASSERT_TRUE(forked) << forked.error();
  auto m = meta(*forked);
  EXPECT_EQ(m.parent_run_id, source);
  EXPECT_EQ(m.conversation_ref, (ConversationRef{ConversationRef::Kind::CodexThread, "t2"}));
  EXPECT_FALSE(m.session_id.has_value());
  EXPECT_EQ(m.status, RunStatus::Pending);
  EXPECT_FALSE(events(*forked).empty());
  auto requests = agents().requests("thread/fork");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["params"], (Json{{"excludeTurns", true}, {"threadId", "t1"}}));
  // The source's session stays live.
  auto live = finish(get_session_handle(sessions, source));
  EXPECT_TRUE(live && live->ok());
}

}  // namespace
}  // namespace qd::test
