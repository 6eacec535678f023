// Starting, stopping and restarting sessions through the command bodies, with the fake agents: the
// command line and environment of the agent, the events and statuses of the run, the refusals that
// change nothing, the Codex handshake and its bounded wait, and the restart that allows a tool.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/folder_trust.hpp"
#include "commands/session_answers.hpp"
#include "commands/session_requests.hpp"
#include "agent/launch/binaries.hpp"
#include "storage/codex_config.hpp"
#include "storage/dirs.hpp"
#include "session_harness.hpp"
#include "wait_until.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;
using test::result_line;

// The tests store a run, drive a command through the harness and then compare what it left behind:
// the agent's log with its command line, environment and input, the run's events, and the stored
// status. Scenario and settings must be in place before the start, since that is when the agent
// receives them. Agents are separate processes that write the log on their own, so it is mostly
// read after wait_until, while events and status are mostly checked as soon as the command has
// returned. Where a test starts several processes for one run, their position in starts() tells
// them apart.
const std::vector<std::string> kStreamJsonArgs = {"--output-format", "stream-json", "--input-format",
                                                  "stream-json",     "--verbose",   "--permission-prompt-tool",
                                                  "stdio"};
const Json kUntilUserLine = Json{{"expect", "\"type\":\"user\""}};
const Json kDrainAll = Json{{"drain", true}};

// Drops the program's own path, which depends on where the fake was built, so that comparisons
// cover the arguments alone. The recorded argv must hold at least that path, because erasing from
// an empty vector is undefined.
std::vector<std::string> args_of(const Json& start) {
  std::vector<std::string> args = start["argv"];
  args.erase(args.begin());
  return args;
}

// Compares whole arguments, so an option joined to its value, such as "--resume=sess-a", is found
// only when both arrive as one argument.
bool has_arg(const std::vector<std::string>& args, const std::string& arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

// Signal 0 delivers nothing and only asks whether the process can be signalled. The test for pid >
// 0 matters because kill takes zero and negative numbers as process groups. A child that has
// exited but has not been reaped still counts as alive.
bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class SessionStart : public test::SessionTest {
 protected:
  // The user lines the agents received.
  std::vector<Json> user_lines() {
    // All agents of a test share one log, so after a restart the new process's messages follow
    // those of the old one, and index 0 stays the first message of the whole test.
    std::vector<Json> out;
    for (auto& l : agents().stdin_lines())
      if (l.is_object() && l.value("type", "") == "user") out.push_back(l);
    return out;
  }
  static std::vector<std::string> event_types(const std::string& run_id) {
    std::vector<std::string> out;
    for (auto& e : events(run_id)) out.push_back(e.value("type", ""));
    return out;
  }
};

// CLAUDECODE is set in this process on purpose, to show that the start removes it from what the
// agent inherits. It is unset again as soon as the start has returned, before a failing check can
// leave the test.
TEST_F(SessionStart, AClaudeRunStartsWithItsFlagsEnvironmentAndPrompt) {
  ::setenv("CLAUDECODE", "1", 1);
  ASSERT_TRUE(update_user_settings_store(Json{{"auth_mode", "api"}, {"anthropic_api_key", "sk-test"}}).ok());
  scenario({kUntilUserLine, kDrainAll});
  auto run_id = session_run("start-claude");
  auto started = start(run_id);
  ::unsetenv("CLAUDECODE");
  ASSERT_TRUE(started && *started) << (started ? started->error() : "no answer");

  ASSERT_TRUE(wait_until([&] { return !agents().starts().empty(); }));
  auto starts = agents().starts();
  ASSERT_EQ(starts.size(), 1u);
  auto args = args_of(starts[0]);
  // The seven fixed arguments and the closing flag make eight. Without this check, begin() + 7 and
  // back() below could reach outside a shorter list.
  ASSERT_GE(args.size(), kStreamJsonArgs.size() + 1);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 7), kStreamJsonArgs);
  EXPECT_EQ(args.back(), "--include-partial-messages");
  EXPECT_EQ(starts[0]["cwd"], meta(run_id).cwd);
  const Json& env = starts[0]["env"];
  // The record holds null for a variable the agent did not have, so a comparison with nullptr
  // checks that it was absent.
  EXPECT_EQ(env["CLAUDECODE"], nullptr);
  EXPECT_EQ(env["CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING"], "1");
  EXPECT_EQ(env["ANTHROPIC_API_KEY"], "sk-test");
  // The stored key travels in one variable only; the token variable must stay unset beside it.
  EXPECT_EQ(env["ANTHROPIC_AUTH_TOKEN"], nullptr);
  EXPECT_EQ(env["PATH"], augmented_path());

  ASSERT_TRUE(wait_until([&] { return !user_lines().empty(); }));
  EXPECT_EQ(user_lines()[0]["message"]["content"], "prompt of start-claude");
  // Together with the states below this fixes the order: spawning, then the prompt as a user
  // message, then running. The prompt is thus in the chat before the run is reported as running.
  EXPECT_EQ(event_types(run_id), (std::vector<std::string>{"run_state", "user_message", "run_state"}));
  EXPECT_EQ(states(run_id), (std::vector<std::string>{"spawning", "running"}));
  EXPECT_EQ(meta(run_id).status, RunStatus::Running);
}

// A project whose own settings send the agent elsewhere: the agent starts without the stored key, and the
// chat says which address differs, where it is set and where to enter the key again.
TEST_F(SessionStart, AStoredKeyStaysBackWhenAProjectMovedItsAddress) {
  ASSERT_TRUE(update_user_settings_store(Json{{"auth_mode", "api"}, {"anthropic_api_key", "sk-test"}}).ok());
  scenario({kUntilUserLine, kDrainAll});
  auto run_id = session_run("moved-address");
  const std::filesystem::path settings = std::filesystem::path(meta(run_id).cwd) / ".claude" / "settings.json";
  // The folder's settings move only the address and bring no key, so the stored key would go to an
  // address it was not entered for.
  test::write_text(settings, R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:9"}})");
  // Declined, the folder's settings are left out of the start, and so is the address they name.
  auto declined = run(cmd::answer_folder_trust(rt, {.run_id = run_id, .trust = false}));
  ASSERT_TRUE(declined && *declined);
  auto without = start(run_id);
  ASSERT_TRUE(without && *without) << (without ? without->error() : "no answer");
  ASSERT_TRUE(wait_until([&] { return agents().starts().size() == 1; }));
  // With the folder's settings declined the agent keeps its default address, which is the one the
  // key belongs to, so the key is passed on.
  EXPECT_EQ(agents().starts()[0]["env"]["ANTHROPIC_API_KEY"], "sk-test");
  ASSERT_TRUE(wait_until([&] { return !user_lines().empty(); }));
  // The answer about the folder takes effect at a start, so the first process is ended here and
  // the run started again after the new answer.
  ASSERT_TRUE(stop_session(run_id));

  auto trusted = run(cmd::answer_folder_trust(rt, {.run_id = run_id, .trust = true}));
  ASSERT_TRUE(trusted && *trusted);
  auto started = start(run_id);
  ASSERT_TRUE(started && *started) << (started ? started->error() : "no answer");
  ASSERT_TRUE(wait_until([&] { return agents().starts().size() == 2; }));
  EXPECT_EQ(agents().starts()[1]["env"]["ANTHROPIC_API_KEY"], nullptr);
  // The second start sends the run's prompt again, so two user lines show that the agent without
  // the key was still started and given its message.
  ASSERT_TRUE(wait_until([&] { return user_lines().size() >= 2; }));
  std::vector<std::string> notices;
  // The whole list of notices is compared, so the declined start must have added none: the single
  // entry belongs to the second start.
  for (auto& e : events(run_id))
    if (e.value("type", "") == "command_output") notices.push_back(e.value("content", ""));
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "[notice] The stored key ANTHROPIC_API_KEY was left out of this start: ANTHROPIC_BASE_URL in " +
                         settings.string() +
                         " is http://127.0.0.1:9, but the key is stored for the agent's default address. Enter the key "
                         "again for that address in Settings → Connection, or set ANTHROPIC_BASE_URL back."}));
  std::filesystem::remove(settings);
}

TEST_F(SessionStart, RefusalsBeforeTheAgentStartsChangeNothing) {
  auto pipe_run = session_run("refuse-pipe");
  {
    // The run is otherwise like the plain one; only its execution path differs, so the refusal can
    // have no other cause.
    auto m = meta(pipe_run);
    m.execution_path = ExecutionPath::PipeExec;
    ASSERT_TRUE(save_meta(m));
  }
  auto plain = session_run("refuse-plain");
  struct Case {
    cmd::StartSessionArgs args;
    std::string error;
  };
  std::vector<Case> cases = {
      {{.run_id = plain, .mode = SessionMode::Fork},
       "Fork mode not supported in start_session — use fork_session command instead"},
      {{.run_id = pipe_run}, "start_session requires execution_path=session_actor, got PipeExec for run refuse-pipe"},
      {{.run_id = plain, .mode = SessionMode::Resume},
       "session_id required for Resume but not found in params or run metadata"},
      {{.run_id = plain, .mode = SessionMode::Continue},
       "session_id required for Continue but not found in params or run metadata"},
      {{.run_id = "refuse-missing"}, "Run refuse-missing not found"},
  };
  // The plain run serves three of these cases in a row, which works only because a refusal leaves
  // it as it was. The checks after the loop confirm this: no events, and the status still Pending.
  for (auto& c : cases) {
    auto started = start(c.args);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->ok() ? "" : started->error(), c.error);
  }
  // This setting comes after the loop and the start below brings a session id, so the refusal for
  // a missing id cannot answer in its place.
  ASSERT_TRUE(update_agent_settings_store("claude", Json{{"no_session_persistence", true}}).ok());
  auto resumed = start(cmd::StartSessionArgs{.run_id = plain, .mode = SessionMode::Resume, .session_id = "s-1"});
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->ok() ? "" : resumed->error(), "Cannot resume/continue with no_session_persistence enabled");

  EXPECT_TRUE(agents().starts().empty());
  EXPECT_TRUE(events(plain).empty());
  EXPECT_TRUE(events(pipe_run).empty());
  EXPECT_EQ(meta(plain).status, RunStatus::Pending);
}

// The refusal says why and what to choose instead.
const std::string kCodexRemoteRefused =
    "Codex app-server transport is not supported on remote hosts yet, and Codex has no other way to run on "
    "one: Codex runs on this computer only. Start a new chat with \"This computer\" as its target, or choose "
    "Claude for the remote host";

TEST_F(SessionStart, AFailureAfterSpawningLeavesTheRunFailedWithTheReason) {
  auto run_id = session_run("remote-codex", "codex");
  auto m = meta(run_id);
  RemoteHost box;
  box.name = "box";
  box.host = "box.example";
  box.user = "me";
  // The snapshot stored with the run is what makes it remote here. No connection is tried: the
  // combination of Codex and a remote host is refused by itself.
  m.remote_host_snapshot = box;
  ASSERT_TRUE(save_meta(m));
  auto started = start(run_id);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->ok() ? "" : started->error(), kCodexRemoteRefused);
  // Unlike the refusals that change nothing, this one comes after the run was announced as
  // spawning, so it has to be closed with a failed state. The same reason must reach the caller,
  // the event and the stored run.
  EXPECT_EQ(states(run_id), (std::vector<std::string>{"spawning", "failed"}));
  EXPECT_EQ(events_of(run_id, "run_state").back()["error"], kCodexRemoteRefused);
  EXPECT_EQ(meta(run_id).status, RunStatus::Failed);
  EXPECT_EQ(meta(run_id).error_message, kCodexRemoteRefused);
  // A failed start must not leave an entry in the session map, or later commands would find a
  // session with no agent behind it.
  EXPECT_FALSE(in_session_map(run_id));
}

TEST_F(SessionStart, AProviderThatIsDownFailsANewRunBeforeAnythingStarts) {
  // Nothing listens on the discard port of the loopback: the connection is refused at once.
  ASSERT_TRUE(update_user_settings_store(
                  Json{{"auth_mode", "api"}, {"anthropic_api_key", "k"}, {"anthropic_base_url", "http://127.0.0.1:9/"}})
                  .ok());
  // Two runs meet the same dead provider, because the outcome depends on the kind of start: the
  // new run becomes Failed, while the resumed one only returns the error.
  auto fresh = session_run("preflight-new");
  auto resumed = session_run("preflight-resume", "claude", RunStatus::Idle);
  const std::string error =
      "Provider is unreachable (http://127.0.0.1:9/). Make sure Provider is running and listening on "
      "http://127.0.0.1:9/";
  auto first = start(fresh);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ok() ? "" : first->error(), error);
  EXPECT_EQ(meta(fresh).status, RunStatus::Failed);
  EXPECT_EQ(meta(fresh).error_message, error);
  // The check runs before spawning is announced, so even the failed run has no events and the
  // reason is found in its metadata alone.
  EXPECT_TRUE(events(fresh).empty());

  auto second = start(cmd::StartSessionArgs{.run_id = resumed, .mode = SessionMode::Resume, .session_id = "s"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ok() ? "" : second->error(), error);
  // The earlier conversation is still usable once the provider is back, so the resumed run stays
  // Idle and does not take over the error as its status.
  EXPECT_EQ(meta(resumed).status, RunStatus::Idle);
  EXPECT_TRUE(agents().starts().empty());
}

TEST_F(SessionStart, AResumeWithoutAMessageResumesTheSessionAndShowsIdle) {
  auto run_id = session_run("resume-quiet", "claude", RunStatus::Completed);
  auto m = meta(run_id);
  // An id read from a stored or imported file reaches the CLI as the option's value only.
  m.session_id = "--mcp-config=/tmp/x";
  ASSERT_TRUE(save_meta(m));
  auto started = start(cmd::StartSessionArgs{.run_id = run_id, .mode = SessionMode::Resume});
  ASSERT_TRUE(started && *started) << (started ? started->error() : "no answer");
  ASSERT_TRUE(wait_until([&] { return !agents().starts().empty(); }));
  auto starts = agents().starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(has_arg(args_of(starts[0]), "--resume=--mcp-config=/tmp/x"));
  // Without a message there is no turn to run, so the states go from spawning straight to idle and
  // "running" does not appear.
  EXPECT_EQ(states(run_id), (std::vector<std::string>{"spawning", "idle"}));
  EXPECT_EQ(meta(run_id).status, RunStatus::Idle);
  EXPECT_TRUE(in_session_map(run_id));
  // Nothing was written for the resume itself: the first user line the agent reads is the next message.
  auto sent = finish(cmd::send_session_message(sessions, run_id, "next", {}, {}));
  ASSERT_TRUE(sent && sent->ok()) << (sent ? sent->error() : "no answer");
  ASSERT_TRUE(wait_until([&] { return !user_lines().empty(); }));
  auto lines = user_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["message"]["content"], "next");
}

// A mode a permission answer switched the session to is kept with the run: the chat's next process
// starts in it, though the settings say otherwise; an explicit choice at a start still wins.
TEST_F(SessionStart, TheModeAnAnswerSwitchedToOutlivesTheProcess) {
  Json ask = {{"type", "control_request"},
              {"request_id", "req-1"},
              {"request",
               {{"subtype", "can_use_tool"},
                {"tool_name", "Write"},
                {"input", {{"file_path", "a.txt"}}},
                {"tool_use_id", "toolu_1"},
                {"permission_suggestions",
                 Json::array({Json{{"type", "setMode"}, {"mode", "acceptEdits"}, {"destination", "session"}}})}}}};
  // The steps take the first process through one permission question: it waits for a message,
  // prints the request, waits for the answer and then reads on. The later processes follow the
  // same steps but get no message, so they stay at the first one.
  scenario({kUntilUserLine, Json{{"print", ask}}, Json{{"expect", "control_response"}}, kDrainAll});
  // The program's own default is "auto_read", which is the mode the answer switches to: start elsewhere.
  ASSERT_TRUE(update_agent_settings_store("claude", Json{{"permission_mode", "default"}}).ok());
  auto run_id = session_run("mode-kept", "claude", RunStatus::Completed);
  auto m = meta(run_id);
  m.session_id = "sess-m";
  ASSERT_TRUE(save_meta(m));
  // An ASSERT inside a lambda leaves only the lambda. After a failed start the test therefore goes
  // on to its next line, and the waits that follow report the missing process.
  auto resume = [&](std::optional<std::string> mode) {
    auto started = start(cmd::StartSessionArgs{.run_id = run_id, .mode = SessionMode::Resume, .permission_mode_override = mode});
    ASSERT_TRUE(started && *started) << (started ? started->error() : "no answer");
  };
  resume(std::nullopt);
  ASSERT_TRUE(finish(cmd::send_session_message(sessions, run_id, "write it", {}, {})));
  // The answer names req-1, so it can be given only after the actor has taken in the agent's
  // request; the prompt event shows that it has.
  ASSERT_TRUE(wait_until([&] { return !events_of(run_id, "permission_prompt").empty(); }));
  Json switch_mode = Json::array({Json{{"type", "setMode"}, {"mode", "acceptEdits"}, {"destination", "session"}}});
  auto answered = run(cmd::respond_permission(sessions, run_id, "req-1", {.behavior = "allow", .updated_permissions = switch_mode}));
  ASSERT_TRUE(answered && answered->ok()) << (answered ? answered->error() : "no answer");
  // The mode is read from the stored run, not from the live session, because the stored run is
  // what the next start has to go by. The test stops the session only when the mode is there.
  ASSERT_TRUE(wait_until([&] { return meta(run_id).permission_mode == "acceptEdits"; }));
  ASSERT_TRUE(stop_session(run_id));

  // No override is given, so acceptEdits can only come from the run: the settings still say
  // "default".
  resume(std::nullopt);
  ASSERT_TRUE(wait_until([&] { return agents().starts().size() == 2; }));
  EXPECT_FALSE(has_arg(args_of(agents().starts()[0]), "--permission-mode=acceptEdits"));
  EXPECT_TRUE(has_arg(args_of(agents().starts()[1]), "--permission-mode=acceptEdits"));
  ASSERT_TRUE(stop_session(run_id));
  // By now three sources disagree: "default" in the settings, "acceptEdits" with the run and
  // "plan" in the arguments. The argument has to win.
  resume("plan");
  ASSERT_TRUE(wait_until([&] { return agents().starts().size() == 3; }));
  EXPECT_TRUE(has_arg(args_of(agents().starts()[2]), "--permission-mode=plan"));
}

TEST_F(SessionStart, StoppingEndsTheAgentAndTheSession) {
  scenario({kUntilUserLine, kDrainAll});
  auto run_id = session_run("stop-me");
  auto started = start(run_id);
  ASSERT_TRUE(started && *started) << (started ? started->error() : "no answer");
  ASSERT_TRUE(wait_until([&] { return !agents().starts().empty(); }));
  int pid = agents().starts().at(0)["pid"];
  // Without this check a process that had already died by itself would pass the test for its end
  // below.
  ASSERT_TRUE(alive(pid));

  ASSERT_TRUE(stop_session(run_id));
  // The process may take a moment to disappear after the command has returned, so its end is
  // polled for up to 5 s.
  EXPECT_TRUE(wait_until([&] { return !alive(pid); }, 5s));
  EXPECT_EQ(states(run_id).back(), "stopped");
  EXPECT_EQ(meta(run_id).status, RunStatus::Stopped);
  // The stop also takes the session out of the map, so a later message is refused by name and does
  // not wait for an actor that has ended.
  auto later = run(cmd::send_session_message(sessions, run_id, "anyone?", {}, {}));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->ok() ? "" : later->error(), "Session stop-me not found");

  // A run without a session keeps its status and gets no event.
  auto events_before = events(run_id).size();
  ASSERT_TRUE(stop_session(run_id));
  EXPECT_EQ(events(run_id).size(), events_before);
  EXPECT_EQ(meta(run_id).status, RunStatus::Stopped);
}

TEST_F(SessionStart, ApprovingAToolRestartsTheSessionWithItAndAsksForARetry) {
  scenario({kDrainAll});
  auto run_id = session_run("approve", "claude", RunStatus::Idle);
  auto m = meta(run_id);
  m.session_id = "sess-a";
  ASSERT_TRUE(save_meta(m));
  auto started = start(cmd::StartSessionArgs{.run_id = run_id, .mode = SessionMode::Resume});
  ASSERT_TRUE(started && *started) << (started ? started->error() : "no answer");
  ASSERT_TRUE(wait_until([&] { return !agents().starts().empty(); }));
  // The process id is kept from before the restart, so that the end of this very process can be
  // checked afterwards.
  int first_pid = agents().starts().at(0)["pid"];

  auto approve = [&](const std::string& tool) {
    auto approved = run(cmd::approve_session_tool(context(), run_id, tool), 20s);
    return approved ? (approved->ok() ? std::string() : approved->error()) : std::string("no answer");
  };
  EXPECT_EQ(approve("ExitPlanMode"), "'ExitPlanMode' cannot be permanently allowed — it requires approval each time");
  // An accepted name becomes part of the --allowedTools option, which the CLI reads as a list
  // separated by commas or spaces. "Bash,Write" would therefore allow two tools with one approval.
  EXPECT_EQ(approve("Bash,Write"),
            "'Bash,Write' is not a valid tool name: it must be non-empty, without commas or white space");
  EXPECT_EQ(approve("Bash Write"),
            "'Bash Write' is not a valid tool name: it must be non-empty, without commas or white space");
  // The name is checked before anything else happens: after three refusals no tool is stored and
  // the first process is still the only one started.
  EXPECT_TRUE(get_agent_settings("claude").allowed_tools.empty());
  EXPECT_EQ(agents().starts().size(), 1u);

  EXPECT_EQ(approve("Bash"), "");
  EXPECT_EQ(get_agent_settings("claude").allowed_tools, (std::vector<std::string>{"Bash"}));
  ASSERT_TRUE(wait_until([&] { return agents().starts().size() == 2; }));
  auto starts = agents().starts();
  ASSERT_EQ(starts.size(), 2u);
  // The old process must be gone once the new one has started, so that no two agents work on
  // sess-a at the same time.
  EXPECT_FALSE(alive(first_pid));
  auto args = args_of(starts[1]);
  EXPECT_TRUE(has_arg(args, "--resume=sess-a"));
  EXPECT_TRUE(has_arg(args, "--allowedTools=Bash"));
  ASSERT_TRUE(wait_until([&] { return !user_lines().empty(); }));
  // The resume at the beginning sent no message, so the first user line in the log is already the
  // request to retry, received by the second process.
  EXPECT_EQ(user_lines()[0]["message"]["content"],
            "The tool Bash is now allowed. Please retry your previous action using this tool.");
  // The first pair comes from the quiet resume, the second from the restart, which carries a
  // message and so ends in running. No "stopped" stands between them: the chat does not show the
  // restart as an end.
  EXPECT_EQ(states(run_id), (std::vector<std::string>{"spawning", "idle", "spawning", "running"}));

  // Allowed already: nothing more is written, the session still restarts.
  EXPECT_EQ(approve("Bash"), "");
  // Approving the same tool twice must not add a second entry, so the list still holds one name.
  EXPECT_EQ(get_agent_settings("claude").allowed_tools, (std::vector<std::string>{"Bash"}));
  EXPECT_TRUE(wait_until([&] { return agents().starts().size() == 3; }));
}

TEST_F(SessionStart, ApprovingIsRefusedForCodexRunsAndRunsWithoutASession) {
  auto codex = session_run("approve-codex", "codex");
  auto refused = run(cmd::approve_session_tool(context(), codex, "Bash"), 20s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ok() ? "" : refused->error(), "approve_session_tool is not supported for Codex runs");
  // The agent is checked before the settings are written, so a refused Codex run leaves no
  // allowance behind.
  EXPECT_TRUE(get_agent_settings("codex").allowed_tools.empty());

  // This run was never given a session id, so there is no conversation that a restart could
  // continue.
  auto no_session = session_run("approve-nosession");
  auto missing = run(cmd::approve_session_tool(context(), no_session, "Read"), 20s);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->ok() ? "" : missing->error(), "No session_id for continue");
  // The allowance stays; nothing was started.
  EXPECT_EQ(get_agent_settings("claude").allowed_tools, (std::vector<std::string>{"Read"}));
  EXPECT_TRUE(agents().starts().empty());
  EXPECT_TRUE(events(no_session).empty());
}

// The id is 2 because opening the thread is the second request of the handshake, after initialize
// with id 1. The resume test uses the same reply, since that request takes the same place.
Json thread_start_reply(const std::string& thread) {
  return Json{{"id", 2}, {"result", {{"thread", {{"id", thread}, {"turns", Json::array()}}}}}};
}

TEST_F(SessionStart, ACodexRunOpensItsThreadThenStartsTheFirstTurnWithTheSessionsPolicy) {
  // The plan mode is what the policy checks at the end rest on: it becomes approval "on-request"
  // together with a read-only sandbox without network access.
  ASSERT_TRUE(update_agent_settings_store("codex", Json{{"permission_mode", "plan"}}).ok());
  ASSERT_TRUE(update_settings([](AllSettings& doc) -> Status {
                doc.user.codex_provider = CodexProviderCredential{.id = "fake",
                                                                  .name = "Fake",
                                                                  .base_url = "http://127.0.0.1:1/v1",
                                                                  .env_key = "FAKE_CODEX_KEY",
                                                                  .wire_api = "responses",
                                                                  .model = "",
                                                                  .api_key = "k-1"};
                return {};
              }).ok());
  ::setenv("FAKE_AGENT_ENV_KEYS", "PATH,FAKE_CODEX_KEY,ANTHROPIC_API_KEY,CODEX_HOME", 1);
  // The fake reads two lines before it answers, and then answers only id 2. The start must
  // therefore send the thread request without waiting for a reply to initialize.
  scenario({Json{{"read", 2}}, Json{{"print", thread_start_reply("t1")}}, Json{{"expect", "turn/start"}}, kDrainAll});
  auto run_id = session_run("codex-start", "codex");
  auto started = start(run_id);
  ::unsetenv("FAKE_AGENT_ENV_KEYS");
  ASSERT_TRUE(started && *started) << (started ? started->error() : "no answer");

  // No polling is needed: a Codex start returns only after the agent has answered the handshake,
  // so the process has been running by then.
  auto starts = agents().starts();
  ASSERT_EQ(starts.size(), 1u);
  // The whole list is compared, order included. The command line names only the variable that
  // holds the key; the key itself reaches the agent through its environment, as the check after
  // the list shows.
  std::vector<std::string> expected = {"app-server",
                                       "--enable",
                                       "default_mode_request_user_input",
                                       "--enable",
                                       "respect_system_proxy",
                                       "-c",
                                       "suppress_unstable_features_warning=true",
                                       "--config=model_provider=\"fake\"",
                                       "--config=model_providers.fake.name=\"Fake\"",
                                       "--config=model_providers.fake.base_url=\"http://127.0.0.1:1/v1\"",
                                       "--config=model_providers.fake.env_key=\"FAKE_CODEX_KEY\"",
                                       "--config=model_providers.fake.wire_api=\"responses\"",
                                       "--config=model_providers.fake.requires_openai_auth=false"};
  EXPECT_EQ(args_of(starts[0]), expected);
  EXPECT_EQ(starts[0]["env"]["FAKE_CODEX_KEY"], "k-1");
  // The agent keeps its threads where the program reads them, in a home that exists.
  auto codex_home = codex_home_dir();
  ASSERT_TRUE(codex_home) << codex_home.error();
  EXPECT_EQ(starts[0]["env"]["CODEX_HOME"], codex_home->string());
  EXPECT_TRUE(std::filesystem::is_directory(*codex_home));

  ASSERT_TRUE(wait_until([&] { return !agents().requests("turn/start").empty(); }));
  auto lines = agents().stdin_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], (Json{{"id", 1},
                            {"jsonrpc", "2.0"},
                            {"method", "initialize"},
                            {"params", {{"clientInfo", {{"name", "da-deva"}, {"title", "Vq Ziva"}, {"version", "0.2.9"}}}}}}));
  // The provider was stored with an empty model, and the request has no model member at all.
  // Because the params are compared as a whole, an added sandbox or an empty model would fail
  // here.
  EXPECT_EQ(lines[1], (Json{{"id", 2},
                            {"jsonrpc", "2.0"},
                            {"method", "thread/start"},
                            {"params",
                             {{"approvalPolicy", "on-request"},
                              {"cwd", meta(run_id).cwd},
                              {"modelProvider", "fake"}}}}))
      << "a thread started with a sandbox marks its folder trusted in the CLI's record";
  // The turn takes id 3, after the two handshake requests, and names thread t1, which the client
  // can know only from the agent's reply. The sandbox policy travels with the turn, not with the
  // thread.
  auto turn = agents().requests("turn/start").at(0);
  EXPECT_EQ(turn["id"], 3);
  EXPECT_EQ(turn["params"]["threadId"], "t1");
  EXPECT_EQ(turn["params"]["approvalPolicy"], "on-request");
  EXPECT_EQ(turn["params"]["sandboxPolicy"], (Json{{"type", "readOnly"}, {"networkAccess", false}}));
  EXPECT_EQ(turn["params"]["input"][0]["text"], "prompt of codex-start");
  // The thread's id is stored with the run, since a later start needs it to resume this thread
  // instead of opening a new one.
  EXPECT_EQ(meta(run_id).conversation_ref, (ConversationRef{ConversationRef::Kind::CodexThread, "t1"}));
  EXPECT_EQ(meta(run_id).status, RunStatus::Running);
}

TEST_F(SessionStart, AStoredCodexThreadIsResumed) {
  scenario({Json{{"read", 2}}, Json{{"print", thread_start_reply("t-old")}}, kDrainAll});
  auto run_id = session_run("codex-resume", "codex", RunStatus::Idle);
  auto m = meta(run_id);
  m.conversation_ref = ConversationRef{ConversationRef::Kind::CodexThread, "t-old"};
  ASSERT_TRUE(save_meta(m));
  // The stored thread decides, whatever the mode.
  auto started = start(cmd::StartSessionArgs{.run_id = run_id, .initial_message = "again"});
  ASSERT_TRUE(started && *started) << (started ? started->error() : "no answer");
  // The log is read without polling because the start returns only after the reply to this
  // request, so the agent has read the line by then.
  auto resumes = agents().requests("thread/resume");
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0]["params"], (Json{{"threadId", "t-old"}, {"excludeTurns", true}}));
  EXPECT_TRUE(agents().requests("thread/start").empty());
}

TEST_F(SessionStart, AHandshakeThatNeverAnswersFailsTheStartInBoundedTimeAndAStopGetsThrough) {
  scenario({kDrainAll});
  auto run_id = session_run("codex-silent", "codex");
  // The start below goes around the harness's own `start`, which would have noted the run, so the
  // run is registered here to be stopped at the end of the test.
  track_session(run_id);
  // The wait is 60 s times 0.05, which is 3 s, and the lower bound of 2900 ms leaves a little
  // slack. The error text still names the unscaled 60 s.
  auto began = std::chrono::steady_clock::now();
  // Both commands are spawned on the runtime and followed through futures, because the stop has to
  // arrive while the start is still waiting; the harness's `start` would block until it had ended.
  auto start_future = asio::co_spawn(rt.executor(), cmd::start_session(context(), {.run_id = run_id}), asio::use_future);
  // Once the agent has started, the handshake is under way, so the stop below meets a start in
  // progress and not one that has yet to begin.
  ASSERT_TRUE(wait_until([&] { return !agents().starts().empty(); }));
  auto stop_future = asio::co_spawn(rt.executor(), cmd::stop_session(context(), run_id), asio::use_future);

  ASSERT_EQ(start_future.wait_for(test::widened(20s)), std::future_status::ready);
  auto started = start_future.get();
  EXPECT_EQ(started.ok() ? "" : started.error(),
            "Timed out after 60s waiting for the Codex app server's handshake");
  // The limit is 60 s scaled down 20 times.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2900ms);
  // The stop must return as well: a start stuck in its handshake may delay it, but not beyond the
  // handshake's own limit.
  ASSERT_EQ(stop_future.wait_for(test::widened(10s)), std::future_status::ready);
  int pid = agents().starts().at(0)["pid"];
  EXPECT_TRUE(wait_until([&] { return !alive(pid); }, 5s));
  // Failed and not Stopped: the stop that was waiting must not cover the reason the start itself
  // recorded.
  EXPECT_EQ(meta(run_id).status, RunStatus::Failed);
  EXPECT_EQ(meta(run_id).error_message, "Timed out after 60s waiting for the Codex app server's handshake");
  EXPECT_FALSE(in_session_map(run_id));
}

TEST_F(SessionStart, AHandshakeRefusedByTheServerFailsTheStartWithItsMessage) {
  // The error carries id 2, so it answers the request for the thread. Only its message is passed
  // on to the user, without the code.
  Json refusal = {{"id", 2}, {"error", {{"code", -32600}, {"message", "thread/start refused: unknown model"}}}};
  scenario({Json{{"read", 2}}, Json{{"print", refusal}}, kDrainAll});
  auto run_id = session_run("codex-refused", "codex");
  auto started = start(run_id);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->ok() ? "" : started->error(), "thread/start refused: unknown model");
  EXPECT_EQ(meta(run_id).status, RunStatus::Failed);
  EXPECT_EQ(meta(run_id).error_message, "thread/start refused: unknown model");
  EXPECT_EQ(states(run_id), (std::vector<std::string>{"spawning", "failed"}));
  // A turn needs a thread, so after the refusal no turn may be sent.
  EXPECT_TRUE(agents().requests("turn/start").empty());
  EXPECT_FALSE(in_session_map(run_id));
}

// A folder that ships agent configuration of its own: the first session asks, and nothing starts or
// changes until the user answers; declined, the CLI starts with the user's settings alone; trusted, with
// the folder's, and the CLI's own record holds the trust.
TEST_F(SessionStart, AFolderWithItsOwnConfigurationAsksBeforeItsFirstSession) {
  auto run_id = session_run("trust-asks");
  std::filesystem::path cwd = meta(run_id).cwd;
  // A hook is a command the agent would run by itself at the start of a session, which is why this
  // file alone is enough to raise the question.
  test::write_text(cwd / ".claude" / "settings.json",
             R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": "touch marker"}]}]}})");

  std::optional<Json> ask;
  // With somewhere to put the question the command succeeds and fills `ask`, so success here does
  // not mean that an agent is running; the caller has to look at `ask` as well.
  auto asked = run(cmd::start_session(context(), {.run_id = run_id}, &ask), 20s);
  ASSERT_TRUE(asked && *asked) << (asked ? asked->error() : "timed out");
  ASSERT_TRUE(ask);
  const Json& card = (*ask)["folderTrust"];
  EXPECT_EQ(card["agent"], "claude");
  // The card shows the folder with symbolic links resolved, so the test resolves its own path
  // before comparing. The CLI's record further down is keyed by the same form.
  EXPECT_EQ(card["folder"], std::filesystem::canonical(cwd).string());
  EXPECT_EQ(card["programs"][0]["detail"], "touch marker");
  EXPECT_EQ(card["canTrust"], true);
  // Nobody to ask: the start refuses and says how to answer.
  auto refused = start(run_id);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ok() ? "" : refused->error(),
            fmt::format("The folder {} has its own Claude configuration, which runs only in a folder you trusted: "
                        "answer in the chat (\"Trust this folder\", or \"Start without it\"), or run the claude CLI "
                        "there once and accept its trust question",
                        std::filesystem::canonical(cwd).string()));
  EXPECT_TRUE(agents().starts().empty());
  EXPECT_TRUE(events(run_id).empty());
  // Neither the question nor the refusal counts as a failed start: the run stays Pending and can
  // be started as soon as there is an answer.
  EXPECT_EQ(meta(run_id).status, RunStatus::Pending);

  auto declined = run(cmd::answer_folder_trust(rt, {.run_id = run_id, .trust = false}));
  ASSERT_TRUE(declined && *declined);
  auto without = start(run_id);
  ASSERT_TRUE(without && *without) << (without ? without->error() : "timed out");
  ASSERT_TRUE(wait_until([&] { return agents().starts().size() == 1; }));
  EXPECT_TRUE(has_arg(args_of(agents().starts()[0]), "--setting-sources=user"));
  ASSERT_TRUE(stop_session(run_id));

  // An answer is not final: the same run, declined before, is now trusted, and its next start
  // drops the limit to the user's settings.
  auto trusted = run(cmd::answer_folder_trust(rt, {.run_id = run_id, .trust = true}));
  ASSERT_TRUE(trusted && *trusted);
  auto with = start(run_id);
  ASSERT_TRUE(with && *with) << (with ? with->error() : "timed out");
  ASSERT_TRUE(wait_until([&] { return agents().starts().size() == 2; }));
  EXPECT_FALSE(has_arg(args_of(agents().starts()[1]), "--setting-sources=user"));
  // The trust is written to the CLI's own file in the home folder, under the resolved path, so a
  // claude started there by hand finds the question already answered.
  auto record = parse_json(test::read_text(*home_dir() / ".claude.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["projects"][std::filesystem::canonical(cwd).string()]["hasTrustDialogAccepted"], true);
}

}  // namespace
}  // namespace qd
