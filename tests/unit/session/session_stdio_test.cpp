// The session commands as the interface calls them, through `quillmoor-desktop --stdio` with the fake
// `claude`: a run started, fed a second message and stopped, and the argument reader's refusals.
#include "stdio_client.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;
using test::StdioApp;

// Both this line and the init line carry sess-stdio, the id the test finally looks for in
// meta.json, so the two have to change together.
Json stdio_result_line(const std::string& text) {
  return Json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", text},
              {"session_id", "sess-stdio"}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
}

TEST(SessionStdio, ARunIsStartedFedAndStoppedThroughTheShell) {
  // Both folders are declared before app and so are destroyed after it, which keeps the settings,
  // scenario and log in place while the process lives.
  test::TempDir home, work;
  // Every user line ends its turn at once.
  Json init = {{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-stdio"}, {"model", "claude-test"}};
  // The rule is keyed on the raw text of a user line, written without a space after the colon.
  // Each match prints init and then a result, so the init line comes again on the second turn.
  Json turn_end = {{"match", "\"type\":\"user\""},
                   {"then", Json::array({Json{{"print", init}}, Json{{"print", stdio_result_line("ok")}}})}};
  test::write_text(work / "scenario.jsonl", dump_compact(Json{{"serve", Json::array({turn_end})}}) + "\n");
  StdioApp app(home.path(), {"FAKE_AGENT_SCENARIO=" + (work / "scenario.jsonl").string(),
                             "FAKE_AGENT_LOG=" + (work / "agent.log").string(), "QUILLMOOR_TIME_SCALE=0.05"});
  // The path has to be stored before start_session launches the agent, otherwise the fake would
  // not be the program started.
  ASSERT_FALSE(StdioApp::failed(
      app.call("update_user_settings", {{"patch", {{"claude_path", test::built_program("claude").string()}}}})));
  auto run = app.call("start_run", {{"prompt", "first"}, {"cwd", work.path().string()}, {"agent", "claude"}});
  ASSERT_FALSE(StdioApp::failed(run)) << run;
  std::string run_id = run["id"];

  // With initialMessage null, the first turn comes from the prompt given to start_run; that is why
  // "first" heads the list of user messages below.
  EXPECT_EQ(app.call("start_session", {{"runId", run_id}, {"mode", nullptr}, {"sessionId", nullptr},
                                       {"initialMessage", nullptr}}),
            nullptr);
  ASSERT_TRUE(app.wait_state(run_id, "idle"));
  EXPECT_EQ(app.call("send_session_message", {{"runId", run_id}, {"message", "second"}, {"skills", nullptr}}), nullptr);
  // The 2 asks for a second idle state. The one from the first turn has already been seen, so a
  // plain wait could pass before "second" was handled.
  ASSERT_TRUE(app.wait_state(run_id, "idle", 2));
  std::vector<std::string> texts;
  for (auto& e : app.events_of(run_id, "user_message")) texts.push_back(e["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));

  EXPECT_EQ(app.call("stop_session", {{"runId", run_id}}), nullptr);
  EXPECT_TRUE(app.wait_state(run_id, "stopped"));
  EXPECT_EQ(app.call("get_run", {{"id", run_id}})["status"], "stopped");
  // Leaving out skills is accepted here: the call gets past the argument reader and fails only on
  // the session lookup.
  EXPECT_EQ(app.call("send_session_message", {{"runId", run_id}, {"message", "third"}}),
            (Json{{"err", "Session " + run_id + " not found"}}));
  // The answer commands: the session is gone, but an invalid answer is refused first.
  const Json gone = {{"err", "Session " + run_id + " not found"}};
  EXPECT_EQ(app.call("respond_permission", {{"runId", run_id}, {"requestId", "r"}, {"behavior", "allow"}}), gone);
  EXPECT_EQ(app.call("respond_hook_callback", {{"runId", run_id}, {"requestId", "r"}, {"decision", "allow"}}), gone);
  EXPECT_EQ(app.call("cancel_control_request", {{"runId", run_id}, {"requestId", "r"}}), gone);
  EXPECT_EQ(app.call("respond_elicitation", {{"runId", run_id}, {"requestId", "r"}, {"action", "Accept"}}),
            (Json{{"err", "Invalid elicitation action: Accept"}}));
  // An explicit null gets through the argument reader and is refused by the command itself,
  // whereas leaving answers out, as tried further down, is refused by the reader.
  EXPECT_EQ(app.call("respond_user_input", {{"runId", run_id}, {"requestId", "r"}, {"answers", nullptr}}),
            (Json{{"err", "answers must be a JSON object keyed by question id"}}));
  auto meta = parse_json(test::read_text(home / ".da-deva-gui" / "runs" / run_id / "meta.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["session_id"], "sess-stdio");

  // Arguments the reader refuses before any step runs.
  auto refused = [&](const std::string& cmd, const Json& args, const std::string& key) {
    auto result = app.call(cmd, args);
    // A failed ASSERT inside this lambda leaves only the lambda, so the remaining refusals are
    // still tried.
    ASSERT_TRUE(StdioApp::failed(result)) << cmd << " " << result;
    std::string text = result["err"];
    EXPECT_TRUE(text.starts_with("invalid args `" + key + "` for command `" + cmd + "`")) << text;
  };
  refused("start_session", {{"runId", run_id}, {"mode", "sideways"}}, "mode");
  // The faulty value sits inside an array element, yet the error must name the top-level argument.
  refused("send_session_message", {{"runId", run_id}, {"message", "m"}, {"attachments", {{{"filename", "a.png"}}}}},
          "attachments");
  refused("send_session_message", {{"runId", run_id}, {"message", "m"}, {"skills", {{{"name", "s"}}}}}, "skills");
  // A negative number, a fraction and 2^32, which is one more than a 32-bit unsigned integer can
  // hold, are each refused.
  for (const Json& bad : {Json(-1), Json(1.5), Json(4294967296ull)})
    refused("start_ralph_loop", {{"runId", run_id}, {"prompt", "p"}, {"maxIterations", bad}}, "maxIterations");
  refused("broadcast_mcp_toggle", {{"serverName", "files"}}, "enabled");
  refused("respond_user_input", {{"runId", run_id}, {"requestId", "r"}}, "answers");
  refused("respond_permission", {{"runId", run_id}, {"requestId", "r"}, {"behavior", "allow"}, {"updatedPermissions", "x"}},
          "updatedPermissions");
  // With enabled supplied the same command passes the reader, and it returns 0 because the only
  // session started here has been stopped.
  EXPECT_EQ(app.call("broadcast_mcp_toggle", {{"serverName", "files"}, {"enabled", true}}), 0);

  // End of input is the signal to quit: the process must then exit by itself with code 0.
  app.process().close_stdin();
  EXPECT_EQ(app.process().wait_exit(), 0) << app.process().err();
}

}  // namespace
}  // namespace qd
