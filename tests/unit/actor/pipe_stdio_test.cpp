// Messages to runs of one process per message the way the interface sends them: through the
// application's stdio shell, with the fake `claude` and `vq` in place of the agents.
#include <sstream>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/json.hpp"
#include "wait_until.hpp"

namespace qd {
namespace {

// The id is chosen by the caller and comes back in the answer, which is how `reply` finds it among
// the events on the same output.
std::string request(int id, const char* cmd, const Json& args) {
  return dump_compact(Json{{"id", id}, {"cmd", cmd}, {"args", args}});
}

// A last line without a newline is returned as well. It may be one that is still arriving, so
// callers have to parse each line and pass over those that fail.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The search goes on one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Events have no id and get the default -1, which no request here uses, so they are passed over.
// The result is null when no answer with this id has arrived.
Json reply(const std::string& out, int id) {
  for (const auto& line : lines_of(out)) {
    auto v = parse_json(line);
    if (v && v->is_object() && v->value("id", -1) == id) return *v;
  }
  return nullptr;
}

TEST(PipeStdio, MessagesThroughTheShell) {
  test::TempDir home, work;
  // The path is given to the application once, through its environment. The test then changes what
  // the agent does by rewriting the file between messages.
  const auto scenario = work / "scenario.jsonl";
  const auto agent_log = work / "agent.log";
  test::AppProcess app(home.path(), {"FAKE_AGENT_SCENARIO=" + scenario.string(), "FAKE_AGENT_LOG=" + agent_log.string()});
  // Sends one request and waits for its answer. The comma in the awaited text keeps id 1 from
  // matching id 10. The output accumulates, so an id must not be used twice. The check is an
  // EXPECT because an ASSERT cannot stand in a function that returns a value.
  auto call = [&](int id, const char* cmd, const Json& args) {
    app.send_line(request(id, cmd, args));
    EXPECT_TRUE(app.wait_for_stdout(fmt::format("{{\"id\":{},", id))) << cmd << "\n" << app.out();
    return reply(app.out(), id);
  };
  // The count is taken over the output since the application started, so `n` is the number of
  // messages ended so far, over both runs.
  auto wait_done = [&](size_t n) {
    return test::wait_until([&] { return count_of(app.out(), "\"event\":\"chat-done\"") >= n; });
  };
  // The paths are set before a run exists, so that the messages below start the fake programs.
  call(1, "update_user_settings", {{"patch", {{"claude_path", test::built_program("claude").string()},
                                             {"agent_binary_path", test::built_program("vq").string()}}}});

  // Claude: the reply comes before the agent prints; its output streams raw.
  test::write_text(scenario, R"({"sleep_ms":300})" "\n" R"({"write":"hello"})" "\n");
  const std::string claude =
      call(2, "start_run", {{"prompt", "p"}, {"cwd", work.path().string()}, {"agent", "claude"}, {"executionPath", "pipe_exec"}})["ok"]["id"];
  // The message looks like an option on purpose; it must be accepted as plain text. The null
  // fields stand for "not given".
  EXPECT_EQ(call(3, "send_chat_message", {{"runId", claude}, {"message", "--hello"}, {"attachments", nullptr},
                                          {"model", nullptr}, {"clientUuid", "u-1"}}),
            (Json{{"id", 3}, {"ok", nullptr}}));
  // The agent sleeps for 300 ms before it writes, so output already present here would mean that
  // the send had waited for the process.
  EXPECT_EQ(app.out().find("\"run-event\""), std::string::npos);
  ASSERT_TRUE(wait_done(1)) << app.out();
  const std::string out = app.out();
  EXPECT_NE(out.find(R"({"event":"run-event","payload":{"run_id":")" + claude + R"(","type":"stdout","text":"hello"}})"),
            std::string::npos) << out;
  EXPECT_NE(out.find(R"({"event":"chat-delta","payload":{"text":"hello"}})"), std::string::npos);
  EXPECT_NE(out.find(R"({"event":"chat-done","payload":{"ok":true,"code":0}})"), std::string::npos);
  EXPECT_EQ(call(4, "get_run", {{"id", claude}})["ok"]["status"], "completed");
  // A blank message is refused before a process is started, so it adds no "chat-done" and the next
  // wait can count on from 1 to 2.
  EXPECT_EQ(call(5, "send_chat_message", {{"runId", claude}, {"message", " "}})["err"], "message is required");

  // Codex: the thread is captured, and the next message resumes it.
  test::write_text(scenario,
                   R"({"print":{"type":"thread.started","thread_id":"T-7"}})" "\n"
                   R"({"print":{"type":"turn.started"}})" "\n"
                   R"({"print":{"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"Hi"}}})" "\n"
                   R"({"print":{"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":0,"output_tokens":2}}})" "\n");
  const std::string codex =
      call(6, "start_run", {{"prompt", "p"}, {"cwd", work.path().string()}, {"agent", "codex"}, {"executionPath", "pipe_exec"}})["ok"]["id"];
  EXPECT_TRUE(call(7, "send_chat_message", {{"runId", codex}, {"message", "first"}})["ok"].is_null());
  ASSERT_TRUE(wait_done(2)) << app.out();
  // The attachment is an array of name, type, size and content. The scenario file is not
  // rewritten, so the second Codex process prints the same lines as the first.
  EXPECT_TRUE(call(8, "send_chat_message",
                   {{"runId", codex}, {"message", "second"},
                    {"attachments", Json::array({Json::array({"n.txt", "text/plain", 2, "aGk="})})}})["ok"]
                  .is_null());
  ASSERT_TRUE(wait_done(3)) << app.out();
  std::vector<std::string> kinds;
  for (const auto& line : lines_of(app.out())) {
    auto v = parse_json(line);
    if (!v || v->value("event", "") != "bus-event" || (*v)["payload"].value("run_id", "") != codex) continue;
    // The state is joined to the type, so one list of strings checks the order of the events and
    // the state reached.
    kinds.push_back((*v)["payload"]["type"].get<std::string>() +
                    ((*v)["payload"].contains("state") ? ":" + (*v)["payload"]["state"].get<std::string>() : ""));
  }
  // The second process reports the same totals as the first, and a `usage_update` is expected all
  // the same. None of the four kinds may be missing or come in another order.
  EXPECT_EQ(kinds, (std::vector<std::string>{"user_message", "message_complete", "usage_update", "run_state:idle",
                                             "user_message", "message_complete", "usage_update", "run_state:idle"}));
  std::vector<Json> starts;
  for (const auto& line : lines_of(test::read_text(agent_log)))
    if (auto v = parse_json(line); v && v->value("event", "") == "start") starts.push_back(*v);
  // Three messages, three processes: `start_run` on this path launches nothing by itself. Index 2
  // is therefore the Codex process of the second message.
  ASSERT_EQ(starts.size(), 3u);
  auto argv = starts[2]["argv"].get<std::vector<std::string>>();
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 3), (std::vector<std::string>{"exec", "resume"}));
  EXPECT_EQ(argv[argv.size() - 3], "--");
  EXPECT_EQ(argv[argv.size() - 2], "T-7");
  // The text after the arrow is not compared, since it differs between test runs; the list of
  // files follows the message after an empty line.
  EXPECT_TRUE(argv.back().starts_with("second\n\nAttached files:\n- n.txt (text/plain, 2 bytes) => ")) << argv.back();

  // Closing the input is how the shell is told to end, and it must then exit with 0 by itself.
  app.close_stdin();
  EXPECT_EQ(app.wait_exit(), 0) << app.err();
}

}  // namespace
}  // namespace qd
