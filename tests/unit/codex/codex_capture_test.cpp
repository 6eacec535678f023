// The real Codex app server's output, replayed line by line through the driver.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/session/bus_event_validation.hpp"
#include "agent/codex/codex_appserver.hpp"
#include "codex_test_util.hpp"
#include "test_support.hpp"

using qd::test::J;

namespace qd {
namespace {

std::vector<std::string> capture_lines(std::string_view name) {
  auto path = test::fixture("captures/codex") / name;
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// What the session saw of one turn, from its start to its end.
struct TurnRecord {
  std::vector<std::string> event_types;
  std::vector<std::string> messages;
  std::vector<Json> prompts;
  TurnSignalKind end = TurnSignalKind::None;
};

TEST(CodexCapture, AppServerSessionTranslatesCleanly) {
  auto out = capture_lines("appserver.stdout.jsonl");
  auto in = capture_lines("appserver.stdin.jsonl");
  ASSERT_GT(out.size(), 100u);
  ASSERT_GE(in.size(), 5u);

  CodexAppServerState state;
  state.approval_policy = "on-request";
  state.sandbox_mode = "workspace-write";
  state.model = "gpt-5.5";
  CodexInstant now{};
  std::vector<TurnRecord> turns;
  std::vector<Json> sent_turns;

  for (const auto& line : out) {
    CodexEffects fx;
    handle_codex_line(state, "run1", line, now, fx);
    for (const auto& ev : fx.events) {
      auto warning = validate_bus_event(ev);
      EXPECT_FALSE(warning) << line << ": " << (warning ? warning->message : "");
    }
    EXPECT_TRUE(fx.frames.empty()) << line;
    EXPECT_FALSE(fx.control_response) << line;
    if (fx.confirmed_thread_id && sent_turns.empty()) {
      // The session starts its turns once the thread is known, as the real client did.
      for (int i = 0; i < 3; ++i) {
        auto text = Json::parse(in[2 + i])["params"]["input"][0]["text"].get<std::string>();
        auto frames = frame_turn_start(state, text, {}, {}, {});
        ASSERT_EQ(frames.size(), 1u);
        sent_turns.push_back(frames[0]);
      }
    }
    for (const auto& [request_id, kind] : fx.new_interactive) {
      // The real client answered the approval before the turn went on; the answer takes the entry.
      const auto& pending = state.pending_interactive.at(request_id);
      EXPECT_EQ(request_id, "0");
      EXPECT_EQ(pending.id, 0);
      EXPECT_EQ(pending.kind, InteractiveRequestKind::Permission);
      state.pending_interactive.erase(request_id);
    }
    if (fx.turn_signal.kind == TurnSignalKind::Started) turns.emplace_back();
    if (turns.empty()) continue;
    auto& turn = turns.back();
    for (const auto& ev : fx.events) {
      turn.event_types.emplace_back(bus_event_type(ev));
      auto v = bus_event_to_value(ev);
      if (v["type"] == "message_complete") turn.messages.push_back(v["text"]);
      if (v["type"] == "permission_prompt") turn.prompts.push_back(v);
    }
    if (fx.turn_signal.kind != TurnSignalKind::None && fx.turn_signal.kind != TurnSignalKind::Started)
      turn.end = fx.turn_signal.kind;
  }

  EXPECT_EQ(state.thread_id, "01a274c5-a97d-7570-93c0-31b56964f33b");
  EXPECT_TRUE(state.thread_ready);
  EXPECT_FALSE(state.active_turn_id);
  EXPECT_EQ(state.known_turn_ids.size(), 3u);
  EXPECT_TRUE(state.buffer.queues.empty());
  EXPECT_TRUE(state.open_messages.empty());
  // The frames our builder writes for the three turns match what the real client sent.
  for (size_t i = 0; i < sent_turns.size(); ++i) EXPECT_EQ(sent_turns[i], Json::parse(in[2 + i])) << i;

  ASSERT_EQ(turns.size(), 3u);
  for (const auto& t : turns) EXPECT_EQ(t.end, TurnSignalKind::Completed);
  EXPECT_EQ(turns[0].messages, std::vector<std::string>{"Hello from the fake model."});
  EXPECT_EQ(turns[0].event_types.front(), "thinking_delta");
  EXPECT_TRUE(turns[1].prompts.empty());
  EXPECT_NE(std::find(turns[1].event_types.begin(), turns[1].event_types.end(), "tool_end"), turns[1].event_types.end());

  ASSERT_EQ(turns[2].prompts.size(), 1u);
  const Json& prompt = turns[2].prompts[0];
  EXPECT_EQ(prompt["request_id"], "0");
  EXPECT_EQ(prompt["tool_name"], "Bash");
  EXPECT_EQ(prompt["tool_use_id"], "call_00000000000000000013");
  EXPECT_EQ(prompt["decision_reason"], "The test wants to see an approval request.");
  EXPECT_TRUE(prompt["tool_input"]["command"].is_string());
  EXPECT_EQ(turns[2].messages.size(), 2u);
  // Runs of the same event type collapsed: the order in which the interface sees the turn.
  std::vector<std::string> runs;
  for (const auto& type : turns[2].event_types)
    if (runs.empty() || runs.back() != type) runs.push_back(type);
  EXPECT_EQ(runs, (std::vector<std::string>{"message_delta", "message_complete", "tool_start", "permission_prompt",
                                            "tool_end", "usage_update", "message_delta", "message_complete",
                                            "usage_update"}));
}

// Replays a capture into a session whose thread is the capture's own; every event, as values.
std::vector<Json> replay_events(std::string_view name, CodexAppServerState& state) {
  CodexInstant now{};
  std::vector<Json> events;
  for (const auto& line : capture_lines(name)) {
    CodexEffects fx;
    handle_codex_line(state, "run1", line, now, fx);
    for (const auto& ev : fx.events) {
      auto warning = validate_bus_event(ev);
      EXPECT_FALSE(warning) << line << ": " << (warning ? warning->message : "");
      events.push_back(bus_event_to_value(ev));
    }
  }
  return events;
}

std::vector<Json> of_type(const std::vector<Json>& events, std::string_view type) {
  std::vector<Json> out;
  for (const auto& v : events)
    if (v["type"] == type) out.push_back(v);
  return out;
}

// The model's stream broke twice after "Hello from the"; the server retried and the third attempt
// finished. Only the finished answer is a message: the broken attempts leave no copy behind.
TEST(CodexCapture, ARetriedStreamKeepsOnlyTheFinishedAnswer) {
  CodexAppServerState state{.thread_id = "01a2778e-da79-72e1-a705-00561b7097f2"};
  auto events = replay_events("stream-retry.stdout.jsonl", state);
  auto messages = of_type(events, "message_complete");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["text"], "Hello from the fake model.");
  EXPECT_EQ(messages[0]["message_id"], "msg_000000000000000000000010");
  EXPECT_TRUE(state.open_messages.empty());
}

// The same retries are shown while they happen: which attempt of how many, and why.
TEST(CodexCapture, EachRetryIsAStatusThePageShows) {
  CodexAppServerState state{.thread_id = "01a2778e-da79-72e1-a705-00561b7097f2"};
  auto events = replay_events("stream-retry.stdout.jsonl", state);
  auto statuses = of_type(events, "system_status");
  ASSERT_EQ(statuses.size(), 2u);
  for (size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i]["status"], "retrying");
    EXPECT_EQ(statuses[i]["data"],
              (Json{{"subtype", "api_retry"},
                    {"attempt", i + 1},
                    {"max_retries", 5},
                    {"error", "stream disconnected before completion: stream closed before response.completed"}}));
  }
  // Nothing of the failed attempts is left in the conversation.
  for (const auto& type : {"message_complete", "command_output"})
    for (const auto& v : of_type(events, type)) EXPECT_NE(v.value("text", v.value("content", "")), "Hello from the");
}

// The server asks to write a file: its request names only the item, which it described just before.
// The prompt and the tool card show the file and the change.
TEST(CodexCapture, AFileChangeApprovalShowsTheFileAndTheDiff) {
  CodexAppServerState state{.thread_id = "01a2778f-2438-7563-a905-b64e80247e55"};
  auto events = replay_events("file-change-approval.stdout.jsonl", state);
  const Json changes = J(R"([{"path":"/WORK/new.txt","kind":{"type":"add"},"diff":"written by the fake model\n"}])");
  auto starts = of_type(events, "tool_start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["tool_name"], "Edit");
  EXPECT_EQ(starts[0]["input"], (Json{{"changes", changes}, {"file_path", "/WORK/new.txt"}}));
  auto prompts = of_type(events, "permission_prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["tool_use_id"], starts[0]["tool_use_id"]);
  EXPECT_EQ(prompts[0]["tool_input"], (Json{{"changes", changes}, {"file_path", "/WORK/new.txt"}}));
  // Completed items are forgotten, and so is everything once the turn is over.
  EXPECT_TRUE(state.item_inputs.empty());
}

// An interrupt while the server waits for an approval: the server ends the turn and never mentions the
// approval again. The prompt is withdrawn with the turn, so a late answer finds nothing to answer.
TEST(CodexCapture, AnInterruptWithdrawsTheApprovalItLeftOpen) {
  CodexAppServerState state{.thread_id = "01a2779a-1dbc-7713-83f5-dd262bedd069"};
  CodexInstant now{};
  std::vector<Json> events;
  std::vector<std::string> withdrawn;
  for (const auto& line : capture_lines("interrupted-approval.stdout.jsonl")) {
    CodexEffects fx;
    handle_codex_line(state, "run1", line, now, fx);
    for (const auto& ev : fx.events) events.push_back(bus_event_to_value(ev));
    for (auto& id : fx.withdrawn_interactive) withdrawn.push_back(id);
    if (!fx.new_interactive.empty()) {
      EXPECT_TRUE(withdrawn.empty());
    }
  }
  auto prompts = of_type(events, "permission_prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["tool_input"]["command"], "/bin/bash -lc 'echo hello-from-escalation'");
  EXPECT_EQ(withdrawn, std::vector<std::string>{"0"});
  auto cancelled = of_type(events, "control_cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["request_id"], "0");
  EXPECT_EQ(check_interactive_request_kind(state, InteractiveRequestKind::Permission, "0").error(),
            "unknown Codex interactive request_id 0");
}

}  // namespace
}  // namespace qd
