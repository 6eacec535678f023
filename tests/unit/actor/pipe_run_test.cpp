// The run task of one process per message, driven through `send_chat_message` with the fake agents:
// what reaches the web view, the legacy lines and bus events of the log, the run's final status, the
// Codex thread bookkeeping, stops, time limits and messages that overlap.
#include <fstream>

#include "agent/codex/codex_exec_parser.hpp"
#include "agent/pipe/pipe_run.hpp"
#include "commands/events.hpp"
#include "commands/runs.hpp"
#include "history/builder.hpp"
#include "history/entry.hpp"
#include "history/layout.hpp"
#include "import/codex_sessions.hpp"
#include "pipe_harness.hpp"

namespace qd {
namespace {

using test::PipeTest;

// Tests that need a second run send it under another literal id, so that logs, metas and process
// counts of the two stay apart within one fixture.
const std::string kPipeRun = "11111111-1111-4111-8111-111111111111";

// The text is parsed here, so a malformed literal throws in the test itself instead of reaching
// the fake agent as a broken step.
Json exec_line(const char* text) { return Json{{"print", Json::parse(text)}}; }

// The browsers following the run get the same output events as the web view, each named by its run.
TEST_F(PipeTest, TheOutputEventsReachTheBrowsersFollowingTheRun) {
  pipe_run(kPipeRun, "claude");
  scenario({{{"write", "hello"}}});
  // The subscription comes before the send, so no event of this message can be published while
  // nobody listens.
  BroadcastReceiver live = emitter->channels().live.subscribe();
  ASSERT_TRUE(send(kPipeRun, "hi").ok());
  ASSERT_TRUE(wait_chat_done());
  std::vector<std::string> seen;
  // The channel gets each event just after the web view does, so the last one may still be on its way.
  (void)wait_until([&] {
    // `try_recv` does not wait: the loop takes what has arrived and ends at the first result that
    // is not a message. The surrounding wait calls it again, and `seen` keeps growing from one
    // call to the next.
    for (BroadcastRecv got = live.try_recv(); got.kind == BroadcastRecv::Kind::Message; got = live.try_recv()) {
      const BroadcastMessage& m = *got.message;
      // Bus events and status changes travel on the same channel. They are skipped so that the
      // exact comparison below covers the output events alone.
      if (m.event == "bus-event" || m.event == "qrl:status-changed") continue;
      EXPECT_EQ(m.run_id, kPipeRun) << m.event;
      seen.push_back(m.event + " " + *m.payload);
    }
    // The result of the wait is ignored on purpose: if "chat-done" does not come, the comparison
    // below fails and shows which events did arrive.
    return !seen.empty() && seen.back().starts_with("chat-done");
  });
  // Payloads are compared as text, so a change in key order or spacing fails here even when the
  // JSON value stays equal.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(run-event {"run_id":")" + kPipeRun + R"(","type":"stdout","text":"hello"})",
                      R"(chat-delta {"text":"hello"})",
                      R"(chat-done {"ok":true,"code":0})",
                  }));
}

TEST_F(PipeTest, ClaudePrintsHelloAndTheRunCompletes) {
  pipe_run(kPipeRun, "claude");
  ::setenv("CLAUDECODE", "1", 1);
  // The variable is set in this process before the send because the agent's environment is built
  // from it. Without that, the check for its absence at the end of the test would prove nothing.
  scenario({{{"write", "hello"}}});
  // The message carries blanks and a newline at its ends. The log, the bus event and the argument
  // are all expected to hold the trimmed "hi there".
  ASSERT_TRUE(send(kPipeRun, "  hi there \n", std::nullopt, "c-1").ok());
  ASSERT_TRUE(wait_chat_done());
  ::unsetenv("CLAUDECODE");

  EXPECT_EQ(shell_events("run-event"), (std::vector<Json>{{{"run_id", kPipeRun}, {"type", "stdout"}, {"text", "hello"}}}));
  EXPECT_EQ(shell_events("chat-delta"), (std::vector<Json>{{{"text", "hello"}}}));
  EXPECT_EQ(shell_events("chat-done"), (std::vector<Json>{{{"ok", true}, {"code", 0}}}));

  // The order of the legacy lines is part of the expectation: the message, the start, the output
  // as it streamed, the same output gathered as the assistant's reply, and last the exit. The
  // count is asserted first, so the indexes below stay in range.
  auto lines = legacy(kPipeRun);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].first, "user");
  EXPECT_EQ(lines[0].second, (Json{{"text", "hi there"}, {"source", "ui_chat"}, {"attachments", Json::array()}}));
  EXPECT_EQ(lines[1].first, "system");
  // The start line holds the full command, so its beginning alone is compared and a further option
  // after `--print` does not break the test.
  EXPECT_TRUE(lines[1].second["message"].get<std::string>().starts_with("Started " + test::built_program("claude").string() +
                                                                      " --print"));
  EXPECT_EQ(lines[2], (std::pair<std::string, Json>{"stdout", {{"text", "hello"}, {"source", "ui_chat"}}}));
  EXPECT_EQ(lines[3], (std::pair<std::string, Json>{"assistant", {{"text", "hello"}, {"source", "ui_chat"}}}));
  EXPECT_EQ(lines[4], (std::pair<std::string, Json>{"system", {{"message", "Process exited with code 0"}, {"source", "ui_chat"}}}));

  auto users = events_of(kPipeRun, "user_message");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0], (Json{{"type", "user_message"}, {"run_id", kPipeRun}, {"text", "hi there"}, {"client_uuid", "c-1"}}));
  // The whole list is compared, so this also states that a Claude message adds one `run_state` at
  // its end and none at its start.
  EXPECT_EQ(events_of(kPipeRun, "run_state"),
            (std::vector<Json>{{{"type", "run_state"}, {"run_id", kPipeRun}, {"state", "completed"}, {"exit_code", 0}, {"error", nullptr}}}));
  auto m = meta(kPipeRun);
  EXPECT_EQ(m.status, RunStatus::Completed);
  EXPECT_EQ(m.exit_code, 0);
  EXPECT_TRUE(m.ended_at);

  // The message is the last argument, after "--"; the process learns its run and not that it is nested.
  auto argv = last_argv();
  // Four arguments are the least that can hold the program, `--print`, `--` and the message in
  // separate places. The check also keeps the indexes counted from the end valid.
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(argv[1], "--print");
  EXPECT_EQ(argv[argv.size() - 2], "--");
  EXPECT_EQ(argv.back(), "hi there");
  auto env = agent_records("start").back()["env"];
  for (const char* key : {"VQ_DUZO_TASK_ID", "VQ_DUZO_RUN_ID", "VQ_CODE_TASK_ID", "VQ_CODE_RUN_ID"})
    EXPECT_EQ(env[key], kPipeRun) << key;
  EXPECT_TRUE(env["CLAUDECODE"].is_null());
  // The process must already be out of the live table once "chat-done" is seen; otherwise a stop
  // or a count made right after it would still find the finished process.
  EXPECT_EQ(live_processes(kPipeRun), 0u);
}

TEST_F(PipeTest, ClaudeOutputIsForwardedInWholeCharacters) {
  pipe_run(kPipeRun, "claude");
  // "h", then the euro sign split over two writes, then a stray byte.
  scenario({{{"write_hex", "68e282"}}, {{"sleep_ms", 150}}, {{"write_hex", "ac"}}, {{"sleep_ms", 150}}, {{"write_hex", "ff"}}});
  ASSERT_TRUE(send(kPipeRun, "x").ok());
  ASSERT_TRUE(wait_chat_done());
  // However the reads fall, the euro sign reaches one delta whole; only the stray byte is replaced.
  std::string streamed;
  bool euro_whole = false;
  // The search runs in each delta by itself because the joined text would look right even if the
  // character had been cut between two deltas.
  for (auto& d : shell_events("chat-delta")) {
    std::string text = d["text"];
    euro_whole = euro_whole || text.find("\xE2\x82\xAC") != std::string::npos;
    streamed += text;
  }
  EXPECT_TRUE(euro_whole);
  // Byte 68 is "h", E2 82 AC is the euro sign, and the lone FF becomes the replacement character
  // EF BF BD. The logged reply below must hold the same bytes as the stream.
  EXPECT_EQ(streamed, "h\xE2\x82\xAC\xEF\xBF\xBD");
  EXPECT_EQ(legacy_texts(kPipeRun, "assistant"), (std::vector<std::string>{"h\xE2\x82\xAC\xEF\xBF\xBD"}));
}

// `feed` returns the pieces that can be forwarded now and holds back a character that may still be
// completed by the next read. `finish` gives what becomes of the bytes still held when the stream
// ends.
TEST(Utf8Chunker, PiecesNeverSplitACharacter) {
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    std::vector<std::string> pieces;
    std::string rest;
  };
  // One byte below the limit: the three-byte euro sign that follows would cross it, so the piece
  // has to end early at kMaxPiece - 1 and the character opens the next piece.
  const std::string big(Utf8Chunker::kMaxPiece - 1, 'a');
  // A held lead byte is replaced once a byte that cannot continue it arrives: E2 then "ab" gives
  // one replacement. At the end of the stream the three held bytes F0 9F 98 give three, one per
  // byte. Literals are split before "a" and "b" because these are hex digits, which the escape in
  // front would otherwise swallow.
  const Case cases[] = {
      {"plain text", {"abc"}, {"abc"}, ""},
      {"a character split over reads", {"a\xE2", "\x82\xAC" "b"}, {"a", "\xE2\x82\xAC" "b"}, ""},
      {"an unfinished character at the end", {"a\xF0\x9F\x98"}, {"a"}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"invalid bytes", {"a\xFF" "b"}, {"a\xEF\xBF\xBD" "b"}, ""},
      {"a lead byte followed by text", {"\xE2", "ab"}, {"\xEF\xBF\xBD" "ab"}, ""},
      {"the piece limit falls inside a character", {big + "\xE2\x82\xAC" "z"}, {big, "\xE2\x82\xAC" "z"}, ""},
      {"a long read is cut", {std::string(Utf8Chunker::kMaxPiece + 1, 'b')},
       {std::string(Utf8Chunker::kMaxPiece, 'b'), "b"}, ""},
  };
  for (const auto& c : cases) {
    // A new chunker for each case, since bytes held back from one case would otherwise lead the
    // next one's first piece.
    Utf8Chunker chunker;
    std::vector<std::string> pieces;
    for (const auto& read : c.reads)
      for (auto& p : chunker.feed(read)) pieces.push_back(std::move(p));
    EXPECT_EQ(pieces, c.pieces) << c.what;
    EXPECT_EQ(chunker.finish(), c.rest) << c.what;
  }
}

TEST_F(PipeTest, CodexMessagesResumeTheThreadAndCountUsageOnce) {
  pipe_run(kPipeRun, "codex");
  scenario({exec_line(R"({"type":"thread.started","thread_id":"T-1"})"), exec_line(R"({"type":"turn.started"})"),
            exec_line(R"({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"Hi"}})"),
            exec_line(R"({"type":"turn.completed","usage":{"input_tokens":120,"cached_input_tokens":0,"output_tokens":12,"reasoning_output_tokens":3}})")});
  ASSERT_TRUE(send(kPipeRun, "first").ok());
  ASSERT_TRUE(wait_chat_done());

  auto argv = last_argv();
  // The comparison starts after the program's own path. With no thread recorded yet, the command
  // is a plain `exec` without `resume` or a thread id.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "--", "first"}));
  // The first number of the message id follows the run's process count: it is 1 here and 2 for the
  // second message below. Codex may use the same item id again in another process, and this number
  // keeps the two messages apart.
  EXPECT_EQ(events_of(kPipeRun, "message_complete"),
            (std::vector<Json>{{{"type", "message_complete"}, {"run_id", kPipeRun}, {"message_id", "codex-1-1-item_1"}, {"text", "Hi"}}}));
  auto usage = events_of(kPipeRun, "usage_update");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["input_tokens"], 120);
  EXPECT_EQ(usage[0]["output_tokens"], 12);
  // On the bus a Codex run that answered is "idle", ready for a next message, while its meta below
  // says Completed. Code that reads one of them must not expect the other's word.
  EXPECT_EQ(states(kPipeRun), (std::vector<std::string>{"idle"}));
  EXPECT_EQ(shell_events("chat-delta"), (std::vector<Json>{{{"text", "Hi"}}}));
  auto m = meta(kPipeRun);
  EXPECT_EQ(m.status, RunStatus::Completed);
  // The thread id comes from the `thread.started` line of the output and is stored in the meta,
  // from where the second message takes it for its `resume`.
  EXPECT_EQ(m.conversation_ref, (ConversationRef{ConversationRef::Kind::CodexThread, "T-1"}));
  EXPECT_EQ(m.codex_process_seq, 1u);
  EXPECT_EQ(legacy_texts(kPipeRun, "assistant"), (std::vector<std::string>{"Hi"}));

  // The resumed thread reports its totals so far: the second message counts only its own call.
  scenario({exec_line(R"({"type":"thread.started","thread_id":"T-1"})"), exec_line(R"({"type":"turn.started"})"),
            exec_line(R"({"type":"item.completed","item":{"id":"item_0","type":"agent_message","text":"Again"}})"),
            exec_line(R"({"type":"turn.completed","usage":{"input_tokens":240,"cached_input_tokens":0,"output_tokens":24}})")});
  ASSERT_TRUE(send(kPipeRun, "-second").ok());
  ASSERT_TRUE(wait_chat_done(2));
  argv = last_argv();
  // Both the thread id and the message stand after `--`. The message begins with a dash to show
  // why: before the separator, "-second" would be read as an option.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"exec", "resume", "--json", "--skip-git-repo-check", "--", "T-1", "-second"}));
  usage = events_of(kPipeRun, "usage_update");
  ASSERT_EQ(usage.size(), 2u);
  // The process reported 240 and 24, and the thread stood at 120 and 12 after the first message,
  // so this message counts 240 - 120 = 120 input and 24 - 12 = 12 output tokens.
  EXPECT_EQ(usage[1]["input_tokens"], 120);
  EXPECT_EQ(usage[1]["output_tokens"], 12);
  EXPECT_EQ(events_of(kPipeRun, "message_complete")[1]["message_id"], "codex-2-1-item_0");
  EXPECT_EQ(meta(kPipeRun).codex_process_seq, 2u);
  // The meta keeps the thread's totals and not the difference of 120 and 12, because a later
  // report of totals has to be measured against them. The thread id is kept with them since totals
  // mean nothing for another thread.
  EXPECT_EQ(meta(kPipeRun).codex_thread_usage, (CodexThreadUsage{"T-1", 240, 0, 24}));
}

// An exec process reports no model: the one the Codex configuration names is announced at each start as
// a session's server announces its own, and kept as the run's model only when the run names none.
TEST_F(PipeTest, CodexProcessesAnnounceTheConfiguredModel) {
  // The home lies in the test's own directory, so the configuration of the machine that runs the
  // test has no influence on the model announced.
  const auto codex_home = dir.path() / "codex-home";
  std::filesystem::create_directories(codex_home);
  ::setenv("CODEX_HOME", codex_home.c_str(), 1);
  struct Case {
    const char* what;
    std::string config;
    std::optional<std::string> recorded;  // the run's model before the message
    // The model expected in the one `session_init` event; without a value, no such event may
    // appear at all.
    std::optional<std::string> announced;
    // The model expected in the run's meta once the message has ended.
    std::optional<std::string> kept;
  };
  // The second case holds two models: the profile named at the top wins over the top-level one.
  // The third announces "gpt-5.5" although the run keeps "gpt-5.4", so the two values are checked
  // separately.
  const Case cases[] = {
      {"a run without a model", "model = \"gpt-5.5\"\n", std::nullopt, "gpt-5.5", "gpt-5.5"},
      {"the profile's model", "model = \"gpt-5.5\"\nprofile = \"fast\"\n[profiles.fast]\nmodel = \"gpt-5.5-mini\"\n",
       std::nullopt, "gpt-5.5-mini", "gpt-5.5-mini"},
      {"a run that names its model", "model = \"gpt-5.5\"\n", "gpt-5.4", "gpt-5.5", "gpt-5.4"},
      {"a configuration without a model", "approval_policy = \"never\"\n", std::nullopt, std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_text(codex_home / "config.toml", c.config);
    // The increment serves twice: it gives the cases ids ending in 0 to 3, and afterwards `n`
    // equals the number of messages sent so far. The wait below needs that number, since
    // "chat-done" events of earlier cases still count.
    const std::string id = fmt::format("22222222-2222-4222-8222-22222222222{}", n++);
    pipe_run(id, "codex");
    if (c.recorded) {
      ASSERT_TRUE(update_run_model(id, *c.recorded));
    }
    scenario({exec_line(R"({"type":"thread.started","thread_id":"T-1"})"), exec_line(R"({"type":"turn.started"})"),
              exec_line(R"({"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":1}})")});
    ASSERT_TRUE(send(id, "first").ok());
    ASSERT_TRUE(wait_chat_done(n));
    auto inits = events_of(id, "session_init");
    if (c.announced) {
      ASSERT_EQ(inits.size(), 1u);
      EXPECT_EQ(inits[0]["model"], *c.announced);
      EXPECT_EQ(inits[0]["cwd"], dir.path().string());
      // The announcement is made without a session id, so it must not be taken as the source of
      // the thread id.
      EXPECT_TRUE(inits[0]["session_id"].is_null());
    } else {
      EXPECT_TRUE(inits.empty());
    }
    EXPECT_EQ(meta(id).model, c.kept);
  }
  ::unsetenv("CODEX_HOME");
}

// A message on a thread imported from the Codex CLI's own rollout makes Codex append that turn there,
// while the run's log holds it from the process: the run's sync (each time the run is opened) passes it
// over, though the turn failed, and imports what a terminal adds afterwards.
TEST_F(PipeTest, AMessageOnAnImportedCodexThreadIsNotImportedAgainBySyncs) {
  const auto codex_home = dir.path() / "codex-home";
  const auto rollout = codex_home / "sessions" / "2026" / "01" / "01" / "rollout-t1.jsonl";
  std::filesystem::create_directories(rollout.parent_path());
  ::setenv("CODEX_HOME", codex_home.c_str(), 1);
  // Builds the rollout lines of one turn, all with the same timestamp. Without a reply the turn
  // has a start and a prompt but neither an answer nor a `task_complete`, which is how a failed
  // turn is written here.
  auto turn = [](const std::string& ts, const std::string& prompt, std::optional<std::string> reply) {
    auto line = [&](const Json& payload) {
      return dump_compact(Json{{"timestamp", ts}, {"type", "event_msg"}, {"payload", payload}}) + "\n";
    };
    std::string text = line({{"type", "task_started"}}) + line({{"type", "user_message"}, {"message", prompt}});
    if (reply) text += line({{"type", "agent_message"}, {"message", *reply}}) + line({{"type", "task_complete"}});
    return text;
  };
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the next step reads it.
  auto append = [&](const std::string& text) { std::ofstream(rollout, std::ios::app) << text; };
  // The rollout must exist with its `session_meta` and a finished turn before the import, which
  // finds the thread by its id "t1" under CODEX_HOME.
  test::write_text(rollout,
                   dump_compact(Json{{"timestamp", "2026-01-01T00:00:00Z"},
                                     {"type", "session_meta"},
                                     {"payload", {{"id", "t1"}, {"cwd", dir.path().string()}}}}) +
                       "\n" + turn("2026-01-01T00:00:01Z", "first", "one"));
  auto imported = import_codex_thread("t1", writer);
  ASSERT_TRUE(imported) << imported.error();
  const std::string run = imported->run_id;
  // Reads the log anew at each call, so the checks after each sync see what that sync added.
  auto user_texts = [&] {
    std::vector<std::string> out;
    for (const auto& e : events_of(run, "user_message")) out.push_back(e.value("text", ""));
    return out;
  };

  // Codex records the prompt, then the turn fails.
  const auto go = dir.path() / "go";
  // The agent waits for the file `go`, which lets the test put the prompt into the rollout while
  // the process is still running, in the order a real turn would have. Without the wait the
  // process could end first.
  scenario({Json{{"wait_file", go.string()}}, Json{{"stderr", "stream disconnected"}}, Json{{"exit", 1}}});
  ASSERT_TRUE(send(run, "second").ok());
  append(turn("2026-01-01T00:01:00Z", "second", std::nullopt));
  test::write_text(go, "");
  ASSERT_TRUE(wait_chat_done());
  // Shows that the message continued the imported thread; a plain `exec` would have begun another
  // one and left nothing for the sync to confuse.
  EXPECT_EQ(last_argv()[2], "resume");
  auto synced = sync_codex_thread(run, writer);
  ASSERT_TRUE(synced) << synced.error();
  // The rollout has grown by the prompt "second", yet nothing counts as new because the log
  // already holds it from the send.
  EXPECT_EQ(synced->new_events, 0u);
  EXPECT_EQ(user_texts(), (std::vector<std::string>{"first", "second"}));

  // The prompt repeats the text "second" on purpose: a sync that recognised its own turns by their
  // text alone would drop this one too.
  append(turn("2026-01-01T00:02:00Z", "second", "from a terminal"));
  synced = sync_codex_thread(run, writer);
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_EQ(user_texts(), (std::vector<std::string>{"first", "second", "second"}));
  ::unsetenv("CODEX_HOME");
}

// The Claude CLI's standard error streams into its terminal line by line; a Codex run is a conversation,
// where what the CLI wrote there (a backtrace, many lines) shows once, folded into one output, when the
// process fails, its noise left out.
TEST_F(PipeTest, StderrLinesBecomeCommandOutputForClaudeAndOneFoldedOutputOfAFailedCodexProcess) {
  const std::string codex_id = "22222222-2222-4222-8222-222222222222";
  auto outputs = [&](const std::string& id) {
    std::vector<std::string> contents;
    for (auto& e : events_of(id, "command_output")) contents.push_back(e["content"]);
    return contents;
  };
  pipe_run(kPipeRun, "claude");
  scenario({{{"stderr", ""}}, {{"stderr", "Reading additional input from stdin..."}}, {{"stderr", "boom"}}});
  ASSERT_TRUE(send(kPipeRun, "x").ok());
  ASSERT_TRUE(wait_chat_done(1));
  // For Claude nothing is filtered: the empty line and the stdin notice each become an output of
  // their own, with the "[stderr] " prefix.
  EXPECT_EQ(outputs(kPipeRun), (std::vector<std::string>{"[stderr] ", "[stderr] Reading additional input from stdin...",
                                                         "[stderr] boom"}));
  EXPECT_EQ(legacy_texts(kPipeRun, "stderr").size(), 3u);

  pipe_run(codex_id, "codex");
  scenario({{{"stderr", "Reading additional input from stdin..."}}, {{"stderr", "warning: fine"}}});
  ASSERT_TRUE(send(codex_id, "x").ok());
  // The count covers the whole fixture and not one run, so it goes on from the Claude message
  // above: 2 here, 3 for the failing process.
  ASSERT_TRUE(wait_chat_done(2));
  EXPECT_TRUE(outputs(codex_id).empty()) << "a process that succeeded";
  scenario({{{"stderr", ""}}, {{"stderr", "Reading additional input from stdin..."}}, {{"stderr", "Error: boom"}},
            {{"stderr", "  6: <unknown>"}}, {{"exit", 1}}});
  ASSERT_TRUE(send(codex_id, "y").ok());
  ASSERT_TRUE(wait_chat_done(3));
  // Of the four lines written, the empty one and the stdin notice are dropped. The other two are
  // joined under one heading, and the leading blanks of the backtrace line stay.
  EXPECT_EQ(outputs(codex_id), (std::vector<std::string>{"[stderr]\nError: boom\n  6: <unknown>"}));
  // The error is taken from the line that begins with "Error:", not from the last line written and
  // not from the exit code.
  EXPECT_EQ(events_of(codex_id, "run_state").back()["error"], "Error: boom") << "the CLI's own error line";
  // The log and the web view still get every line, noise included.
  EXPECT_EQ(legacy_texts(codex_id, "stderr"),
            (std::vector<std::string>{"Reading additional input from stdin...", "warning: fine", "",
                                      "Reading additional input from stdin...", "Error: boom", "  6: <unknown>"}));
  size_t stderr_events = 0;
  for (auto& e : shell_events("run-event")) stderr_events += e["type"] == "stderr";
  // Three lines from Claude, two from the first Codex process and four from the failing one: 3 + 2
  // + 4 = 9.
  EXPECT_EQ(stderr_events, 9u);
}

// Every line a Codex process wrote stays in the run's log, where get_run_events finds it; the run's
// history, which the conversation shows, holds the bus events alone: no protocol line, the reply once.
// The run's page counts and previews its messages as the run list does.
TEST_F(PipeTest, ACodexRunsLogHoldsEveryLineItsProcessWroteAndItsConversationTheReplyOnce) {
  pipe_run(kPipeRun, "codex");
  // The lines are kept in a list because they are used twice, as the agent's steps and as the
  // output expected in the log.
  const std::vector<std::string> out = {
      R"({"type":"thread.started","thread_id":"T-1"})", R"({"type":"turn.started"})",
      R"({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"Hi there"}})",
      R"({"type":"turn.completed","usage":{"input_tokens":1,"cached_input_tokens":0,"output_tokens":1}})"};
  std::vector<Json> steps = {{{"stderr", "Reading additional input from stdin..."}}};
  for (const auto& line : out) steps.push_back(exec_line(line.c_str()));
  steps.push_back({{"stderr", "warning: fine"}});
  scenario(steps);
  ASSERT_TRUE(send(kPipeRun, "hello").ok());
  ASSERT_TRUE(wait_chat_done());

  std::vector<std::string> stdout_lines, stderr_lines;
  auto events = cmd::get_run_events(kPipeRun, std::nullopt);
  ASSERT_TRUE(events.ok()) << events.error();
  for (const auto& e : *events) {
    if (e.type == RunEventType::Stdout) stdout_lines.push_back(e.payload["text"]);
    if (e.type == RunEventType::Stderr) stderr_lines.push_back(e.payload["text"]);
  }
  std::vector<std::string> printed;
  // The agent is handed parsed values rather than these texts, so the expected lines go through
  // the same parse and a compact dump before they are compared.
  for (const auto& line : out) printed.push_back(dump_compact(Json::parse(line)));
  EXPECT_EQ(stdout_lines, printed);
  EXPECT_EQ(stderr_lines, (std::vector<std::string>{"Reading additional input from stdin...", "warning: fine"}));
  EXPECT_EQ(legacy_texts(kPipeRun, "assistant"), (std::vector<std::string>{"Hi there"}));

  auto shown = cmd::get_run(kPipeRun);
  ASSERT_TRUE(shown.ok()) << shown.error();
  auto listed = list_runs_worker();
  auto it = std::find_if(listed.begin(), listed.end(), [](const RunSummary& s) { return s.id == kPipeRun; });
  ASSERT_NE(it, listed.end());
  // The two views are first compared with each other and the preview then with the literal reply;
  // equality alone would also hold if both were wrong in the same way.
  EXPECT_EQ(shown->message_count, it->message_count);
  EXPECT_EQ(shown->last_message_preview, it->last_message_preview);
  EXPECT_EQ(shown->last_message_preview, "Hi there");

  auto history = history::history_build_task(*writer, kPipeRun, true);
  ASSERT_TRUE(history.ok()) << history.error();
  std::vector<std::string> entries;
  // Pages are numbered from 1, and the last one is `page_count` itself. They are read back from
  // the files of the generation just built, so the test covers what was written and not merely the
  // result of the build.
  for (uint64_t p = 1; p <= history->page_count; ++p) {
    auto page = history::parse_history_entries(test::read_text(history::generation_dir(kPipeRun, history->generation_id) /
                                                         "pages" / history::page_file_name(p)));
    ASSERT_TRUE(page.ok()) << page.error();
    for (const auto& e : *page) entries.push_back(std::string(history::entry_kind_name(e.kind)) + " " + e.content.preview);
  }
  // The message itself is logged twice too (the interface shows it once).
  EXPECT_EQ(entries, (std::vector<std::string>{"user hello", "user hello", "assistant Hi there"}));
}

// What the real Codex CLI prints when its provider's key is in no variable of its environment: the run
// says which variable is missing and where this program can be given it, not only the exit code.
TEST_F(PipeTest, ACodexTurnThatFailedSaysWhyRatherThanItsExitCode) {
  const std::string codex_id = "55555555-5555-4555-8555-555555555555";
  pipe_run(codex_id, "codex");
  // The same failure comes twice, as an `error` line and inside `turn.failed`, and the process
  // also exits with 1. The run must end with one message, which is the text and not "Exit code 1".
  scenario({exec_line(R"({"type":"thread.started","thread_id":"T-5"})"), exec_line(R"({"type":"turn.started"})"),
            exec_line(R"({"type":"error","message":"Missing environment variable: `FAKECLI_KEY`."})"),
            exec_line(R"({"type":"turn.failed","error":{"message":"Missing environment variable: `FAKECLI_KEY`."}})"),
            {{"stderr", "Reading additional input from stdin..."}}, {{"exit", 1}}});
  ASSERT_TRUE(send(codex_id, "hi").ok());
  ASSERT_TRUE(wait_chat_done());
  const std::string said = with_missing_variable_hint("Missing environment variable: `FAKECLI_KEY`.");
  // The expected text comes from the function the run is meant to use, so its hint is checked here
  // first. Otherwise the comparisons below would pass even if it added nothing.
  EXPECT_NE(said.find("FAKECLI_KEY is not in it"), std::string::npos) << said;
  EXPECT_EQ(meta(codex_id).status, RunStatus::Failed);
  EXPECT_EQ(meta(codex_id).error_message, said);
  EXPECT_EQ(events_of(codex_id, "run_state").back()["error"], said);
}

TEST_F(PipeTest, AFailingExitAndAMissingProgram) {
  pipe_run(kPipeRun, "claude");
  // Output printed before the failure does not make the turn a success. With nothing on standard
  // error to quote, the error falls back to the exit code.
  scenario({{{"print", "partial"}}, {{"exit", 7}}});
  ASSERT_TRUE(send(kPipeRun, "x").ok());
  ASSERT_TRUE(wait_chat_done());
  EXPECT_EQ(shell_events("chat-done").back(), (Json{{"ok", false}, {"code", 7}}));
  EXPECT_EQ(meta(kPipeRun).status, RunStatus::Failed);
  EXPECT_EQ(meta(kPipeRun).error_message, "Exit code 7");
  EXPECT_EQ(events_of(kPipeRun, "run_state").back()["error"], "Exit code 7");

  // A process that a signal ended says so, rather than passing for an exit with code 1.
  const std::string aborted = "44444444-4444-4444-8444-444444444444";
  pipe_run(aborted, "claude");
  scenario({{{"signal", 6}}});
  ASSERT_TRUE(send(aborted, "x").ok());
  ASSERT_TRUE(wait_chat_done(2));
  EXPECT_EQ(meta(aborted).error_message, "Process was killed by signal 6 (SIGABRT)");
  EXPECT_EQ(events_of(aborted, "run_state").back()["error"], "Process was killed by signal 6 (SIGABRT)");

  const std::string missing = "33333333-3333-4333-8333-333333333333";
  pipe_run(missing, "claude");
  // The paths change after the other two messages have ended, so those still ran the fake agent
  // and this one alone meets a missing program.
  use_agents("/nonexistent/claude", test::built_program("vq").string());
  // The send itself succeeds: the missing program is found while the run task starts it, and is
  // reported through "chat-done" with code 1 and the run's state.
  ASSERT_TRUE(send(missing, "x").ok());
  ASSERT_TRUE(wait_chat_done(3));
  const std::string message = "Command \"/nonexistent/claude\" not found. Is claude CLI installed and in your PATH?";
  EXPECT_EQ(shell_events("chat-done").back(), (Json{{"ok", false}, {"code", 1}}));
  auto m = meta(missing);
  EXPECT_EQ(m.status, RunStatus::Failed);
  EXPECT_EQ(m.exit_code, 1);
  EXPECT_EQ(m.error_message, message);
  EXPECT_EQ(events_of(missing, "run_state"),
            (std::vector<Json>{{{"type", "run_state"}, {"run_id", missing}, {"state", "failed"}, {"exit_code", 1}, {"error", message}}}));
  auto lines = legacy(missing);
  ASSERT_EQ(lines.size(), 2u);  // the message, then "Started" alone
  EXPECT_EQ(lines[1].first, "system");
  EXPECT_TRUE(lines[1].second["message"].get<std::string>().starts_with("Started /nonexistent/claude --print"));
}

TEST_F(PipeTest, AStopEndsEveryProcessOfTheRun) {
  pipe_run(kPipeRun, "claude");
  scenario({{{"hang", true}}});
  ASSERT_TRUE(send(kPipeRun, "one").ok());
  ASSERT_TRUE(send(kPipeRun, "two").ok());
  // Both processes must be live before the stop. A stop that came earlier could miss the second
  // one, which would then hang with nobody left to end it.
  ASSERT_TRUE(wait_until([&] { return live_processes(kPipeRun) == 2; }));
  auto stopped = run(stop_process(app.processes, kPipeRun));
  // The outer value says that the call worked, the inner one that there was something to stop. A
  // repeated stop below works as well but yields false.
  ASSERT_TRUE(stopped && *stopped);
  ASSERT_TRUE(wait_chat_done(2));
  EXPECT_EQ(shell_events("chat-done"), (std::vector<Json>{{{"ok", false}, {"code", -1}}, {{"ok", false}, {"code", -1}}}));
  // The state is reported once for each process that ended, so two messages give two "stopped"
  // events on one run.
  EXPECT_EQ(states(kPipeRun), (std::vector<std::string>{"stopped", "stopped"}));
  EXPECT_EQ(events_of(kPipeRun, "run_state")[0]["exit_code"], -1);
  auto m = meta(kPipeRun);
  EXPECT_EQ(m.status, RunStatus::Stopped);
  EXPECT_EQ(m.error_message, "Stopped by user");
  // Signal 0 delivers nothing and merely asks whether the process exists. An ended process that
  // nobody has waited for still answers, so a failing call shows that it was reaped too.
  for (const auto& start : agent_records("start")) EXPECT_NE(::kill(start["pid"].get<int>(), 0), 0);
  auto again = run(stop_process(app.processes, kPipeRun));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(PipeTest, OverlappingMessagesEachKeepTheirOwnProcessAndEnd) {
  pipe_run(kPipeRun, "claude");
  // The first agent sleeps for a second so that the second message starts and ends while the first
  // is still running.
  scenario({{{"sleep_ms", 1000}}, {{"write", "one"}}});
  ASSERT_TRUE(send(kPipeRun, "first").ok());
  // The scenario is replaced only after the first agent has recorded its start, so that the second
  // message's steps are not handed to the first process.
  ASSERT_TRUE(wait_until([&] { return agent_records("start").size() == 1; }));
  scenario({{{"write", "two"}}, {{"exit", 5}}});
  ASSERT_TRUE(send(kPipeRun, "second").ok());
  ASSERT_TRUE(wait_chat_done(2));
  auto done = shell_events("chat-done");
  // Which process ends first is left to timing, so the results are sorted before they are
  // compared; the answers below are sorted for the same reason.
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<Json>{{{"ok", true}, {"code", 0}}, {{"ok", false}, {"code", 5}}}));
  auto answers = legacy_texts(kPipeRun, "assistant");
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"one", "two"}));
  auto ends = legacy_texts(kPipeRun, "system");
  // One exit line for each code shows that the two ends were not mixed up or logged twice.
  EXPECT_EQ(std::count(ends.begin(), ends.end(), "Process exited with code 5"), 1);
  EXPECT_EQ(std::count(ends.begin(), ends.end(), "Process exited with code 0"), 1);
  EXPECT_EQ(live_processes(kPipeRun), 0u);
}

TEST_F(PipeTest, SilentProcessesAreKilledAtTheirLimit) {
  // Codex: 1800 silent seconds, here shrunk to under a second.
  qd::test::set_test_time_scale(0.0005);
  const std::string codex = "22222222-2222-4222-8222-222222222222";
  pipe_run(codex, "codex");
  scenario({exec_line(R"({"type":"thread.started","thread_id":"T-9"})"), {{"hang", true}}});
  ASSERT_TRUE(send(codex, "x").ok());
  ASSERT_TRUE(wait_chat_done());
  // The time scale turns the limit into 1800 x 0.0005 = 0.9 seconds of real time, while the
  // message still names the unscaled 1800.
  const std::string codex_message = "Codex timed out: no output for 1800s";
  // Code -2 marks a time limit, which keeps it apart from the -1 of a stop; the run counts as
  // failed and not as stopped.
  EXPECT_EQ(shell_events("chat-done").back(), (Json{{"ok", false}, {"code", -2}}));
  EXPECT_EQ(events_of(codex, "run_state").back(),
            (Json{{"type", "run_state"}, {"run_id", codex}, {"state", "failed"}, {"exit_code", -2}, {"error", codex_message}}));
  EXPECT_EQ(meta(codex).status, RunStatus::Failed);
  EXPECT_EQ(meta(codex).error_message, codex_message);

  // Claude: the user's time limit in minutes; the whole process group goes.
  ASSERT_TRUE(update_user_settings_store(Json{{"timeout_minutes", 1}}).ok());
  qd::test::set_test_time_scale(0.005);
  // One minute is 60 seconds, and 60 x 0.005 = 0.3 seconds of real time. Setting and scale are
  // both in place before the send, so the new process starts under them.
  pipe_run(kPipeRun, "claude");
  scenario({{{"fork_holder", true}}, {{"hang", true}}});
  ASSERT_TRUE(send(kPipeRun, "x").ok());
  ASSERT_TRUE(wait_chat_done(2));
  const std::string claude_message = "Claude timed out: no output for 60s";
  EXPECT_EQ(shell_events("chat-done").back(), (Json{{"ok", false}, {"code", -2}}));
  EXPECT_EQ(meta(kPipeRun).error_message, claude_message);
  EXPECT_EQ(events_of(kPipeRun, "run_state").back()["error"], claude_message);
  for (const auto& start : agent_records("start")) EXPECT_NE(::kill(start["pid"].get<int>(), 0), 0);
}

TEST(PipeEnvironment, RunIdsSetAndCredentialsKeptFromCodex) {
  EnvMap inherited = {{"PATH", "/bin"},
                      {"CLAUDECODE", "1"},
                      {"ANTHROPIC_API_KEY", "k"},
                      {"ANTHROPIC_AUTH_TOKEN", "t"},
                      {"KEEP", "1"}};
  auto claude = pipe_environment("claude", "r1", inherited, "/aug", {{"KEEP", "2"}});
  // The whole map is compared, so a variable too many fails as well. PATH is replaced by the given
  // one, KEEP changes from "1" to "2" because the extra variables win over inherited ones, and
  // CLAUDECODE is gone.
  EXPECT_EQ(claude, (EnvMap{{"PATH", "/aug"},
                            {"ANTHROPIC_API_KEY", "k"},
                            {"ANTHROPIC_AUTH_TOKEN", "t"},
                            {"KEEP", "2"},
                            {"VQ_DUZO_TASK_ID", "r1"},
                            {"VQ_DUZO_RUN_ID", "r1"},
                            {"VQ_CODE_TASK_ID", "r1"},
                            {"VQ_CODE_RUN_ID", "r1"}}));
  auto codex = pipe_environment("codex", "r1", inherited, "/aug", {{"FAKE_KEY", "s"}});
  // The same inherited map went in, so the missing credentials are the effect of the agent's name.
  // The extra variables are still added for Codex, as the next line shows.
  EXPECT_FALSE(codex.count("ANTHROPIC_API_KEY") || codex.count("ANTHROPIC_AUTH_TOKEN") || codex.count("CLAUDECODE"));
  EXPECT_EQ(codex["FAKE_KEY"], "s");
}

}  // namespace
}  // namespace qd
