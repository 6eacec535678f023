#include "agent/pipe/pipe_run.hpp"

#include <atomic>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/launch/binaries.hpp"
#include "agent/codex/codex_exec_parser.hpp"
#include "agent/process/process_map.hpp"
#include "platform/shell.hpp"
#include "storage/events.hpp"
#include "storage/runs.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "bus/broadcaster.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "agent::stream";
constexpr const char* kSource = "ui_chat";
// Outcomes of a process that did not end by itself.
constexpr int32_t kStoppedOutcome = -1;
constexpr int32_t kTimedOutOutcome = -2;

// Length of an unfinished character at the end of `s` (its lead byte and the continuation bytes that
// follow it, fewer than it announces); 0 when the last character is whole or no lead byte is near.
size_t incomplete_tail(std::string_view s) {
  const size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

// The silence limit of a process's standard output: the reader touches the watch with everything it
// reads, and `expired` completes true once a whole limit passed untouched (false once finished). One
// strand runs the reader and the watch, so the timer is never used from two threads at once.
class SilenceWatch {
 public:
  SilenceWatch(Executor ex, std::chrono::steady_clock::duration limit) : timer_(std::move(ex)), limit_(limit) {
    touch();
  }
  // A new limit from now; a pending wait wakes up and waits again.
  void touch() { timer_.expires_after(limit_); }
  void finish() {
    finished_ = true;
    timer_.cancel();
  }
  Task<bool> expired() {
    boost::system::error_code ec;
    bool expired = false;
    while (!finished_ && !expired) {
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // A touch that came after the timer fired but before this wake-up still counts.
      expired = !finished_ && timer_.expiry() <= std::chrono::steady_clock::now();
    }
    co_return expired;
  }

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration limit_;
  bool finished_ = false;
};

// The state of one run task, shared by the task and its two readers (which it awaits).
struct RunContext {
  explicit RunContext(PipeRunInput& input) : in(input) {}
  PipeRunInput& in;
  bool codex = false;
  std::shared_ptr<ChildProcess> process;
  // Present when standard output may stay silent only so long.
  std::optional<SilenceWatch> watch;
  // Set by the watch before it takes the process away for silence.
  std::atomic<bool> timed_out{false};
  std::string timeout_message;
  CodexExecState codex_state;
  // What the Codex CLI wrote to its standard error, its latest part: shown once when the process fails.
  std::string codex_stderr;
  // Why the Codex CLI said its turn failed ("turn.failed"), the latest: the run's error when it then exits.
  std::optional<std::string> codex_turn_error;
};

// The most of a process's standard error kept to show after a failure.
constexpr size_t kStderrShownBytes = 16 * 1024;

// The run's output events reach the web view and, through the emitter, the browsers following the run.
void emit_pipe_event(const RunContext& c, std::string_view event, const OJson& payload) {
  if (c.in.emitter) c.in.emitter->emit_run_live(event, dump_compact(payload), c.in.run_id);
  else c.in.shell->emit(event, payload);
}

void emit_run_event(const RunContext& c, std::string_view type, const std::string& text) {
  OJson payload = OJson::object();
  payload["run_id"] = c.in.run_id;
  payload["type"] = type;
  payload["text"] = text;
  emit_pipe_event(c, "run-event", payload);
}

void emit_chat_delta(const RunContext& c, const std::string& text) {
  OJson payload = OJson::object();
  payload["text"] = text;
  emit_pipe_event(c, "chat-delta", payload);
}

void emit_chat_done(const RunContext& c, bool ok, int32_t code) {
  OJson payload = OJson::object();
  payload["ok"] = ok;
  payload["code"] = code;
  emit_pipe_event(c, "chat-done", payload);
}

void emit_bus(const RunContext& c, const BusEvent& event) {
  if (c.in.emitter) (void)c.in.emitter->emit_bus_event(c.in.run_id, event);
}

void emit_run_state(const RunContext& c, std::string state, std::optional<int32_t> exit_code,
                    std::optional<std::string> error) {
  emit_bus(c, bus::RunState{.run_id = c.in.run_id, .state = std::move(state), .exit_code = exit_code,
                            .error = std::move(error)});
}

// Appends one legacy line with the source of this path; the writer's error text on failure.
Status append_legacy(const RunContext& c, RunEventType type, Json payload) {
  payload["source"] = kSource;
  auto appended = c.in.writer->append_event(c.in.run_id, type, std::move(payload));
  if (!appended) return appended.err();
  return {};
}

void append_system(const RunContext& c, std::string message) {
  auto appended = append_legacy(c, RunEventType::System, Json{{"message", std::move(message)}});
  if (!appended) LOG_WARN(kLog, "[stream] failed to append event for run_id={}: {}", c.in.run_id, appended.error());
}

// Ends a process that stayed silent too long: the run task then finds it gone and reports the time-out.
// Awaited results are named before they are tested, here and below: g++ 12 builds a frame that never
// receives the reference parameter for some coroutines whose `if` condition awaits.
Task<void> kill_for_silence(RunContext& c) {
  c.timed_out = true;
  const bool taken = co_await take_process(*c.in.processes, c.in.run_id, c.process.get());
  if (taken) c.process->kill();
}

void append_stdout_chunk(RunContext& c, std::string& accumulated, const std::string& chunk) {
  accumulated += chunk;
  if (auto st = append_legacy(c, RunEventType::Stdout, Json{{"text", chunk}}); !st)
    LOG_WARN(kLog, "[stream] stdout append failed: {}", st.error());
  emit_run_event(c, "stdout", chunk);
  emit_chat_delta(c, chunk);
}

Task<std::string> claude_stdout_task(RunContext& c, OutputStream out) {
  std::string accumulated;
  Utf8Chunker chunker;
  for (;;) {
    auto bytes = co_await out.read_some();
    if (!bytes) break;
    if (c.watch) c.watch->touch();
    for (const auto& piece : chunker.feed(*bytes)) append_stdout_chunk(c, accumulated, piece);
  }
  if (c.watch) c.watch->finish();
  if (auto rest = chunker.finish(); !rest.empty()) append_stdout_chunk(c, accumulated, rest);
  co_return accumulated;
}

// Records the Codex thread as the run's resume handle; every later message continues it.
Task<void> capture_thread(RunContext& c, const std::string& thread_id) {
  LOG_DEBUG(kLog, "[codex] captured thread_id={} as conversation_ref", thread_id);
  auto change = [&thread_id](RunMeta& m) {
    m.conversation_ref = ConversationRef{ConversationRef::Kind::CodexThread, thread_id};
    return true;
  };
  auto outcome = co_await change_run_async(*c.in.runtime, c.in.run_id, change);
  if (!outcome)
    LOG_WARN(kLog, "[codex] failed to persist conversation_ref: {}", outcome.error());
  else if (*outcome == RunChangeOutcome::NotFound)
    LOG_WARN(kLog, "[codex] failed to persist conversation_ref: Run {} not found", c.in.run_id);
}

// The model of a Codex process, announced as a session's server announces its own, so the page names
// the model that runs; a run that names none keeps it.
Task<void> announce_codex_model(RunContext& c) {
  if (!c.codex || !c.in.codex_model || c.in.codex_model->empty()) co_return;
  bus::SessionInit init;
  init.run_id = c.in.run_id;
  // No thread id: the process names its thread itself, and the run's record keeps it.
  init.model = c.in.codex_model;
  init.cwd = c.in.cwd;
  emit_bus(c, init);
  auto change = [model = *c.in.codex_model](RunMeta& m) {
    if (m.model && !m.model->empty()) return false;
    m.model = model;
    return true;
  };
  auto outcome = co_await change_run_async(*c.in.runtime, c.in.run_id, change);
  if (!outcome) LOG_WARN(kLog, "[codex] failed to record the model: {}", outcome.error());
}

// Keeps the thread's totals for the next message's process, which reports them again.
Task<void> persist_thread_usage(RunContext& c) {
  if (c.codex_state.thread_usage.thread_id.empty()) co_return;
  CodexThreadUsage usage = c.codex_state.thread_usage;
  auto change = [&usage](RunMeta& m) {
    m.codex_thread_usage = usage;
    return true;
  };
  auto outcome = co_await change_run_async(*c.in.runtime, c.in.run_id, change);
  if (!outcome) LOG_WARN(kLog, "[codex] failed to persist thread usage: {}", outcome.error());
}

// Every protocol line is kept in the log as it came, beside the bus events made of it: the log holds all
// the process wrote. The conversation shows the bus events only (the history leaves these lines out).
Task<void> handle_codex_line(RunContext& c, std::string& accumulated, const std::string& line) {
  if (auto st = append_legacy(c, RunEventType::Stdout, Json{{"text", line}}); !st)
    LOG_WARN(kLog, "[stream] stdout append failed: {}", st.error());
  emit_run_event(c, "stdout", line);
  if (trim(line).empty()) co_return;
  auto parsed = parse_json(line);
  if (!parsed) co_return;
  const Json& value = *parsed;
  const std::string* type = json_string_member(value, "type");
  if (type && *type == "thread.started") {
    if (const std::string* thread_id = json_string_member(value, "thread_id")) {
      co_await capture_thread(c, *thread_id);
      // Totals of another thread say nothing about this one.
      if (c.codex_state.thread_usage.thread_id != *thread_id) c.codex_state.thread_usage = {.thread_id = *thread_id};
    }
  }
  auto events = parse_codex_exec_event(c.codex_state, c.in.run_id, value);
  bool usage_reported = false;
  for (const auto& event : events) {
    emit_bus(c, event);
    if (std::holds_alternative<bus::UsageUpdate>(event)) usage_reported = true;
    if (const auto* state = std::get_if<bus::RunState>(&event); state && state->state == "failed" && state->error)
      c.codex_turn_error = state->error;
    if (const auto* message = std::get_if<bus::MessageComplete>(&event)) {
      accumulated += message->text;
      emit_chat_delta(c, message->text);
    }
  }
  if (usage_reported) co_await persist_thread_usage(c);
  if (type && events.empty()) LOG_DEBUG(kLog, "[codex] unhandled event: type={}", *type);
}

Task<std::string> codex_stdout_task(RunContext& c, OutputStream out) {
  std::string accumulated;
  for (;;) {
    auto line = co_await out.read_line();
    if (!line) break;
    if (!is_valid_utf8(*line)) {
      LOG_WARN(kLog, "[stream] codex stdout read error: {}", "stream did not contain valid UTF-8");
      break;
    }
    co_await handle_codex_line(c, accumulated, *line);
    if (c.watch) c.watch->touch();
  }
  if (!out.error().empty()) LOG_WARN(kLog, "[stream] codex stdout read error: {}", out.error());
  if (c.watch) c.watch->finish();
  co_return accumulated;
}

// Kills the process once its standard output stayed silent for the whole limit.
Task<void> watch_silence(RunContext& c) {
  if (!c.watch) co_return;
  const bool expired = co_await c.watch->expired();
  if (!expired) co_return;
  if (c.codex) {
    LOG_ERROR(kLog, "[stream] codex idle timeout: no stdout for {}s, killing run_id={}", kCodexIdleTimeout.count(),
              c.in.run_id);
    c.timeout_message = fmt::format("Codex timed out: no output for {}s", kCodexIdleTimeout.count());
  } else {
    const auto limit = c.in.claude_time_limit.value_or(std::chrono::seconds(0)).count();
    LOG_ERROR(kLog, "[stream] claude time limit: no stdout for {}s, killing run_id={}", limit, c.in.run_id);
    c.timeout_message = fmt::format("Claude timed out: no output for {}s", limit);
  }
  co_await kill_for_silence(c);
}

Task<void> stderr_task(RunContext& c, OutputStream err) {
  for (;;) {
    auto raw = co_await err.read_line();
    if (!raw) break;
    std::string line = lossy_utf8(*raw);
    if (auto st = append_legacy(c, RunEventType::Stderr, Json{{"text", line}}); !st)
      LOG_WARN(kLog, "[stream] stderr append failed: {}", st.error());
    emit_run_event(c, "stderr", line);
    if (c.codex) {
      // A Codex run is a conversation: its standard error (a backtrace, many lines) is shown once,
      // folded, if the process fails.
      auto trimmed = trim(line);
      if (trimmed.empty() || trimmed == "Reading additional input from stdin...") continue;
      c.codex_stderr.append(line).push_back('\n');
      if (c.codex_stderr.size() > kStderrShownBytes) {
        size_t cut = c.codex_stderr.find('\n', c.codex_stderr.size() - kStderrShownBytes);
        c.codex_stderr.erase(0, cut == std::string::npos ? c.codex_stderr.size() : cut + 1);
      }
      continue;
    }
    emit_bus(c, bus::CommandOutput{.run_id = c.in.run_id, .content = fmt::format("[stderr] {}", line)});
  }
}

// A start that failed before any process ran: the run ends failed with `message`.
Task<void> fail_start(RunContext& c, const std::string& message) {
  LOG_ERROR(kLog, "[stream] spawn failed: {}", message);
  auto updated = co_await update_status_async(*c.in.runtime, c.in.run_id, RunStatus::Failed, 1, message);
  if (!updated) LOG_WARN(kLog, "[chat] failed to update status to Failed: {}", updated.error());
  emit_run_state(c, "failed", 1, message);
  emit_chat_done(c, false, 1);
}

// The process number of this Codex process (one more than the run's last) and the thread's totals so
// far when it resumes the thread they belong to.
Task<Status> start_codex_process(RunContext& c) {
  uint32_t seq = 0;
  std::optional<CodexThreadUsage> recorded;
  auto change = [&seq, &recorded](RunMeta& m) {
    uint32_t before = m.codex_process_seq.value_or(0);
    seq = before == UINT32_MAX ? before : before + 1;
    m.codex_process_seq = seq;
    recorded = m.codex_thread_usage;
    return true;
  };
  auto outcome = co_await change_run_async(*c.in.runtime, c.in.run_id, change);
  if (!outcome) co_return outcome.err();
  if (*outcome == RunChangeOutcome::NotFound) co_return errf("Run {} not found", c.in.run_id);
  c.codex_state.process_seq = seq;
  if (c.in.resume_thread) {
    if (recorded && recorded->thread_id == *c.in.resume_thread)
      c.codex_state.thread_usage = *recorded;
    else
      c.codex_state.thread_usage.thread_id = *c.in.resume_thread;
  }
  co_return Status{};
}

std::string choose_program(const RunContext& c) {
  const auto& command = c.in.command.program;
  if (command.starts_with('/')) return command;
  if (c.codex) return resolve_agent_binary();
  return which_binary(command).value_or(command);
}

Task<bool> stored_conversation_ref(Runtime& rt, std::string run_id) {
  auto job = [run_id] {
    auto meta = get_run(run_id);
    return meta && meta->conversation_ref.has_value();
  };
  co_return co_await run_blocking(rt, std::move(job));
}

// The line in which the Codex CLI says why it stopped ("Error: ..."), the first of them.
std::optional<std::string> codex_error_line(std::string_view stderr_text) {
  for (auto rest = stderr_text; !rest.empty();) {
    size_t end = rest.find('\n');
    auto line = rest.substr(0, end);
    if (line.starts_with("Error: ")) return with_missing_variable_hint(std::string(line));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// `failure`: what the user reads about a process that failed (why the Codex CLI said its turn failed, its
// own error line, else the exit code).
Task<void> record_end(RunContext& c, int32_t outcome, std::optional<std::string> failure) {
  if (!failure) failure = c.codex_turn_error;
  if (!failure) failure = codex_error_line(c.codex_stderr);
  if (!failure) failure = fmt::format("Exit code {}", outcome);
  const std::string& run_id = c.in.run_id;
  Status updated;
  if (outcome == 0) {
    updated = co_await update_status_async(*c.in.runtime, run_id, RunStatus::Completed, 0, std::nullopt);
    if (!updated) LOG_WARN(kLog, "[stream] failed to update status to Completed: {}", updated.error());
  } else if (outcome == kTimedOutOutcome) {
    updated = co_await update_status_async(*c.in.runtime, run_id, RunStatus::Failed, std::nullopt, c.timeout_message);
    if (!updated) LOG_WARN(kLog, "[stream] failed to update status to Failed (timeout): {}", updated.error());
  } else if (outcome == kStoppedOutcome) {
    updated = co_await update_status_async(*c.in.runtime, run_id, RunStatus::Stopped, std::nullopt, "Stopped by user");
    if (!updated) LOG_WARN(kLog, "[stream] failed to update status to Stopped: {}", updated.error());
  } else {
    updated = co_await update_status_async(*c.in.runtime, run_id, RunStatus::Failed, outcome, failure);
    if (!updated) LOG_WARN(kLog, "[stream] failed to update status to Failed: {}", updated.error());
  }
  if (!c.in.emitter) co_return;
  if (outcome == 0) {
    // A Codex run with a thread waits for its next message, which resumes that thread.
    bool resumable = false;
    if (c.codex) resumable = co_await stored_conversation_ref(*c.in.runtime, run_id);
    emit_run_state(c, resumable ? "idle" : "completed", 0, std::nullopt);
  } else if (outcome == kStoppedOutcome) {
    emit_run_state(c, "stopped", outcome, std::nullopt);
  } else if (outcome == kTimedOutOutcome) {
    emit_run_state(c, "failed", outcome, c.timeout_message);
  } else {
    emit_run_state(c, "failed", outcome, std::move(failure));
  }
  if (outcome != 0 && outcome != kStoppedOutcome && !c.codex_stderr.empty()) {
    c.codex_stderr.pop_back();
    emit_bus(c, bus::CommandOutput{.run_id = run_id, .content = "[stderr]\n" + c.codex_stderr});
  }
}

}  // namespace

EnvMap pipe_environment(std::string_view agent, std::string_view run_id, EnvMap inherited, const std::string& path,
                        const EnvMap& extra) {
  EnvMap env = std::move(inherited);
  env["PATH"] = path;
  for (const char* key : {"VQ_DUZO_TASK_ID", "VQ_DUZO_RUN_ID", "VQ_CODE_TASK_ID", "VQ_CODE_RUN_ID"})
    env[key] = std::string(run_id);
  env.erase("CLAUDECODE");
  if (agent == "codex") {
    env.erase("ANTHROPIC_API_KEY");
    env.erase("ANTHROPIC_AUTH_TOKEN");
  }
  for (const auto& [key, value] : extra) env[key] = value;
  return env;
}

std::vector<std::string> Utf8Chunker::feed(std::string_view bytes) {
  std::vector<std::string> pieces;
  held_.append(bytes);
  size_t pos = 0;
  while (pos < held_.size()) {
    std::string_view piece(held_.data() + pos, std::min(kMaxPiece, held_.size() - pos));
    std::string_view whole = piece.substr(0, piece.size() - incomplete_tail(piece));
    // Only an unfinished character is left: it waits for the bytes that finish it.
    if (whole.empty()) break;
    pieces.push_back(is_valid_utf8(whole) ? std::string(whole) : lossy_utf8(whole));
    pos += whole.size();
  }
  held_.erase(0, pos);
  return pieces;
}

std::string Utf8Chunker::finish() {
  std::string rest = lossy_utf8(held_);
  held_.clear();
  return rest;
}

Task<void> run_agent(PipeRunInput input) {
  RunContext c{input};
  c.codex = input.agent == "codex";
  const std::string& run_id = input.run_id;
  LOG_DEBUG(kLog, "[stream] run_agent: run_id={}, cmd={}, args={}, cwd={}, agent={}, has_emitter={}", run_id,
            input.command.program, debug_list(input.command.args), input.cwd, input.agent, input.emitter != nullptr);

  if (c.codex && input.emitter) {
    auto started = co_await start_codex_process(c);
    if (!started) {
      co_await fail_start(c, started.error());
      co_return;
    }
  }
  append_system(c, fmt::format("Started {} {}", input.command.program, fmt::join(input.command.args, " ")));

  auto program = choose_program(c);
  auto inherited = input.base_env ? std::move(*input.base_env) : current_environment();
  auto env = pipe_environment(input.agent, run_id, std::move(inherited), augmented_path(), {});
  // Named values only: g++ 12 mishandles temporaries in a full expression that also awaits.
  auto executor = co_await asio::this_coro::executor;
  ChildSpec spec{.program = program,
                 .args = input.command.args,
                 .cwd = std::filesystem::path(input.cwd),
                 .env = std::move(env),
                 .stdin_mode = StdinMode::Null};
  auto spawned = spawn_child(executor, spec);
  if (!spawned) {
    auto message = spawned.error.not_found
                       ? fmt::format("Command \"{}\" not found. Is {} CLI installed and in your PATH?",
                                     input.command.program, input.agent)
                       : spawned.error.text;
    co_await fail_start(c, message);
    co_return;
  }
  c.process = std::make_shared<ChildProcess>(std::move(*spawned.child));
  LOG_DEBUG(kLog, "[stream] spawned process: run_id={}, pid={}", run_id, c.process->pid());
  auto out = c.process->take_stdout();
  auto err = c.process->take_stderr();
  co_await insert_process(*input.processes, run_id, c.process);
  co_await announce_codex_model(c);

  if (c.codex)
    c.watch.emplace(executor, scaled(kCodexIdleTimeout));
  else if (input.claude_time_limit)
    c.watch.emplace(executor, scaled(*input.claude_time_limit));

  std::string accumulated;
  {
    using namespace asio::experimental::awaitable_operators;
    auto read_stdout = c.codex ? codex_stdout_task(c, std::move(*out)) : claude_stdout_task(c, std::move(*out));
    auto read_stderr = stderr_task(c, std::move(*err));
    auto watch = watch_silence(c);
    try {
      accumulated = co_await (std::move(read_stdout) && std::move(read_stderr) && std::move(watch));
    } catch (const std::exception& e) {
      LOG_WARN(kLog, "[stream] output reader failed: run_id={}, {}", run_id, e.what());
    }
  }

  int32_t outcome = 0;
  std::optional<std::string> killed;  // how a process that a signal ended was ended, in words
  const bool still_there = co_await take_process(*input.processes, run_id, c.process.get());
  // Whoever took the process away (a stop, the silence watch) has killed it; the run is done only once
  // the child is reaped, so nobody who sees the end can still find it as a zombie.
  auto status = co_await c.process->wait();
  if (!still_there) {
    outcome = c.timed_out ? kTimedOutOutcome : kStoppedOutcome;
  } else {
    outcome = status.code ? *status.code : 1;
    if (!status.code) killed = fmt::format("Process {}", status.describe());
  }

  if (auto text = trim(accumulated); !text.empty()) {
    if (auto st = append_legacy(c, RunEventType::Assistant, Json{{"text", std::string(text)}}); !st)
      LOG_WARN(kLog, "[stream] failed to append event for run_id={}: {}", run_id, st.error());
  }
  LOG_DEBUG(kLog, "[stream] process exited: run_id={}, exit_code={}, output_len={}", run_id, outcome,
            accumulated.size());
  co_await record_end(c, outcome, killed);
  append_system(c, killed ? *killed : fmt::format("Process exited with code {}", outcome));
  emit_chat_done(c, outcome == 0, outcome);
}

void spawn_run_agent(Executor ex, PipeRunInput input) {
  spawn_detached(asio::make_strand(std::move(ex)), run_agent(std::move(input)), "run_agent");
}

}  // namespace qd
