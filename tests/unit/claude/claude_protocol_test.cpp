#include "agent/claude/claude_protocol.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "claude_test_support.hpp"

namespace qd {
namespace {

using test::expect_events;
using test::translate_lines;

struct Case {
  std::string name;
  std::vector<std::string> lines;  // fed in order through one state
  std::string expected;            // JSON array of expected events (members checked: those named)
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    ClaudeProtocolState state;
    expect_events(translate_lines(c.lines, state), c.expected, c.name);
  }
}

TEST(ClaudeParser, StreamingAndEnvelopes) {
  run_cases({
      {"text delta",
       {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})"},
       R"([{"type":"message_delta","run_id":"run-1","text":"Hi","parent_tool_use_id":"<absent>"}])"},
      {"empty deltas and unknown delta types yield nothing",
       {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":""}})",
        R"({"type":"content_block_delta","delta":{"type":"signature_delta","signature":"x"}})",
        R"({"type":"content_block_delta","delta":{"text":"no type"}})",
        R"({"type":"content_block_delta","delta":"text"})"},
       "[]"},
      {"thinking from a block start and from both delta spellings",
       {R"({"type":"content_block_start","content_block":{"type":"thinking","thinking":"a"}})",
        R"({"type":"content_block_start","content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"b"}})",
        R"({"type":"content_block_delta","delta":{"type":"thinking","thinking":"c"}})"},
       R"([{"type":"thinking_delta","text":"a"},{"type":"thinking_delta","text":"b"},
           {"type":"thinking_delta","text":"c"}])"},
      {"inner null parent wins over the envelope's",
       {R"({"type":"stream_event","parent_tool_use_id":"toolu_P",
            "event":{"type":"content_block_delta","parent_tool_use_id":null,"delta":{"type":"text_delta","text":"x"}}})"},
       R"([{"type":"message_delta","text":"x","parent_tool_use_id":"<absent>"}])"},
      {"inner parent missing: the envelope's is used",
       {R"({"type":"stream_event","parent_tool_use_id":"toolu_P",
            "event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}}})"},
       R"([{"type":"message_delta","text":"x","parent_tool_use_id":"toolu_P"}])"},
      {"envelope whose event has no type is an unknown stream_event",
       {R"({"type":"stream_event","event":{"delta":{}}})", R"({"type":"stream_event","event":{"type":""}})"},
       R"([{"type":"raw","source":"claude_stream_event","data":{"type":"stream_event","event":{"delta":{}}}},
           {"type":"raw","source":"claude_stream_event"}])"},
      {"input deltas follow the last announced tool; an empty id announces nothing",
       {R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{}"}})",
        R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t1","name":"Bash","input":{}}})",
        R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"","name":"Read"}})",
        R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"a\""}})",
        R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":""}})"},
       R"([{"type":"tool_start","tool_use_id":"t1","tool_name":"Bash","input":null},
           {"type":"tool_input_delta","tool_use_id":"t1","partial_json":"{\"a\""}])"},
      {"a streamed tool repeated by the assistant line starts once",
       {R"({"type":"stream_event","parent_tool_use_id":"toolu_P",
            "event":{"type":"content_block_start","content_block":{"type":"tool_use","id":"t1","name":"Bash"}}})",
        R"({"type":"assistant","parent_tool_use_id":"toolu_P","message":{"id":"m1",
            "content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})"},
       R"([{"type":"tool_start","tool_use_id":"t1","parent_tool_use_id":"toolu_P"}])"},
      {"block stops, message stops and lines without a usable type yield nothing",
       {R"({"type":"content_block_stop","index":0})", R"({"type":"message_stop"})", R"({"type":""})",
        R"({"type":5})", R"({"subtype":"init"})", R"([1,2])", R"("assistant")", "null"},
       "[]"},
      {"unknown types pass through as raw, once per line",
       {R"({"type":"command_lifecycle","state":"queued"})", R"({"type":"command_lifecycle","state":"started"})"},
       R"([{"type":"raw","source":"claude_command_lifecycle","data":{"type":"command_lifecycle","state":"queued"}},
           {"type":"raw","source":"claude_command_lifecycle","data":{"type":"command_lifecycle","state":"started"}}])"},
  });
}

TEST(ClaudeParser, AssistantMessages) {
  run_cases({
      {"tool starts come before the message with the joined text",
       {R"({"type":"assistant","message":{"id":"m1","model":"claude-opus-4-5","stop_reason":"tool_use",
            "usage":{"input_tokens":3},"content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"t"},
            {"type":"tool_use","id":"t1","name":"Read","input":{"path":"x"}},{"type":"text","text":"b"},
            {"type":"text","text":7},"junk",{"type":"tool_use","id":"t2"}]}})"},
       R"([{"type":"tool_start","tool_use_id":"t1","tool_name":"Read","input":{"path":"x"}},
           {"type":"tool_start","tool_use_id":"t2","tool_name":"","input":null},
           {"type":"message_complete","message_id":"m1","text":"ab","model":"claude-opus-4-5",
            "stop_reason":"tool_use","message_usage":{"input_tokens":3},"parent_tool_use_id":"<absent>"}])"},
      {"tool use only: no message_complete",
       {R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash"}]}})"},
       R"([{"type":"tool_start","tool_use_id":"t1"}])"},
      {"content that is not an array yields nothing",
       {R"({"type":"assistant","message":{"id":"m1","content":"text"}})", R"({"type":"assistant","message":7})"},
       "[]"},
      {"without a message member the line itself is the message; empty texts count",
       {R"({"type":"assistant","id":"m9","content":[{"type":"text","text":""}]})"},
       R"([{"type":"message_complete","message_id":"m9","text":"","model":"<absent>","stop_reason":"<absent>",
            "message_usage":"<absent>"}])"},
      {"one line per content block: one message_complete per id, later text blocks get their own id",
       {R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"A"}]}})",
        R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash"}]}})",
        R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"B"}]}})",
        R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"A"}]}})",
        R"({"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"A"}]}})"},
       R"([{"type":"message_complete","message_id":"m1","text":"A"},
           {"type":"tool_start","tool_use_id":"t1"},
           {"type":"message_complete","message_id":"m1#2","text":"B"},
           {"type":"message_complete","message_id":"m2","text":"A"}])"},
  });
}

TEST(ClaudeParser, AssistantMessageWithoutIdGetsShortRandomId) {
  ClaudeProtocolState state;
  std::string line = R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"}]}})";
  auto first = translate_lines({line, line}, state);
  ASSERT_EQ(first.size(), 2u);
  std::regex short_uuid("[0-9a-f]{8}-[0-9a-f]{3}");
  for (const auto& ev : first) {
    EXPECT_TRUE(std::regex_match(ev["message_id"].get<std::string>(), short_uuid)) << ev["message_id"];
  }
  EXPECT_NE(first[0]["message_id"], first[1]["message_id"]);
}

TEST(ClaudeParser, UserLines) {
  run_cases({
      {"tool results end tools by id, named from earlier starts",
       {R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash"}]}})",
        R"({"type":"user","parent_tool_use_id":"toolu_P","tool_use_result":{"stdout":"ok"},"message":{"content":[
            {"type":"tool_result","tool_use_id":"t1","content":"ok","is_error":false},
            {"type":"tool_result","tool_use_id":"t9","content":[{"type":"text","text":"bad"}],"is_error":true},
            {"type":"tool_result","content":"x","is_error":"yes"},
            {"type":"text","text":"ignored"}]}})"},
       R"([{"type":"tool_start","tool_use_id":"t1"},
           {"type":"tool_end","tool_use_id":"t1","tool_name":"Bash","output":"ok","status":"success",
            "duration_ms":null,"parent_tool_use_id":"toolu_P","tool_use_result":{"stdout":"ok"}},
           {"type":"tool_end","tool_use_id":"t9","tool_name":"","output":[{"type":"text","text":"bad"}],
            "status":"error","tool_use_result":{"stdout":"ok"}},
           {"type":"tool_end","tool_use_id":"","output":"x","status":"success"}])"},
      {"the CLI's own diagnostics are taken out of tool results",
       {R"({"type":"user","message":{"content":[
            {"type":"tool_result","tool_use_id":"t1","content":"line 1\n[ede_diagnostic] internal\nline 2"},
            {"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"  [ede_diagnostic] only"},{"type":"image"}]},
            {"type":"tool_result","tool_use_id":"t3","content":"says [ede_diagnostic] mid-line"},
            {"type":"tool_result","tool_use_id":"t4","content":"\n[ede_diagnostic] x\nafter a blank line\n"}]}})"},
       R"([{"type":"tool_end","tool_use_id":"t1","output":"line 1\nline 2"},
           {"type":"tool_end","tool_use_id":"t2","output":[{"type":"text","text":""},{"type":"image"}]},
           {"type":"tool_end","tool_use_id":"t3","output":"says [ede_diagnostic] mid-line"},
           {"type":"tool_end","tool_use_id":"t4","output":"\nafter a blank line\n"}])"},
      {"tool result without content or tool_use_result",
       {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1"}]}})"},
       R"([{"type":"tool_end","tool_use_id":"t1","output":null,"tool_use_result":"<absent>"}])"},
      {"local command output, with and without the closing tag",
       {R"({"type":"user","message":{"content":"<local-command-stdout>  Total cost: $0.10\n</local-command-stdout>"}})",
        R"({"type":"user","message":{"content":"<local-command-stdout></local-command-stdout>"}})",
        R"({"type":"user","message":{"content":"<local-command-stdout>"}})",
        R"({"type":"user","message":{"content":"<local-command-stdout>partial"}})",
        R"({"type":"user","message":{"content":"<local-command-std"}})"},
       R"([{"type":"command_output","content":"Total cost: $0.10"},{"type":"command_output","content":""},
           {"type":"command_output","content":""},{"type":"command_output","content":"partial"}])"},
      {"task notifications in XML",
       {R"({"type":"user","message":{"content":"<task-notification><task-id> b1 </task-id><status>completed</status><tool-use-id>t1</tool-use-id><summary>done</summary><output-file>/tmp/o</output-file></task-notification>"}})",
        R"({"type":"user","message":{"content":"<task-notification><task-id>b2</task-id><status>failed</status></task-notification>"}})",
        R"({"type":"user","message":{"content":"<task-notification><task-id>b3</task-id><status>  </status></task-notification>"}})",
        R"({"type":"user","message":{"content":"<task-notification><task-id>b4</task-id><status>x</status>"}})"},
       R"([{"type":"task_notification","task_id":"b1","status":"completed",
            "data":{"task_id":"b1","tool_use_id":"t1","status":"completed","summary":"done","result":null,
                    "output_file":"/tmp/o"}},
           {"type":"task_notification","task_id":"b2","status":"failed",
            "data":{"task_id":"b2","tool_use_id":null,"status":"failed","summary":null,"result":null,
                    "output_file":null}}])"},
      {"plain user text yields nothing",
       {R"({"type":"user","message":{"content":"hello"}})", R"({"type":"user","message":{"content":{"a":1}}})"},
       "[]"},
  });
}

TEST(ClaudeParser, LocalCommandOutputClearsThePendingSlashCommand) {
  for (std::string line : {R"({"type":"user","message":{"content":"<local-command-stdout>x</local-command-stdout>"}})",
                           R"({"type":"system","subtype":"local_command_output","content":""})"}) {
    ClaudeProtocolState state;
    set_pending_slash_command(state, "/cost");
    translate_lines({line}, state);
    EXPECT_FALSE(state.pending_slash_command) << line;
  }
}

TEST(ClaudeParser, SystemLines) {
  run_cases({
      {"init: session_init then running once per stream",
       {R"({"type":"system","subtype":"init","session_id":"s1","model":"claude-opus-4-5","cwd":"/w",
            "tools":["Bash",{"name":"mcp__x"},{"id":3},4],"slash_commands":["/a"],
            "mcp_servers":[{"name":"fs","status":"connected","type":"stdio"},{"name":"gh"},{"status":"failed"}],
            "permissionMode":"default","apiKeySource":"none","claude_code_version":"2.1.346",
            "output_style":"default","agents":["a",1],"skills":"x","plugins":[{"name":"p"}],
            "fast_mode_state":"off"})",
        R"({"type":"system","subtype":"init"})"},
       R"([{"type":"session_init","session_id":"s1","model":"claude-opus-4-5","cwd":"/w",
            "tools":["Bash","mcp__x"],"slash_commands":["/a"],
            "mcp_servers":[{"name":"fs","status":"connected","server_type":"stdio"},{"name":"gh","status":"pending"}],
            "permissionMode":"default","apiKeySource":"none","claude_code_version":"2.1.346",
            "output_style":"default","agents":["a"],"plugins":[{"name":"p"}],"fast_mode_state":"off"},
           {"type":"run_state","state":"running","exit_code":null,"error":null},
           {"type":"session_init","session_id":null,"model":null,"cwd":"","tools":[]}])"},
      {"subtypes",
       {R"({"type":"system","subtype":""})", R"({"type":"system"})",
        R"({"type":"system","subtype":"status","status":"compacting"})",
        R"({"type":"system","subtype":"status","status":null})",
        R"({"type":"system","subtype":"auth_status","isAuthenticating":true,"output":["a",2,"b"]})",
        R"({"type":"system","subtype":"auth_status","isAuthenticating":"yes"})",
        R"({"type":"system","subtype":"hook_started","hook_event":"PreToolUse","hook_id":"h1","hook_name":"lint"})",
        R"({"type":"system","subtype":"hook_progress"})",
        R"({"type":"system","subtype":"files_persisted"})",
        R"({"type":"system","subtype":"files_persisted","files":[{"filename":"a"}]})",
        R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"manual","pre_tokens":5000}})",
        R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"pre_tokens":-1}})",
        R"({"type":"system","subtype":"microcompact_boundary"})",
        R"({"type":"system","subtype":"task_notification","task_id":"b1","status":"running"})",
        R"({"type":"system","subtype":"local_command_output","content":"out"})",
        R"({"type":"system","subtype":"brand_new"})"},
       R"([{"type":"system_status","status":"compacting","data":{"type":"system","subtype":"status","status":"compacting"}},
           {"type":"system_status","status":null},
           {"type":"auth_status","is_authenticating":true,"output":["a","b"]},
           {"type":"auth_status","is_authenticating":false,"output":[]},
           {"type":"hook_started","hook_event":"PreToolUse","hook_id":"h1","hook_name":"lint"},
           {"type":"hook_progress","hook_id":""},
           {"type":"files_persisted","files":[]},
           {"type":"files_persisted","files":[{"filename":"a"}]},
           {"type":"compact_boundary","trigger":"manual","pre_tokens":5000},
           {"type":"compact_boundary","trigger":"auto","pre_tokens":null},
           {"type":"compact_boundary","trigger":"micro_auto","pre_tokens":null},
           {"type":"task_notification","task_id":"b1","status":"running"},
           {"type":"command_output","content":"out"},
           {"type":"raw","source":"claude_system_brand_new","data":{"type":"system","subtype":"brand_new"}}])"},
      {"hook_response exit codes keep the low 32 bits of any 64-bit integer",
       {R"({"type":"system","subtype":"hook_response","hook_id":"h","hook_event":"Stop","outcome":"success",
            "stdout":"o","stderr":"e","exit_code":-1})",
        R"({"type":"system","subtype":"hook_response","exit_code":1.5})",
        R"({"type":"system","subtype":"hook_response","exit_code":4294967298})",
        R"({"type":"system","subtype":"hook_response","exit_code":18446744073709551615})"},
       R"([{"type":"hook_response","hook_id":"h","hook_event":"Stop","outcome":"success","stdout":"o",
            "stderr":"e","exit_code":-1},
           {"type":"hook_response","exit_code":"<absent>","stdout":"<absent>","hook_name":"<absent>"},
           {"type":"hook_response","exit_code":2},
           {"type":"hook_response","exit_code":"<absent>"}])"},
  });
}

TEST(ClaudeParser, ResumedSessionNeverReportsRunningFromInit) {
  ClaudeProtocolState state;
  state.is_resume = true;
  test::expect_events(translate_lines({R"({"type":"system","subtype":"init","model":"m"})"}, state),
                      R"([{"type":"session_init"}])", "resume");
  EXPECT_TRUE(state.init_seen);
}

TEST(ClaudeParser, OtherTopLevelTypes) {
  run_cases({
      {"progress, summaries, rate limits and rejections",
       {R"({"type":"tool_progress","tool_use_id":"t1","elapsed_time_seconds":2.5,"parent_tool_use_id":"toolu_P"})",
        R"({"type":"tool_progress","elapsed_time_seconds":"2"})",
        R"({"type":"tool_use_summary","tool_use_id":"t1","summary":"read 3 files","preceding_tool_use_ids":["a",1,"b"]})",
        R"({"type":"rate_limit_event"})",
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed_warning","resetsAt":1700000000,
            "rateLimitType":"five_hour","utilization":0.9}})",
        R"({"type":"rate_limit_event","rate_limit_info":"x"})",
        R"({"type":"user_rejected_tool_use","tool_use_id":"t1","tool_name":"Write"})"},
       R"([{"type":"tool_progress","tool_use_id":"t1","elapsed_time_seconds":2.5,"parent_tool_use_id":"toolu_P"},
           {"type":"tool_progress","tool_use_id":"","elapsed_time_seconds":null},
           {"type":"tool_use_summary","tool_use_id":"t1","summary":"read 3 files","preceding_tool_use_ids":["a","b"]},
           {"type":"rate_limit_event","status":"allowed","resets_at":"<absent>","rate_limit_type":"<absent>",
            "utilization":"<absent>"},
           {"type":"rate_limit_event","status":"allowed_warning","resets_at":1700000000.0,
            "rate_limit_type":"five_hour","utilization":0.9},
           {"type":"rate_limit_event","status":"allowed"},
           {"type":"tool_end","tool_use_id":"t1","tool_name":"Write","output":null,"status":"rejected",
            "duration_ms":null,"tool_use_result":"<absent>"}])"},
  });
}

TEST(ClaudeParser, LinesNestedTooDeepAreIgnoredWithoutRecursion) {
  auto nested = [](size_t depth) {
    // The line object itself is the first level.
    return R"({"type":"mystery","a":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  ClaudeProtocolState state;
  EXPECT_EQ(translate_lines({nested(kClaudeMaxJsonDepth)}, state).size(), 1u);
  EXPECT_TRUE(translate_lines({nested(kClaudeMaxJsonDepth + 1)}, state).empty());
  // Deep enough to overflow the stack if anything recursed over it: the reader refuses such text
  // unread, and a value built some other way is still ignored without a recursive walk.
  const std::string deep = nested(300000);
  EXPECT_FALSE(parse_json(deep));
  EXPECT_TRUE(parse_claude_event(test::kRunId, Json::parse(deep), state).empty());
}

TEST(ClaudeParser, HelpersAndPermissionSuggestions) {
  EXPECT_EQ(json_as_string(Json("a")), "a");
  EXPECT_EQ(json_as_string(Json(1)), std::nullopt);
  EXPECT_EQ(json_string_array(Json::parse(R"(["a",null,"b",{}])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(json_string_array(Json("a")).empty());
  EXPECT_EQ(extract_xml_tag("<a>1</a><a>2</a>", "a"), "1");
  EXPECT_EQ(extract_xml_tag("</a><a> x </a>", "a"), "x");
  EXPECT_EQ(extract_xml_tag("<a></a>", "a"), std::nullopt);
  EXPECT_EQ(extract_xml_tag("<a>x", "a"), std::nullopt);

  // The CLI sends "permission_suggestions"; "suggestions" is read first when it is an array.
  struct SuggestionCase {
    std::string request;
    size_t count;
  } cases[] = {
      {R"({"permission_suggestions":[{"type":"addRules"}]})", 1},
      {R"({"suggestions":[1,2],"permission_suggestions":[3]})", 2},
      {R"({"suggestions":"x","permission_suggestions":[3]})", 1},
      {R"({"suggestions":[],"permission_suggestions":[3]})", 0},
      {R"({})", 0},
      {R"("request")", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(can_use_tool_suggestions(Json::parse(c.request)).size(), c.count) << c.request;

  // A compound command that writes a file (as the real CLI asks for it): allowing its rules always also
  // allows editing the file, which the CLI checks apart from the command; other suggestions stay.
  auto asked = Json::parse(R"({"tool_name":"Bash","input":{"command":"echo hi > /p/out.txt && cat /p/out.txt"},
    "permission_suggestions":[{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"echo hi *"}],
    "behavior":"allow","destination":"localSettings"},{"type":"addDirectories","directories":["/p"],"destination":"session"}],
    "blocked_path":"/p/out.txt"})");
  auto suggested = can_use_tool_suggestions(asked);
  ASSERT_EQ(suggested.size(), 2u);
  EXPECT_EQ(suggested[0]["rules"], Json::parse(R"([{"toolName":"Bash","ruleContent":"echo hi *"},
    {"toolName":"Edit","ruleContent":"//p/out.txt"}])"));
  EXPECT_EQ(suggested[1], asked["permission_suggestions"][1]);
  asked["blocked_path"] = "out.txt";
  EXPECT_EQ(can_use_tool_suggestions(asked)[0]["rules"].size(), 1u);
}

}  // namespace
}  // namespace qd
