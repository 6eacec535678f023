// Side questions against the fake agents: the answer streams as "btw-delta" events closed by exactly one
// terminal event, the run's stored files are untouched, and a hung process is killed at the limit.
#include <csignal>

#include "commands/side_question.hpp"
#include "session_harness.hpp"
#include "util/clock.hpp"

namespace qd::test {
namespace {

using namespace std::chrono_literals;

class SideQuestion : public SessionTest {
 protected:
  // The run is stored first without a session id, then read back and saved again with one. Passing
  // nullopt leaves it without a session to resume, which the refusal test needs.
  std::string claude_run(const std::string& id, std::optional<std::string> session_id = "S1") {
    session_run(id, "claude", RunStatus::Idle);
    auto m = meta(id);
    m.session_id = std::move(session_id);
    EXPECT_TRUE(save_meta(m));
    return id;
  }
  // Yields the btw_id that answer() takes. A refusal arrives as the command's own error, while "no
  // answer" means the command did not return within the time limit of finish().
  Result<std::string> ask(const std::string& run_id, const std::string& question = "what is six times seven?") {
    auto asked = finish(cmd::side_question(rt, shell, run_id, question));
    if (!asked) return Err{"no answer"};
    return std::move(*asked);
  }
  // The question's events as "event:text" once its reader has ended, so that a second terminal event
  // would show.
  std::vector<std::string> answer(const std::string& btw_id) {
    // Reads the shell's events afresh on each call, so the polling below sees new ones. The
    // is_object test comes first because value() throws on a payload that is not an object.
    auto of_question = [&] {
      std::vector<std::pair<std::string, Json>> out;
      for (auto& [name, payload] : shell.events())
        if (payload.is_object() && payload.value("btw_id", "") == btw_id) out.emplace_back(name, payload);
      return out;
    };
    // Anything that is not a btw-delta counts as the terminal event.
    EXPECT_TRUE(wait_until([&] {
      for (auto& [name, payload] : of_question())
        if (name != "btw-delta") return true;
      return false;
    }, 20s));
    EXPECT_TRUE(wait_until([&] {
      return logs_.contains("[btw] side question process finished, btw_id=" + btw_id) ||
             logs_.contains("[btw] codex side question finished, btw_id=" + btw_id);
    }, 20s)) << "the reader of " << btw_id << " did not end";
    std::vector<std::string> out;
    // An empty text leaves the bare event name: a delta of "42" becomes "btw-delta:42", an empty
    // delta "btw-delta", and a completion without an error "btw-complete".
    for (auto& [name, payload] : of_question()) {
      std::string text = name == "btw-delta" ? payload.value("text", "") : payload.value("error", "");
      out.push_back(text.empty() ? name : name + ":" + text);
    }
    return out;
  }
  static Json delta(const std::string& text) {
    return Json{{"print", {{"type", "stream_event"},
                           {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}}}};
  }
  static Json line(Json value) { return Json{{"print", std::move(value)}}; }

 private:
  // Captures from the start of the test, so a reader that ends before answer() is called is still
  // found in the log.
  LogCapture logs_;
};

TEST_F(SideQuestion, AClaudeAnswerStreamsAndLeavesTheRunUntouched) {
  auto run_id = claude_run("btw-claude");
  // An event is stored beforehand so that the events file has content, and the comparison after
  // the answer can reveal an appended or rewritten line.
  bus::UserMessage asked;
  asked.run_id = run_id;
  asked.text = "earlier";
  ASSERT_TRUE(emitter->persist_and_emit(run_id, asked));
  const std::string events_before = read_text(events_path(run_id));
  const std::string meta_before = read_text(run_dir(run_id) / "meta.json");

  // The drain step comes first, so the fake prints its answer only after its standard input has
  // ended; an input left open would hold the answer back.
  scenario({Json{{"drain", true}}, delta("42"), line({{"type", "result"}, {"subtype", "success"}})});
  auto id = ask(run_id);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(answer(*id), (std::vector<std::string>{"btw-delta:42", "btw-complete"}));
  EXPECT_EQ(read_text(events_path(run_id)), events_before);
  EXPECT_EQ(read_text(run_dir(run_id) / "meta.json"), meta_before);

  auto starts = agents().starts();
  ASSERT_EQ(starts.size(), 1u);
  std::vector<std::string> argv = starts[0]["argv"];
  // Twelve is the program name, the nine fixed options compared next, the "--" and the question.
  // Further options may stand between the ninth and the "--". The check also keeps the iterators
  // below within the vector.
  ASSERT_GE(argv.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 10),
            (std::vector<std::string>{"--resume=S1", "--fork-session", "--no-session-persistence", "-p",
                                      "--output-format", "stream-json", "--verbose", "--max-turns", "1"}));
  // The question is positional text, after every option.
  EXPECT_EQ(argv[argv.size() - 2], "--");
  EXPECT_TRUE(argv.back().starts_with("<system-reminder>\nThe user is asking a side question."));
  EXPECT_TRUE(argv.back().ends_with("</system-reminder>\n\nwhat is six times seven?"));
  // A variable missing from the recorded environment reads as null, so this requires that the side
  // process was not given it.
  EXPECT_TRUE(starts[0]["env"]["CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING"].is_null());
  // Standard input is at its end from the start: the fake's drain returned at once.
  EXPECT_EQ(agents().of("stdin").size(), 0u);
  EXPECT_EQ(agents().of("stdin_eof").size(), 1u);
}

TEST_F(SideQuestion, RefusalsSpawnNothing) {
  auto no_session = claude_run("btw-no-session", std::nullopt);
  auto refused = ask(no_session);
  // An unexpected success turns into an empty string here, so it shows up as a mismatch instead of
  // reading an error that does not exist.
  EXPECT_EQ(refused ? "" : refused.error(), "No session_id available for side question");
  auto missing = ask("no-such-run");
  EXPECT_EQ(missing ? "" : missing.error(), "Run no-such-run not found");
  EXPECT_TRUE(agents().starts().empty());
}

TEST_F(SideQuestion, EveryClaudeEndingGivesExactlyOneTerminalEvent) {
  struct Case {
    const char* name;
    std::vector<Json> steps;
    std::vector<std::string> events;
  };
  // The first terminal event wins: after "boom" the exit code 1 adds nothing. A result with no
  // text before it is a failure even at exit code 0, and an error that is not a string, such as 5,
  // becomes "unknown error". Claude's stderr text does not reach the message. In the last case the
  // tool block and the line that is not JSON are skipped, and the two empty texts together give
  // just one bare btw-delta.
  const std::vector<Case> cases = {
      {"error after text", {delta("x"), line({{"type", "error"}, {"error", "boom"}}), Json{{"exit", 1}}},
       {"btw-delta:x", "btw-error:boom"}},
      {"error then exit", {line({{"type", "error"}, {"error", "boom"}}), Json{{"exit", 1}}}, {"btw-error:boom"}},
      {"error without text", {line({{"type", "error"}, {"error", 5}})}, {"btw-error:unknown error"}},
      {"result before text", {line({{"type", "result"}})}, {"btw-error:Side question failed (process exited with code 0)"}},
      {"silent failure", {Json{{"stderr", "no such session"}}, Json{{"exit", 2}}},
       {"btw-error:Side question failed (process exited with code 2)"}},
      {"assistant blocks and an empty delta",
       {line({{"type", "assistant"},
              {"message", {{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "tool_use"}}, {{"type", "text"}, {"text", ""}}}}}}}),
        Json{{"print", "not json"}}, delta(""), line({{"type", "result"}})},
       {"btw-delta:a", "btw-delta", "btw-complete"}},
  };
  for (const auto& c : cases) {
    // The index is the distance of c from the start of the vector, giving btw-0, btw-1 and so on.
    // This works only while c is a reference into cases; a copy would break the subtraction.
    auto run_id = claude_run(std::string("btw-") + std::to_string(&c - cases.data()));
    scenario(c.steps);
    auto id = ask(run_id);
    ASSERT_TRUE(id) << c.name;
    EXPECT_EQ(answer(*id), c.events) << c.name;
  }
}

TEST_F(SideQuestion, ARemoteClaudeRunAsksThroughSshInItsRemoteFolder) {
  auto run_id = claude_run("btw-remote");
  auto m = meta(run_id);
  RemoteHost box;
  box.name = "box";
  box.host = "box.example";
  box.user = "me";
  m.remote_host_snapshot = box;
  m.remote_cwd = "/srv/project";
  ASSERT_TRUE(save_meta(m));
  // `ssh` is the fake agent, found first on the search path.
  TempDir bin;
  std::filesystem::create_symlink(built_program("claude"), bin.path() / "ssh");
  // The old value is copied into a string because setenv may invalidate the pointer that getenv
  // returned; an unset PATH becomes an empty string.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  scenario({Json{{"drain", true}}, delta("from afar"), line({{"type", "result"}})});
  // The changed PATH is needed only while the process is being started. It is put back before the
  // first assertion that could leave the test early, so later tests don't find the fake ssh.
  auto id = ask(run_id);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(answer(*id), (std::vector<std::string>{"btw-delta:from afar", "btw-complete"}));
  auto starts = agents().starts();
  ASSERT_EQ(starts.size(), 1u);
  std::string command_line;
  // The arguments are joined into one line so that the checks don't depend on how the remote
  // command is split or quoted among ssh's arguments.
  for (const auto& a : starts[0]["argv"]) command_line += a.get<std::string>() + " ";
  EXPECT_NE(command_line.find("me@box.example"), std::string::npos) << command_line;
  EXPECT_NE(command_line.find("/srv/project"), std::string::npos) << command_line;
  EXPECT_NE(command_line.find("--no-session-persistence"), std::string::npos) << command_line;
  EXPECT_EQ(agents().of("stdin_eof").size(), 1u);
}

TEST_F(SideQuestion, AHungClaudeProcessIsKilledAtTheLimit) {
  // At this scale the 120 s limit passes in 1.2 s instead of the 6 s that the fixture's 0.05 would
  // give. The error text still names the unscaled limit. SetUp restores 0.05 for the next test.
  qd::test::set_test_time_scale(0.01);
  auto run_id = claude_run("btw-hang");
  scenario({delta("partial"), Json{{"hang", true}}});
  auto id = ask(run_id);
  ASSERT_TRUE(id);
  EXPECT_EQ(answer(*id), (std::vector<std::string>{"btw-delta:partial", "btw-error:Side question timed out (120s)"}));
  int pid = agents().starts().at(0)["pid"];
  // Signal 0 sends nothing and only asks whether the pid exists. A killed child that has not been
  // reaped still exists, so this passes only once the process has been both ended and collected.
  EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }, 5s));
}

TEST_F(SideQuestion, CodexAnswersComeFromAReadOnlyExecProcess) {
  struct Case {
    const char* name;
    std::vector<Json> steps;
    std::vector<std::string> events;
  };
  // Unlike with Claude, an answer is enough for completion: exit code 1 after "forty-two" still
  // gives btw-complete. For an item that is not an agent message the text is taken from
  // output_text, so "hmm" never appears. Without an answer or an error event, the stderr lines are
  // joined into the message, and the exit code is used only when there are none.
  const std::vector<Case> cases = {
      {"answer then exit 1",
       {line({{"type", "thread.started"}}),
        line({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "forty-two"}}}}),
        Json{{"exit", 1}}},
       {"btw-delta:forty-two", "btw-complete"}},
      {"other item through output_text",
       {line({{"type", "item.completed"}, {"item", {{"type", "reasoning"}, {"text", "hmm"}}}, {"output_text", "ok"}})},
       {"btw-delta:ok", "btw-complete"}},
      {"error event", {line({{"type", "error"}, {"message", "bad model"}}), Json{{"exit", 1}}}, {"btw-error:bad model"}},
      {"stderr only", {Json{{"stderr", "first"}}, Json{{"stderr", "second"}}, Json{{"exit", 1}}},
       {"btw-error:Side question failed: first\nsecond"}},
      {"silent", {Json{{"exit", 4}}}, {"btw-error:Side question failed (process exited with code 4)"}},
  };
  for (const auto& c : cases) {
    // The run has no session id, which a Claude run would be refused for; the Codex process starts
    // fresh and resumes nothing.
    auto run_id = session_run(std::string("btw-codex-") + std::to_string(&c - cases.data()), "codex");
    scenario(c.steps);
    auto id = ask(run_id, "why?");
    ASSERT_TRUE(id) << c.name << ": " << id.error();
    EXPECT_EQ(answer(*id), c.events) << c.name;
  }
  // The log holds the processes of all cases in order, so entry 0 belongs to btw-codex-0, whose
  // folder is compared at the end.
  auto starts = agents().starts();
  ASSERT_FALSE(starts.empty());
  std::vector<std::string> argv = starts[0]["argv"];
  // The whole list is compared, so an added option would fail the test. No --model appears because
  // the stored run names no model.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"exec", "--ephemeral", "--sandbox", "read-only", "--json", "--skip-git-repo-check",
                                      "--", "The user is asking a side question. Answer it concisely. This answer will NOT "
                                      "be added to the conversation history.\n\nwhy?"}));
  EXPECT_EQ(starts[0]["cwd"], meta("btw-codex-0").cwd);
}

TEST(CodexSideQuestionArgs, TheModelComesFromTheProviderElseANonClaudeRunModel) {
  CodexProviderCredential provider{.id = "p", .name = "P", .base_url = "http://127.0.0.1:1/v1", .env_key = "K",
                                   .wire_api = "responses", .model = "gpt-x", .api_key = std::nullopt};
  // The search stops at "--", so a question that contains "--model=" can't be taken for the
  // option. The prefix is 8 characters long, and an empty result means that no model was passed.
  auto model_of = [](const std::vector<std::string>& args) -> std::string {
    for (const auto& arg : args) {
      if (arg == "--") break;
      if (arg.starts_with("--model=")) return arg.substr(8);
    }
    return "";
  };
  // The capital C matters: a Claude model name is dropped whatever its case, since Codex could not
  // run it.
  EXPECT_EQ(model_of(codex_side_question_args(std::nullopt, "Claude-Sonnet-4", "q")), "");
  EXPECT_EQ(model_of(codex_side_question_args(std::nullopt, "gpt-5.5", "q")), "gpt-5.5");
  EXPECT_EQ(model_of(codex_side_question_args(std::nullopt, std::nullopt, "q")), "");
  EXPECT_EQ(model_of(codex_side_question_args(provider, "gpt-5.5", "q")), "gpt-x");
  // An empty provider model counts as none, so the choice falls back to the run's own model.
  provider.model = "";
  EXPECT_EQ(model_of(codex_side_question_args(provider, "gpt-5.5", "q")), "gpt-5.5");
  EXPECT_EQ(codex_side_question_args(provider, std::nullopt, "q").back().substr(0, 21), "The user is asking a ");
}

}  // namespace
}  // namespace qd::test
