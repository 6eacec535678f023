/*
 * Builds one summary row per run from its record and event log, and checks both the figures and
 * the stored index. The accounting tests mostly call entry(), which writes a run "r" and
 * summarises it straight from its log; some compare the result with extract_run_usage, which must
 * reach the same totals. The index tests go through load_run_index and tell rereads from reuse by
 * captured log lines and by read counters compared before and after. The loaded list is held in
 * memory: load() expires it, whereas tests of caching and of changes made through the run store
 * call load_run_index directly.
 */
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data_home.hpp"
#include "storage/events.hpp"
#include "storage/prompt_index.hpp"
#include "storage/run_index.hpp"
#include "storage/runs.hpp"
#include "util/random.hpp"

namespace qd {
namespace {

using test::read_text;
using test::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RunIndex : public test::DataHomeTest {
 protected:
  // The list in memory outlives a test, so rows of an earlier test's runs could otherwise be
  // served here.
  void SetUp() override {
    DataHomeTest::SetUp();
    expire_run_index_cache();
  }
  // Forces the next load to look at the disk. Calling this where a test is about the cache itself
  // would defeat the test, so those call load_run_index without it.
  static std::vector<RunIndexEntry> load() {
    expire_run_index_cache();
    auto r = load_run_index();
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<RunIndexEntry>{};
  }
  static std::vector<std::string> scanned(const test::LogCapture& logs) {
    std::vector<std::string> out;
    const std::string tag = "[run_index] scanning run: ";
    for (const auto& l : logs.lines())
      if (auto p = l.find(tag); p != std::string::npos) out.push_back(l.substr(p + tag.size()));
    return out;
  }
  // Keys in extra overwrite the ones set here. What the cost means depends on the record: a
  // session's running total in session mode, or one turn's own cost where uses_per_turn_usage is
  // true.
  static Json usage(double cost, Json extra = Json::object()) {
    Json ev = {{"type", "usage_update"}, {"total_cost_usd", cost}};
    ev.update(extra);
    return ev;
  }
  // The entry of a run "r" with the given record and bus events.
  static RunIndexEntry entry(const Json& record, const std::vector<Json>& events) {
    std::vector<std::string> lines;
    // Events are numbered from 1 and all carry the timestamp "T", which is no time. Durations of
    // such runs can therefore come only from reported values or from the record.
    uint64_t seq = 0;
    for (const auto& ev : events) lines.push_back(bus(++seq, "T", ev));
    // Each call is a run of its own: write_run appends to what an earlier call left.
    std::filesystem::remove(run_path("r") / "events.jsonl");
    write_run("r", record, lines);
    return build_run_index_entry("r", run_path("r") / "events.jsonl", record);
  }
};

TEST_F(RunIndex, SummarisesTheRecordAndTheToolFileAndErrorEvents) {
  // The accented letter takes bytes 99 and 100, so a cut at 100 bytes would split it. The preview
  // keeps the 99 letters before it and adds "...".
  const std::string prompt = std::string(99, 'p') + "\u00e9tude";
  auto e = entry(meta("r", {{"model", "opus"}, {"name", "N"}, {"status", "failed"}, {"prompt", prompt},
                            {"ended_at", "2025-01-01T00:00:02.500Z"}}),
                 {
                     {{"type", "tool_start"}, {"tool_name", "Write"}, {"input", {{"file_path", "/b.txt"}}}},
                     {{"type", "tool_start"}, {"tool_name", "Bash"}, {"input", {{"command", "ls"}}}},
                     {{"type", "tool_start"}, {"input", {{"file_path", "/a.txt"}}}},
                     {{"type", "tool_end"}, {"tool_use_result", {{"filePath", "/c.txt"}}}},
                     {{"type", "files_persisted"}, {"files", {{{"filename", "/b.txt"}}, "x", {{"filename", 3}}}}},
                     {{"type", "run_state"}, {"state", "running"}},
                     {{"type", "run_state"}, {"error", std::string(200, 'e')}},
                     {{"type", "run_state"}, {"error", std::string(201, 'f')}},
                     {{"type", "permission_denied"}},
                     {{"type", "user_message"}, {"text", "one"}},
                     {{"type", "user_message"}, {"text", "two"}},
                 });
  EXPECT_EQ(e.model, "opus");
  EXPECT_EQ(e.name, "N");
  EXPECT_EQ(e.status, RunStatus::Failed);
  EXPECT_EQ(e.prompt_preview, std::string(99, 'p') + "...");
  // The names come back sorted and without the nameless third tool_start, which still counts as a
  // call: three calls, two tools.
  EXPECT_THAT(e.tools_used, ElementsAre("Bash", "Write"));
  EXPECT_EQ(e.tool_call_count, 3u);
  // Paths are gathered from tool inputs, tool results and persisted files, sorted and without
  // repeats: "/b.txt" occurs twice in the log and once here. A list item that is no object, or
  // whose filename is no string, is passed over.
  EXPECT_THAT(e.files_touched, ElementsAre("/a.txt", "/b.txt", "/c.txt"));
  EXPECT_TRUE(e.has_errors);
  // The later error replaces the earlier one. Its 201 characters are cut to 200 plus "...", while
  // the earlier text of exactly 200 would have fitted.
  EXPECT_EQ(e.error_summary, std::string(200, 'f') + "...");
  EXPECT_EQ(e.permission_denied_count, 1u);
  EXPECT_EQ(e.num_turns, 2u);      // no usage event: the user messages
  EXPECT_EQ(e.duration_ms, 2500u);  // no usage event: from the record's times
  // With no usage event to say otherwise, the cost of this run counts as available.
  EXPECT_TRUE(e.cost_available);

  // Lines of the older format count by their own "type"; a bus line whose event is no object does not.
  write_run("old", meta("old"),
            {R"({"type":"tool_start","tool_name":"Read"})", R"({"_bus":true,"event":"tool_start","seq":2})",
             R"({"_bus":false,"type":"tool_start","tool_name":"Grep"})"});
  // The two counted calls are the line with no bus flag and the one whose flag is false. The line
  // whose event is a plain string is flagged as a bus line, so its content is not looked at as the
  // older format.
  auto old = build_run_index_entry("old", run_path("old") / "events.jsonl", meta("old"));
  EXPECT_EQ(old.tool_call_count, 2u);
  EXPECT_THAT(old.tools_used, ElementsAre("Grep", "Read"));
}

// What the row of a run that went on after a failed turn shows: the error only while the last turn that
// ended is the one that failed, whatever ended the session afterwards.
TEST_F(RunIndex, AnErrorLastsUntilALaterTurnEndsWell) {
  const Json running = {{"type", "run_state"}, {"state", "running"}};
  const Json idle = {{"type", "run_state"}, {"state", "idle"}};
  // A failed turn also ends in the idle state; the error it carries is what sets it apart from a
  // turn that ended well.
  const Json failed_turn = {{"type", "run_state"}, {"state", "idle"}, {"error", "overloaded"}};
  const Json stopped = {{"type", "run_state"}, {"state", "stopped"}};
  const Json failed_run = {{"type", "run_state"}, {"state", "failed"}, {"error", "exit 1"}};
  const Json prompt = {{"type", "user_message"}, {"text", "go on"}};
  const Json reply = {{"type", "message_complete"}, {"message_id", "m"}, {"text", "done"}};
  // In the first case the failed turn sets "overloaded", the next running state begins a turn, and
  // an idle state without an error ends it well and clears the text. Stopping, or merely beginning
  // a turn, clears nothing. In the last case the reply comes while its turn is still open, so the
  // error in the state that follows is what remains.
  const struct {
    const char* name;
    std::vector<Json> states;
    std::optional<std::string> summary;
  } cases[] = {
      {"made good", {running, failed_turn, running, idle, running, idle}, std::nullopt},
      {"stopped after the failure", {running, failed_turn, stopped}, "overloaded"},
      {"a later turn fails too", {running, failed_turn, running, failed_run}, "exit 1"},
      {"a turn begun but not ended", {running, failed_turn, running}, "overloaded"},
      {"made good, then failed again", {running, failed_turn, running, idle, running, failed_turn}, "overloaded"},
      // Turns an import's sync stored have no states: a prompt and its reply make the failure good.
      {"made good by a synced turn", {running, failed_run, prompt, reply}, std::nullopt},
      {"a synced prompt not answered", {running, failed_run, prompt}, "exit 1"},
      {"a failed turn's reply comes before its state", {running, failed_run, running, prompt, reply, failed_turn},
       "overloaded"},
  };
  for (const auto& c : cases) {
    auto e = entry(meta("r"), c.states);
    EXPECT_EQ(e.error_summary, c.summary) << c.name;
    // The flag says that an error occurred at some point, so it stays true even where the summary
    // has been cleared.
    EXPECT_TRUE(e.has_errors) << c.name;
  }
}

// A run started on the agent's default model names the model the agent announced; a model the run
// was started with stays.
TEST_F(RunIndex, AModelFromTheAgentsStart) {
  const Json init = {{"type", "session_init"}, {"model", "claude-sonnet-4-6"}, {"tools", Json::array()}, {"cwd", "/w"}};
  EXPECT_EQ(entry(meta("r"), {init}).model, "claude-sonnet-4-6");
  EXPECT_EQ(entry(meta("r", {{"model", "opus"}}), {init}).model, "opus");
  // An empty model name in the agent's start counts as no name, so the row's model stays unset
  // instead of becoming an empty string.
  EXPECT_EQ(entry(meta("r"), {{{"type", "session_init"}, {"model", ""}}}).model, std::nullopt);
}

// A run whose agent reports no turn durations takes the time its turns ran, not its session's span; the
// usage totals take the same.
TEST_F(RunIndex, TheDurationOfTurnsWithoutReportedDurations) {
  const std::string id = "55555555-5555-4555-8555-555555555555";
  auto state = [](const char* s) { return Json{{"type", "run_state"}, {"state", s}}; };
  // The record's end lies five minutes after the start. Its agent and execution path put the run
  // in session mode, and none of its usage events reports a duration.
  const Json record = meta(id, {{"agent", "codex"}, {"execution_path", "session_actor"},
                                {"ended_at", "2025-01-01T00:05:00.000Z"}});
  // The first turn runs from 2.0 s to 2.7 s and the second from 3:00.0 to 3:00.3, so 700 and 300
  // ms make 1000. The spawning state, the idle time between turns and the wait before the stop add
  // nothing.
  write_run(id, record,
            {bus(1, "2025-01-01T00:00:01.000Z", state("spawning")), bus(2, "2025-01-01T00:00:02.000Z", state("running")),
             bus(3, "2025-01-01T00:00:02.400Z", usage(0, {{"input_tokens", 10}})),
             bus(4, "2025-01-01T00:00:02.700Z", state("idle")), bus(5, "2025-01-01T00:03:00.000Z", state("running")),
             bus(6, "2025-01-01T00:03:00.300Z", state("idle")), bus(7, "2025-01-01T00:05:00.000Z", state("stopped"))});
  EXPECT_EQ(build_run_index_entry(id, run_path(id) / "events.jsonl", record).duration_ms, 1000u);
  auto u = extract_run_usage(id);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->duration_ms, 1000u);

  // Durations the agent reported win.
  const std::string reported = "66666666-6666-4666-8666-666666666666";
  // From running to idle takes 7000 ms here, but the usage event reports 1500, and that figure is
  // used in both places.
  write_run(reported, meta(reported),
            {bus(1, "2025-01-01T00:00:02.000Z", state("running")),
             bus(2, "2025-01-01T00:00:09.000Z", usage(0.1, {{"duration_ms", 1500}})),
             bus(3, "2025-01-01T00:00:09.000Z", state("idle"))});
  EXPECT_EQ(build_run_index_entry(reported, run_path(reported) / "events.jsonl", meta(reported)).duration_ms, 1500u);
  EXPECT_EQ(extract_run_usage(reported)->duration_ms, 1500u);
}

TEST_F(RunIndex, RecordDefaultsAndTimes) {
  // A record that is no object is treated as one with every field missing, so a row with defaults
  // still comes out. The log is missing too, which is no error either.
  auto array = build_run_index_entry("x", run_path("x") / "events.jsonl", Json::array());
  EXPECT_EQ(array.cwd, "");
  EXPECT_EQ(array.agent, "claude");
  EXPECT_EQ(array.status, RunStatus::Completed);
  EXPECT_EQ(array.model, std::nullopt);
  EXPECT_EQ(array.prompt_preview, "");
  // An agent that is not a string falls back to the default in the same way as a missing one.
  EXPECT_EQ(build_run_index_entry("x", "", meta("x", {{"status", "weird"}, {"agent", 5}})).agent, "claude");

  // Without turns in the log the duration is the record's end minus its start, here midnight on 1
  // January. An end one second before the start gives 0; in unsigned arithmetic the difference
  // would otherwise wrap to a huge number. A null or unreadable end also gives 0.
  const struct {
    Json ended_at;
    uint64_t ms;
  } cases[] = {{"2025-01-01T00:00:01.000Z", 1000}, {"2024-12-31T23:59:59.000Z", 0}, {nullptr, 0}, {"soon", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(build_run_index_entry("x", "", meta("x", {{"ended_at", c.ended_at}})).duration_ms, c.ms) << c.ended_at;
  // The span is no duration of a run that never started (a fork a restart found never written to), nor
  // of an import (the CLI session's life).
  for (const Json& extra : {Json{{"status", "failed"}, {"error_message", "Session never started"}}, Json{{"source", "cli_import"}}}) {
    // The record's span is 12 minutes and 31 seconds, so a duration taken from it would show as
    // 751000 ms instead of 0.
    Json record = meta("x", {{"ended_at", "2025-01-01T00:12:31.000Z"}});
    record.update(extra);
    EXPECT_EQ(build_run_index_entry("x", "", record).duration_ms, 0u) << extra;
  }
}

// Costs and tokens are added up by separate rules. In session mode a cost is a running total, in
// per-turn mode a turn's own; tokens add up per turn except in a codex session, where they are
// running totals too.
TEST_F(RunIndex, UsageAccountingByMode) {
  const Json claude = meta("r");
  const Json imported = meta("r", {{"source", "cli_import"}});
  const Json codex_session = meta("r", {{"agent", "codex"}, {"execution_path", "session_actor"}});
  // In "segments" the total climbs to 1.2 and then falls to 0.3, which marks a restarted session:
  // the finished part gives 1.2, the new one 0.6, together 1.8. A fall from 1.0 to 0.95 is too
  // small to mean a restart, so the larger value stands. A count of -1 is taken as missing: it
  // adds nothing to a sum and leaves a running total at 100.
  const struct {
    const char* name;
    Json record;
    std::vector<Json> events;
    double cost;
    uint64_t input;
    bool cost_available;
  } cases[] = {
      {"segments", claude, {usage(0.5), usage(1.0), usage(1.2), usage(0.3), usage(0.6)}, 1.8, 0, true},
      {"small dip", claude, {usage(1.0), usage(0.95)}, 1.0, 0, true},
      {"per turn",
       imported,
       {usage(0.5, {{"input_tokens", 100}}), usage(0.3, {{"input_tokens", 250}})},
       0.8,
       350,
       true},
      // Claude's cost is the session's running total, its tokens each turn's own.
      {"claude turns' tokens add up", claude, {usage(0.1, {{"input_tokens", 100}}), usage(0.2, {{"input_tokens", 250}})},
       0.2, 350, true},
      {"claude missing count adds nothing", claude,
       {usage(0.1, {{"input_tokens", 100}}), usage(0.2, {{"input_tokens", -1}})}, 0.2, 100, true},
      {"claude tokens add up across a restarted session", claude,
       {usage(0.4, {{"input_tokens", 100}}), usage(0.1, {{"input_tokens", 30}})}, 0.5, 130, true},
      {"codex running tokens", codex_session,
       {usage(0.1, {{"input_tokens", 100}}), usage(0.2, {{"input_tokens", 250}})}, 0.2, 250, true},
      {"codex missing count keeps", codex_session,
       {usage(0.1, {{"input_tokens", 100}}), usage(0.2, {{"input_tokens", -1}})}, 0.2, 100, true},
      {"codex zero cost", codex_session, {usage(0)}, 0, 0, false},
      {"codex priced", codex_session, {usage(0.2)}, 0.2, 0, true},
      {"claude zero cost", claude, {usage(0)}, 0, 0, true},
      {"flag wins", claude, {usage(0.2, {{"cost_available", false}})}, 0.2, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = entry(c.record, c.events);
    // Sums such as 1.2 and 0.6 are not exact in binary, so the comparison allows the last few bits
    // to differ.
    EXPECT_DOUBLE_EQ(e.total_cost_usd, c.cost);
    EXPECT_EQ(e.input_tokens, c.input);
    EXPECT_EQ(e.cost_available, c.cost_available);
    // Each case has its own record, so the whole folder goes, not just the log that entry()
    // clears.
    std::filesystem::remove_all(run_path("r"));
  }
  // A turn is one message of the user's; the CLI's num_turns counts model calls within a turn, and
  // counts only when the log holds no user message.
  const Json user_message = {{"type", "user_message"}, {"text", "x"}};
  // Three user messages make three turns although the reported counts add up to four. The
  // durations 100 and 50 are added, and the third usage event, which reports none, changes
  // nothing.
  auto timed = entry(claude, {user_message, usage(0.1, {{"num_turns", 3}, {"duration_ms", 100}}), user_message,
                              usage(0.2, {{"num_turns", 1}, {"duration_ms", 50}}), user_message,
                              usage(0.2, {{"num_turns", 0}})});
  EXPECT_EQ(timed.num_turns, 3u);
  EXPECT_EQ(timed.duration_ms, 150u);
  std::filesystem::remove_all(run_path("r"));
  // With no user message in the log the reported count is the only source, so 4 stands.
  EXPECT_EQ(entry(claude, {usage(0.1, {{"num_turns", 4}})}).num_turns, 4u);
  std::filesystem::remove_all(run_path("r"));
  // A command the CLI answers itself is no turn; one the model answers is.
  auto said = [](const char* text) { return Json{{"type", "user_message"}, {"text", text}}; };
  const Json reply = {{"type", "message_complete"}, {"message_id", "m"}, {"text", "ok"}};
  const Json local_answer = {{"type", "command_output"}, {"content", "Total cost: $0.10"}};
  // "hello" and "/review the change" are answered by the model and count. "/cost" and " /context"
  // are followed by command output alone and do not, the leading space notwithstanding. That
  // leaves two turns of four messages.
  auto with_commands = entry(claude, {said("hello"), reply, said("/cost"), local_answer, usage(0.1),
                                      said(" /context"), local_answer, said("/review the change"),
                                      Json{{"type", "message_complete"}, {"message_id", "m2"}, {"text", "looks fine"}}});
  EXPECT_EQ(with_commands.num_turns, 2u);
}

// An imported run continued before the syncs passed over what its live session had logged: the sync
// stored the live turn again (same prompt uuid) with a usage of its own. Each turn counts once.
TEST_F(RunIndex, ATurnLoggedTwiceCountsOnce) {
  const std::string id = "55555555-5555-4555-8555-555555555555";
  const Json record = meta(id, {{"source", "cli_import"}});
  // The uuid also serves as the text, so a copied prompt is the same in both respects. Prompts are
  // told apart here by uuid, and the later message without one is still counted.
  auto prompt = [](const char* uuid) { return Json{{"type", "user_message"}, {"text", uuid}, {"uuid", uuid}}; };
  auto reply = [](const char* message_id) { return Json{{"type", "message_complete"}, {"message_id", message_id}, {"text", "ok"}}; };
  const Json tool = {{"type", "tool_start"}, {"tool_name", "Bash"}, {"tool_use_id", "toolu_1"}};
  const Json other_tool = {{"type", "tool_start"}, {"tool_name", "Read"}, {"tool_use_id", "toolu_2"}};
  // Each turn's cost is a different amount, so the total shows exactly which ones were counted:
  // 0.01, 0.02, 0.16, 0.04, 0.08 and 0.32 make 0.63. Counting the second copy of the live turn
  // would give 0.65, and counting the attachment turn twice would give 0.79. A repeated reply id
  // marks a copy when no new prompt came before it; after the new prompt "u-restarted" the old id
  // "m-imported" is a new reply.
  const std::vector<Json> events = {
      prompt("u-imported"), reply("m-imported"), usage(0.01, {{"input_tokens", 10}, {"turn_index", 1}}),
      // The live turn, then the sync's copy of it.
      prompt("u-live"), tool, reply("m-live"), usage(0.02, {{"input_tokens", 20}}),
      prompt("u-live"), tool, reply("m-live"), usage(0.02, {{"input_tokens", 20}, {"turn_index", 2}}),
      // A message sent with attachments, which the sync's copy holds no prompt for: the reply's id repeats.
      prompt("u-attached"), reply("m-attached"), other_tool, usage(0.16, {{"input_tokens", 160}}),
      reply("m-attached"), other_tool, usage(0.16, {{"input_tokens", 160}, {"turn_index", 3}}),
      // A later live turn of two replies, and a message without an identity, count as ever.
      prompt("u-later"), reply("m-later"), reply("m-later#2"), usage(0.04, {{"input_tokens", 40}}),
      {{"type", "user_message"}, {"text", "no uuid"}}, usage(0.08, {{"input_tokens", 80}}),
      // A provider that restarted gives a new reply in a new turn an id it used before: it counts.
      prompt("u-restarted"), Json{{"type", "message_complete"}, {"message_id", "m-imported"}, {"text", "new"}},
      usage(0.32, {{"input_tokens", 320}})};
  std::vector<std::string> lines;
  uint64_t seq = 0;
  for (const auto& ev : events) lines.push_back(bus(++seq, "T", ev));
  write_run(id, record, lines);

  auto e = build_run_index_entry(id, run_path(id) / "events.jsonl", record);
  EXPECT_DOUBLE_EQ(e.total_cost_usd, 0.63);
  EXPECT_EQ(e.input_tokens, 630u);
  // The six are the imported, live, attached and later turns, the message without a uuid, and the
  // one after the restart. The later turn has two replies and still counts once.
  EXPECT_EQ(e.num_turns, 6u);
  // Four tool_start events carry two distinct tool ids, and each id counts once.
  EXPECT_EQ(e.tool_call_count, 2u);
  // The usage reader goes through the same log separately, so it has to pass over the same copies
  // for the two displays to agree.
  auto u = extract_run_usage(id);
  ASSERT_TRUE(u);
  EXPECT_DOUBLE_EQ(u->total_cost_usd, 0.63);
  EXPECT_EQ(u->input_tokens, 630u);
  EXPECT_EQ(u->num_turns, 6u);
}

// Imports and codex runs report each turn by itself. The exception is a codex run whose execution
// path is exactly "session_actor"; a missing path, or one that is not a string, leaves it per
// turn. A record that is no object is not per turn.
TEST_F(RunIndex, PerTurnModeByRecord) {
  const std::pair<Json, bool> cases[] = {
      {Json::array(), false},
      {meta("r", {{"source", "cli_import"}, {"agent", "claude"}}), true},
      {meta("r"), false},
      {meta("r", {{"agent", "codex"}}), true},
      {meta("r", {{"agent", "codex"}, {"execution_path", 1}}), true},
      {meta("r", {{"agent", "codex"}, {"execution_path", "pipe_exec"}}), true},
      {meta("r", {{"agent", "codex"}, {"execution_path", "session_actor"}}), false},
  };
  for (const auto& [record, expected] : cases) EXPECT_EQ(uses_per_turn_usage(record), expected) << record;
}

TEST_F(RunIndex, EntryLineFormAndItsReader) {
  RunIndexEntry e;
  e.run_id = "r";
  // The whole number 1 is written as 1.0 below, because the field is a floating-point one and the
  // line keeps that form.
  e.total_cost_usd = 1;
  const std::string line = dump_compact(run_index_entry_to_json(e));
  // Fields without a value are written as null, so each row has the same keys in the same order.
  EXPECT_EQ(line,
            R"({"run_id":"r","cwd":"","agent":"claude","model":null,"status":"completed","started_at":"",)"
            R"("ended_at":null,"name":null,"prompt_preview":"","tools_used":[],"tool_call_count":0,)"
            R"("files_touched":[],"total_cost_usd":1.0,"cost_available":true,"input_tokens":0,"output_tokens":0,)"
            R"("duration_ms":0,"num_turns":0,"error_summary":null,"has_errors":false,"permission_denied_count":0})");
  auto back = run_index_entry_from_line(line);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, e);
  // The cost flag is the one field shown here that a line may lack. The similar key put in its
  // place is unknown to the reader and ignored, not mistaken for the flag.
  auto without_flag = Json::parse(line);
  without_flag.erase("cost_available");
  without_flag["cost_available_extra"] = 1;
  EXPECT_TRUE(run_index_entry_from_line(dump_compact(without_flag)));
  // The number 4294967296 is 2^32, one more than a 32-bit count can hold, and is refused instead
  // of wrapping to 0. An unknown status is refused as well, although the builder accepts one in a
  // record and falls back.
  for (auto [key, value] : std::vector<std::pair<std::string, Json>>{
           {"status", "paused"}, {"tool_call_count", 4294967296}, {"has_errors", nullptr}, {"cwd", 1}}) {
    auto bad = Json::parse(line);
    bad[key] = value;
    EXPECT_FALSE(run_index_entry_from_line(dump_compact(bad))) << key;
  }
  auto missing = Json::parse(line);
  missing.erase("num_turns");
  EXPECT_FALSE(run_index_entry_from_line(dump_compact(missing)));
  // The closing brace is cut off and a second cwd added before a new one. The text is valid JSON,
  // so it is the repeated key that makes the reader refuse it.
  EXPECT_FALSE(run_index_entry_from_line(line.substr(0, line.size() - 1) + R"(,"cwd":"again"})"));
}

// With no runs folder nothing is written, so neither file appears. An empty folder does produce
// both, and the manifest's exact text fixes its version number and indentation.
TEST_F(RunIndex, NoRunsFolderAndAnEmptyOne) {
  test::LogCapture logs;
  EXPECT_TRUE(load().empty());
  EXPECT_TRUE(logs.contains("[run_index] no runs dir, returning empty"));
  EXPECT_FALSE(std::filesystem::exists(data() / "run-index.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(data() / "run-index-manifest.json"));
  std::filesystem::create_directories(runs_dir());
  EXPECT_TRUE(load().empty());
  EXPECT_EQ(read_text(data() / "run-index.jsonl"), "");
  EXPECT_EQ(read_text(data() / "run-index-manifest.json"), "{\n  \"version\": 8,\n  \"runs\": {}\n}");
}

// A run without a log, a deleted one and one with an unreadable record all stay out. This differs
// from the prompt index, which keeps a run whose record is damaged: a row here is built from the
// record, so without it there is nothing to show.
TEST_F(RunIndex, RebuildsOnlyChangedRunsAndLeavesOutUnusableOnes) {
  write_run("a", meta("a"), {bus(1, "T", {{"type", "tool_start"}, {"tool_name", "Read"}})});
  // A log with no events is still enough for a row, as the two entries below confirm.
  write_run("b", meta("b"), {});
  write_run("gone", meta("gone", {{"deleted_at", "2025-01-02T00:00:00.000Z"}}), {});
  write_text(run_path("nolog") / "meta.json", dump_pretty(meta("nolog")));
  write_run("broken", meta("broken"), {});
  write_text(run_path("broken") / "meta.json", "{");

  test::LogCapture logs;
  auto first = load();
  EXPECT_THAT(scanned(logs), ::testing::UnorderedElementsAre("a", "b"));
  ASSERT_EQ(first.size(), 2u);
  const auto manifest = read_text(data() / "run-index-manifest.json");
  EXPECT_THAT(manifest, HasSubstr("\"a\": [\n      "));
  for (const char* absent : {"gone", "nolog", "broken"}) EXPECT_THAT(manifest, ::testing::Not(HasSubstr(absent)));
  const auto stored = read_text(data() / "run-index.jsonl");

  test::LogCapture unchanged;
  EXPECT_EQ(load(), first);
  // Each run has a stored row, even b with its empty log, so an unchanged folder leads to no scan
  // at all.
  EXPECT_TRUE(scanned(unchanged).empty());
  EXPECT_EQ(read_text(data() / "run-index.jsonl"), stored);

  // A new name rewrites the record; a soft deletion drops the run and its manifest entry.
  write_text(run_path("a") / "meta.json", dump_pretty(meta("a", {{"name", "renamed"}})));
  write_text(run_path("b") / "meta.json", dump_pretty(meta("b", {{"deleted_at", "2025-01-03T00:00:00.000Z"}})));
  test::LogCapture changed;
  auto third = load();
  // Only the renamed run is scanned. The deleted one leaves the list and the manifest without its
  // log being read.
  EXPECT_THAT(scanned(changed), ElementsAre("a"));
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].name, "renamed");
  EXPECT_THAT(read_text(data() / "run-index-manifest.json"), ::testing::Not(HasSubstr("\"b\"")));
}

TEST_F(RunIndex, AnOutdatedManifestMeansAFullRescan) {
  write_run("a", meta("a"), {});
  write_run("b", meta("b"), {});
  load();
  auto manifest = read_text(data() / "run-index-manifest.json");
  // Version 7 is a manifest of entries that kept an error synced turns made good and counted an imported
  // run's whole span, or a never-run fork's, as its duration.
  manifest.replace(manifest.find("\"version\": 8"), 12, "\"version\": 7");
  // The index file is left as it was, so the old version number alone is what sends both runs back
  // to their logs.
  write_text(data() / "run-index-manifest.json", manifest);
  test::LogCapture logs;
  load();
  EXPECT_TRUE(logs.contains("[run_index] manifest version 7 != 8, forcing full rescan"));
  EXPECT_THAT(scanned(logs), ::testing::UnorderedElementsAre("a", "b"));
  // Times are written as plain integers and read back exactly, so nothing is rescanned after that.
  test::LogCapture after;
  load();
  EXPECT_TRUE(scanned(after).empty());
}

// Putting run b on disk with write_run does not reach the list in memory, so the direct call still
// returns one row. Changes made through the run store behave differently, as the next test shows.
TEST_F(RunIndex, ServesTheStoredListForAWhile) {
  write_run("a", meta("a"), {});
  ASSERT_EQ(load().size(), 1u);
  write_run("b", meta("b"), {});
  test::LogCapture logs;
  auto again = load_run_index();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1u);
  EXPECT_TRUE(logs.contains("[run_index] cache hit (1 entries)"));
  // The cache hit is the one line logged, so nothing was rebuilt or scanned on the way.
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(load().size(), 2u);
}

// A run the program creates, renames, stops, writes to or deletes is as it now is in the very next load,
// whatever the 120 s; that load reads only the changed run.
TEST_F(RunIndex, AChangeMadeThroughTheRunStoreIsInTheNextLoadWhichReadsOnlyThatRun) {
  EventWriter writer;
  // A run as the interface holds one: created, and its session's first event logged.
  auto hold = [&](const std::string& prompt) {
    const std::string id = uuid_v4();
    EXPECT_TRUE(create_run(id, prompt, "/w", "claude", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt));
    EXPECT_TRUE(writer.write_bus_event_with_ts(id, bus::RunState{.run_id = id, .state = "spawning"}, ""));
    return id;
  };
  // An ASSERT leaves the function with a plain return, which compiles only where nothing is
  // returned. This lambda returns void and may use it; the ones that return an id use EXPECT.
  auto rename = [](const std::string& id, const std::string& name) {
    auto meta = get_run(id);
    ASSERT_TRUE(meta);
    meta->name = name;
    ASSERT_TRUE(save_meta(*meta));
  };
  // The pointer leads into the caller's list, so it is good only while that list lives and is
  // unchanged. Null means the run has no row.
  auto find = [](const std::vector<RunIndexEntry>& list, const std::string& id) -> const RunIndexEntry* {
    auto it = std::find_if(list.begin(), list.end(), [&](const RunIndexEntry& e) { return e.run_id == id; });
    return it == list.end() ? nullptr : &*it;
  };
  const std::string a = hold("first"), b = hold("second");
  // This is the one load that expires the list. It fills the memory that each later step must see
  // refreshed without another expiry.
  ASSERT_EQ(load().size(), 2u);
  // The first change sets this id and its check reads it. Both capture it by reference, so it has
  // to be declared outside the list of changes.
  std::string held;

  // The steps build on each other and must keep their order: run a is renamed twice, and run b is
  // stopped, then given a cost, then deleted. Reordering them would break the checks, since b has
  // no row once it is deleted.
  struct Change {
    const char* what;
    std::function<std::string()> make;  // the run it changed
    std::function<void(const std::vector<RunIndexEntry>&)> check;
  };
  const std::vector<Change> changes = {
      {"a run held",
       [&] { return held = hold("third"); },
       [&](const auto& list) {
         ASSERT_TRUE(find(list, held));
         EXPECT_EQ(find(list, held)->prompt_preview, "third");
       }},
      {"a run renamed",
       [&] {
         rename(a, "name-1");
         return a;
       },
       [&](const auto& list) { EXPECT_EQ(find(list, a)->name, "name-1"); }},
      {"a run renamed again, its record of the same size and time as before",
       [&] {
         // "name-1" and "name-2" are equally long, so the record keeps its size, and utimensat
         // puts back the times read before the rename. Neither size nor modification time gives
         // the change away, yet the next load must show the new name.
         const auto record = run_path(a) / "meta.json";
         struct stat before {};
         EXPECT_EQ(::stat(record.c_str(), &before), 0);
         rename(a, "name-2");
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         EXPECT_EQ(::utimensat(AT_FDCWD, record.c_str(), times, 0), 0);
         return a;
       },
       [&](const auto& list) { EXPECT_EQ(find(list, a)->name, "name-2"); }},
      {"a run stopped",
       [&] {
         EXPECT_TRUE(update_status(b, RunStatus::Stopped, std::nullopt, std::nullopt));
         return b;
       },
       [&](const auto& list) { EXPECT_EQ(find(list, b)->status, RunStatus::Stopped); }},
      {"a run's log written to",
       [&] {
         // A usage event of 0.25 is the first in this run's log, so it becomes the row's whole
         // cost.
         EXPECT_TRUE(writer.write_bus_value_with_ts(b, usage(0.25, {{"run_id", b}}), ""));
         return b;
       },
       [&](const auto& list) { EXPECT_DOUBLE_EQ(find(list, b)->total_cost_usd, 0.25); }},
      {"a run deleted",
       [&] {
         auto meta = get_run(b);
         EXPECT_TRUE(meta);
         meta->deleted_at = "2026-12-16T00:00:00Z";
         EXPECT_TRUE(save_meta(*meta));
         return b;
       },
       [&](const auto& list) { EXPECT_FALSE(find(list, b)); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    const std::string changed = change.make();
    // The counters keep rising over the life of the process, so a reading is meaningful only as a
    // difference from one taken just before the load.
    const auto before = run_index_read_counts();
    test::LogCapture logs;
    // Called without expiring, so a fresh row proves that the change itself made the list in
    // memory out of date.
    auto list = load_run_index();
    ASSERT_TRUE(list) << list.error();
    change.check(*list);
    EXPECT_EQ(run_index_read_counts().run_records - before.run_records, 1u);
    // A deleted run's record is read, and no entry comes of it.
    if (find(*list, changed)) {
      EXPECT_THAT(scanned(logs), ElementsAre(changed));
    }
  }
  // With nothing changed since, the list in memory serves.
  test::LogCapture logs;
  ASSERT_TRUE(load_run_index());
  // Three runs were made and b was deleted, which leaves a and the one held.
  EXPECT_TRUE(logs.contains("[run_index] cache hit (2 entries)"));
}

// The fixture has expired the list, so all six callers may arrive with nothing in memory. One of
// them rebuilds and the others use its result: one rebuild is logged and three runs are scanned,
// not eighteen.
TEST_F(RunIndex, ConcurrentCallersShareOneRebuild) {
  for (const char* id : {"a", "b", "c"}) write_run(id, meta(id), {});
  test::LogCapture logs;
  std::vector<std::thread> callers;
  // The vector has its full size before the first thread starts, and each thread writes its own
  // element. No lock is needed, because nothing moves the elements and none is shared.
  std::vector<size_t> sizes(6);
  for (size_t i = 0; i < sizes.size(); ++i)
    callers.emplace_back([&sizes, i] {
      auto r = load_run_index();
      sizes[i] = r ? r->size() : 0;
    });
  // All threads must be joined before the sizes are read, or the comparison would race with their
  // writes.
  for (auto& t : callers) t.join();
  EXPECT_EQ(sizes, std::vector<size_t>(6, 3));
  auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("[run_index] rebuilding index") != l.npos; }),
            1);
  EXPECT_EQ(scanned(logs).size(), 3u);
}

TEST_F(RunIndex, ExtractRunUsage) {
  const std::string id = "11111111-1111-4111-8111-111111111111";
  // One model's value here is a string instead of an object. The later usage event brings a model
  // table of its own, and the result holds that table alone, not a merge of the two.
  const Json two_models = {{"opus", {{"input_tokens", 1}, {"cost_usd", 0.25}}}, {"haiku", "odd"}};
  const Json one_model = {{"sonnet", {{"output_tokens", 4}}}};
  // The cost is a running total, so 0.7 stands, while tokens add up to 10 + 30 = 40 and durations
  // to 40 + 2 = 42. Turns are the highest turn_index seen, 3, although the later event says 1. The
  // older-format usage line and the torn last line, with its cost of 9, are passed over.
  write_run(id, meta(id),
            {
                bus(1, "T", usage(0.5, {{"input_tokens", 10}, {"cache_read_tokens", 7}, {"turn_index", 3},
                                        {"duration_ms", 40}, {"model_usage", two_models}})),
                bus(2, "T", usage(0.7, {{"input_tokens", 30}, {"turn_index", 1}, {"duration_ms", 2},
                                        {"model_usage", one_model}})),
                R"({"id":"x","task_id":"r","seq":3,"type":"usage_update","payload":{},"timestamp":"T"})",
                R"({"_bus":true,"event":{"type":"usage_update","total_cost_usd":9},"seq":4)",
            });
  test::LogCapture logs;
  auto u = extract_run_usage(id);
  ASSERT_TRUE(u);
  EXPECT_DOUBLE_EQ(u->total_cost_usd, 0.7);
  EXPECT_EQ(u->input_tokens, 40u);
  EXPECT_EQ(u->cache_read_tokens, 7u);
  EXPECT_EQ(u->num_turns, 3u);
  EXPECT_EQ(u->duration_ms, 42u);
  EXPECT_TRUE(u->cost_complete);
  ASSERT_EQ(u->model_usage.size(), 1u);
  EXPECT_EQ(u->model_usage.at("sonnet").output_tokens, 4u);
  EXPECT_TRUE(logs.contains(
      "quillmoor_desktop_lib::storage::events: [storage/events] extract_run_usage: run_id=" + id +
      ", cost=0.700000, tokens=40+0, turns=3, models=1"));

  // With the user's messages in the log, they are the turns.
  const std::string chatted = "44444444-4444-4444-8444-444444444444";
  const Json user_message = {{"type", "user_message"}, {"text", "x"}};
  write_run(chatted, meta(chatted),
            {bus(1, "T", user_message), bus(2, "T", usage(0.1, {{"num_turns", 2}, {"turn_index", 1}})),
             bus(3, "T", user_message), bus(4, "T", usage(0.2, {{"num_turns", 1}, {"turn_index", 2}})),
             bus(5, "T", user_message), bus(6, "T", usage(0.3, {{"num_turns", 1}, {"turn_index", 3}}))});
  // The three user messages decide the count. The reported num_turns would add up to 4.
  auto c = extract_run_usage(chatted);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->num_turns, 3u);

  const std::string legacy = "22222222-2222-4222-8222-222222222222";
  write_run(legacy, meta(legacy),
            {R"({"id":"x","task_id":"r","seq":1,"type":"usage_update","payload":{},"timestamp":"T"})",
             R"({"type":"usage_update","total_cost_usd":1})"});
  // Neither line is a bus event, so the log holds no usage and the result is empty, not a set of
  // zeros. A run that does not exist gives the same.
  EXPECT_FALSE(extract_run_usage(legacy));
  EXPECT_FALSE(extract_run_usage("33333333-3333-4333-8333-333333333333"));
  EXPECT_FALSE(extract_run_usage("../" + id));
}

// Guards the cost of a refresh: after one append, the work must follow the number of changed runs,
// not the number of runs. Counters check this, so the test does not depend on timing.
TEST_F(RunIndex, AppendingToOneRunOfAThousandReadsOnlyThatRun) {
  constexpr int kRuns = 1000;
  auto id_of = [](int i) { return fmt::format("run-{:04}", i); };
  for (int i = 0; i < kRuns; ++i)
    write_run(id_of(i), meta(id_of(i)), {bus(1, "T", {{"type", "user_message"}, {"text", "hello " + id_of(i)}})});
  auto runs_before = run_index_read_counts();
  auto prompts_before = prompt_index_read_counts();
  // The first load of each index has nothing stored to reuse, so each reads all thousand logs
  // once. The two keep separate files and separate lists in memory, which is why the prompt index
  // is expired by itself.
  ASSERT_EQ(load().size(), static_cast<size_t>(kRuns));
  expire_prompt_index_cache();
  ASSERT_TRUE(load_prompt_index());
  EXPECT_EQ(run_index_read_counts().event_logs - runs_before.event_logs, uint64_t{kRuns});
  EXPECT_EQ(prompt_index_read_counts().event_logs - prompts_before.event_logs, uint64_t{kRuns});

  // Only the event log grows; the run's record stays as written.
  append_lines(id_of(417), {bus(2, "T", {{"type", "user_message"}, {"text", "again"}})});
  runs_before = run_index_read_counts();
  prompts_before = prompt_index_read_counts();
  test::LogCapture logs;
  auto entries = load();
  expire_prompt_index_cache();
  auto prompts = load_prompt_index();
  ASSERT_TRUE(prompts);
  auto runs_after = run_index_read_counts();
  auto prompts_after = prompt_index_read_counts();
  // Neither index opens anything of an unchanged run. The prompt index reads only the one event log:
  // no record changed, so what each said about deletion is still known.
  EXPECT_EQ(runs_after.event_logs - runs_before.event_logs, 1u);
  // A row is built from the record and the log together, so the run index reads the changed run's
  // record again even though only its log grew.
  EXPECT_EQ(runs_after.run_records - runs_before.run_records, 1u);
  EXPECT_EQ(prompts_after.event_logs - prompts_before.event_logs, 1u);
  EXPECT_EQ(prompts_after.run_records - prompts_before.run_records, 0u);
  EXPECT_THAT(scanned(logs), ElementsAre(id_of(417)));
  EXPECT_TRUE(logs.contains("[prompt_index] scanning run: " + id_of(417)));
  // One message per run and the appended one make 1001.
  EXPECT_EQ(prompts->size(), static_cast<size_t>(kRuns + 1));
  auto grown = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.run_id == id_of(417); });
  ASSERT_NE(grown, entries.end());
  // The row counts both user messages, so the whole log was summarised again and not just the
  // added line.
  EXPECT_EQ(grown->num_turns, 2u);
}

}  // namespace
}  // namespace qd
