// Events of the Codex CLI's exec mode ("exec --json") into bus events.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/codex/codex_exec_parser.hpp"
#include "codex_test_util.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

using test::J;

// Parses `lines` in order with one state; returns every event as a value without its run id.
Json parse_all(CodexExecState& state, const std::vector<std::string>& lines) {
  // Starts as an array, not null, so that lines yielding no events compare equal to the "[]" of
  // the table.
  Json out = Json::array();
  for (const auto& line : lines)
    for (auto v : test::event_values(parse_codex_exec_line(state, "run1", line))) {
      // The id handed to the parser has to come back on each event. It is checked here and then
      // erased, so the expected JSON can leave it out; v is a copy, so nothing else sees the
      // erase.
      EXPECT_EQ(v["run_id"], "run1");
      v.erase("run_id");
      out.push_back(std::move(v));
    }
  return out;
}

// Feeds each case's lines to the parser and compares the whole list of events. Tool and message
// ids are put together from the process number, the count of turns started and the item's own id:
// with process 3, one turn.started raises the count from 0 to 1, and item_1 becomes
// codex-3-1-item_1. Without a turn the middle number stays 0, and an agent message without an id
// ends in "unknown".
TEST(CodexExecParser, EventsByType) {
  struct Case {
    const char* name;
    // First number in the ids built from items; it keeps equal item ids of two processes apart, as
    // codex-1-0-f and codex-2-0-f would be.
    uint32_t process_seq;
    // Parsed in order against one state, so a later line sees the turn count and token totals left
    // by the earlier ones.
    std::vector<std::string> lines;
    // JSON text of the expected array, without run ids. The order of events counts, the order of
    // keys inside an object does not.
    const char* events;
  };
  // Token counts are the least obvious part of the table. The usage Codex prints is a running
  // total, so an event carries the difference from the previous one: inputs of 120, then 240 give
  // 120 and 120, and cached input of 0, then 100 gives 100. The third total, 7, is below the
  // recorded 240, so it is taken as it stands instead of going negative. Cached input of 0 is
  // reported as null, an output of -3 becomes 0, and reasoning tokens are not added, since the
  // output count includes them already.
  const Case cases[] = {
      {"agent message after one turn start", 3,
       {R"({"type":"turn.started"})", R"({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"Hi"}})"},
       R"([{"type":"message_complete","message_id":"codex-3-1-item_1","text":"Hi"}])"},
      {"item before any turn", 0, {R"({"type":"item.completed","item":{"type":"agent_message"}})"},
       R"([{"type":"message_complete","message_id":"codex-0-0-unknown","text":""}])"},
      {"reasoning is part of the output count", 1,
       {R"({"type":"turn.started"})", R"({"type":"turn.completed","usage":{"input_tokens":100,"cached_input_tokens":40,
            "output_tokens":10,"reasoning_output_tokens":5}})"},
       R"([{"type":"usage_update","input_tokens":100,"output_tokens":10,"cache_read_tokens":40,"cache_write_tokens":null,
            "total_cost_usd":0.0,"cost_available":false,"turn_index":1}])"},
      {"usage without cache", 1,
       {R"({"type":"turn.completed","usage":{"input_tokens":1,"cached_input_tokens":0,"output_tokens":-3,
            "reasoning_output_tokens":18446744073709551615}})"},
       R"([{"type":"usage_update","input_tokens":1,"output_tokens":0,"cache_read_tokens":null,
            "cache_write_tokens":null,"total_cost_usd":0.0,"cost_available":false,"turn_index":0}])"},
      {"totals of the thread so far count once", 1,
       {R"({"type":"turn.completed","usage":{"input_tokens":120,"cached_input_tokens":0,"output_tokens":12}})",
        R"({"type":"turn.completed","usage":{"input_tokens":240,"cached_input_tokens":100,"output_tokens":24}})",
        R"({"type":"turn.completed","usage":{"input_tokens":7,"cached_input_tokens":0,"output_tokens":1}})"},
       R"([{"type":"usage_update","input_tokens":120,"output_tokens":12,"cache_read_tokens":null,"cache_write_tokens":null,
            "total_cost_usd":0.0,"cost_available":false,"turn_index":0},
           {"type":"usage_update","input_tokens":120,"output_tokens":12,"cache_read_tokens":100,"cache_write_tokens":null,
            "total_cost_usd":0.0,"cost_available":false,"turn_index":0},
           {"type":"usage_update","input_tokens":7,"output_tokens":1,"cache_read_tokens":null,"cache_write_tokens":null,
            "total_cost_usd":0.0,"cost_available":false,"turn_index":0}])"},
      {"usage not an object", 1, {R"({"type":"turn.completed","usage":"x"})"},
       R"([{"type":"usage_update","input_tokens":0,"output_tokens":0,"cache_read_tokens":null,"cache_write_tokens":null,
            "total_cost_usd":0.0,"cost_available":false,"turn_index":0}])"},
      {"no usage", 1, {R"({"type":"turn.completed"})"}, "[]"},
      {"turn failed", 1, {R"({"type":"turn.failed","error":{"message":"{\"error\":{\"message\":\"quota\"}}"}})"},
       R"([{"type":"run_state","state":"failed","exit_code":null,"error":"quota"}])"},
      {"turn failed without message", 1, {R"({"type":"turn.failed"})"},
       R"([{"type":"run_state","state":"failed","exit_code":null,"error":"turn failed"}])"},
      {"error with object error", 1, {R"({"type":"error","error":{"message":"x"}})"},
       R"([{"type":"command_output","content":"[codex error] unknown error"}])"},
      {"error with string error", 1, {R"({"type":"error","error":"bad"})"},
       R"([{"type":"command_output","content":"[codex error] bad"}])"},
      {"file change started, camelCase", 2,
       {R"({"type":"item.started","item":{"id":"f","type":"fileChange","changes":[{"path":"/a","kind":"add"}]}})",
        R"({"type":"item.completed","item":{"id":"f","type":"fileChange","changes":[]}})"},
       R"([{"type":"tool_start","tool_use_id":"codex-2-0-f","tool_name":"Edit",
            "input":{"file_path":"/a","kind":"add","changes":[{"path":"/a","kind":"add"}]}}])"},
      {"file change as object and empty", 2,
       {R"({"type":"item.started","item":{"id":"f","type":"file_change","changes":{"/z":1,"/b":2}}})",
        R"({"type":"item.started","item":{"id":"g","type":"file_change","changes":{}}})",
        R"({"type":"item.started","item":{"id":"h","type":"file_change","changes":[{"kind":"add"}]}})"},
       R"([{"type":"tool_start","tool_use_id":"codex-2-0-f","tool_name":"Edit",
            "input":{"file_path":"/b","kind":null,"changes":{"/z":1,"/b":2}}},
           {"type":"tool_start","tool_use_id":"codex-2-0-g","tool_name":"Edit","input":{"changes":{}}},
           {"type":"tool_start","tool_use_id":"codex-2-0-h","tool_name":"Edit","input":{"changes":[{"kind":"add"}]}}])"},
      {"command", 1,
       {R"({"type":"item.started","item":{"id":"c","type":"command_execution","command":"ls"}})",
        R"({"type":"item.completed","item":{"id":"c","type":"command_execution","aggregated_output":"a","status":"declined"}})",
        R"({"type":"item.completed","item":{"id":"d","type":"command_execution"}})"},
       R"([{"type":"tool_start","tool_use_id":"codex-1-0-c","tool_name":"Bash","input":{"command":"ls"}},
           {"type":"tool_end","tool_use_id":"codex-1-0-c","tool_name":"Bash","output":{"content":"a"},"status":"error",
            "duration_ms":null},
           {"type":"tool_end","tool_use_id":"codex-1-0-d","tool_name":"Bash","output":{"content":""},"status":"success",
            "duration_ms":null}])"},
      {"web search and mcp", 1,
       {R"({"type":"item.started","item":{"id":"w","type":"webSearch","query":"q","action":{"type":"search"}}})",
        R"({"type":"item.completed","item":{"id":"w","type":"web_search","status":"failed"}})",
        R"({"type":"item.started","item":{"id":"m","type":"mcp_tool_call"}})",
        R"({"type":"item.completed","item":{"id":"m","type":"mcp_tool_call","server":"fs","tool":"read","result":[1]}})"},
       R"([{"type":"tool_start","tool_use_id":"codex-1-0-w","tool_name":"WebSearch",
            "input":{"query":"q","action":{"type":"search"}}},
           {"type":"tool_end","tool_use_id":"codex-1-0-w","tool_name":"WebSearch","output":{},"status":"error",
            "duration_ms":null},
           {"type":"tool_start","tool_use_id":"codex-1-0-m","tool_name":"mcp:unknown","input":{}},
           {"type":"tool_end","tool_use_id":"codex-1-0-m","tool_name":"fs:read","output":[1],"status":"success",
            "duration_ms":null}])"},
      {"collaboration", 1,
       {R"({"type":"item.started","item":{"id":"a","type":"collab_tool_call","prompt":"p"}})",
        R"({"type":"item.completed","item":{"id":"a","type":"collab_tool_call","tool":"spawn","status":"completed",
            "agents_states":{"t":1}}})"},
       R"([{"type":"tool_start","tool_use_id":"codex-1-0-a","tool_name":"Agent",
            "input":{"codexCollab":true,"operation":"unknown","prompt":"p"}},
           {"type":"tool_end","tool_use_id":"codex-1-0-a","tool_name":"Agent","status":"success","duration_ms":null,
            "output":{"content":{"codexCollab":true,"operation":"spawn","status":"completed","agents_states":{"t":1}}},
            "tool_use_result":{"codexCollab":true,"operation":"spawn","status":"completed","agents_states":{"t":1}}}])"},
      {"reasoning and errors", 1,
       {R"({"type":"item.completed","item":{"id":"r","type":"reasoning","text":"hm"}})",
        R"({"type":"item.completed","item":{"id":"r","type":"reasoning","text":""}})",
        R"({"type":"item.completed","item":{"id":"e","type":"error"}})",
        R"({"type":"item.started","item":{"id":"x","type":"agent_message"}})"},
       R"([{"type":"thinking_delta","text":"hm"},{"type":"command_output","content":"[error] unknown error"}])"},
      {"updated items", 1,
       {R"({"type":"item.updated","item":{"id":"m","type":"agent_message","text":"partial"}})",
        R"({"type":"item.updated","item":[1]})"},
       R"([{"type":"raw","source":"codex_item_updated_unknown","data":{"id":"m","type":"agent_message","text":"partial"}},
           {"type":"raw","source":"codex_item_updated_unknown","data":[1]}])"},
      {"not events", 1,
       {"not json", "[1,2]", R"({"type":3})", R"({"item":{}})", R"({"type":"thread.started","thread_id":"t"})",
        R"({"type":"item.completed"})", R"({"type":"item.completed","item":{"type":5}})", R"({"type":"other"})",
        R"({"type":"item.updated","item":)" + std::string(600, '[') + std::string(600, ']') + "}"},
       "[]"},
  };
  // Other rules the table holds: camelCase and snake_case item types mean the same, a file change
  // yields an event only when it starts, and file_path is the first change's path. For changes
  // given as an object that is the first key in sorted order, so {"/z":1,"/b":2} gives /b. Missing
  // names fall back to fixed words, such as mcp:unknown or "turn failed". The last case is valid
  // JSON nested 600 arrays deep, and it yields nothing, while the shallow [1] of the case before
  // passes through as a raw event.
  for (const auto& c : cases) {
    // A new state for each case, with no turn started and no totals recorded; a shared one would
    // carry turn numbers and token totals from case to case.
    CodexExecState state{c.process_seq, 0};
    // Compares parsed values, so the line breaks and spacing in the table's JSON do not matter.
    // The name identifies the failing row.
    EXPECT_EQ(parse_all(state, c.lines), J(c.events)) << c.name;
  }
}

TEST(CodexExecParser, TodoListBecomesTodoWrite) {
  // Process 4 with two turns already started, which gives ids beginning with codex-4-2.
  CodexExecState state{4, 2};
  auto events = test::event_values(parse_codex_exec_event(state, "run1", J(R"({"type":"item.updated","item":{
      "type":"todo_list","items":[{"title":"T","completed":true},{"text":"a","content":"b","status":"done"},
      {"content":"c","status":"in-progress"},{"status":"weird"},7]}})")));
  // An unknown status such as "weird" becomes pending, and the bare number 7 still yields a blank
  // pending entry, so the result keeps five entries in the order they came.
  Json todos = J(R"([{"content":"T","status":"completed","activeForm":"T"},
      {"content":"a","status":"completed","activeForm":"a"},
      {"content":"c","status":"in_progress","activeForm":"c"},
      {"content":"","status":"pending","activeForm":""},
      {"content":"","status":"pending","activeForm":""}])");
  // Has to stop the test here, because the lines below index both events.
  ASSERT_EQ(events.size(), 2u);
  // parse_all is not used in this test, so the run id is still part of the compared value.
  EXPECT_EQ(events[0], (Json{{"type", "tool_start"}, {"run_id", "run1"}, {"tool_use_id", "codex-4-2-todo"},
                             {"tool_name", "TodoWrite"}, {"input", {{"todos", todos}}}}));
  // The output is an empty object and the duration null; the list itself travels in
  // tool_use_result under newTodos.
  EXPECT_EQ(events[1], (Json{{"type", "tool_end"}, {"run_id", "run1"}, {"tool_use_id", "codex-4-2-todo"},
                             {"tool_name", "TodoWrite"}, {"output", Json::object()}, {"status", "success"},
                             {"duration_ms", nullptr}, {"tool_use_result", {{"newTodos", todos}}}}));
  // A completed item goes the same way as an updated one. It has no "items" at all and still
  // yields events, whose id now ends in the item's own L.
  auto completed = parse_codex_exec_event(state, "run1", J(R"({"type":"item.completed","item":{"id":"L","type":"todo_list"}})"));
  EXPECT_EQ(test::event_values(completed)[0]["tool_use_id"], "codex-4-2-L");
}

// The CLI may hand over an error whose message is itself the JSON text of another error, several
// layers deep. The innermost readable message is wanted, and text without such a layer must come
// back unchanged.
TEST(CodexExecParser, ErrorMessagesAreUnwrapped) {
  // Adds one layer by serialising {"error":{"message":inner}} to text. Nested calls escape the
  // inner quotes again, as real nested errors do.
  auto wrap = [](const std::string& inner) { return dump_compact(Json{{"error", {{"message", inner}}}}); };
  // Unwrapping stops after three layers: three wraps around "deep" give "deep", while four around
  // "deeper" leave the innermost layer as JSON text. A message at the top level, without "error",
  // is found too. A message that is a number, or text that parses to an array, is no message, so
  // the input is returned as it was.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {wrap("quota"), "quota"},
      {wrap(wrap(wrap("deep"))), "deep"},
      {wrap(wrap(wrap(wrap("deeper")))), wrap("deeper")},
      {dump_compact(Json{{"message", "top"}}), "top"},
      {dump_compact(Json{{"message", 5}}), dump_compact(Json{{"message", 5}})},
      {"[1]", "[1]"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(codex_error_message(text), expected) << text;
}

// A provider whose key the user's shell exports, continued here: the failure names the variable and says
// where this program can be given it, once, whichever way the error came.
TEST(CodexExecParser, AMissingVariableIsNamedWithWhereToSetIt) {
  // Starts with a space because it is appended directly to the message. The variable's name stands
  // in it twice, taken from the message without its backquotes.
  const std::string hint =
      " Codex gets this program's environment, and FAKECLI_KEY is not in it: a variable your shell's start-up "
      "files export reaches only the programs started from that shell. Set FAKECLI_KEY where your desktop session "
      "reads its environment (on most desktops ~/.profile, read when you sign in), or start Quillmoor Desktop from "
      "a terminal in which it is set.";
  // The name is recognised with and without backquotes, and with "Error: " in front. The fourth
  // case already ends in the hint and must not get it again, which makes a second pass over the
  // same text harmless. With no name after the colon there is nothing to tell the user, so the
  // text stays as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"Missing environment variable: `FAKECLI_KEY`.", "Missing environment variable: `FAKECLI_KEY`." + hint},
      {"Missing environment variable: FAKECLI_KEY.", "Missing environment variable: FAKECLI_KEY." + hint},
      {"Error: Missing environment variable: `FAKECLI_KEY`.", "Error: Missing environment variable: `FAKECLI_KEY`." + hint},
      {"Missing environment variable: `FAKECLI_KEY`." + hint, "Missing environment variable: `FAKECLI_KEY`." + hint},
      {"Missing environment variable: ", "Missing environment variable: "},
      {"stream disconnected", "stream disconnected"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(with_missing_variable_hint(text), expected) << text;

  // From here on the same message goes through the whole path of a failed turn, not just through
  // the helper.
  CodexExecState state;
  // The message is JSON text inside JSON, so it has to be unwrapped before the hint is added: with
  // the hint appended first, the text would no longer parse as JSON and the user would see the
  // envelope.
  Json failed = {{"type", "turn.failed"},
                 {"error", {{"message", dump_compact(Json{{"error", {{"message", "Missing environment variable: `FAKECLI_KEY`."}}}})}}}};
  auto events = parse_codex_exec_event(state, "r", failed);
  // Also guards the index on the next line.
  ASSERT_EQ(events.size(), 1u);
  // The error must hold the unwrapped sentence followed by the hint exactly once. std::get throws
  // if the event is of another kind, which fails the test as well.
  EXPECT_EQ(std::get<bus::RunState>(events[0]).error, "Missing environment variable: `FAKECLI_KEY`." + hint);
}

// Runs recorded output of the CLI through the parser, so the line format is checked against what
// it really prints and not just against the hand-written lines above.
TEST(CodexExecParser, RealExecOutput) {
  std::ifstream in(test::fixture("captures/codex/exec-text.stdout.jsonl"));
  // Without this stop a missing fixture would read as an empty list of lines and fail further down
  // with a misleading difference.
  ASSERT_TRUE(in);
  std::vector<std::string> lines;
  // getline strips the line end, so each element is one JSON document, as the parser takes them.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  CodexExecState state{1, 0};
  // The 1-1 in the message id and the turn_index of 1 show that the recorded turn start was
  // counted before the message and the usage arrived.
  EXPECT_EQ(parse_all(state, lines), J(R"([
      {"type":"thinking_delta","text":"Thinking about a greeting."},
      {"type":"message_complete","message_id":"codex-1-1-item_1","text":"Hello from the fake model."},
      {"type":"usage_update","input_tokens":100,"output_tokens":10,"cache_read_tokens":40,"cache_write_tokens":null,
       "total_cost_usd":0.0,"cost_available":false,"turn_index":1}])"));
}

// What `exec resume` printed for the second message of a thread (one model call of 120 in, 12 out):
// the thread's totals, from which the totals recorded after the first message are taken away.
TEST(CodexExecParser, ResumedThreadCountsOnlyItsOwnTurn) {
  // Process 2 with no turn started yet, and totals recorded for thread T: 120 input, 0 cached and
  // 12 output tokens.
  CodexExecState state{2, 0, CodexThreadUsage{"T", 120, 0, 12}};
  // No thread.started line precedes the turn, so the recorded totals are the ones that apply.
  std::vector<std::string> lines = {
      R"({"type":"turn.started"})",
      R"({"type":"turn.completed","usage":{"input_tokens":240,"cached_input_tokens":0,"cache_write_input_tokens":0,"output_tokens":24,"reasoning_output_tokens":0}})"};
  // 240 - 120 gives 120 input and 24 - 12 gives 12 output tokens. Without the recorded totals the
  // first message would be counted a second time.
  EXPECT_EQ(parse_all(state, lines), J(R"([
      {"type":"usage_update","input_tokens":120,"output_tokens":12,"cache_read_tokens":null,"cache_write_tokens":null,
       "total_cost_usd":0.0,"cost_available":false,"turn_index":1}])"));
  // The state must hold the new totals, not the differences, since the next turn's usage is
  // measured against them.
  EXPECT_EQ(state.thread_usage, (CodexThreadUsage{"T", 240, 0, 24}));
}

}  // namespace
}  // namespace qd
