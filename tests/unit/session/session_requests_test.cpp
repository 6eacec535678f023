// The commands that talk to a live session through its actor: further messages, control requests and
// the wait for their responses, the MCP switch told to every session, and the repeat-until-done loop.
#include "session_harness.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;

// These tests put a live actor behind the command under test and read the outcome from two sides.
// live_session resumes a stored run, which starts the fake agent without a user message, and the
// command then looks the run up in the shared `sessions`. The command's own result is one side;
// the other is what the agent logged, where control_lines picks out the control requests. The
// scenario has to be set before live_session, because an agent takes it from the environment it
// inherits when it starts.
const Json kDrain = Json{{"drain", true}};

// An unfinished task gives "no answer" and a success gives the empty string, so expecting "" fails
// on a timeout as well as on an error, and the failure shows which it was.
std::string request_error_of(const std::optional<Status>& s) { return !s ? "no answer" : s->ok() ? "" : s->error(); }
template <class T>
std::string request_error_of(const std::optional<Result<T>>& r) {
  return !r ? "no answer" : r->ok() ? "" : r->error();
}

class SessionRequests : public test::SessionTest {
 protected:
  // A started Claude session whose fake follows the current scenario.
  std::string live_session(const std::string& id) {
    auto run_id = session_run(id, "claude", RunStatus::Idle);
    auto m = meta(run_id);
    // A resume needs a session id from the arguments or from the stored run. The start below
    // passes none, so the id has to be saved first.
    m.session_id = "sess-" + id;
    EXPECT_TRUE(save_meta(m));
    auto started = start(cmd::StartSessionArgs{.run_id = run_id, .mode = SessionMode::Resume});
    EXPECT_TRUE(started && *started) << request_error_of(started);
    return run_id;
  }
  std::vector<Json> control_lines() {
    std::vector<Json> out;
    for (auto& l : agents().stdin_lines())
      if (l.is_object() && l.value("type", "") == "control_request") out.push_back(l);
    return out;
  }
};

// Object params are merged over the subtype, so a member of the same name wins: {"subtype":
// "other"} turns set_model into other. Text or an array has no members to merge and leaves the
// bare subtype.
TEST(ControlRequestObject, ParamsObjectMembersGoOverTheSubtype) {
  struct Case {
    std::optional<Json> params;
    Json expected;
  };
  std::vector<Case> cases = {
      {std::nullopt, Json{{"subtype", "set_model"}}},
      {Json{{"model", "x"}}, Json{{"model", "x"}, {"subtype", "set_model"}}},
      {Json{{"subtype", "other"}}, Json{{"subtype", "other"}}},
      {Json("text"), Json{{"subtype", "set_model"}}},
      {Json::array({1, 2}), Json{{"subtype", "set_model"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_control_request("set_model", c.params), c.expected) << (c.params ? c.params->dump() : "none");
}

TEST_F(SessionRequests, AControlResponseComesBackAndASilentAgentRunsOutOfTime) {
  Json response = {{"type", "control_response"},
                   {"response", {{"subtype", "success"}, {"request_id", "$in.request_id"}, {"response", {{"mode", "plan"}}}}}};
  // Only set_permission_mode gets a reply, so the later set_model request stays unanswered and
  // runs into the time limit.
  scenario({Json{{"serve",
                  Json::array({Json{{"match", "set_permission_mode"}, {"then", Json::array({Json{{"reply", response}}})}}})}}});
  auto run_id = live_session("controls");

  auto answered = finish(cmd::send_session_control(sessions, run_id, "set_permission_mode", Json{{"mode", "plan"}}));
  ASSERT_TRUE(answered && *answered) << request_error_of(answered);
  EXPECT_EQ((**answered)["response"], (Json{{"mode", "plan"}}));

  test::LogCapture log;
  // The clock starts before the call, so it covers the whole wait. 10 s times 0.05 is 500 ms, and
  // the bound of 450 ms lies just under that.
  auto began = std::chrono::steady_clock::now();
  auto silent = finish(cmd::send_session_control(sessions, run_id, "set_model", Json{{"model", "x"}}));
  EXPECT_EQ(request_error_of(silent), "Timeout waiting for control response");
  // Ten seconds, scaled down 20 times.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 450ms);

  auto lines = control_lines();
  ASSERT_EQ(lines.size(), 2u);
  std::string id = lines[1]["request_id"];
  EXPECT_TRUE(id.starts_with("qrl_ctrl_")) << id;
  EXPECT_NE(id, lines[0]["request_id"]);
  EXPECT_EQ(lines[1], (Json{{"type", "control_request"},
                            {"request_id", id},
                            {"request", {{"model", "x"}, {"subtype", "set_model"}}}}));
  // Nobody waits for that response any more: the actor forgets the request.
  EXPECT_TRUE(wait_until([&] { return log.contains("dropping abandoned control waiter: req_id=" + id); }, 5s));
}

TEST_F(SessionRequests, CommandsForARunWithoutASessionSayItIsNotFound) {
  auto run_id = session_run("no-session");
  EXPECT_EQ(request_error_of(run(cmd::send_session_message(sessions, run_id, "hi", {}, {}))), "Session no-session not found");
  EXPECT_EQ(request_error_of(finish(cmd::send_session_control(sessions, run_id, "interrupt", std::nullopt))),
            "Session no-session not found");
  EXPECT_EQ(request_error_of(run(cmd::start_repeat_loop(sessions, run_id, "go", 3, std::nullopt))),
            "Session no-session not found");
  EXPECT_EQ(request_error_of(finish(cmd::cancel_repeat_loop(sessions, run_id))), "Session no-session not found");
  // The broadcast has no run to miss: without sessions it returns a count of 0, not an error.
  EXPECT_EQ(run(cmd::broadcast_mcp_toggle(sessions, "files", true)), 0u);
}

TEST_F(SessionRequests, TheMcpSwitchReachesEveryLiveSession) {
  scenario({kDrain});
  auto first = live_session("mcp-1");
  auto second = live_session("mcp-2");
  EXPECT_EQ(run(cmd::broadcast_mcp_toggle(sessions, "files", false)), 2u);
  // The count comes back from the command, but the agents log their lines in their own time, so
  // the log is polled.
  ASSERT_TRUE(wait_until([&] { return control_lines().size() == 2; }));
  for (auto& line : control_lines())
    EXPECT_EQ(line["request"], (Json{{"enabled", false}, {"serverName", "files"}, {"subtype", "mcp_toggle"}}));
  ASSERT_TRUE(stop_session(first));
  EXPECT_EQ(run(cmd::broadcast_mcp_toggle(sessions, "files", true)), 1u);
  (void)second;
}

TEST_F(SessionRequests, TheLoopIsStartedAndCancelledThroughTheActor) {
  scenario({kDrain});
  auto run_id = live_session("ralph");
  // The loop's first iteration runs at once; the fake never ends it, so a cancel waits for its end.
  EXPECT_EQ(request_error_of(run(cmd::start_repeat_loop(sessions, run_id, "keep going", 3, std::string("DONE")))), "");
  EXPECT_EQ(request_error_of(run(cmd::start_repeat_loop(sessions, run_id, "again", 3, std::nullopt))),
            "Ralph loop already active");
  auto cancelled = finish(cmd::cancel_repeat_loop(sessions, run_id));
  ASSERT_TRUE(cancelled && *cancelled) << request_error_of(cancelled);
  // Iterations count as they end; the first is still running.
  EXPECT_EQ((*cancelled)->iteration, 0u);
  EXPECT_FALSE((*cancelled)->immediate);
  auto started = events_of(run_id, "ralph_started");
  // One event only: the refused second start must not announce a loop.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["completion_promise"], "DONE");
}

}  // namespace
}  // namespace qd
