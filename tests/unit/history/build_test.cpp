// Building generations: projection rules, pages, sub-agents, settling, reuse, sweeping, and the damage
// that one bad event may do (a placeholder, never a run that cannot be opened).
#include <fstream>

#include <gtest/gtest.h>

#include "history_home.hpp"
#include "util/sha256.hpp"

namespace qd::test {
namespace {

using history::EntryKind;

// Gives the types of the kept state events in their stored order, so a comparison checks both
// which events survive and how they are sorted. Each element is JSON text; one without a string
// "type" throws and ends the test.
std::vector<std::string> state_types(const history::HistorySummary& s) {
  std::vector<std::string> out;
  for (const auto& e : s.state_events) out.push_back(Json::parse(e)["type"].get<std::string>());
  return out;
}

// One finished log with each line kind mixed in: 21 lines become six entries. The deltas fold into
// the reply that completes at seq 6, the second completion of m1 adds nothing, and tool events for
// the unknown ids "nope" and "never" are dropped without a placeholder.
TEST_F(HistoryTest, ProjectsAConversation) {
  std::string id = make_run({
      bus(1, ev("session_init", {{"model", "m"}})),
      bus(2, ev("user_message", {{"text", "hello"}, {"uuid", "u-1"}, {"attachments", Json::array({{{"n", 1}}})}})),
      bus(3, ev("thinking_delta", {{"text", "hm"}})),
      bus(4, ev("message_delta", {{"text", "a"}})),
      bus(5, ev("message_delta", {{"text", "b"}})),
      bus(6, ev("message_complete", {{"message_id", "m1"}, {"model", "opus"}})),
      bus(7, ev("message_complete", {{"message_id", "m1"}, {"text", "again"}})),
      bus(8, ev("tool_start", {{"tool_use_id", "t1"}, {"tool_name", "Bash"}, {"input", {{"cmd", "ls"}}}})),
      bus(9, ev("tool_output_delta", {{"tool_use_id", "t1"}, {"delta", "out"}})),
      bus(10, ev("tool_output_delta", {{"tool_use_id", "nope"}, {"delta", "x"}})),
      bus(11, ev("tool_end", {{"tool_use_id", "t1"}, {"status", 7}, {"duration_ms", -5}})),
      bus(12, ev("tool_end", {{"tool_use_id", "never"}})),
      bus(13, ev("command_output", {{"content", "done"}})),
      bus(14, ev("goal_update", {{"goal", "g"}})),
      bus(15, ev("run_state", {{"state", "idle"}})),
      R"({"type":"stdout","seq":16,"timestamp":"t","payload":{"text":"legacy out"}})",
      R"({"type":"user","timestamp":"t","payload":{"message":"legacy user"}})",
      "   ",
      "{not json",
      "42",
      R"({"_bus":true,"seq":99})",
  });
  // make_run defaults to status "completed", so the build reads to the end of the log instead of
  // stopping at a stable prefix.
  auto s = build(id);
  std::vector<size_t> per_page;
  auto entries = all_entries(id, s, &per_page);
  ASSERT_EQ(entries.size(), 6u);
  // The user message and the reply share page one, the tool has page two, and the command output
  // with the two legacy lines fills page three.
  EXPECT_EQ(per_page, (std::vector<size_t>{2, 1, 3})) << "a tool stands alone on its page";

  const auto& user = entries[0];
  // The entry's id comes from the line's seq, while the event's uuid goes to anchor_id and
  // cli_uuid. Both must survive, as they are looked up separately.
  EXPECT_EQ(user.id, "user-2");
  EXPECT_EQ(user.anchor_id, "u-1");
  EXPECT_EQ(user.cli_uuid, "u-1");
  EXPECT_EQ(user.attachments, std::vector<std::string>{R"({"n":1})"});

  const auto& assistant = entries[1];
  EXPECT_EQ(assistant.id, "m1");
  // The completion at seq 6 has no text of its own, so the content is the joined deltas "a" and
  // "b".
  EXPECT_EQ(assistant.content.preview, "ab");
  EXPECT_EQ(assistant.thinking->preview, "hm");
  EXPECT_EQ(assistant.model, "opus");
  // The range opens at the thinking delta (3), not at the first text delta (4), and closes at the
  // completion (6). The repeated completion at 7 does not stretch it.
  EXPECT_EQ(assistant.first_seq, 3u);
  EXPECT_EQ(assistant.last_seq, 6u);

  const auto& tool = entries[2];
  EXPECT_EQ(tool.kind, EntryKind::Tool);
  EXPECT_EQ(tool.status, "success") << "a status that is not a string";
  EXPECT_EQ(tool.input, R"({"cmd":"ls"})");
  // Output is held as JSON text, hence the inner quotes. It comes from the delta at seq 9, because
  // the tool_end brings no output.
  EXPECT_EQ(tool.output, R"("out")");
  // A negative duration is dropped rather than stored as a number.
  EXPECT_FALSE(tool.duration_ms);
  EXPECT_EQ(tool.last_seq, 11u);

  EXPECT_EQ(entries[3].id, "command-13");
  EXPECT_EQ(entries[4].id, "legacy-stdout-16");
  EXPECT_EQ(entries[5].id, "legacy-user-17") << "a legacy line without seq takes lastSeq + 1";

  // The bus user message and the legacy user line each count as a turn.
  EXPECT_EQ(s.total_turns, 2u);
  EXPECT_EQ(s.total_entries, 6u);
  // The legacy user line took 17, so the line "42" brings the count to 18. The blank line and the
  // broken JSON leave it alone, and so does the seq 99 of the bus line that has no event.
  EXPECT_EQ(s.last_seq, 18u) << "a bare number line raises lastSeq; a bus line without event does not";
  EXPECT_EQ(s.latest_cursor, s.generation_id + ":3");
  EXPECT_EQ(state_types(s), (std::vector<std::string>{"session_init", "goal_update", "run_state"}));
  auto run_state = Json::parse(s.state_events.back());
  // The stored event carries its bus line's seq as "_seq" and its ts beside its own members, so a
  // reader can place it without the surrounding line.
  EXPECT_EQ(run_state["_seq"], 15);
  EXPECT_EQ(run_state["ts"], "2025-01-01T00:00:00.000Z");
}

// Lines outside the writer's frame are read as the stored-line view reads them: the members wherever
// they stand, the last of a repeated key, and what only the lenient parser reads.
TEST_F(HistoryTest, LinesOfOtherWritersProjectAsTheirValuesSay) {
  // One stored line and what it must project to. The rows go into a single log in order, so a row
  // that gives nothing must not disturb those after it.
  struct Case {
    std::string line;
    std::string id;  // the entry it gives, "" for none
    std::string content;
    // Empty when the line has no ts or has one that is not a string, as in the row with "ts":5.
    std::string ts;
  };
  // The row with "_bus" as the string "true" and the one with a byte that is not valid UTF-8 give
  // no entry. The plain row after them shows that reading goes on past both.
  const Case cases[] = {
      {R"({"seq":3,"ts":"t3","event":{"content":"reordered","type":"command_output"},"_bus":true})", "command-3",
       "reordered", "t3"},
      {R"({ "_bus" : true, "event" : {"type":"command_output","content":"spaced"}, "seq" : 4 })", "command-4", "spaced",
       ""},
      {R"({"_bus":true,"event":{"content":"first","type":"command_output"},"event":{"content":"last","type":"command_output"},"seq":5,"ts":5})",
       "command-5", "last", ""},
      // "-0" is left to nlohmann, whose value is projected.
      {R"({"_bus":true,"event":{"content":"minus zero","n":-0,"type":"command_output"},"seq":6,"ts":"t6"})",
       "command-6", "minus zero", "t6"},
      {R"({"_bus":"true","event":{"content":"no bus","type":"command_output"},"seq":7})", "", "", ""},
      {"{\"_bus\":true,\"event\":{\"content\":\"\xff\",\"type\":\"command_output\"},\"seq\":8}", "", "", ""},
      {R"({"_bus":true,"event":{"content":"tail","type":"command_output"},"seq":9})", "command-9", "tail", ""},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  std::string id = make_run(lines);
  auto s = build(id);
  auto entries = all_entries(id, s);
  // Points into `cases`, which outlives it. Rows without an id are left out, so index i here pairs
  // with entry i of the history.
  std::vector<const Case*> expected;
  for (const auto& c : cases)
    if (!c.id.empty()) expected.push_back(&c);
  // Must be an ASSERT: the loop below indexes `expected` by the entry's position and would run
  // past its end if there were more entries than expected.
  ASSERT_EQ(entries.size(), expected.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(expected[i]->line);
    EXPECT_EQ(entries[i].id, expected[i]->id);
    EXPECT_EQ(entries[i].content.preview, expected[i]->content);
    EXPECT_EQ(entries[i].ts, expected[i]->ts);
  }
  EXPECT_EQ(s.last_seq, 9u);
}

// A provider that numbers its messages from the start again (a local one restarted): a later turn's
// other message under a used id is shown under "<id>@<seq>", as the page names it live; a copy in the
// same turn or with the same text is not.
TEST_F(HistoryTest, ShowsALaterTurnsMessageUnderAUsedId) {
  // Every reply uses the same message_id, so only the turn, the text and the seq can tell them
  // apart.
  auto reply = [](uint64_t seq, const char* text) { return bus(seq, ev("message_complete", {{"message_id", "msg_1"}, {"text", text}})); };
  // Turn two: seq 4 differs from the first reply and becomes msg_1@4, and its copy at 5 is
  // dropped. Turn three: 7 repeats a text already shown and is dropped, 8 is new and becomes
  // msg_1@8, and 9 has a new text but falls in the same turn as 8, so it is dropped too.
  std::string id = make_run({
      bus(1, ev("user_message", {{"text", "one"}})),
      reply(2, "first reply"),
      bus(3, ev("user_message", {{"text", "two"}})),
      reply(4, "second reply"),
      reply(5, "second reply"),
      bus(6, ev("user_message", {{"text", "three"}})),
      reply(7, "second reply"),
      reply(8, "third reply"),
      reply(9, "a restart's text"),
  });
  auto s = build(id);
  std::vector<std::string> shown;
  for (const auto& e : all_entries(id, s, nullptr))
    if (e.kind == EntryKind::Assistant) shown.push_back(e.id + "=" + e.content.preview);
  EXPECT_EQ(shown, (std::vector<std::string>{"msg_1=first reply", "msg_1@4=second reply", "msg_1@8=third reply"}));
}

// A reload shows the goal, the MCP servers, the turn's diff and the repeat loop again: the summary keeps
// the latest event of each kind, in the order they came.
TEST_F(HistoryTest, SummaryKeepsTheLatestStateOfEachKind) {
  // Kinds go by event type, so ralph_loop_started and ralph_iteration are both kept. A newer event
  // does not take over the old one's place: goal_update moves from seq 1 to seq 5, which leaves
  // the order 2, 3, 5, 6, 7.
  std::string id = make_run({
      bus(1, ev("goal_update", {{"goal", "first"}})),
      bus(2, ev("codex_mcp_status", {{"servers", Json::array({"fs"})}})),
      bus(3, ev("ralph_loop_started", {{"iteration", 1}})),
      bus(4, ev("codex_turn_diff", {{"diff", "+a"}})),
      bus(5, ev("goal_update", {{"goal", "second"}})),
      bus(6, ev("ralph_iteration", {{"iteration", 2}})),
      bus(7, ev("codex_turn_diff", {{"diff", "+b"}})),
  });
  auto s = build(id);
  EXPECT_EQ(state_types(s), (std::vector<std::string>{"codex_mcp_status", "ralph_loop_started", "goal_update",
                                                      "ralph_iteration", "codex_turn_diff"}));
  auto goal = Json::parse(s.state_events[2]);
  EXPECT_EQ(goal["goal"], "second");
  EXPECT_EQ(goal["_seq"], 5);
  EXPECT_EQ(Json::parse(s.state_events[4])["diff"], "+b");
}

// Command outputs may share a page, unlike tools, so here the entry count alone decides the cuts:
// 250 entries give two full pages and a rest of 50.
TEST_F(HistoryTest, CutsPagesAtAHundredEntries) {
  std::vector<std::string> lines;
  for (uint64_t i = 1; i <= 250; ++i) lines.push_back(bus(i, ev("command_output", {{"content", "x"}})));
  std::string id = make_run(lines);
  auto s = build(id);
  std::vector<size_t> per_page;
  auto entries = all_entries(id, s, &per_page);
  EXPECT_EQ(per_page, (std::vector<size_t>{100, 100, 50}));
  // With the page sizes above, the first and last seq show that the pages are read oldest first
  // and reach both ends of the log.
  EXPECT_EQ(entries.front().first_seq, 1u);
  EXPECT_EQ(entries.back().first_seq, 250u);
}

// A finished run can get no more events, so the end of its log closes what is open: tools get an
// error result and streamed text becomes an incomplete reply.
TEST_F(HistoryTest, SettlesWhatIsStillOpenAtTheEnd) {
  std::string id = make_run({
      bus(1, ev("user_message", {{"text", "go"}})),
      bus(2, ev("tool_start", {{"tool_use_id", "a"}, {"tool_name", "Read"}})),
      bus(3, ev("tool_start", {{"tool_use_id", "b"}, {"tool_name", "Read"}})),
      bus(4, ev("message_delta", {{"text", "partial"}})),
  });
  auto s = build(id);
  auto entries = all_entries(id, s);
  ASSERT_EQ(entries.size(), 4u);
  // Both tools keep the places their starts gave them, after the user message at index 0 and
  // before the text.
  for (int i : {1, 2}) {
    EXPECT_EQ(entries[i].status, "error");
    // The wording tells this case from a tool closed by a turn boundary, whose error says "Turn
    // ended before tool result".
    EXPECT_EQ(entries[i].output, R"({"error":"Session ended before tool result"})");
    // Closing stretches the entry to the last event of the log (4), past the tools' own starts at
    // 2 and 3.
    EXPECT_EQ(entries[i].last_seq, 4u);
  }
  EXPECT_EQ(entries[3].id, "assistant-incomplete-4");
  EXPECT_EQ(entries[3].content.preview, "partial");
}

// A turn the user stopped keeps its mark in the store: the reply cut while streaming is settled as an
// incomplete one; a turn whose reply was complete (or that had none) gets an empty incomplete reply.
TEST_F(HistoryTest, ATurnTheUserStoppedKeepsItsMark) {
  // Turn one was complete when the interrupt came, so the run_state at 4 adds an empty reply. In
  // turn two the open text from seq 6 becomes the incomplete reply and no second one is added.
  // Turn three gets none: its idle state says interrupted false, and the later interrupted true
  // comes with state "running", which does not end a turn.
  std::string id = make_run({
      bus(1, ev("user_message", {{"text", "story"}})),
      bus(2, ev("message_delta", {{"text", "Once"}})),
      bus(3, ev("message_complete", {{"message_id", "m1"}, {"text", "Once"}})),
      bus(4, ev("run_state", {{"state", "idle"}, {"interrupted", true}})),
      bus(5, ev("user_message", {{"text", "longer"}})),
      bus(6, ev("message_delta", {{"text", "upon"}})),
      bus(7, ev("run_state", {{"state", "stopped"}, {"interrupted", true}})),
      bus(8, ev("user_message", {{"text", "plain"}})),
      bus(9, ev("message_complete", {{"message_id", "m3"}, {"text", "Done."}})),
      bus(10, ev("run_state", {{"state", "idle"}, {"interrupted", false}})),
      bus(11, ev("run_state", {{"state", "running"}, {"interrupted", true}})),
  });
  auto s = build(id);
  auto entries = all_entries(id, s);
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id + ":" + e.content.preview);
  EXPECT_EQ(ids, (std::vector<std::string>{"user-1:story", "m1:Once", "assistant-incomplete-4:", "user-5:longer",
                                           "assistant-incomplete-6:upon", "user-8:plain", "m3:Done."}));
  EXPECT_EQ(entries[2].kind, EntryKind::Assistant);
  // With no streamed text to take them from, the empty reply gets its seq and ts from the
  // run_state that ended the turn.
  EXPECT_EQ(entries[2].first_seq, 4u);
  EXPECT_EQ(entries[2].ts, "2025-01-01T00:00:00.000Z");
}

// A message sent while the reply streams (a Codex steer) is shown before the reply it interrupted, which
// stays one reply when its completion follows, as the live page shows it; a reply the turn's end cuts
// short is still settled as incomplete.
TEST_F(HistoryTest, AMessageSentWhileTheReplyStreamsLeavesTheReplyOpen) {
  // A reply takes its place when it is closed, not when it starts: m1 began at seq 2 but follows
  // user-4. In the last turn the text from seq 10 likewise follows user-11, yet its id keeps the
  // 10 of its first delta rather than the 12 of the stop.
  std::string id = make_run({
      bus(1, ev("user_message", {{"text", "count"}})),
      bus(2, ev("message_delta", {{"text", "one, "}})),
      bus(3, ev("message_delta", {{"text", "two"}})),
      bus(4, ev("user_message", {{"text", "in French"}})),
      bus(5, ev("message_complete", {{"message_id", "m1"}, {"text", "one, two"}})),
      bus(6, ev("message_delta", {{"text", "un, deux"}})),
      bus(7, ev("message_complete", {{"message_id", "m2"}, {"text", "un, deux"}})),
      bus(8, ev("run_state", {{"state", "idle"}})),
      bus(9, ev("user_message", {{"text", "again"}})),
      bus(10, ev("message_delta", {{"text", "one"}})),
      bus(11, ev("user_message", {{"text", "stop"}})),
      bus(12, ev("run_state", {{"state", "stopped"}, {"interrupted", true}})),
  });
  auto entries = all_entries(id, build(id));
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id + ":" + e.content.preview);
  EXPECT_EQ(ids, (std::vector<std::string>{"user-1:count", "user-4:in French", "m1:one, two", "m2:un, deux",
                                           "user-9:again", "user-11:stop", "assistant-incomplete-10:one"}));
}

TEST_F(HistoryTest, ATurnBoundaryClosesToolsAndClearsPendingPrompts) {
  // The user message at seq 5 is the boundary. It closes tool "a" with an error and drops the
  // requests r1 to r3. The prompt r4 belongs to the new turn and stays, even though a response to
  // it has started.
  std::string id = make_run({
      bus(1, ev("tool_start", {{"tool_use_id", "a"}})),
      bus(2, ev("permission_prompt", {{"request_id", "r1"}})),
      bus(3, ev("hook_callback", {{"request_id", "r2"}, {"hook_event", "PreToolUse"}})),
      bus(4, ev("hook_callback", {{"request_id", "r3"}, {"hook_event", "PostToolUse"}})),
      bus(5, ev("user_message", {{"text", "next"}})),
      bus(6, ev("elicitation_prompt", {{"request_id", "r4"}})),
      bus(7, ev("interaction_response_started", {{"request_id", "r4"}})),
  });
  auto s = build(id);
  auto entries = all_entries(id, s);
  // The closed tool and the user message; prompts and hook callbacks make no entries of their own.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].output, R"({"error":"Turn ended before tool result"})");
  // The prompts of the ended turn are gone; the new one waits, after its lifecycle event's kept state.
  std::vector<std::string> ids;
  for (const auto& e : s.state_events) ids.push_back(Json::parse(e)["type"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"elicitation_prompt", "interaction_response_started"}));

  // A stopped run_state is a boundary as well: it clears the waiting prompt and is then the one
  // state event left.
  std::string stopped = make_run({
      bus(1, ev("permission_prompt", {{"request_id", "r1"}})),
      bus(2, ev("run_state", {{"state", "stopped"}})),
  });
  EXPECT_EQ(state_types(build(stopped)), std::vector<std::string>{"run_state"});
}

// The question's tool_use_id doubles as the request_id of its interaction, which is how the later
// events find the tool. Its tool_end says "error", but the status follows the interaction:
// response_pending once a response starts, success once it is resolved.
TEST_F(HistoryTest, AskUserQuestionWaitsForItsAnswer) {
  std::string id = make_run({
      bus(1, ev("tool_start", {{"tool_use_id", "q"}, {"tool_name", "AskUserQuestion"}, {"input", Json::object()}})),
      bus(2, ev("tool_end", {{"tool_use_id", "q"}, {"tool_name", "AskUserQuestion"}, {"status", "error"}})),
      bus(3, ev("interaction_response_started", {{"request_id", "q"}})),
  });
  EXPECT_EQ(all_entries(id, build(id))[0].status, "response_pending");
  // The longer log makes the next build of this finished run produce a new generation, so the
  // entry is projected afresh instead of being read from the old pages.
  append_lines(id, {bus(4, ev("interaction_resolved", {{"request_id", "q"}}))});
  auto s = build(id);
  EXPECT_EQ(all_entries(id, s)[0].status, "success");
  // Resolving the request also removes its interaction_response_started from the kept state.
  EXPECT_TRUE(s.state_events.empty());
}

TEST_F(HistoryTest, SubAgentsGetTheirOwnHistories) {
  // The run is still active and the "task" tool never ends, so an open tool would hold the
  // projection back. The main user message at seq 9 is the turn boundary that settles it and lets
  // the whole log be projected.
  std::string id = make_run({
      bus(1, ev("tool_start", {{"tool_use_id", "task"}, {"tool_name", "Task"}, {"input", Json::object()}})),
      bus(2, ev("user_message", {{"text", "sub prompt"}, {"parent_tool_use_id", "task"}})),
      bus(3, ev("message_delta", {{"text", "x"}, {"parent_tool_use_id", "task"}})),
      bus(4, ev("message_delta", {{"text", "y"}, {"parent_tool_use_id", "task"}})),
      bus(5, ev("message_complete", {{"parent_tool_use_id", "task"}})),
      bus(6, ev("tool_start", {{"tool_use_id", "inner"}, {"parent_tool_use_id", "task"}})),
      bus(7, ev("tool_end", {{"tool_use_id", "inner"}, {"output", "inner out"}})),
      bus(8, ev("permission_prompt", {{"request_id", "sub-r"}, {"parent_tool_use_id", "task"}})),
      bus(9, ev("user_message", {{"text", "main"}, {"parent_tool_use_id", ""}})),
  }, "running");
  auto s = build(id);
  auto entries = all_entries(id, s);
  ASSERT_GE(entries.size(), 2u);
  // A sub-history is named by the SHA-256 of the parent's tool_use_id. The same string is its
  // directory name, so any tool id gives a valid path.
  std::string sub_id = sha256_hex("task");
  EXPECT_EQ(entries[0].sub_history_id, sub_id);
  EXPECT_EQ(entries[1].id, "user-9") << "an empty parent id is the main conversation";
  auto sub = sub_entries(id, s.generation_id, sub_id);
  ASSERT_EQ(sub.size(), 3u);
  EXPECT_EQ(sub[0].id, "sub-user-2");
  // The completion has neither text nor message_id: the content is the two deltas joined, and the
  // id is made from the completion's seq, 5.
  EXPECT_EQ(sub[1].content.preview, "xy");
  EXPECT_EQ(sub[1].id, "sub-assistant-5");
  EXPECT_EQ(sub[2].output, R"("inner out")") << "a tool_end without parent reaches the sub-agent's tool";

  // The sub-agent's prompt waited for the user until the main turn moved on.
  std::string waiting = make_run({
      bus(1, ev("tool_start", {{"tool_use_id", "task"}})),
      bus(2, ev("permission_prompt", {{"request_id", "sub-r"}, {"parent_tool_use_id", "task"}})),
  });
  EXPECT_EQ(state_types(build(waiting)), std::vector<std::string>{"permission_prompt"});
}

// Seventy sub-agents exceed the 64 that may be open at once, but each one's tool ends before the
// next starts, so none is refused and no placeholder appears.
TEST_F(HistoryTest, ManySubAgentsOverALongConversationBuild) {
  std::vector<std::string> lines;
  uint64_t seq = 0;
  for (int i = 0; i < 70; ++i) {
    std::string task = "task-" + std::to_string(i);
    lines.push_back(bus(++seq, ev("tool_start", {{"tool_use_id", task}, {"input", Json::object()}})));
    lines.push_back(bus(++seq, ev("message_complete", {{"text", "sub " + task}, {"parent_tool_use_id", task}})));
    lines.push_back(bus(++seq, ev("tool_end", {{"tool_use_id", task}, {"output", "ok"}})));
  }
  // A late event of an early sub-agent still lands in its own history.
  lines.push_back(bus(++seq, ev("message_complete", {{"text", "late"}, {"parent_tool_use_id", "task-0"}})));
  std::string id = make_run(lines);
  auto s = build(id);
  auto entries = all_entries(id, s);
  // Sub-agent messages, the late one included, add nothing to the main history: 211 events leave
  // just the 70 tools.
  ASSERT_EQ(entries.size(), 70u);
  for (const auto& e : entries) EXPECT_EQ(e.kind, EntryKind::Tool);
  EXPECT_EQ(entries[69].sub_history_id, sha256_hex("task-69"));
  auto first = sub_entries(id, s.generation_id, sha256_hex("task-0"));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].content.preview, "late");
}

// Goes one past several limits in a single log. Order matters: the 65 sub-agent tools stay open
// and count towards the open tools, so 192 more make 257.
TEST_F(HistoryTest, HardLimitsDamageOneEntryNotTheRun) {
  std::vector<std::string> lines;
  uint64_t seq = 0;
  // 65 sub-agents open at once: the 65th's event stands as a placeholder.
  for (int i = 0; i < 65; ++i) lines.push_back(bus(++seq, ev("tool_start", {{"tool_use_id", fmt::format("s{}", i)}})));
  for (int i = 0; i < 65; ++i)
    lines.push_back(bus(++seq, ev("user_message", {{"text", "c"}, {"parent_tool_use_id", fmt::format("s{}", i)}})));
  // 257 tools open at once (65 already are): the 257th is kept, closed with the limit's text.
  for (int i = 0; i < 192; ++i) lines.push_back(bus(++seq, ev("tool_start", {{"tool_use_id", fmt::format("t{}", i)}})));
  // 65 pending prompts: the 65th is passed over.
  for (int i = 0; i < 65; ++i) lines.push_back(bus(++seq, ev("permission_prompt", {{"request_id", fmt::format("p{}", i)}})));
  // A sub-agent entry over 256 KiB.
  lines.push_back(bus(++seq, ev("message_complete", {{"text", std::string(65000, 'a') + "\u0001\u0001\u0001"}, {"model", std::string(200000, '\x01')}, {"parent_tool_use_id", "s0"}})));
  // The oversized message is the last line: in JSON each \x01 is written as a six-byte escape, so
  // the model name alone takes about 1.2 million bytes against a limit of 262144.
  std::string id = make_run(lines, "running");
  auto s = history::history_build_task(writer, id, false);
  ASSERT_TRUE(s.ok()) << s.error();
  // The first line already opens a tool that never ends, so there is no stable prefix at all, and
  // the build still succeeds.
  EXPECT_EQ(s->source_size, 0u) << "an active run with open tools projects nothing";

  // The same log, finished, builds whole.
  std::string done = make_run(lines);
  auto summary = build(done);
  auto entries = all_entries(done, summary);
  size_t placeholders = 0, limited = 0;
  for (const auto& e : entries) {
    if (e.kind == EntryKind::Placeholder) ++placeholders;
    if (e.output.find("history open tool limit exceeded: 256") != std::string::npos) ++limited;
  }
  // The 65th sub-agent's event is replaced in the main history. The oversized entry does not count
  // here, as its placeholder stands in the sub-history of s0.
  EXPECT_EQ(placeholders, 1u);
  EXPECT_EQ(limited, 1u);
  EXPECT_EQ(summary.state_events.size(), 64u);
  // s0 keeps its user message; just the entry that is too large gives way to a placeholder.
  auto sub = sub_entries(done, summary.generation_id, sha256_hex("s0"));
  ASSERT_EQ(sub.size(), 2u);
  EXPECT_EQ(sub[1].kind, EntryKind::Placeholder);
  EXPECT_TRUE(sub[1].id.starts_with("oversized-entry-"));
}

// An active run is projected up to the last point where nothing is open. Here that is after seq 2,
// since the tool and the text that follow may still change.
TEST_F(HistoryTest, ActiveRunsProjectTheirStablePrefix) {
  std::vector<std::string> settled = {bus(1, ev("user_message", {{"text", "a"}})),
                                      bus(2, ev("message_complete", {{"text", "b"}}))};
  std::string id = make_run(settled, "running");
  append_lines(id, {bus(3, ev("tool_start", {{"tool_use_id", "t"}})), bus(4, ev("message_delta", {{"text", "x"}}))});
  auto s = build(id);
  uint64_t prefix = 0;
  // The extra byte is the newline that make_run puts after each line; source_size counts bytes of
  // the log, newlines included.
  for (const auto& l : settled) prefix += l.size() + 1;
  EXPECT_EQ(s.source_size, prefix);
  EXPECT_EQ(s.total_entries, 2u);

  // Growing behind the stable prefix keeps the generation.
  append_lines(id, {bus(5, ev("message_delta", {{"text", "y"}}))});
  EXPECT_EQ(build(id).generation_id, s.generation_id);
  // Even a clean point behind it leaves the tail to the catch-up read until a rebuild is asked for.
  append_lines(id, {bus(6, ev("run_state", {{"state", "idle"}}))});
  EXPECT_EQ(build(id).generation_id, s.generation_id);
  // A refresh moves the prefix up to the idle run_state, which closed the turn, so it now covers
  // the whole file.
  auto moved = build(id, true);
  EXPECT_EQ(moved.source_size, std::filesystem::file_size(events_path(id)));
  EXPECT_EQ(moved.total_entries, 4u) << "the open tool and the streamed text, settled at the turn boundary";
}

// A finished run reuses its generation as long as the log and the stored files still match. Each
// step below changes one of them and expects a new generation id, with unchanged builds in between
// as the control.
TEST_F(HistoryTest, FinishedRunsRebuildWhenTheLogChanges) {
  std::string id = make_run({bus(1, ev("user_message", {{"text", "a"}}))});
  auto first = build(id);
  EXPECT_EQ(build(id).generation_id, first.generation_id);
  append_lines(id, {bus(2, ev("user_message", {{"text", "b"}}))});
  auto second = build(id);
  EXPECT_NE(second.generation_id, first.generation_id);
  EXPECT_EQ(second.total_entries, 2u);
  // A refresh makes a new generation even though the log is the same.
  auto refreshed = build(id, true);
  EXPECT_NE(refreshed.generation_id, second.generation_id);
  EXPECT_TRUE(std::filesystem::exists(gen_dir(id, second.generation_id))) << "the previous one stays retained";

  // Without its summary the current generation cannot be opened, so the build makes another
  // instead of failing.
  std::filesystem::remove(gen_dir(id, refreshed.generation_id) / "summary.json");
  auto rebuilt = build(id);
  EXPECT_NE(rebuilt.generation_id, refreshed.generation_id);
  EXPECT_EQ(rebuilt.total_entries, 2u);

  // A newest page left empty (its data never reached the disk before a power loss) is rebuilt too.
  write_text(gen_dir(id, rebuilt.generation_id) / "pages" / history::page_file_name(rebuilt.page_count), "");
  auto again = build(id);
  EXPECT_NE(again.generation_id, rebuilt.generation_id);
  EXPECT_EQ(again.total_entries, 2u);

  // Replaced by a log of the same size and modification time that says something else: its prefix is
  // read again, not taken from the last look at the file that was there.
  EXPECT_EQ(build(id).generation_id, again.generation_id);
  const auto log = events_path(id);
  std::string text = read_text(log);
  // The new text is as long as the old, so the file size gives no sign of the change.
  text.replace(text.rfind(R"("b")"), 3, R"("c")");
  // Kept in the log's own directory so that the rename stays within one file system.
  const auto replacement = log.parent_path() / "replacement.jsonl";
  write_text(replacement, text);
  // The time is copied before the rename, which keeps it: the new file then differs from the old
  // in content and identity, not in size or time.
  std::filesystem::last_write_time(replacement, std::filesystem::last_write_time(log));
  std::filesystem::rename(replacement, log);
  auto replaced = build(id);
  EXPECT_NE(replaced.generation_id, again.generation_id);

  // Rewritten in place, same file and size, its modification time set back by hand.
  EXPECT_EQ(build(id).generation_id, replaced.generation_id);
  // Read before the write below, which would change it.
  const auto written = std::filesystem::last_write_time(log);
  text = read_text(log);
  text.replace(text.rfind(R"("c")"), 3, R"("d")");
  {
    // Opening with both in and out does not truncate, so the same file is overwritten from its
    // start. The text has the same length, so no old bytes remain behind it.
    std::ofstream in_place(log, std::ios::in | std::ios::out | std::ios::binary);
    in_place << text;
  }
  // Has to come after the block above: the stream flushes when it is destroyed, and a later write
  // would move the time again.
  std::filesystem::last_write_time(log, written);
  EXPECT_NE(build(id).generation_id, replaced.generation_id);
}

// Sweeping deletes generation directories that neither the current pointer nor this process's
// retain mark protects, along with leftover .build directories. Names of other shapes are left
// alone.
TEST_F(HistoryTest, SweepKeepsWhatThisProcessMayStillRead) {
  std::string id = make_run({bus(1, ev("user_message", {{"text", "a"}}))});
  auto s = build(id);
  auto gens = history::generations_dir(id);
  // Names of 32 characters, the length of a generation id, so that the sweep takes these
  // directories for generations.
  std::string foreign(32, 'c'), unmarked(32, 'd'), retained(32, 'e');
  for (const auto& g : {foreign, unmarked, retained}) std::filesystem::create_directories(gens / g);
  // A mark alone is not enough: it must hold this process's retain_token(), as the one in
  // `retained` does.
  write_text(gens / foreign / ".retain", std::string(32, '0'));
  write_text(gens / retained / ".retain", history::retain_token());
  std::filesystem::create_directories(gens / "x.build");
  std::filesystem::create_directories(gens / "other");
  write_text(gens / "plain.txt", "x");
  ASSERT_TRUE(history::sweep_history_generations(id).ok());
  for (const auto& [name, kept] : std::vector<std::pair<std::string, bool>>{{s.generation_id, true},
                                                                            {foreign, false},
                                                                            {unmarked, false},
                                                                            {retained, true},
                                                                            {"x.build", false},
                                                                            {"other", true},
                                                                            {"plain.txt", true}})
    EXPECT_EQ(std::filesystem::exists(gens / name), kept) << name;

  // A pointer of 31 characters protects nothing.
  write_text(history::history_root_dir(id) / "current.json", R"({"generationId":")" + std::string(31, 'a') + "\"}");
  // The built generation is protected twice, by the pointer and by its mark. With the pointer
  // unusable, the mark has to go as well before the sweep may delete it.
  std::filesystem::remove(gens / s.generation_id / ".retain");
  ASSERT_TRUE(history::sweep_history_generations(id).ok());
  EXPECT_FALSE(std::filesystem::exists(gens / s.generation_id));
}

}  // namespace
}  // namespace qd::test
