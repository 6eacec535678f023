// Side questions: the Claude fork or Codex exec process that answers one, and the readers that turn its
// output into answer text and exactly one terminal event.
#include "agent/session/side_question.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include "agent/launch/adapter.hpp"
#include "agent/launch/binaries.hpp"
#include "agent/launch/cli_args.hpp"
#include "agent/claude/claude_oneshot.hpp"
#include "agent/launch/credentials.hpp"
#include "agent/launch/key_addresses.hpp"
#include "agent/session/session_launch.hpp"
#include "storage/runs.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::btw";
using Clock = std::chrono::steady_clock;

// Placed in front of the question in one argument; the blank line at the end separates the two.
constexpr std::string_view kClaudePrompt =
    "<system-reminder>\nThe user is asking a side question. Answer it concisely. This answer will NOT be added to "
    "the conversation history.\n</system-reminder>\n\n";
constexpr std::string_view kCodexPrompt =
    "The user is asking a side question. Answer it concisely. This answer will NOT be added to the conversation "
    "history.\n\n";
constexpr size_t kStderrTailChars = 500;

// Shows the nominal limit, while the readers arm their deadline with scaled() applied to it.
std::string timed_out_text() { return fmt::format("Side question timed out ({}s)", kSideQuestionLimit.count()); }

// The events of one side question. Exactly one terminal event leaves, whatever the reader sees after it.
class SideQuestionEvents {
 public:
  SideQuestionEvents(SideQuestionSink sink, std::string id) : sink_(std::move(sink)), id_(std::move(id)) {}
  void delta(const std::string& text) {
    // Set even after the terminal event, when the text itself is no longer sent. An empty piece of
    // text counts as content too.
    content_ = true;
    if (!ended_) sink_("btw-delta", Json{{"btw_id", id_}, {"text", text}});
  }
  void complete() {
    // Tests and sets the flag in one step, so whichever of complete and error comes first wins and
    // the later call does nothing.
    if (std::exchange(ended_, true)) return;
    sink_("btw-complete", Json{{"btw_id", id_}});
  }
  void error(const std::string& text) {
    if (std::exchange(ended_, true)) return;
    sink_("btw-error", Json{{"btw_id", id_}, {"error", text}});
  }
  bool content() const { return content_; }
  bool ended() const { return ended_; }
  const std::string& id() const { return id_; }

 private:
  SideQuestionSink sink_;
  std::string id_;
  bool content_ = false;
  bool ended_ = false;
};

// Reading to the end keeps the child from blocking on a full stderr pipe. The id is taken by value
// because this coroutine runs detached from the one that starts it.
Task<void> claude_stderr_reader(OutputStream err, std::string question_id) {
  while (auto line = co_await err.read_line()) LOG_DEBUG(kLog, "[btw] stderr ({}): {}", question_id, *line);
}

// The answer text of one Claude line (after unwrapping "stream_event"), or a stop.
enum class ClaudeStep { Continue, Result, Error };

// Forwards the text of one line and tells the reader whether to go on. Result sends no event
// itself, leaving the choice of ending to the reader; Error has already sent its event.
ClaudeStep handle_claude_line(const Json& line, SideQuestionEvents& events) {
  const Json* value = &line;
  // A line like {"type":"stream_event","event":{"type":"content_block_delta"}} is handled as its
  // inner event. Without an "event" member the outer line is kept and merely logged by type.
  if (json_string_or(line, "type", "") == "stream_event")
    if (const Json* inner = json_member(line, "event")) value = inner;
  if (!value->is_object()) return ClaudeStep::Continue;
  std::string type = json_string_or(*value, "type", "");
  if (type == "assistant") {
    const Json* message = json_member(*value, "message");
    const Json* content = message && message->is_object() ? json_member(*message, "content") : nullptr;
    if (content && content->is_array())
      for (const auto& block : *content) {
        // Only non-empty text blocks are part of the answer; other block types in the message are
        // passed over.
        if (!block.is_object() || json_string_or(block, "type", "") != "text") continue;
        const std::string* text = json_string_member(block, "text");
        if (!text || text->empty()) continue;
        LOG_DEBUG(kLog, "[btw] assistant text block: {} chars", text->size());
        events.delta(*text);
      }
  } else if (type == "content_block_delta") {
    const Json* delta = json_member(*value, "delta");
    const Json* text = delta && delta->is_object() ? json_member(*delta, "text") : nullptr;
    // The test is for a text member, not for the kind of delta, so deltas that carry something
    // else are ignored.
    if (text && text->is_string()) {
      LOG_DEBUG(kLog, "[btw] delta: {} chars", text->get_ref<const std::string&>().size());
      events.delta(text->get<std::string>());
    }
  } else if (type == "result") {
    LOG_DEBUG(kLog, "[btw] received result event, completing btw_id={}", events.id());
    return ClaudeStep::Result;
  } else if (type == "error") {
    std::string text = json_string_or(*value, "error", "unknown error");
    LOG_ERROR(kLog, "[btw] CLI error: {}", text);
    events.error(text);
    return ClaudeStep::Error;
  } else {
    LOG_DEBUG(kLog, "[btw] event type: {}", type);
  }
  return ClaudeStep::Continue;
}

// The answer text of one Codex exec line, if it carries one.
std::optional<std::string> codex_answer_text(const Json& line, const std::string& type) {
  // Fallback for lines that hold the answer at the top level. An empty string counts as no answer,
  // so it does not mark content as received.
  auto output_text = [&]() -> std::optional<std::string> {
    const std::string* t = json_string_member(line, "output_text");
    if (t && !t->empty()) return *t;
    return std::nullopt;
  };
  if (type == "item.completed") {
    const Json* item = json_member(line, "item");
    // Completed items of other types are not the answer, but the line may still have a top-level
    // text, which is tried next.
    if (item && item->is_object() && json_string_or(*item, "type", "") == "agent_message") {
      const std::string* text = json_string_member(*item, "text");
      if (text && !text->empty()) return *text;
    }
    return output_text();
  }
  // Any type name containing "delta" is accepted. Here an empty string is returned as it is,
  // unlike in the other branches.
  if (type.find("delta") != std::string::npos) {
    if (const std::string* d = json_string_member(line, "delta")) return *d;
    if (const std::string* t = json_string_member(line, "text")) return *t;
  }
  return output_text();
}

// The first key present decides, even if its value is no string: {"message":5,"error":"x"} gives
// "unknown error", not "x".
std::string codex_error_text(const Json& line) {
  for (const char* key : {"message", "error"})
    if (const Json* v = json_member(line, key)) return v->is_string() ? v->get<std::string>() : "unknown error";
  return "unknown error";
}

// The last characters of the Codex process's standard error, shared with its reader.
struct StderrTail {
  // Guards the text, which the detached reader may still be appending to when the main reader
  // copies it. The latch is set once stderr has ended.
  std::mutex mutex;
  std::string text;
  Latch finished;
};

Task<void> codex_stderr_reader(OutputStream err, std::string question_id, std::shared_ptr<StderrTail> tail) {
  while (auto line = co_await err.read_line()) {
    LOG_DEBUG(kLog, "[btw] codex stderr ({}): {}", question_id, *line);
    // The lock lasts for one pass of the loop body and is released before the next read suspends.
    std::lock_guard lock(tail->mutex);
    if (!tail->text.empty()) tail->text += '\n';
    tail->text += lossy_utf8(*line);
    // Trimmed after every line, so memory stays bounded however much is printed: 490 characters, a
    // newline and 60 more make 551, and the first 51 are dropped.
    tail->text = std::string(utf8_last_chars(tail->text, kStderrTailChars));
  }
  tail->finished.set();
}

// Looks for the name anywhere, ignoring case, so "My-Opus-Model" matches. codex_side_question_args
// uses it to keep a Claude model from being passed to Codex.
bool is_claude_model_name(const std::string& model) {
  std::string lower = ascii_lowercase(model);
  for (const char* name : {"claude", "opus", "sonnet", "haiku"})
    if (lower.find(name) != std::string::npos) return true;
  return false;
}

}  // namespace

// Returns the question id as soon as the process runs; the answer comes later through the sink
// from side_question_reader. Failures up to that point are returned as errors and send no event,
// so the caller must report them.
Task<Result<std::string>> start_claude_side_question(Runtime& rt, SideQuestionSink sink, const RunMeta& meta,
                                                     std::string question_id, const std::string& question) {
  if (!meta.session_id) co_return Err{"No session_id available for side question"};
  // Capturing by reference works because the job is awaited here, while meta and the locals are
  // still alive. The spec job below relies on the same.
  auto plan_job = [&meta] { return plan_agent_start(meta, std::nullopt, std::nullopt, std::nullopt); };
  auto plan = co_await run_blocking_value(rt, std::move(plan_job));
  if (!plan) co_return plan.err();
  std::string cwd = meta.remote_cwd ? *meta.remote_cwd : meta.cwd;
  std::vector<std::string> args;
  append_option(args, "--resume", *meta.session_id);
  // The fork resumes the conversation under a new session and does not save it, so the question
  // can see the history without adding to it. With -p, the stream-json format also needs
  // --verbose.
  args.insert(args.end(), {"--fork-session", "--no-session-persistence", "-p", "--output-format", "stream-json",
                           "--verbose", "--max-turns", "1"});
  for (auto& flag : build_flag_args(plan->adapter, false)) args.push_back(std::move(flag));
  append_positionals(args, {std::string(kClaudePrompt) + question});
  auto spec_job = [&] { return claude_oneshot_spec(args, cwd, plan->remote, plan->auth); };
  auto spec = co_await run_blocking_value(rt, std::move(spec_job));
  if (!spec) co_return errf("Failed to spawn side question CLI: {}", spec.error());
  auto spawned = spawn_oneshot(rt.executor(), *spec);
  if (!spawned) co_return errf("Failed to spawn side question CLI: {}", spawned.error.text);
  // The output has to be taken from the child before the child is moved into the reader.
  auto out = spawned.child->take_stdout();
  if (!out) co_return Err{"Failed to capture CLI stdout for side question"};
  // The id is copied, not moved, because it is still logged and returned below.
  spawn_detached(rt.executor(), side_question_reader(std::move(sink), question_id, std::move(*spawned.child), std::move(*out)),
                 "side question");
  LOG_DEBUG(kLog, "[btw] spawned side question stream, btw_id={}", question_id);
  co_return question_id;
}

// Starts from nothing: no session id is passed, so unlike the Claude variant the question is
// answered without the run's conversation. The same contract holds otherwise: the id is returned
// once the process runs, and events follow through the sink.
Task<Result<std::string>> start_codex_side_question(Runtime& rt, SideQuestionSink sink, const RunMeta& meta,
                                                    std::string question_id, const std::string& question) {
  struct Prepared {
    std::string program;
    EnvMap env;
    std::optional<CodexProviderCredential> provider;
  };
  // Environment, settings and address files are gathered in a single blocking job, which keeps
  // that work out of the coroutine.
  auto prepare = [&meta] {
    Prepared p;
    p.program = resolve_agent_binary();
    p.env = current_environment();
    p.env["PATH"] = augmented_path();
    set_codex_home(p.env);
    auto settings = load_settings();
    auto adapter = build_adapter_settings(get_agent_settings(meta.agent), settings.user, std::nullopt);
    if (adapter.codex_provider) p.provider = clone_codex_provider(*adapter.codex_provider);
    // The provider and the environment must be filled in before the next call, since both are
    // handed to it.
    AuthEnv no_platform;
    (void)withhold_moved_keys("codex", no_platform, p.provider, read_agent_address_files("codex", meta.cwd), p.env);
    return p;
  };
  Prepared prepared = co_await run_blocking_value(rt, std::move(prepare));
  ChildSpec spec;
  spec.program = prepared.program;
  spec.args = codex_side_question_args(prepared.provider, meta.model, question);
  spec.cwd = meta.cwd;
  EnvMap env = std::move(prepared.env);
  // The key is handed to the child in its environment, under the name the provider gives. Both
  // must be non-empty: a variable without a name cannot be set, and an empty key would replace an
  // inherited one.
  if (prepared.provider && prepared.provider->api_key && !prepared.provider->api_key->empty() &&
      !prepared.provider->env_key.empty())
    env[prepared.provider->env_key] = *prepared.provider->api_key;
  spec.env = std::move(env);
  // The question is passed as an argument, so the child gets no input to wait for.
  spec.stdin_mode = StdinMode::Null;
  LOG_DEBUG(kLog, "[btw] codex_side_question: btw_id={}, cwd={}, args_len={}, provider={}", question_id, meta.cwd,
            spec.args.size(), prepared.provider ? prepared.provider->id : std::string("None"));
  auto spawned = spawn_oneshot(rt.executor(), spec);
  if (!spawned) co_return errf("Failed to spawn Codex side question: {}", spawned.error.text);
  auto out = spawned.child->take_stdout();
  if (!out) co_return Err{"Failed to capture Codex stdout for side question"};
  spawn_detached(rt.executor(),
                 codex_side_question_reader(std::move(sink), question_id, std::move(*spawned.child), std::move(*out)),
                 "codex side question");
  LOG_DEBUG(kLog, "[btw] spawned codex side question, btw_id={}", question_id);
  co_return question_id;
}

std::vector<std::string> codex_side_question_args(const std::optional<CodexProviderCredential>& provider,
                                                  const std::optional<std::string>& run_model,
                                                  const std::string& question) {
  // The read-only sandbox lets the agent look at files without changing them, and --ephemeral
  // keeps the session from being saved. --json gives the line format the reader parses, and the
  // last flag allows a working directory outside a Git repository.
  std::vector<std::string> args = {"exec", "--ephemeral", "--sandbox", "read-only", "--json", "--skip-git-repo-check"};
  if (provider)
    for (auto& o : codex_provider_overrides(*provider)) args.push_back(std::move(o));
  // The provider's model wins over the run's. With neither usable, say no provider and a run model
  // of "opus", no --model is passed and Codex falls back on its own choice.
  if (provider && !provider->model.empty()) {
    append_option(args, "--model", provider->model);
  } else if (run_model && !run_model->empty() && !is_claude_model_name(*run_model)) {
    append_option(args, "--model", *run_model);
  }
  append_positionals(args, {std::string(kCodexPrompt) + question});
  return args;
}

// Owns the process until it has been reaped. It reads until a result, an error or the end of
// output, then settles on one ending and kills whatever is left.
Task<void> side_question_reader(SideQuestionSink sink, std::string question_id, ChildProcess process, OutputStream out) {
  auto ex = co_await asio::this_coro::executor;
  auto child = std::make_shared<ChildProcess>(std::move(process));
  SideQuestionEvents events(std::move(sink), question_id);
  // Shares the child with the deadline, hence the shared_ptr. Armed before the first read, so a
  // process that prints nothing is covered too.
  KillDeadline deadline(ex, child, scaled(kSideQuestionLimit), "side question limit");
  if (auto err = child->take_stderr()) spawn_detached(ex, claude_stderr_reader(std::move(*err), question_id), "btw stderr");

  ClaudeStep step = ClaudeStep::Continue;
  while (step == ClaudeStep::Continue) {
    auto line = co_await out.read_line();
    if (!line) break;
    LOG_TRACE(kLog, "[btw] stdout line: {}", utf8_prefix(*line, 200));
    auto value = parse_json(*line);
    // A line that is not JSON is skipped and does not end the answer.
    if (!value) continue;
    step = handle_claude_line(*value, events);
  }
  // Tested before content, so an answer cut off by the limit ends as an error, not as complete. An
  // error already sent by handle_claude_line stands.
  if (deadline.expired() && !events.ended()) {
    LOG_ERROR(kLog, "[btw] side question timed out, btw_id={}", question_id);
    events.error(timed_out_text());
  } else if (events.content()) {
    // Text without a result line still counts as complete. If an error was already sent after some
    // text, this call does nothing.
    events.complete();
  } else if (!events.ended()) {
    // No text came, so the exit status is needed for the message. The process may still be running
    // here, and the deadline can fire during the wait, so it is tested again.
    ExitStatus status = co_await child->wait();
    if (deadline.expired()) {
      LOG_ERROR(kLog, "[btw] side question timed out, btw_id={}", question_id);
      events.error(timed_out_text());
    } else {
      LOG_ERROR(kLog, "[btw] no content received, exit={}, btw_id={}", status.code_text(), question_id);
      events.error(fmt::format("Side question failed (process {})", status.describe()));
    }
  }
  // After a result the process may still be alive. The deadline is stopped first, then the child
  // is killed and waited for so that none is left behind.
  deadline.stop();
  child->kill();
  (void)co_await child->wait();
  LOG_DEBUG(kLog, "[btw] side question process finished, btw_id={}", question_id);
}

// Unlike the Claude reader, this one reads to the end of output and sends its terminal event only
// after the process has exited. Error lines are therefore remembered, not sent, and text from any
// line outweighs them.
Task<void> codex_side_question_reader(SideQuestionSink sink, std::string question_id, ChildProcess process, OutputStream out) {
  auto ex = co_await asio::this_coro::executor;
  auto child = std::make_shared<ChildProcess>(std::move(process));
  SideQuestionEvents events(std::move(sink), question_id);
  auto tail = std::make_shared<StderrTail>();
  // Without a stderr stream the latch is set at once, so the wait further down does not spend its
  // two seconds for nothing.
  if (auto err = child->take_stderr())
    spawn_detached(ex, codex_stderr_reader(std::move(*err), question_id, tail), "btw codex stderr");
  else
    tail->finished.set();
  KillDeadline deadline(ex, child, scaled(kSideQuestionLimit), "side question limit");

  std::optional<std::string> last_error;
  while (auto line = co_await out.read_line()) {
    LOG_TRACE(kLog, "[btw] codex stdout: {}", utf8_prefix(*line, 200));
    auto value = parse_json(*line);
    if (!value || !value->is_object()) continue;
    std::string type = json_string_or(*value, "type", "");
    if (auto text = codex_answer_text(*value, type)) {
      events.delta(*text);
    } else if (type == "error") {
      // A later error replaces an earlier one, so the message reports the last.
      last_error = codex_error_text(*value);
      LOG_ERROR(kLog, "[btw] codex error event: {}", *last_error);
    } else {
      LOG_DEBUG(kLog, "[btw] codex event type: {}", type);
    }
  }
  // The deadline stays armed during this wait, so a child that closes its output but keeps running
  // is still stopped.
  ExitStatus status = co_await child->wait();
  deadline.stop();
  // A timeout outranks everything else, including text already forwarded.
  if (deadline.expired()) {
    LOG_ERROR(kLog, "[btw] codex side question timed out, btw_id={}", question_id);
    child->kill();
    events.error(timed_out_text());
  } else {
    // The last lines of standard error arrive with the process's end; wait briefly for them.
    (void)co_await tail->finished.wait_for(scaled(std::chrono::seconds(2)));
    std::string stderr_tail;
    {
      // The wait above may have run out with the stderr reader still busy, so the text is copied
      // under the lock and used after its release.
      std::lock_guard lock(tail->mutex);
      stderr_tail = tail->text;
    }
    if (events.content()) {
      // A failing exit code does not take back an answer that has been shown; it is only logged.
      if (!status.success())
        LOG_WARN(kLog, "[btw] non-zero exit with content, code={}, stderr_tail={}", status.code_text(),
                 utf8_prefix(stderr_tail, 200));
      events.complete();
    } else {
      std::string error;
      // The most specific cause wins: an error the agent reported, then its stderr, then the bare
      // exit status.
      if (last_error)
        error = *last_error;
      else if (!stderr_tail.empty())
        error = fmt::format("Side question failed: {}", utf8_prefix(stderr_tail, 200));
      else
        error = fmt::format("Side question failed (process {})", status.describe());
      LOG_ERROR(kLog, "[btw] no content, exit={}, error={}", status.code_text(), error);
      events.error(error);
    }
  }
  LOG_DEBUG(kLog, "[btw] codex side question finished, btw_id={}", question_id);
}

}  // namespace qd
