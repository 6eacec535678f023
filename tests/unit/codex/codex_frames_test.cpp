// Requests the system sends to the Codex app server: ids, guards, rewind, sandbox policies, turn/start.
#include <gtest/gtest.h>

#include "agent/codex/codex_appserver.hpp"
#include "agent/launch/adapter.hpp"
#include "codex_test_util.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

using test::J;

// Both frames name a thread and a turn, so with either missing the builder returns no frame and
// logs why. The caller recognises the drop by the empty result.
TEST(CodexFrames, InterruptAndSteerAreDroppedWithoutThreadOrTurn) {
  struct Case {
    // Exactly one of the two is missing in each case, so each guard is met on its own.
    std::optional<std::string> thread, turn;
    std::string interrupt_log, steer_log;
  };
  // The thread is checked with its own message, so a log tells a session that has not started from
  // one that is idle between turns.
  const Case cases[] = {
      {std::nullopt, "t1", "[codex_appserver] frame_interrupt before thread/started — dropping",
       "[codex_appserver] frame_steer before thread/started — dropping"},
      {"th", std::nullopt, "[codex_appserver] frame_interrupt with no active turn — dropping",
       "[codex_appserver] frame_steer with no active turn — dropping"},
  };
  for (const auto& c : cases) {
    // Has to exist before the builders run, or their log lines would be missed.
    test::LogCapture logs;
    CodexAppServerState st{.thread_id = c.thread, .active_turn_id = c.turn};
    EXPECT_TRUE(frame_interrupt(st).empty());
    EXPECT_TRUE(frame_steer(st, "more").empty());
    EXPECT_TRUE(logs.contains(c.interrupt_log)) << c.interrupt_log;
    EXPECT_TRUE(logs.contains(c.steer_log)) << c.steer_log;
    // 3 is the first id of a fresh state. Taking an id for a frame that is never sent would leave
    // a gap in the numbers.
    EXPECT_EQ(st.next_request_id, 3u) << "a dropped frame takes no id";
  }
}

// All builders draw from the one counter in the state, so an answer can be matched by its id
// whatever kind of request it belongs to.
TEST(CodexFrames, RequestsTakeConsecutiveIdsAcrossBuilders) {
  // Both ids are set because interrupt and steer would otherwise be dropped.
  CodexAppServerState st{.thread_id = "th", .active_turn_id = "tu"};
  // The order of these five calls decides the ids checked below, 3 to 7.
  auto a = frame_thread_request(st, "ctl-a", "skills/list", Json::object());
  auto turn = frame_turn_start(st, "hi", {}, {}, {});
  auto b = frame_thread_request(st, "ctl-b", "model/list", nullptr);
  auto interrupt = frame_interrupt(st);
  auto steer = frame_steer(st, "");
  // One frame is expected from each call. A dropped one makes the sum fall short and stops the
  // test before the empty vector is indexed.
  ASSERT_EQ(a.size() + turn.size() + b.size() + interrupt.size() + steer.size(), 5u);
  EXPECT_EQ(a[0], J(R"({"jsonrpc":"2.0","id":3,"method":"skills/list","params":{"threadId":"th"}})"));
  EXPECT_EQ(turn[0]["id"], 4);
  // Null parameters are treated like an empty object: the thread id is filled in.
  EXPECT_EQ(b[0], J(R"({"jsonrpc":"2.0","id":5,"method":"model/list","params":{"threadId":"th"}})"));
  EXPECT_EQ(interrupt[0],
            J(R"({"jsonrpc":"2.0","id":6,"method":"turn/interrupt","params":{"threadId":"th","turnId":"tu"}})"));
  // Empty text is still sent as a text input. expectedTurnId names the turn the steer is meant
  // for.
  EXPECT_EQ(steer[0], J(R"({"jsonrpc":"2.0","id":7,"method":"turn/steer","params":{"threadId":"th",
      "input":[{"type":"text","text":"","text_elements":[]}],"expectedTurnId":"tu"}})"));
  // Only the requests made for a control id are remembered, by request id, so that their answers
  // can be handed back. The turn start, interrupt and steer, with ids 4, 6 and 7, leave no entry.
  EXPECT_EQ(st.pending_control_requests, (std::map<uint64_t, std::string>{{3, "ctl-a"}, {5, "ctl-b"}}));
  // Keys sorted, compact, one line.
  EXPECT_EQ(codex_frame_line(a[0]),
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"skills/list\",\"params\":{\"threadId\":\"th\"}}\n");
}

TEST(CodexFrames, ThreadRequestParamsAndGoalSet) {
  CodexAppServerState st{.thread_id = "t"};
  // A threadId the caller gives wins over the session's own: "x" stays, although the state says
  // "t".
  EXPECT_EQ(frame_thread_request(st, "c", "thread/turns/list", J(R"({"threadId":"x","limit":5})"))[0]["params"],
            J(R"({"threadId":"x","limit":5})"));
  // Parameters that are not an object cannot take a threadId, so the array is replaced by an
  // object holding just that.
  EXPECT_EQ(frame_thread_request(st, "c", "thread/fork", J("[1,2]"))[0]["params"], J(R"({"threadId":"t"})"));
  // A budget of 0 is a value and is sent; an absent field is left out altogether and not sent as
  // null.
  EXPECT_EQ(frame_goal_set(st, "c", std::nullopt, std::nullopt, 0)[0]["params"],
            J(R"({"threadId":"t","tokenBudget":0})"));
  EXPECT_EQ(frame_goal_set(st, "c", "ship it", "active", std::nullopt)[0]["params"],
            J(R"({"threadId":"t","objective":"ship it","status":"active"})"));

  test::LogCapture logs;
  CodexAppServerState none;
  // Without a thread the request is neither built nor recorded, so no control id is left waiting
  // for an answer that cannot come.
  EXPECT_TRUE(frame_thread_request(none, "c", "thread/compact/start", nullptr).empty());
  EXPECT_TRUE(logs.contains("[codex_appserver] thread/compact/start before thread/started — dropping"));
  EXPECT_TRUE(none.pending_control_requests.empty());
}

// Rewinding counts back from the newest known turn and asks the server to revert to the point
// before the turn it lands on.
TEST(CodexFrames, RewindPicksTheKthMostRecentTurn) {
  struct Case {
    // How many turns to go back; 1 means the newest.
    uint64_t k;
    std::string before;
    // The turns still known afterwards.
    std::vector<std::string> left;
  };
  // With a, b, c known, k = 2 lands on index 3 - 2 = 1, so the frame names b and only a is left. 0
  // is treated like 1, and 5, more than there are, is cut to 3 and lands on a.
  const Case cases[] = {
      {0, "c", {"a", "b"}}, {1, "c", {"a", "b"}}, {2, "b", {"a"}}, {3, "a", {}}, {5, "a", {}},
  };
  for (const auto& c : cases) {
    // A new state each time, because a rewind shortens the list it works on.
    CodexAppServerState st{.thread_id = "t"};
    st.known_turn_ids = {"a", "b", "c"};
    auto frames = frame_rewind(st, "ctl", c.k);
    ASSERT_EQ(frames.size(), 1u) << c.k;
    EXPECT_EQ(frames[0]["method"], "thread/revert");
    EXPECT_EQ(frames[0]["params"], (Json{{"threadId", "t"}, {"beforeTurnId", c.before}})) << c.k;
    // The list is cut as soon as the frame is built, without waiting for an answer, so a second
    // rewind would count from the shortened list.
    EXPECT_EQ(st.known_turn_ids, c.left) << c.k;
  }

  test::LogCapture logs;
  CodexAppServerState empty{.thread_id = "t"};
  // With no turn known there is none to name in beforeTurnId, so nothing is sent.
  EXPECT_TRUE(frame_rewind(empty, "ctl", 1).empty());
  EXPECT_TRUE(logs.contains("[codex_appserver] rewind with no known turn -- dropping"));

  CodexAppServerState no_thread;
  no_thread.known_turn_ids = {"a", "b"};
  EXPECT_TRUE(frame_rewind(no_thread, "ctl", 1).empty());
  // A dropped rewind must leave the list whole, or turns the server still has would be out of
  // reach of a later one.
  EXPECT_EQ(no_thread.known_turn_ids, (std::vector<std::string>{"a", "b"}));
}

// Translates the mode names of the settings into the policy objects of the app server. Extra
// writable roots matter only where the mode limits writing to certain places.
TEST(CodexFrames, SandboxPolicies) {
  // Full access needs no roots, so "/x" does not appear; read-only below ignores it as well.
  EXPECT_EQ(codex_sandbox_policy("danger-full-access", {"/x"}), J(R"({"type":"dangerFullAccess"})"));
  EXPECT_EQ(codex_sandbox_policy("read-only", {"/x"}), J(R"({"type":"readOnly","networkAccess":false})"));
  EXPECT_EQ(codex_sandbox_policy("workspace-write", {}),
            J(R"({"type":"workspaceWrite","writableRoots":[],"networkAccess":false,"excludeTmpdirEnvVar":false,
                  "excludeSlashTmp":false})"));
  // A mode name that is not recognised still yields a policy with writable roots, not an
  // unrestricted one.
  EXPECT_EQ(codex_sandbox_policy("anything", {"/a", "/b"})["writableRoots"], J(R"(["/a","/b"])"));
}

// The model a new thread and its first turn ask for: a configured provider's own model first (the run's
// choice names a model of the CLI's default provider), else the run's or the settings' model.
TEST(CodexFrames, ThreadStartAsksForTheProvidersModelFirst) {
  // An empty model string stands for a provider configured without a model of its own.
  auto provider = [](std::string model) {
    return CodexProviderCredential{.id = "fake", .name = "Fake", .base_url = "http://127.0.0.1:1/v1",
                                   .env_key = "K", .wire_api = "responses", .model = std::move(model),
                                   .api_key = std::nullopt};
  };
  struct Case {
    const char* name;
    std::optional<std::string> chosen;
    std::optional<CodexProviderCredential> provider;
    // nullopt means the request must not contain a model at all.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"provider model over the run's", "gpt-5.5", provider("fake-large"), "fake-large"},
      {"provider model alone", std::nullopt, provider("fake-large"), "fake-large"},
      {"provider without a model", "gpt-5.5", provider(""), "gpt-5.5"},
      {"no provider", "gpt-5.5", std::nullopt, "gpt-5.5"},
      {"nothing chosen", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdapterSettings settings;
    settings.model = c.chosen;
    settings.codex_provider = c.provider;
    // The choice of model is made once, here. The handshake and the first turn then both read it
    // from the state, so they cannot disagree.
    auto state = initial_codex_state(settings);
    EXPECT_EQ(state.model, c.want);
    auto frames = codex_handshake_frames(state, settings, "/w", std::nullopt);
    // Guards the index below; the thread's parameters are in the second frame.
    ASSERT_EQ(frames.size(), 2u);
    const Json& params = frames[1]["params"];
    // Turns a missing key into nullopt, so one comparison covers both the value and its absence.
    EXPECT_EQ(params.contains("model") ? std::optional<std::string>(params["model"]) : std::nullopt, c.want);
    // The provider is named whenever one is configured, even if it brings no model and the run's
    // own is used.
    EXPECT_EQ(params.contains("modelProvider"), c.provider.has_value());
  }
}

// Approval policy, sandbox and model of the session go out with the first turn only; what a single
// turn overrides is sent with that turn.
TEST(CodexFrames, TurnStartSendsInitialSettingsOnceAndOverridesAlways) {
  CodexAppServerState st;
  st.thread_id.emplace("th");
  st.approval_policy.emplace("on-request");
  st.sandbox_mode.emplace("workspace-write");
  st.model.emplace("gpt-5.5");
  // The first turn of the real capture, byte for byte in content.
  auto first = frame_turn_start(st, "say hi", {}, {}, {});
  EXPECT_EQ(first[0], J(R"({"jsonrpc":"2.0","id":3,"method":"turn/start","params":{"threadId":"th",
      "input":[{"type":"text","text":"say hi","text_elements":[]}],"approvalPolicy":"on-request",
      "sandboxPolicy":{"type":"workspaceWrite","writableRoots":[],"networkAccess":false,"excludeTmpdirEnvVar":false,
      "excludeSlashTmp":false},"model":"gpt-5.5"}})"));
  // Building the first frame clears the flag, which is why the next one carries no settings.
  EXPECT_FALSE(st.turn_settings_pending);

  auto second = frame_turn_start(st, "again", {}, {}, {});
  EXPECT_EQ(second[0]["params"], J(R"({"threadId":"th","input":[{"type":"text","text":"again","text_elements":[]}]})"));

  // Only the sandbox and the effort are overridden; the two empty fields must not show up in the
  // frame.
  CodexTurnOverrides overrides{.approval_policy = std::nullopt, .sandbox_mode = "read-only", .model = std::nullopt,
                               .effort = "high"};
  // The inputs keep a fixed order: skills in the order given, then the text, then images. The
  // effort is sent although the session's settings went out long ago.
  auto third = frame_turn_start(st, "t", {{"lint", "/s/lint"}, {"fmt", "/s/fmt"}}, {"/img.png"}, overrides);
  EXPECT_EQ(third[0]["params"], J(R"({"threadId":"th","input":[
      {"type":"skill","name":"lint","path":"/s/lint"},{"type":"skill","name":"fmt","path":"/s/fmt"},
      {"type":"text","text":"t","text_elements":[]},{"type":"localImage","path":"/img.png"}],
      "sandboxPolicy":{"type":"readOnly","networkAccess":false},"effort":"high"})"));

  // Writable roots without a chosen mode still get a workspace-write policy on the first turn.
  CodexAppServerState roots{.writable_roots = {"/extra"}, .thread_id = "th"};
  EXPECT_EQ(frame_turn_start(roots, "x", {}, {}, {})[0]["params"]["sandboxPolicy"]["writableRoots"], J(R"(["/extra"])"));

  test::LogCapture logs;
  CodexAppServerState early;
  EXPECT_TRUE(frame_turn_start(early, "x", {}, {}, {}).empty());
  // A dropped turn must not use up the initial settings, or the first turn that does go out would
  // run without them.
  EXPECT_TRUE(early.turn_settings_pending);
  EXPECT_TRUE(logs.contains("[codex_appserver] frame_user_turn before thread/started — dropping"));
}

}  // namespace
}  // namespace qd
