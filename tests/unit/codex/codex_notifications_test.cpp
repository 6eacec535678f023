// Notifications of the Codex app server: the events of each method, turn signals, items, and the
// agent messages that the server leaves open.
#include <gtest/gtest.h>

#include "agent/codex/codex_appserver.hpp"
#include "codex_test_util.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

using test::CodexDriver;
using test::J;

// The events as values without their run id, which every case shares.
Json events_without_run(const CodexEffects& fx) {
  // An array from the start, so that effects without events equal "[]".
  Json out = Json::array();
  for (auto v : test::event_values(fx.events)) {
    // Each event has to carry the run's id; it is checked once here and removed, so the tables
    // stay short.
    EXPECT_EQ(v["run_id"], "run1");
    v.erase("run_id");
    out.push_back(std::move(v));
  }
  return out;
}

// One notification and all it may cause. An expected "[]" states that the method is deliberately
// silent for these parameters.
struct NotificationCase {
  const char* method;
  const char* params;  // JSON text
  const char* events;  // JSON array of the expected events, without run_id
};

// Sends each notification to a fresh driver, so no open message, turn or earlier notice of one
// case can change the result of the next. The order of the table therefore has no meaning, and a
// case that needs history belongs in a test of its own.
void run_cases(const std::vector<NotificationCase>& cases) {
  for (const auto& c : cases) {
    CodexDriver d;
    auto fx = d.notify(c.method, J(c.params));
    EXPECT_EQ(events_without_run(fx), J(c.events)) << c.method << " " << c.params;
    // None of these notifications asks for an answer, so a frame here would be a message the
    // server did not expect.
    EXPECT_TRUE(fx.frames.empty()) << c.method;
  }
}

// Rate limits are judged by the used percentage: 79.5 is allowed, 80 gives a warning and 100 is
// rejected, with the utilization sent as a fraction such as 0.795. The secondary window is used
// when the primary is null, and a primary that is not an object still passes through as data with
// status allowed. A window of 300 minutes is named 300_min. Two null windows say nothing and yield
// no event.
TEST(CodexNotifications, MainTableEvents) {
  // A retry's attempt and limit are read from its message: "12/15" gives 12 and 15. "try /5" and
  // "/5" have no digits before the slash, so both numbers are left out and the text alone is
  // passed on. An error without willRetry is shown as output instead. Negative token counts become
  // 0, and a usage update without totals is ignored. Deltas that are empty or not strings yield
  // nothing, while MCP progress gets a line end so that each message stands on its own line.
  run_cases({
      {"item/agentMessage/delta", R"({"threadId":"main","delta":"Hel","itemId":"m"})",
       R"([{"type":"message_delta","text":"Hel"}])"},
      {"item/reasoning/summaryTextDelta", R"({"delta":"hm"})", R"([{"type":"thinking_delta","text":"hm"}])"},
      {"item/reasoning/textDelta", R"({"delta":7})", "[]"},
      {"item/commandExecution/outputDelta", R"({"itemId":"c1","delta":""})", "[]"},
      {"item/commandExecution/outputDelta", R"({"itemId":"c1","delta":"ok\n"})",
       R"([{"type":"tool_output_delta","tool_use_id":"c1","delta":"ok\n"}])"},
      {"item/mcpToolCall/progress", R"({"itemId":"m1","message":"50%"})",
       R"([{"type":"tool_output_delta","tool_use_id":"m1","delta":"50%\n"}])"},
      {"error", R"({"error":{"message":"Reconnecting... 12/15","additionalDetails":""},"willRetry":true})",
       R"([{"type":"system_status","status":"retrying",
            "data":{"subtype":"api_retry","attempt":12,"max_retries":15,"error":"Reconnecting... 12/15"}}])"},
      {"error", R"({"error":{"message":"slow down"},"willRetry":true})",
       R"([{"type":"system_status","status":"retrying","data":{"subtype":"api_retry","error":"slow down"}}])"},
      {"error", R"({"error":{"message":"try /5"},"willRetry":true})",
       R"([{"type":"system_status","status":"retrying","data":{"subtype":"api_retry","error":"try /5"}}])"},
      {"error", R"({"error":{"message":"/5"},"willRetry":true})",
       R"([{"type":"system_status","status":"retrying","data":{"subtype":"api_retry","error":"/5"}}])"},
      {"error", R"({"message":"boom"})", R"([{"type":"command_output","content":"[error] boom"}])"},
      {"error", "null", R"([{"type":"command_output","content":"[error] unknown error"}])"},
      {"turn/diff/updated", R"({"diff":"+x"})", R"([{"type":"codex_turn_diff","turn_id":"","diff":"+x"}])"},
      {"turn/diff/updated", R"({"turnId":"u"})", "[]"},
      {"thread/tokenUsage/updated", R"({"tokenUsage":{"total":{"inputTokens":100,"outputTokens":10}}})",
       R"([{"type":"usage_update","input_tokens":100,"output_tokens":10,"cache_read_tokens":null,
            "cache_write_tokens":null,"total_cost_usd":0.0,"cost_available":false}])"},
      {"thread/tokenUsage/updated", R"({"tokenUsage":{"total":{"inputTokens":-1,"cachedInputTokens":40}}})",
       R"([{"type":"usage_update","input_tokens":0,"output_tokens":0,"cache_read_tokens":40,
            "cache_write_tokens":null,"total_cost_usd":0.0,"cost_available":false}])"},
      {"thread/tokenUsage/updated", R"({"tokenUsage":{"last":{}}})", "[]"},
      // The totals are the thread's; the window's fill is the last request's input.
      {"thread/tokenUsage/updated",
       R"({"tokenUsage":{"total":{"inputTokens":268000,"outputTokens":90},"last":{"inputTokens":178000},
           "modelContextWindow":400000}})",
       R"([{"type":"usage_update","input_tokens":268000,"output_tokens":90,"cache_read_tokens":null,
            "cache_write_tokens":null,"total_cost_usd":0.0,"cost_available":false,"context_tokens":178000,
            "context_window":400000}])"},
      {"account/rateLimits/updated", R"({"rateLimits":{"primary":null,"secondary":{"usedPercent":80}}})",
       R"([{"type":"rate_limit_event","status":"allowed_warning","utilization":0.8,
            "data":{"primary":null,"secondary":{"usedPercent":80}}}])"},
      {"account/rateLimits/updated",
       R"({"rateLimits":{"primary":{"usedPercent":100,"resetsAt":1700000000,"windowDurationMins":300}}})",
       R"([{"type":"rate_limit_event","status":"rejected","utilization":1.0,"resets_at":1700000000.0,
            "rate_limit_type":"300_min",
            "data":{"primary":{"usedPercent":100,"resetsAt":1700000000,"windowDurationMins":300}}}])"},
      {"account/rateLimits/updated", R"({"rateLimits":{"primary":{"usedPercent":79.5}}})",
       R"([{"type":"rate_limit_event","status":"allowed","utilization":0.795,
            "data":{"primary":{"usedPercent":79.5}}}])"},
      {"account/rateLimits/updated", R"({"rateLimits":{"primary":"x"}})",
       R"([{"type":"rate_limit_event","status":"allowed","data":{"primary":"x"}}])"},
      {"account/rateLimits/updated", R"({"rateLimits":{"primary":null,"secondary":null}})", "[]"},
      {"thread/goal/updated", R"({"goal":{"objective":"o"}})", R"([{"type":"goal_update","goal":{"objective":"o"}}])"},
      {"thread/goal/cleared", "7", R"([{"type":"goal_update","goal":null}])"},
      {"hook/started", R"({"run":{"id":"h1","eventName":"preToolUse","status":"x"}})",
       R"([{"type":"codex_hook_run","hook_id":"h1","event_name":"preToolUse","status":"running"}])"},
      {"hook/completed", R"({"run":{"id":"h1","status":"","statusMessage":"ok","durationMs":12}})",
       R"([{"type":"codex_hook_run","hook_id":"h1","event_name":"","status":"","status_message":"ok",
            "duration_ms":12}])"},
      {"hook/completed", R"({"run":{"id":"h1"}})",
       R"([{"type":"codex_hook_run","hook_id":"h1","event_name":"","status":"completed"}])"},
      {"hook/completed", R"({"run":{"id":5}})", "[]"},
      {"mcpServer/startupStatus/updated", R"({"name":"fs","error":"no"})",
       R"([{"type":"codex_mcp_status","name":"fs","status":"starting","error":"no"}])"},
      {"model/rerouted", R"({"fromModel":"a","toModel":"b","reason":""})",
       R"([{"type":"command_output","content":"[notice] model rerouted: a → b"}])"},
      {"model/rerouted", R"({"toModel":"b","reason":"load"})",
       R"j([{"type":"command_output","content":"[notice] model rerouted: ? → b (load)"}])j"},
      {"model/rerouted", "null", R"([{"type":"command_output","content":"[notice] model rerouted: ? → ?"}])"},
      {"model/verification", R"({"verifications":["a",1,"b"]})",
       R"([{"type":"command_output","content":"[notice] model verification: a, b"}])"},
      {"model/verification", R"({"verifications":[1]})", "[]"},
      {"skills/changed", "null", R"([{"type":"command_output","content":"[notice] skills changed"}])"},
      {"warning", R"({"message":"Code Mode is unavailable here. Falling back to direct tools."})", "[]"},
      {"warning", R"({"message":"disk low"})", R"([{"type":"command_output","content":"[notice] disk low"}])"},
      {"configWarning", R"({"summary":"bad key","details":"line 3"})",
       R"([{"type":"command_output","content":"[notice] bad key: line 3"}])"},
      {"deprecationNotice", R"({"summary":"old","details":""})",
       R"([{"type":"command_output","content":"[notice] old"}])"},
      {"guardianWarning", R"({"message":"careful"})", R"([{"type":"command_output","content":"[guardian] careful"}])"},
      {"remoteControl/status/changed", R"({"status":"disabled"})", "[]"},
  });
}

// The guardian's verdict on an action is shown to the user as one line of text, made of the
// status, what the action was and the reason. Each part may be missing, and the line must still
// read well.
TEST(CodexNotifications, AutoReviewNotice) {
  // The command is taken from "command" if that key is there, else from "program". The third case
  // has a command that is an array, and it gives the plain word "command", not the program git. An
  // unknown action type is shown under its own name, an empty type as nothing, and a missing
  // action as "action". An empty rationale adds no dash.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"action":{"type":"execve","command":"ls"},"review":{"status":"approved"}})",
       "[guardian] auto-review approved: command `ls`"},
      {R"({"action":{"type":"command","program":"git"}})", "[guardian] auto-review: command `git`"},
      {R"({"action":{"type":"command","command":["ls"],"program":"git"}})", "[guardian] auto-review: command `command`"},
      {R"({"action":{"type":"applyPatch"},"review":{"status":"denied","rationale":"risky"}})",
       "[guardian] auto-review denied: file edit — risky"},
      {R"({"action":{"type":"mcpToolCall"}})", "[guardian] auto-review: MCP tool `tool`"},
      {R"({"action":{"type":"networkAccess","host":"example.org"}})",
       "[guardian] auto-review: network access to example.org"},
      {R"({"action":{"type":""}})", "[guardian] auto-review: "},
      {R"({"action":{"type":"other"},"review":{"rationale":""}})", "[guardian] auto-review: other"},
      {R"({"review":{"status":"x"}})", "[guardian] auto-review x: action"},
      {"[]", "[guardian] auto-review: action"},
  };
  // The text is built from the current parameters alone, so each case gets its own driver.
  for (const auto& [params, text] : cases) {
    CodexDriver d;
    auto fx = d.notify("item/autoApprovalReview/completed", J(params));
    // The whole array is compared, so a second event for the same review would fail too.
    EXPECT_EQ(events_without_run(fx), (Json::array({Json{{"type", "command_output"}, {"content", text}}}))) << params;
  }
}

// The server's watcher reports skills written a few seconds apart as a notice at once and another at
// the end of its ten-second window (as the real app server does); the user is told once per burst.
TEST(CodexNotifications, OneSkillsNoticePerBurstOfChanges) {
  using namespace std::chrono_literals;
  // One driver for the whole test, because the time of earlier notices is kept in its state.
  CodexDriver d;
  // Moves the test clock forward first and then delivers the notice, so the argument is the gap
  // since the previous notice. Returns how many events the user gets, 0 or 1.
  auto shown = [&](std::chrono::milliseconds after) {
    d.advance(after);
    return events_without_run(d.notify("skills/changed", Json::object())).size();
  };
  // The first notice; the window's second 10 s later and a third 10 s after that belong to it.
  EXPECT_EQ(shown(5s), 1u);
  // At 15 s on the clock, 10 s after the notice that was shown.
  EXPECT_EQ(shown(10s), 0u);
  // At 25 s, again 10 s after the one before and 20 s after the one shown: still the same burst.
  EXPECT_EQ(shown(10s), 0u);
  // Skills created again a minute later are news.
  EXPECT_EQ(shown(60s), 1u);
  // The notice before this one came at 85 s and was shown; 14 s later is too soon for another.
  EXPECT_EQ(shown(14s), 0u);
  // At 115 s, 16 s after the previous notice and 30 s after the last one shown, a new burst
  // begins. With the line above, this pins the limit from both sides.
  EXPECT_EQ(shown(16s), 1u);
}

TEST(CodexNotifications, PlanUpdateBecomesTodoWrite) {
  CodexDriver d;
  // The last entry is a bare string, which has no step or status to read.
  auto fx = d.notify("turn/plan/updated", J(R"({"turnId":"u1","plan":[{"step":"read","status":"completed"},
      {"step":"write","status":"inProgress"},{"step":"test","status":"blocked"},"odd"]})"));
  // inProgress is respelled in_progress, and a status the list does not know, such as "blocked",
  // becomes pending. The odd entry stays as a blank one, so the positions still match the plan.
  Json todos = J(R"([{"content":"read","status":"completed","activeForm":"read"},
      {"content":"write","status":"in_progress","activeForm":"write"},
      {"content":"test","status":"pending","activeForm":"test"},
      {"content":"","status":"pending","activeForm":""}])");
  // The id is built from the turn, so updates of the plan within one turn share codex-plan-u1.
  EXPECT_EQ(events_without_run(fx),
            (Json::array({Json{{"type", "tool_start"}, {"tool_use_id", "codex-plan-u1"}, {"tool_name", "TodoWrite"},
                               {"input", {{"todos", todos}}}},
                          Json{{"type", "tool_end"}, {"tool_use_id", "codex-plan-u1"}, {"tool_name", "TodoWrite"},
                               {"output", Json::object()}, {"status", "success"}, {"duration_ms", nullptr},
                               {"tool_use_result", {{"newTodos", todos}}}}})));
  // Parameters may be missing altogether; the update must then give an empty list and not throw.
  auto no_params = d.notify("turn/plan/updated", nullptr);
  // Without a turn id the word "turn" takes its place.
  EXPECT_EQ(test::event_values(no_params.events)[0]["tool_use_id"], "codex-plan-turn");
  EXPECT_EQ(test::event_values(no_params.events)[0]["input"], J(R"({"todos":[]})"));
}

// Items with a start and an end become tool calls, joined by the item's id, and messages are
// reported when complete. Types with no tool of their own, such as imageView, yield nothing.
TEST(CodexNotifications, ItemsBecomeToolAndMessageEvents) {
  // An end counts as an error for the statuses failed and declined, and as a success when the
  // status is completed or missing. A file change reports its "output" if that key is there, even
  // when it is null, and else its changes. Reasoning is silent on completion, since its text
  // arrives through the deltas. An item without an id gives an empty tool_use_id, and an item that
  // is not an object is ignored. Both spellings of a type, fileChange and file_change, are
  // understood.
  run_cases({
      {"item/started", R"({"item":{"type":"commandExecution","id":"c1","command":"ls"}})",
       R"([{"type":"tool_start","tool_use_id":"c1","tool_name":"Bash","input":{"command":"ls"}}])"},
      {"item/started", R"({"item":{"type":"file_change","id":"f1","changes":[]}})",
       R"([{"type":"tool_start","tool_use_id":"f1","tool_name":"Edit","input":{}}])"},
      {"item/started", R"({"item":{"type":"mcpToolCall","id":"m1"}})",
       R"([{"type":"tool_start","tool_use_id":"m1","tool_name":"mcp:tool","input":{}}])"},
      {"item/started", R"({"item":{"type":"mcp_tool_call","id":"m1","server":"fs","tool":"read"}})",
       R"([{"type":"tool_start","tool_use_id":"m1","tool_name":"fs:read","input":{}}])"},
      {"item/started", R"({"item":{"type":"webSearch"}})",
       R"([{"type":"tool_start","tool_use_id":"","tool_name":"WebSearch","input":{}}])"},
      {"item/started", R"({"item":{"type":"imageView","id":"i"}})", "[]"},
      {"item/started", R"({"item":{"type":"collabToolCall","id":"i"}})", "[]"},
      {"item/started", R"({"item":"x"})", "[]"},
      {"item/completed", R"({"item":{"type":"commandExecution","id":"c1","aggregatedOutput":"x","status":"failed"}})",
       R"([{"type":"tool_end","tool_use_id":"c1","tool_name":"Bash","output":{"content":"x"},"status":"error",
            "duration_ms":null}])"},
      {"item/completed", R"({"item":{"type":"commandExecution","id":"c1","aggregatedOutput":"x","status":"completed"}})",
       R"([{"type":"tool_end","tool_use_id":"c1","tool_name":"Bash","output":{"content":"x"},"status":"success",
            "duration_ms":null}])"},
      {"item/completed", R"({"item":{"type":"fileChange","id":"f","status":"declined","output":null,"changes":[1]}})",
       R"([{"type":"tool_end","tool_use_id":"f","tool_name":"Edit","output":{"content":null},"status":"error",
            "duration_ms":null}])"},
      {"item/completed", R"({"item":{"type":"fileChange","id":"f","changes":[1]}})",
       R"([{"type":"tool_end","tool_use_id":"f","tool_name":"Edit","output":{"content":[1]},"status":"success",
            "duration_ms":null}])"},
      {"item/completed", R"({"item":{"type":"agentMessage","id":"m"}})",
       R"([{"type":"message_complete","message_id":"m","text":""}])"},
      {"item/completed", R"({"item":{"type":"reasoning","id":"r","summary":["x"]}})", "[]"},
      {"item/completed", R"({"item":{"type":"userMessage","id":"u"}})", "[]"},
      {"item/completed", R"({"item":{"type":"contextCompaction","id":"k"}})",
       R"([{"type":"command_output","content":"[notice] context compacted"}])"},
      {"item/completed", R"({"item":{"type":"plan","id":"p"}})", "[]"},
  });
}

// Work handed to other agents is shown as a call of the Agent tool, with a payload marked
// codexCollab. Two item types lead there, and the payload differs between them.
TEST(CodexNotifications, CollaborationPayloads) {
  // Sub-agent activity names at most one thread, so t9 gives a receiver list and an agents list of
  // one entry each, and both are empty without it. For a collaboration call the agents are
  // gathered from the receivers and the states together: t1 is in both and appears once, t2 only
  // in the states. They come out ordered by id, although the input lists t2 first. A declined call
  // ends as success here, unlike a declined file change; failed and interrupted end as errors.
  run_cases({
      {"item/started", R"({"item":{"type":"subAgentActivity","id":"s","kind":"interacted","agentPath":"/a"}})",
       R"([{"type":"tool_start","tool_use_id":"s","tool_name":"Agent","input":{"codexCollab":true,
            "operation":"interacted","activityKind":"interacted","status":"inProgress","agentPath":"/a",
            "receiverThreadIds":[],"agents":[]}}])"},
      {"item/completed", R"({"item":{"type":"subAgentActivity","id":"s","kind":"interrupted","agentThreadId":"t9"}})",
       R"([{"type":"tool_end","tool_use_id":"s","tool_name":"Agent","status":"error","duration_ms":null,
            "output":{"content":{"codexCollab":true,"operation":"interrupted","activityKind":"interrupted",
            "status":"interrupted","agentPath":null,"receiverThreadIds":["t9"],
            "agents":[{"thread_id":"t9","status":"interrupted","message":null}]}}}])"},
      {"item/completed", R"({"item":{"type":"collabAgentToolCall","id":"a","tool":"wait","status":"declined",
            "receiverThreadIds":["t1"],"agentsStates":{"t2":{"status":"done","message":"hi"},"t1":{}}}})",
       R"([{"type":"tool_end","tool_use_id":"a","tool_name":"Agent","status":"success","duration_ms":null,
            "output":{"content":{"codexCollab":true,"operation":"wait","prompt":"","model":null,
            "reasoningEffort":null,"status":"declined","senderThreadId":null,"receiverThreadIds":["t1"],
            "agents":[{"thread_id":"t1","status":null,"message":null},
                      {"thread_id":"t2","status":"done","message":"hi"}]}}}])"},
      {"item/completed", R"({"item":{"type":"collabAgentToolCall","id":"a","status":"failed"}})",
       R"([{"type":"tool_end","tool_use_id":"a","tool_name":"Agent","status":"error","duration_ms":null,
            "output":{"content":{"codexCollab":true,"operation":"collab","prompt":"","model":null,
            "reasoningEffort":null,"status":"failed","senderThreadId":null,"receiverThreadIds":[],
            "agents":[]}}}])"},
  });
}

// The turn signal tells the rest of the system when a turn begins and how it ends, apart from the
// events shown to the user. The state remembers the active turn, for interrupt and steer, and all
// turns seen, for rewind.
TEST(CodexNotifications, TurnLifecycleAndSignals) {
  CodexDriver d;
  auto started = d.notify("turn/started", J(R"({"threadId":"main","turn":{"id":"u1"}})"));
  EXPECT_EQ(started.turn_signal.kind, TurnSignalKind::Started);
  EXPECT_EQ(d.state.active_turn_id, "u1");
  // The same start delivered again must not add the turn twice, or a rewind would count it as two.
  d.notify("turn/started", J(R"({"turn":{"id":"u1"}})"));
  EXPECT_EQ(d.state.known_turn_ids, (std::vector<std::string>{"u1"}));
  // A start without an id still signals that a turn runs, even though no id can be recorded.
  EXPECT_EQ(d.notify("turn/started", J(R"({"turn":{}})")).turn_signal.kind, TurnSignalKind::Started);

  struct Case {
    const char* name;
    // Method and parameters, sent in this order after a turn has started.
    std::vector<std::pair<const char*, const char*>> messages;
    TurnSignalKind kind;
    // The reason given for a failure; nullopt when the server gave none, so that the receiver can
    // choose its own words.
    std::optional<std::string> message;
  };
  // The reason for a failure comes from the turn's own error if it has one, else from the last
  // final error reported during the turn. In "failed with turn error" both exist, and "from turn"
  // wins over "first". An error with willRetry is not final, so it is not kept. A completion
  // without any status counts as completed.
  const Case cases[] = {
      {"completed", {{"turn/completed", R"({"turn":{"id":"u1","status":"completed"}})"}}, TurnSignalKind::Completed,
       std::nullopt},
      {"no status", {{"turn/completed", "null"}}, TurnSignalKind::Completed, std::nullopt},
      // The real server's failed turn: a final error, then turn/completed with status failed.
      {"failed after error",
       {{"error", R"({"threadId":"main","error":{"message":"quota exceeded"},"willRetry":false})"},
        {"turn/completed", R"({"threadId":"main","turn":{"id":"u1","status":"failed","error":null}})"}},
       TurnSignalKind::Failed, "quota exceeded"},
      {"failed with turn error",
       {{"error", R"({"message":"first"})"},
        {"turn/completed", R"({"turn":{"id":"u1","status":"failed","error":{"message":"from turn"}}})"}},
       TurnSignalKind::Failed, "from turn"},
      {"failed alone", {{"turn/completed", R"({"turn":{"status":"failed"}})"}}, TurnSignalKind::Failed, std::nullopt},
      {"retried error does not fail",
       {{"error", R"({"message":"blip","willRetry":true})"}, {"turn/completed", R"({"turn":{"status":"completed"}})"}},
       TurnSignalKind::Completed, std::nullopt},
      {"interrupted", {{"turn/completed", R"({"turn":{"id":"u1","status":"interrupted"}})"}},
       TurnSignalKind::Interrupted, std::nullopt},
      {"turn/failed with message", {{"turn/failed", R"({"error":{"message":"bad"}})"}}, TurnSignalKind::Failed, "bad"},
      {"turn/failed without message", {{"turn/failed", R"({"error":{}})"}}, TurnSignalKind::Failed, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case gets a driver of its own, with turn u1 running.
    CodexDriver t;
    t.notify("turn/started", J(R"({"turn":{"id":"u1"}})"));
    CodexEffects last;
    // Only the effects of the last message are kept, since the signal comes with the message that
    // ends the turn.
    for (const auto& [method, params] : c.messages) last = t.notify(method, J(params));
    EXPECT_EQ(last.turn_signal.kind, c.kind) << c.name;
    EXPECT_EQ(last.turn_signal.message, c.message) << c.name;
    // However the turn ends, no turn is active afterwards, so a late interrupt or steer is dropped
    // and not sent for a finished turn.
    EXPECT_FALSE(t.state.active_turn_id) << c.name;
    // The error of one turn never leaks into the next.
    t.notify("turn/started", J(R"({"turn":{"id":"u2"}})"));
    // The second turn fails without a reason; a message here could only be left over from the
    // first.
    EXPECT_EQ(t.notify("turn/completed", J(R"({"turn":{"status":"failed"}})")).turn_signal.message, std::nullopt)
        << c.name;
  }

  CodexDriver e;
  e.notify("turn/started", J(R"({"turn":{"id":"u1"}})"));
  auto err = e.notify("error", J(R"({"error":{"message":"x"}})"));
  // A final error does not signal the end by itself, because turn/completed follows it and would
  // otherwise report the same failure twice.
  EXPECT_EQ(err.turn_signal.kind, TurnSignalKind::None);
  // The turn is over all the same: nothing can be steered or interrupted from here on.
  EXPECT_FALSE(e.state.active_turn_id);
}

// The server does not always send item/completed for a message, for example when the user
// interrupts. Each message that was started must still be completed once, or the page would show
// it as being written for ever, so the state gathers the deltas of open messages and completes
// them itself.
TEST(CodexNotifications, OpenAgentMessagesAreClosedWhenTheTurnEnds) {
  CodexDriver d;
  d.notify("turn/started", J(R"({"threadId":"main","turn":{"id":"u1"}})"));
  // Opens m1 in the state. The two deltas below are added to its text.
  d.notify("item/started", J(R"({"threadId":"main","item":{"type":"agentMessage","id":"m1","text":""}})"));
  d.notify("item/agentMessage/delta", J(R"({"threadId":"main","itemId":"m1","delta":"Hel"})"));
  d.notify("item/agentMessage/delta", J(R"({"threadId":"main","itemId":"m1","delta":"lo"})"));
  auto end = d.notify("turn/completed", J(R"({"threadId":"main","turn":{"id":"u1","status":"interrupted"}})"));
  // "Hel" and "lo" are joined, so the text shown so far is kept as the final message.
  EXPECT_EQ(events_without_run(end), J(R"([{"type":"message_complete","message_id":"m1","text":"Hello"}])"));
  EXPECT_EQ(end.turn_signal.kind, TurnSignalKind::Interrupted);
  // Closed messages must leave the list, or the next turn's end would complete them again.
  EXPECT_TRUE(d.state.open_messages.empty());

  // A message that completed normally is not completed twice.
  d.notify("turn/started", J(R"({"threadId":"main","turn":{"id":"u2"}})"));
  d.notify("item/started", J(R"({"threadId":"main","item":{"type":"agentMessage","id":"m2"}})"));
  // The server's own completion takes m2 off the list; its text "A" is used, although no delta
  // came.
  auto done = d.notify("item/completed", J(R"({"threadId":"main","item":{"type":"agentMessage","id":"m2","text":"A"}})"));
  EXPECT_EQ(events_without_run(done), J(R"([{"type":"message_complete","message_id":"m2","text":"A"}])"));
  EXPECT_EQ(events_without_run(d.notify("turn/completed", J(R"({"turn":{"status":"completed"}})"))), J("[]"));

  // A steer cuts the first message off; it is completed when the next one starts.
  d.notify("turn/started", J(R"({"threadId":"main","turn":{"id":"u3"}})"));
  d.notify("item/started", J(R"({"threadId":"main","item":{"type":"agentMessage","id":"m3"}})"));
  d.notify("item/agentMessage/delta", J(R"({"threadId":"main","itemId":"m3","delta":"first"})"));
  // A new message on the same thread shows that m3 will get no more text, so m3 is completed by
  // the start of m4. The start itself yields no event.
  auto next = d.notify("item/started", J(R"({"threadId":"main","item":{"type":"agentMessage","id":"m4"}})"));
  EXPECT_EQ(events_without_run(next), J(R"([{"type":"message_complete","message_id":"m3","text":"first"}])"));
  d.notify("item/agentMessage/delta", J(R"({"threadId":"main","itemId":"m4","delta":"second"})"));
  // Failure closes what is open just as an interrupt does, and the turn needs no id for that.
  auto failed = d.notify("turn/completed", J(R"({"threadId":"main","turn":{"status":"failed"}})"));
  EXPECT_EQ(events_without_run(failed), J(R"([{"type":"message_complete","message_id":"m4","text":"second"}])"));
  EXPECT_EQ(failed.turn_signal.kind, TurnSignalKind::Failed);
}

// A request the server retries starts its answer again as a new item; what the broken attempt wrote is
// dropped on the main thread and on a sub-agent's, and a later turn end completes nothing of it.
TEST(CodexNotifications, ARetryDropsTheMessagesItCutOff) {
  CodexDriver d;
  // Makes "sub" known as a sub-agent's thread; notifications of a thread nobody knows are buffered
  // instead.
  d.state.subagent_parents["sub"] = "spawn1";
  d.notify("turn/started", J(R"({"threadId":"main","turn":{"id":"u1"}})"));
  d.notify("item/started", J(R"({"threadId":"main","item":{"type":"agentMessage","id":"m1"}})"));
  d.notify("item/agentMessage/delta", J(R"({"threadId":"main","itemId":"m1","delta":"Hello from"})"));
  // A second open message, on the other thread, so that the test can tell whether a retry touches
  // only its own thread.
  d.notify("item/started", J(R"({"threadId":"sub","item":{"type":"agentMessage","id":"s1"}})"));
  d.notify("item/agentMessage/delta", J(R"({"threadId":"sub","itemId":"s1","delta":"sub text"})"));

  // The retry drops m1 with its text "Hello from". Completing it would leave half an answer beside
  // the full one that follows.
  auto retry = d.notify("error", J(R"({"threadId":"main","error":{"message":"Reconnecting... 1/5"},"willRetry":true})"));
  for (const auto& type : test::event_types(retry.events)) EXPECT_NE(type, "message_complete");
  // The sub-agent's message is its own thread's: the main thread's retry leaves it open.
  ASSERT_EQ(d.state.open_messages.size(), 1u);
  EXPECT_EQ(d.state.open_messages[0].item_id, "s1");
  // After a steer this start would complete the message before it. Here m1 is already gone, so
  // nothing is completed.
  auto next = d.notify("item/started", J(R"({"threadId":"main","item":{"type":"agentMessage","id":"m2"}})"));
  EXPECT_EQ(events_without_run(next), J("[]"));

  // Now the sub-agent's request is retried, which drops s1 and leaves m2 open.
  d.notify("error", J(R"({"threadId":"sub","error":{"message":"Reconnecting... 1/5"},"willRetry":true})"));
  d.notify("item/agentMessage/delta", J(R"({"threadId":"main","itemId":"m2","delta":"Hi"})"));
  auto end = d.notify("turn/completed", J(R"({"threadId":"main","turn":{"id":"u1","status":"interrupted"}})"));
  // m2 is the only message left, so neither "Hello from" nor "sub text" turns up at the end.
  EXPECT_EQ(events_without_run(end), J(R"([{"type":"message_complete","message_id":"m2","text":"Hi"}])"));
  EXPECT_TRUE(d.state.open_messages.empty());
}

// The server may announce other threads, such as those of sub-agents. Only the one this session
// works with makes it ready.
TEST(CodexNotifications, ThreadStartedConfirmsOnlyTheSessionThread) {
  CodexDriver d;
  // The thread does not match the driver's own, "main", so it is neither confirmed nor taken over.
  auto other = d.notify("thread/started", J(R"({"thread":{"id":"other"}})"));
  EXPECT_FALSE(other.confirmed_thread_id);
  EXPECT_FALSE(d.state.thread_ready);
  // A notification for an unknown thread normally waits in the buffer. An announcement there would
  // stay in the queue with no use.
  EXPECT_TRUE(d.state.buffer.queues.empty()) << "thread/started is never buffered";
  auto same = d.notify("thread/started", J(R"({"threadId":"main","thread":{"id":"main"}})"));
  EXPECT_EQ(same.confirmed_thread_id, "main");
  EXPECT_TRUE(d.state.thread_ready);
}

// Follows the answers to requests by their id: 2 is the request for the thread, and ids from 3 on
// belong to control requests and are looked up in the state.
TEST(CodexNotifications, ResponsesToTheSystemsRequests) {
  CodexDriver d;
  // Puts the driver in the state before the handshake is answered.
  d.state.thread_id.reset();
  // Buffered before the thread is known, replayed when the handshake names it.
  EXPECT_TRUE(d.notify("item/agentMessage/delta", J(R"({"threadId":"th","delta":"early"})")).events.empty());
  // The answer names the thread, confirms it and lists its turns. {"x":1} has no id, so it is
  // skipped and t1 and t2 remain.
  auto hs = d.send(J(R"({"id":2,"result":{"model":"gpt-5.5","cwd":"/w","thread":{"id":"th","turns":[{"id":"t1"},{"x":1},{"id":"t2"}]}}})"));
  EXPECT_EQ(d.state.thread_id, "th");
  EXPECT_EQ(hs.confirmed_thread_id, "th");
  EXPECT_TRUE(d.state.thread_ready);
  EXPECT_EQ(d.state.known_turn_ids, (std::vector<std::string>{"t1", "t2"}));
  // The model and thread the server chose, as the page shows a session's.
  EXPECT_EQ(events_without_run(hs), J(R"([{"type":"session_init","session_id":"th","model":"gpt-5.5","cwd":"/w","tools":[]},
                                         {"type":"message_delta","text":"early"}])"));

  // A second answer under id 2 must not move the session to another thread, and confirms nothing,
  // but the list of turns is taken from it anew.
  auto again = d.send(J(R"({"id":2,"result":{"thread":{"id":"new","turns":[{"id":"t9"}]}}})"));
  EXPECT_EQ(d.state.thread_id, "th");
  EXPECT_FALSE(again.confirmed_thread_id);
  EXPECT_EQ(d.state.known_turn_ids, (std::vector<std::string>{"t9"}));

  // A refused request leaves the session not ready, so no turn is started on a thread that does
  // not exist.
  CodexDriver refused;
  refused.state.thread_id.reset();
  refused.send(J(R"({"id":2,"error":{"code":1,"message":"no"}})"));
  EXPECT_FALSE(refused.state.thread_ready);

  // Control responses: the result, else the error object; unknown and string ids change nothing.
  auto frames = frame_thread_request(d.state, "ctl-1", "skills/list", nullptr);
  // Read from the frame and not written as a number, so the test does not depend on how many ids
  // were taken before.
  uint64_t id = frames[0]["id"];
  // The id as a string is not the id that was sent, so the pending request must stay open for the
  // real answer further down.
  EXPECT_FALSE(d.send(Json{{"id", std::to_string(id)}, {"result", Json::object()}}).control_response);
  EXPECT_FALSE(d.send(Json{{"id", 999}, {"result", Json::object()}}).control_response);
  // Has to come after the two wrong answers: it succeeds only if neither of them used up the
  // entry.
  auto reply = d.send(Json{{"id", id}, {"result", Json::object()}});
  ASSERT_TRUE(reply.control_response);
  // The reply is handed back under the caller's own control id, not under the request id of the
  // protocol.
  EXPECT_EQ(reply.control_response->first, "ctl-1");
  EXPECT_EQ(reply.control_response->second, Json::object());
  frames = frame_thread_request(d.state, "ctl-2", "model/list", nullptr);
  auto error = d.send(Json{{"id", frames[0]["id"]}, {"error", {{"code", -1}, {"message", "m"}}}});
  // The error object is passed on whole, so the caller sees both code and message.
  EXPECT_EQ(error.control_response->second, J(R"({"code":-1,"message":"m"})"));
  // An answered request is removed whether it succeeded or failed.
  EXPECT_TRUE(d.state.pending_control_requests.empty());
}

// A resumed thread comes without its turns (the answer would hydrate the whole history): they are
// listed page by page once the thread is ready, before the turns of this session, so that a rewind still
// reaches back into earlier sessions.
TEST(CodexNotifications, AResumedThreadListsItsEarlierTurns) {
  CodexDriver d;
  d.state.thread_id.reset();
  // Marks the thread as resumed; the default, tested at the end, asks for nothing.
  d.state.list_turns_when_ready = true;
  auto ready = d.send(J(R"({"id":2,"result":{"thread":{"id":"th","turns":[]}}})"));
  ASSERT_EQ(ready.frames.size(), 1u);
  // Sorted oldest first, as the known turns are kept, and without the items, since only the ids
  // are needed.
  EXPECT_EQ(ready.frames[0], J(R"({"jsonrpc":"2.0","id":3,"method":"thread/turns/list",
                                   "params":{"threadId":"th","sortDirection":"asc","itemsView":"notLoaded"}})"));
  // This turn starts before the first page arrives, so the pages have to be placed in front of it
  // and not appended.
  d.notify("turn/started", J(R"({"threadId":"th","turn":{"id":"now"}})"));
  // nextCursor says that there is more, so the answer leads at once to a request for the next
  // page. The entry without an id is skipped.
  auto first = d.send(J(R"({"id":3,"result":{"data":[{"id":"a"},{"x":1},{"id":"b"}],"nextCursor":"c2"}})"));
  ASSERT_EQ(first.frames.size(), 1u);
  EXPECT_EQ(first.frames[0]["params"]["cursor"], "c2");
  // The last page may already hold the turn this session started.
  EXPECT_TRUE(d.send(Json{{"id", first.frames[0]["id"]}, {"result", J(R"({"data":[{"id":"c"},{"id":"now"}],"nextCursor":null})")}})
                  .frames.empty());
  // "now" is on the last page and was known already. It must appear once, at the end, or the
  // rewind below would count it twice.
  EXPECT_EQ(d.state.known_turn_ids, (std::vector<std::string>{"a", "b", "c", "now"}));
  // No request is left open once a page comes with a null cursor.
  EXPECT_TRUE(d.state.pending_turn_lists.empty());
  // Two back from a, b, c, now is index 4 - 2 = 2, which is c, a turn of the earlier session.
  auto rewind = frame_rewind(d.state, "ctl", 2);
  ASSERT_EQ(rewind.size(), 1u);
  EXPECT_EQ(rewind[0]["params"]["beforeTurnId"], "c");

  // A new thread has no earlier turns to list.
  CodexDriver fresh;
  fresh.state.thread_id.reset();
  EXPECT_TRUE(fresh.send(J(R"({"id":2,"result":{"thread":{"id":"th"}}})")).frames.empty());
}

// Very deep nesting could exhaust the stack of recursive code, so the depth is measured on the
// text and a line beyond the limit is dropped before it is used.
TEST(CodexNotifications, DeeplyNestedLinesAreIgnored) {
  // Builds a delta for thread "t" with an array nested as deep as asked for. The driver does not
  // know this thread, so an accepted line shows up as an entry in the buffer, which the test can
  // count.
  auto nested = [](size_t depth) {
    return R"({"method":"item/agentMessage/delta","params":{"threadId":"t","delta":"d","x":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}";
  };
  CodexDriver d;
  // Exactly at the limit: 510 arrays and two objects make 512 levels, which is still allowed.
  d.line(nested(kCodexMaxJsonDepth - 2));  // the two enclosing objects count too
  EXPECT_EQ(d.state.buffer.queues.size(), 1u);
  test::LogCapture logs;
  // 512 arrays and the two objects make 514 levels, two over the limit.
  d.line(nested(kCodexMaxJsonDepth));
  // The queue still holds just the first line, so the second was dropped before it got that far.
  EXPECT_EQ(d.state.buffer.queues.at("t").size(), 1u);
  EXPECT_TRUE(logs.contains("[codex_appserver] line nested deeper than 512 levels ignored"));
  // Brackets inside strings are text, not nesting.
  EXPECT_FALSE(json_text_deeper_than(R"({"a":"[[[[\"[[[["})", 2));
  // The escaped quote does not end the string and the next quote does, so the two brackets after
  // it count: one object and two arrays make 3 levels, more than 2. Taking the escaped quote for
  // the end would swallow the brackets as text.
  EXPECT_TRUE(json_text_deeper_than(R"({"a":"\"",[[]]})", 2));
}

}  // namespace
}  // namespace qd
