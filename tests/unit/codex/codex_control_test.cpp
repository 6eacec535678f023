// Server requests of the Codex app server, the buffer of unclaimed threads with its limits and
// expiry, and the sub-agent threads that claim buffered messages.
#include <gtest/gtest.h>

#include "agent/codex/codex_appserver.hpp"
#include "agent/codex/codex_approvals.hpp"
#include "codex_test_util.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;
using test::CodexDriver;
using test::J;

// Takes the id as JSON so that a test can send a number, a string or null as it is. Null params
// leave the member out entirely, which differs from sending "params": null.
Json request(Json id, std::string_view method, Json params) {
  Json r{{"method", std::string(method)}, {"id", std::move(id)}};
  if (!params.is_null()) r["params"] = std::move(params);
  return r;
}

// Tests compare this with the whole frame, so an extra or missing member in the reply fails as
// well as a wrong code or text. The id keeps its JSON type: 9 and "9" are different replies.
Json error_reply(Json id, int code, std::string_view message) {
  return Json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"error", {{"code", code}, {"message", std::string(message)}}}};
}

// An approval request names the item; what the request leaves out (the command, the file changes) is
// taken from the item the server started before it, never over what the request itself says.
TEST(CodexServerRequests, ApprovalsShowWhatTheirItemDoes) {
  // The items must be announced before the requests, since an approval can only borrow from an
  // item already recorded under its itemId.
  CodexDriver d;
  d.notify("item/started", J(R"({"threadId":"main","item":{"type":"commandExecution","id":"c1","command":"rm -r x"}})"));
  d.notify("item/started", J(R"({"threadId":"main","item":{"type":"fileChange","id":"f1",
            "changes":[{"path":"/w/a","kind":{"type":"add"},"diff":"A"},{"path":"/w/b","kind":{"type":"delete"},"diff":""}]}})"));
  // A null command counts as left out, so the prompt takes "rm -r x" from item c1.
  auto command = d.send(request(1, "item/commandExecution/requestApproval", J(R"({"threadId":"main","itemId":"c1","command":null})")));
  ASSERT_EQ(command.events.size(), 1u);
  EXPECT_EQ(bus_event_to_value(command.events[0])["tool_input"], J(R"({"command":"rm -r x"})"));
  // Same item, but the request brings its own command: "rm -r y" wins over the recorded "rm -r x".
  auto own = d.send(request(2, "item/commandExecution/requestApproval", J(R"({"threadId":"main","itemId":"c1","command":"rm -r y"})")));
  EXPECT_EQ(bus_event_to_value(own.events[0])["tool_input"], J(R"({"command":"rm -r y"})"));
  auto files = d.send(request(3, "item/fileChange/requestApproval", J(R"({"threadId":"main","itemId":"f1"})")));
  // Two files: the list shows them, no single path stands for both.
  EXPECT_EQ(bus_event_to_value(files.events[0])["tool_input"],
            J(R"({"changes":[{"path":"/w/a","kind":{"type":"add"},"diff":"A"},{"path":"/w/b","kind":{"type":"delete"},"diff":""}]})"));

  // Completing c1 drops its recorded input. A request that still names it is prompted all the
  // same, but with an empty tool_input because nothing is left to borrow.
  d.notify("item/completed", J(R"({"threadId":"main","item":{"type":"commandExecution","id":"c1","status":"completed"}})"));
  auto late = d.send(request(4, "item/commandExecution/requestApproval", J(R"({"threadId":"main","itemId":"c1"})")));
  EXPECT_EQ(bus_event_to_value(late.events[0])["tool_input"], J("{}"));
  // Item f1 was started and not completed, so its input is still recorded here. The end of the
  // turn clears such leftovers, also when the turn was interrupted.
  d.notify("turn/completed", J(R"({"threadId":"main","turn":{"status":"interrupted"}})"));
  EXPECT_TRUE(d.state.item_inputs.empty());
}

// Each row checks both results of a request: the events the page receives and the entry kept for
// the later answer. Malformed parts are filled in or left out rather than refusing the request:
// option 3 becomes an option with empty texts, the question "odd" becomes an empty question, and
// the numeric url of the elicitation is omitted. A multiSelect of true comes out as false.
TEST(CodexServerRequests, PromptsAndPendingEntries) {
  struct Case {
    const char* name;
    Json message;
    const char* events;  // expected events, sorted values without run_id
    InteractiveRequestKind kind;
    // Text form of the id, used as the key of the pending entry: the number 7 becomes "7", the
    // string "r-1" stays as it is.
    std::string request_id;
  };
  // Without an itemId, tool_use_id falls back to the request id. The older forms are prompted even
  // without any thread id. Their command array is joined into one shell line: bash and -lc stay
  // bare, the argument echo 'hi' there is put in single quotes with each inner quote written as
  // '\'', and the empty last argument becomes '' so that it isn't lost.
  const Case cases[] = {
      {"approval with number id",
       request(7, "item/commandExecution/requestApproval",
               J(R"({"threadId":"main","itemId":"call_1","command":"ls","cwd":"/w","reason":"why"})")),
       R"([{"type":"permission_prompt","request_id":"7","tool_name":"Bash","tool_use_id":"call_1",
            "tool_input":{"command":"ls","cwd":"/w"},"decision_reason":"why"}])",
       InteractiveRequestKind::Permission, "7"},
      {"approval without itemId", request("r-1", "item/fileChange/requestApproval", J(R"({"threadId":"main","changes":{"a":1}})")),
       R"([{"type":"permission_prompt","request_id":"r-1","tool_name":"Edit","tool_use_id":"r-1",
            "tool_input":{"changes":{"a":1}},"decision_reason":""}])",
       InteractiveRequestKind::Permission, "r-1"},
      {"older form without thread",
       request(3, "execCommandApproval", J(R"({"command":["bash","-lc","echo 'hi' there",""],"cwd":"/w"})")),
       R"([{"type":"permission_prompt","request_id":"3","tool_name":"Bash","tool_use_id":"3",
            "tool_input":{"command":"bash -lc 'echo '\\''hi'\\'' there' ''","cwd":"/w"},"decision_reason":""}])",
       InteractiveRequestKind::Permission, "3"},
      {"older patch form with its changes",
       request(9, "applyPatchApproval", J(R"({"conversationId":"main","fileChanges":{
            "/w/a.txt":{"type":"add","content":"x\n"},"/w/b.txt":{"type":"update","unified_diff":"@@ -1 +1 @@"}}})")),
       R"([{"type":"permission_prompt","request_id":"9","tool_name":"Edit","tool_use_id":"9","decision_reason":"",
            "tool_input":{"changes":[{"path":"/w/a.txt","kind":{"type":"add"},"diff":"x\n"},
                                     {"path":"/w/b.txt","kind":{"type":"update"},"diff":"@@ -1 +1 @@"}]}}])",
       InteractiveRequestKind::Permission, "9"},
      {"older patch form", request(4, "applyPatchApproval", nullptr),
       R"([{"type":"permission_prompt","request_id":"4","tool_name":"Edit","tool_use_id":"4","tool_input":{},
            "decision_reason":""}])",
       InteractiveRequestKind::Permission, "4"},
      {"permissions", request(5, "item/permissions/requestApproval", J(R"({"threadId":"main","permissions":{"net":true}})")),
       R"([{"type":"permission_prompt","request_id":"5","tool_name":"RequestPermissions","tool_use_id":"5",
            "tool_input":{"permissions":{"net":true}},"decision_reason":""}])",
       InteractiveRequestKind::Permission, "5"},
      {"questions", request(6, "item/tool/requestUserInput", J(R"({"threadId":"main","questions":[
            {"id":"q1","header":"H","question":"Which?","multiSelect":true,"options":[{"label":"A","description":"a"},3]},
            "odd"]})")),
       R"([{"type":"tool_start","tool_use_id":"6","tool_name":"AskUserQuestion","input":{"questions":[
              {"id":"q1","header":"H","question":"Which?","multiSelect":false,
               "options":[{"label":"A","description":"a"},{"label":"","description":""}]},
              {"id":"","header":"","question":"","multiSelect":false,"options":[]}]}},
           {"type":"tool_end","tool_use_id":"6","tool_name":"AskUserQuestion","status":"error","duration_ms":null,
            "output":{"questions":[
              {"id":"q1","header":"H","question":"Which?","multiSelect":false,
               "options":[{"label":"A","description":"a"},{"label":"","description":""}]},
              {"id":"","header":"","question":"","multiSelect":false,"options":[]}]}}])",
       InteractiveRequestKind::UserInput, "6"},
      {"elicitation", request(8, "mcpServer/elicitation/request", J(R"({"threadId":"main","serverName":"fs",
            "message":"token?","mode":"form","url":3,"requestedSchema":{"type":"object"}})")),
       R"([{"type":"elicitation_prompt","request_id":"8","mcp_server_name":"fs","message":"token?","mode":"form",
            "requested_schema":{"type":"object"}}])",
       InteractiveRequestKind::Elicitation, "8"},
  };
  for (const auto& c : cases) {
    // A new driver for each row keeps the pending entries and recorded items of one case out of
    // the next.
    CodexDriver d;
    auto fx = d.send(c.message);
    Json events = Json::array();
    for (auto v : test::event_values(fx.events)) {
      // The rows leave run_id out, so it has to go before the comparison, which covers whole
      // events.
      v.erase("run_id");
      events.push_back(v);
    }
    // Both sides are parsed JSON: the order of events counts, the spacing in the table's text does
    // not.
    EXPECT_EQ(events, J(c.events)) << c.name;
    // A prompted request gets no reply yet; the frame is due only when the user has answered.
    EXPECT_TRUE(fx.frames.empty()) << c.name;
    // Stops the test here if nothing was registered, because the next line indexes the list and
    // the lookup after it needs the entry.
    ASSERT_EQ(fx.new_interactive.size(), 1u) << c.name;
    EXPECT_EQ(fx.new_interactive[0], std::make_pair(c.request_id, c.kind)) << c.name;
    const auto& pending = d.state.pending_interactive.at(c.request_id);
    // The key is text but the entry keeps the original JSON id, so a reply can carry the number 7
    // and not the string "7".
    EXPECT_EQ(pending.id, c.message["id"]) << c.name;
    EXPECT_EQ(pending.method, c.message["method"]) << c.name;
    EXPECT_EQ(pending.kind, c.kind) << c.name;
    // Only the permissions row, id 5, stores the permissions that were asked for; the other kinds
    // must leave the field unset.
    EXPECT_EQ(pending.requested_permissions.has_value(), c.request_id == "5") << c.name;
  }
}

// Three ways to be refused: no threadId, an empty threadId, and a method without a handler. Each
// gets an error frame at once and none may leave a pending entry that nobody could answer.
TEST(CodexServerRequests, RequestsThatCannotBePromptedAreAnsweredAtOnce) {
  CodexDriver d;
  test::LogCapture logs;
  auto missing = d.send(request(9, "item/commandExecution/requestApproval", J(R"({"command":"ls"})")));
  // -32602 is the JSON-RPC code for invalid params. The request does name a command, yet without a
  // thread it can't be attributed, so it yields neither a prompt nor a pending entry.
  EXPECT_EQ(missing.frames, std::vector<Json>{error_reply(9, -32602, "Interactive request is missing threadId")});
  EXPECT_TRUE(missing.events.empty());
  EXPECT_TRUE(d.state.pending_interactive.empty());
  EXPECT_TRUE(logs.contains(
      "[codex_appserver] interactive request missing thread id: method=item/commandExecution/requestApproval"));
  // An empty thread id is treated as missing, not as an unknown thread whose messages would wait
  // in the buffer.
  auto empty_thread = d.send(request("x", "mcpServer/elicitation/request", J(R"({"threadId":""})")));
  EXPECT_EQ(empty_thread.frames, std::vector<Json>{error_reply("x", -32602, "Interactive request is missing threadId")});

  // A method the system does not serve would leave the server waiting for ever.
  auto unknown = d.send(request(11, "item/tool/call", J(R"({"threadId":"main"})")));
  ASSERT_EQ(unknown.frames.size(), 1u);
  EXPECT_EQ(unknown.frames[0]["id"], 11);
  // -32601 is the JSON-RPC code for an unknown method. Buffering or ignoring doesn't apply here
  // even though the thread is known.
  EXPECT_EQ(unknown.frames[0]["error"]["code"], -32601);
  EXPECT_EQ(unknown.frames[0]["error"]["message"], "Method not found: item/tool/call");
  // The reply echoes a null id instead of dropping the message.
  auto null_id = d.send(request(nullptr, "account/chatgptAuthTokens/refresh", nullptr));
  ASSERT_EQ(null_id.frames.size(), 1u);
  EXPECT_TRUE(null_id.frames[0]["id"].is_null());
}

// The check passes only if the id is pending and its kind is the expected one. The two failures
// have different texts, so the caller can tell a wrong kind of answer from one that comes too
// late.
TEST(CodexServerRequests, CheckInteractiveRequestKind) {
  CodexDriver d;
  d.send(request(7, "item/commandExecution/requestApproval", J(R"({"threadId":"main"})")));
  EXPECT_TRUE(check_interactive_request_kind(d.state, InteractiveRequestKind::Permission, "7").ok());
  auto mismatch = check_interactive_request_kind(d.state, InteractiveRequestKind::UserInput, "7");
  EXPECT_EQ(mismatch.error(), "Codex interactive request kind mismatch for 7: expected Permission, got UserInput");
  // Erasing the entry stands for a request that was already answered; the same call that passed
  // above now fails.
  d.state.pending_interactive.erase("7");
  EXPECT_EQ(check_interactive_request_kind(d.state, InteractiveRequestKind::Permission, "7").error(),
            "unknown Codex interactive request_id 7");
}

TEST(CodexBuffer, UnknownThreadExpiresAfterThirtySeconds) {
  CodexDriver d;
  test::LogCapture logs;
  // "ghost" is neither the main thread nor a claimed sub-agent, so the request is held: no prompt,
  // no reply and no pending entry until some item claims the thread.
  auto held = d.send(request(12, "item/commandExecution/requestApproval", J(R"({"threadId":"ghost"})")));
  EXPECT_TRUE(held.events.empty());
  EXPECT_TRUE(held.frames.empty());
  EXPECT_TRUE(held.new_interactive.empty());
  EXPECT_EQ(d.state.buffer.queues.at("ghost").size(), 1u);
  EXPECT_TRUE(logs.contains("[codex_appserver] unclaimed thread message deferred: thread_id=ghost, queued=1"));

  // One millisecond short of the limit the request still waits. At exactly 30000 ms it expires, so
  // the bound is inclusive.
  d.advance(29999ms);
  EXPECT_TRUE(d.tick().frames.empty());
  d.advance(1ms);
  auto expired = d.tick();
  // An expired request must be answered, or the server would go on waiting for it.
  EXPECT_EQ(expired.frames, std::vector<Json>{error_reply(12, -32600, "Interactive request expired")});
  EXPECT_TRUE(d.state.buffer.queues.empty());
  // The byte count has to fall with the removed message; a count left too high would make later
  // messages hit the byte limit early.
  EXPECT_EQ(d.state.buffer.buffered_bytes, 0u);
  // A second tick sends nothing, so the expiry is reported once.
  EXPECT_TRUE(d.tick().frames.empty());
}

TEST(CodexBuffer, ClaimedThreadReplaysWithItsParent) {
  CodexDriver d;
  // Timeline: this delta arrives at 0 s, the next three messages at 20 s, and the claim comes at
  // 31 s. Only this one is past the 30 s limit by then.
  d.notify("item/agentMessage/delta", J(R"({"threadId":"t2","delta":"late"})"));
  d.advance(20s);
  d.send(request(12, "item/commandExecution/requestApproval", J(R"({"threadId":"t1","itemId":"c"})")));
  d.notify("item/agentMessage/delta", J(R"({"threadId":"t1","delta":"sub"})"));
  d.notify("item/agentMessage/delta", J(R"({"threadId":"t2","delta":"fresh"})"));
  d.advance(11s);

  // The spawn item claims the threads it lists. The empty string and the number 7 are skipped,
  // which is why only t1 and t2 get a parent and an identity request.
  auto spawn = d.notify("item/started", J(R"({"threadId":"main","item":{"type":"collabAgentToolCall","id":"spawn1",
      "tool":"spawnAgent","receiverThreadIds":["t1","",7,"t2"]}})"));
  auto values = test::event_values(spawn.events);
  // The spawn's own tool_start comes first, so the parent exists before anything refers to it.
  // Then the held messages follow thread by thread, each thread in its order of arrival.
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0]["type"], "tool_start");
  EXPECT_EQ(values[0]["tool_name"], "Agent");
  EXPECT_EQ(values[1]["type"], "permission_prompt");
  EXPECT_EQ(values[1]["parent_tool_use_id"], "spawn1");
  EXPECT_EQ(values[2], J(R"({"type":"message_delta","run_id":"run1","text":"sub","parent_tool_use_id":"spawn1"})"));
  // t2's first delta is 31 s old and dropped; the second one is 11 s old and replayed.
  EXPECT_EQ(values[3], J(R"({"type":"message_delta","run_id":"run1","text":"fresh","parent_tool_use_id":"spawn1"})"));
  // The replayed approval is registered only now, when it becomes a prompt that can be answered.
  EXPECT_EQ(spawn.new_interactive.size(), 1u);
  EXPECT_EQ(spawn.frames,
            (std::vector<Json>{J(R"({"jsonrpc":"2.0","id":3,"method":"thread/read","params":{"threadId":"t1","includeTurns":false}})"),
                               J(R"({"jsonrpc":"2.0","id":4,"method":"thread/read","params":{"threadId":"t2","includeTurns":false}})")}));
  EXPECT_EQ(d.state.subagent_parents, (std::map<std::string, std::string>{{"t1", "spawn1"}, {"t2", "spawn1"}}));
  EXPECT_TRUE(d.state.buffer.queues.empty());
  EXPECT_EQ(d.state.buffer.buffered_bytes, 0u);

  auto completed = d.notify("item/completed", J(R"({"threadId":"main","item":{"type":"collabAgentToolCall",
      "id":"spawn1","tool":"spawnAgent","receiverThreadIds":["t1","t2"]}})"));
  EXPECT_TRUE(completed.frames.empty()) << "identity is asked once per thread";

  // From now on the sub-agent's messages carry its parent and leave the main turn alone.
  d.notify("turn/started", J(R"({"threadId":"main","turn":{"id":"u1"}})"));
  // A sub-agent finishing its turn must not end the main one: no turn signal is raised and u1
  // stays active.
  auto sub_turn = d.notify("turn/completed", J(R"({"threadId":"t1","turn":{"status":"completed"}})"));
  EXPECT_EQ(sub_turn.turn_signal.kind, TurnSignalKind::None);
  EXPECT_EQ(d.state.active_turn_id, "u1");
  auto sub_item = d.notify("item/completed", J(R"({"threadId":"t1","item":{"type":"agentMessage","id":"s","text":"x"}})"));
  EXPECT_EQ(test::event_values(sub_item.events)[0]["parent_tool_use_id"], "spawn1");
  // Token usage of a sub-agent thread yields no event.
  EXPECT_TRUE(d.notify("thread/tokenUsage/updated", J(R"({"threadId":"t1","tokenUsage":{"total":{}}})")).events.empty());

  // The identity reply names the agent.
  auto info = d.send(J(R"({"id":3,"result":{"thread":{"agentNickname":"Ada","agentRole":"tester","parentThreadId":"main"}}})"));
  EXPECT_EQ(test::event_values(info.events),
            std::vector<Json>{J(R"({"type":"codex_agent_info","run_id":"run1","thread_id":"t1","nickname":"Ada",
                                    "role":"tester","parent_thread_id":"main"})")});
  // A reply without thread data gives no event but still settles its read, so no entry is left
  // waiting.
  EXPECT_TRUE(d.send(J(R"({"id":4,"result":{}})")).events.empty());
  EXPECT_TRUE(d.state.pending_thread_reads.empty());
}

TEST(CodexBuffer, SubAgentActivityAndGrandchildren) {
  CodexDriver d;
  // Without an agentThreadId there is no thread to claim, so no parent is recorded and no identity
  // is asked for.
  auto no_thread = d.notify("item/started", J(R"({"item":{"type":"subAgentActivity","id":"a","kind":"started"}})"));
  EXPECT_TRUE(no_thread.frames.empty());
  EXPECT_TRUE(d.state.subagent_parents.empty());

  // The notification has no threadId itself and is still processed at once. Item id "a" becomes
  // the parent of thread c.
  d.notify("item/started", J(R"({"item":{"type":"subAgentActivity","id":"a","kind":"started","agentThreadId":"c"}})"));
  EXPECT_EQ(d.state.subagent_parents.at("c"), "a");
  // The child spawns a grandchild: it is attributed to the same top-level call.
  auto grand = d.notify("item/started", J(R"({"threadId":"c","item":{"type":"subAgentActivity","id":"b",
      "kind":"started","agentThreadId":"g"}})"));
  // The parent is resolved through c: g maps to "a", not to the nearer call "b".
  EXPECT_EQ(d.state.subagent_parents.at("g"), "a");
  EXPECT_EQ(test::event_values(grand.events)[0]["parent_tool_use_id"], "a");
  EXPECT_EQ(grand.frames.size(), 1u);
}

// A thread's queue holds at most 64 messages. When it is full, a notification gives way first, and
// a request is evicted only if the queue holds nothing else.
TEST(CodexBuffer, PerThreadLimitKeepsRequestsOverNotifications) {
  CodexDriver d;
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(d.send(request(i, "item/fileChange/requestApproval", J(R"({"threadId":"t"})"))).frames.empty());
  auto note = d.notify("item/agentMessage/delta", J(R"({"threadId":"t","delta":"x"})"));
  EXPECT_TRUE(note.frames.empty()) << "a refused notification gets no reply";
  EXPECT_EQ(d.state.buffer.queues.at("t").size(), 64u);

  // The 65th request pushes out the oldest one. Id 0 receives the error so that the server stops
  // waiting for it, and id 1 moves to the front.
  auto req = d.send(request(64, "item/fileChange/requestApproval", J(R"({"threadId":"t"})")));
  EXPECT_EQ(req.frames, std::vector<Json>{error_reply(0, -32600, "Interactive request evicted from buffer")});
  EXPECT_EQ(d.state.buffer.queues.at("t").size(), 64u);
  EXPECT_EQ(d.state.buffer.queues.at("t").front().value["id"], 1);

  // With a notification in the queue, it is the one that goes.
  CodexDriver m;
  // One notification plus 63 requests fill the queue to 64, so the request with id 99 needs a
  // place. Dropping the notification costs no reply, hence the empty frames below.
  m.notify("item/agentMessage/delta", J(R"({"threadId":"t","delta":"old"})"));
  for (int i = 0; i < 63; ++i) m.send(request(i, "item/fileChange/requestApproval", J(R"({"threadId":"t"})")));
  EXPECT_TRUE(m.send(request(99, "item/fileChange/requestApproval", J(R"({"threadId":"t"})"))).frames.empty());
  EXPECT_EQ(m.state.buffer.queues.at("t").front().kind, BufferedKind::Request);
}

// The buffer holds at most 32 threads. The same preference applies across threads: old
// notifications go first, and a new notification can't push out a request, while a new request
// can.
TEST(CodexBuffer, ThreadLimitEvictsNotificationsFirst) {
  CodexDriver d;
  for (int i = 0; i < 32; ++i)
    d.notify("item/agentMessage/delta", Json{{"threadId", fmt::format("t{}", i)}, {"delta", "x"}});
  EXPECT_EQ(d.state.buffer.queues.size(), 32u);
  auto fx = d.notify("item/agentMessage/delta", J(R"({"threadId":"new","delta":"y"})"));
  EXPECT_TRUE(fx.frames.empty());
  EXPECT_EQ(d.state.buffer.queues.size(), 32u);
  EXPECT_FALSE(d.state.buffer.queues.contains("t0")) << "the oldest notification was evicted";
  EXPECT_TRUE(d.state.buffer.queues.contains("new"));

  // This time the 32 threads hold requests only, so there is no notification to evict.
  CodexDriver r;
  for (int i = 0; i < 32; ++i)
    r.send(request(i, "item/fileChange/requestApproval", Json{{"threadId", fmt::format("t{}", i)}}));
  test::LogCapture logs;
  EXPECT_TRUE(r.notify("item/agentMessage/delta", J(R"({"threadId":"new","delta":"y"})")).frames.empty());
  EXPECT_FALSE(r.state.buffer.queues.contains("new"));
  EXPECT_TRUE(logs.contains(
      "[codex_appserver] unclaimed notification dropped at buffer limit: method=item/agentMessage/delta, thread_id=new"));
  // A request for a new thread does get in. The oldest request of the whole buffer, id 0 of thread
  // t0, pays for it and is answered with the error.
  auto req = r.send(request(99, "item/fileChange/requestApproval", J(R"({"threadId":"new"})")));
  EXPECT_EQ(req.frames, std::vector<Json>{error_reply(0, -32600, "Interactive request evicted from buffer")});
  EXPECT_TRUE(r.state.buffer.queues.contains("new"));
}

TEST(CodexBuffer, ByteLimits) {
  CodexDriver d;
  test::LogCapture logs;
  // The reason alone has 524288 characters, and the method name and the surrounding JSON are
  // counted on top of it.
  std::string big(524288, 'x');
  auto fx = d.send(request(1, "item/fileChange/requestApproval", Json{{"threadId", "t"}, {"reason", big}}));
  // A message too large for the buffer by itself is rejected under its own id, with a text
  // different from that of an eviction. Evicting others could not make it fit.
  EXPECT_EQ(fx.frames, std::vector<Json>{error_reply(1, -32600, "Interactive request exceeds buffer limit")});
  EXPECT_TRUE(d.state.buffer.queues.empty());
  EXPECT_TRUE(logs.contains("[codex_appserver] unclaimed interactive request rejected at buffer limit: "
                            "method=item/fileChange/requestApproval, thread_id=t"));

  // Two requests of 300 kB do not fit together: the older one makes room.
  std::string half(300000, 'y');
  EXPECT_TRUE(d.send(request(2, "item/fileChange/requestApproval", Json{{"threadId", "a"}, {"reason", half}})).frames.empty());
  uint64_t first_size = d.state.buffer.buffered_bytes;
  // The accounted size is the method name, 31 bytes here, plus the compact dump of the stored
  // message, so the method counts in addition to the JSON.
  EXPECT_EQ(first_size, std::string("item/fileChange/requestApproval").size() +
                            dump_compact(d.state.buffer.queues.at("a").front().value).size());
  // The byte limit is shared by all threads: a request for thread b evicts the one held for thread
  // a.
  auto second = d.send(request(3, "item/fileChange/requestApproval", Json{{"threadId", "b"}, {"reason", half}}));
  EXPECT_EQ(second.frames, std::vector<Json>{error_reply(2, -32600, "Interactive request evicted from buffer")});
  // A notification never displaces a request.
  auto note = d.notify("item/agentMessage/delta", Json{{"threadId", "c"}, {"delta", half}});
  EXPECT_TRUE(note.frames.empty());
  EXPECT_FALSE(d.state.buffer.queues.contains("c"));
  // Checked last, after a rejection, an eviction and a dropped notification, because each of these
  // paths has to keep the total within the limit.
  EXPECT_LE(d.state.buffer.buffered_bytes, kInteractiveBufferMaxBytes);
}

}  // namespace
}  // namespace qd
