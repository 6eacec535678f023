// The agents' interactive logins and logouts, their output passed on line by line as progress events.
#include "commands/login_flows.hpp"

#include <memory>

#include "agent/launch/binaries.hpp"
#include "agent/process/captured_run.hpp"
#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "platform/shell.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

// The log name differs from the file's own, so a filter for these lines has to use
// commands::onboarding.
constexpr const char* kLog = "commands::onboarding";
// Upper bound for the spaces one cursor-forward sequence can add, so a jump across a wide terminal
// doesn't become a long run of blanks.
constexpr size_t kMaxCursorForward = 20;

using Clock = std::chrono::steady_clock;

// Blank input is dropped first; a line that holds nothing but escape sequences is dropped after
// stripping. Either way no event is made.
std::optional<ProgressEvent> progress_line(std::string_view raw, bool replace) {
  if (trim_unicode_white_space(lossy_utf8(raw)).empty()) return std::nullopt;
  auto clean = strip_ansi_line(raw);
  if (!clean) return std::nullopt;
  return ProgressEvent{replace ? "setup-progress-replace" : "setup-progress", std::move(*clean)};
}

// Reads one stream to its end, sending its progress; the pump holds its own splitter and clock.
Task<void> pump_progress(std::optional<OutputStream> stream, ProgressSink sink, std::string label) {
  // A child without this stream simply has no progress to send.
  if (!stream) co_return;
  ProgressSplitter splitter(Clock::now());
  while (auto chunk = co_await stream->read_some()) {
    for (auto& e : splitter.feed(*chunk, Clock::now())) {
      LOG_TRACE(kLog, "[onboarding] {} ({}): {}", label, e.event == "setup-progress" ? "append" : "replace", e.line);
      sink(e);
    }
  }
  // Text after the last line end, such as a prompt without a newline, is still in the splitter and
  // would be lost without this call.
  if (auto rest = splitter.finish()) {
    LOG_TRACE(kLog, "[onboarding] {} (final): {}", label, rest->line);
    sink(*rest);
  }
}

// A status without an exit code gives unknown, so the message built from it still reads as a
// sentence.
std::string exit_code_text(const ExitStatus& status) {
  return status.code ? std::to_string(*status.code) : std::string("unknown");
}

// The reply is true or false by the exit status; only a login that couldn't start or ran out of
// time is an error.
Task<Result<OJson>> run_claude_login_command(AppState& state, const CommandArgs&) {
  LOG_DEBUG(kLog, "[onboarding] run_claude_login");
  auto done = co_await claude_login_with(resolve_claude_binary(), system_tool_search(),
                                         shell_progress_sink(state.shell));
  if (!done) co_return done.err();
  co_return OJson(*done);
}

// Unlike the Claude login, a non-zero exit arrives here as an error, so a successful reply is
// true.
Task<Result<OJson>> run_codex_login_command(AppState& state, const CommandArgs&) {
  auto done = co_await codex_login_with(resolve_agent_binary(), system_tool_search(),
                                        shell_progress_sink(state.shell));
  if (!done) co_return done.err();
  co_return OJson(*done);
}

Task<Result<OJson>> run_codex_logout_command(AppState&, const CommandArgs&) {
  auto done = co_await codex_logout_with(resolve_agent_binary(), system_tool_search());
  if (!done) co_return done.err();
  co_return OJson(*done);
}

}  // namespace

// Copies ordinary bytes and skips escape sequences. An escape not followed by [ is dropped with
// its next byte; one cut off by the end of the line is dropped with what follows it.
std::optional<std::string> strip_ansi_line(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c != '\x1b') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= line.size()) break;
    if (line[i + 1] != '[') {
      i += 2;
      continue;
    }
    size_t j = i + 2;
    bool priv = j < line.size() && line[j] == '?';
    if (priv) ++j;
    // Ends up holding the last number of the sequence, since each semicolon starts it again: 2;7
    // leaves 7. The cap at 1000 keeps a long row of digits from overflowing.
    size_t param = 0;
    while (j < line.size() && ((line[j] >= '0' && line[j] <= '9') || line[j] == ';')) {
      if (line[j] == ';')
        param = 0;
      else
        param = std::min<size_t>(param * 10 + static_cast<size_t>(line[j] - '0'), 1000);
      ++j;
    }
    if (j >= line.size()) break;
    // Tools may space words by moving the cursor, so these moves become spaces to keep the words
    // apart. Other final letters, and private sequences with a question mark, add nothing.
    if (line[j] == 'C' && !priv) {
      // Tells a missing number from a given one: ESC[C adds 1 space, ESC[5C adds 5, and ESC[999C
      // adds 20 through the cap.
      bool counted = j > i + 2 && line[j - 1] >= '0' && line[j - 1] <= '9';
      out.append(counted ? std::min(param, kMaxCursorForward) : 1, ' ');
    }
    i = j + 1;
  }
  std::string text(trim_unicode_white_space(lossy_utf8(out)));
  if (text.empty()) return std::nullopt;
  return text;
}

// Bytes may be cut anywhere, so an unfinished line waits in pending_ for the next call. Feeding
// "10%" returns nothing; a following "\n" then gives one appended line.
std::vector<ProgressEvent> ProgressSplitter::feed(std::string_view bytes, Clock::time_point now) {
  pending_.append(bytes);
  std::vector<ProgressEvent> events;
  for (;;) {
    size_t end = pending_.find_first_of("\r\n");
    if (end == std::string::npos) break;
    bool replace = pending_[end] == '\r';
    size_t skip = 1;
    if (replace) {
      // "\r\n" is one line end: wait for the next byte before deciding what a final "\r" means.
      if (end + 1 == pending_.size()) break;
      if (pending_[end + 1] == '\n') {
        replace = false;
        skip = 2;
      }
    }
    std::string raw = pending_.substr(0, end);
    pending_.erase(0, end + skip);
    // Cleaned before the throttle is looked at, so a blank redraw doesn't use up the interval.
    auto event = progress_line(raw, replace);
    if (!event) continue;
    if (replace) {
      // Redraws inside the interval are dropped, not delayed. With a start at 0 ms, one at 100 is
      // dropped, one at 300 is sent, and one at 450 is dropped. Appended lines skip this test.
      if (now - last_replace_ < kReplaceThrottle) continue;
      last_replace_ = now;
    }
    events.push_back(std::move(*event));
  }
  return events;
}

// The rest goes out as an appended line, even when it ends in a "\r" that feed was holding back;
// trimming removes that character.
std::optional<ProgressEvent> ProgressSplitter::finish() {
  std::string rest = std::move(pending_);
  pending_.clear();
  return progress_line(rest, false);
}

// The sink keeps a reference, and the pumps hold copies that can run on after the command has
// answered, so the shell must outlive them.
ProgressSink shell_progress_sink(Shell& shell) {
  return [&shell](const ProgressEvent& e) { shell.emit(e.event, Json(e.line)); };
}

Task<LoginRun> run_login_flow(std::string program, std::vector<std::string> args, EnvMap env, ProgressSink sink,
                              std::string label) {
  LoginRun result;
  ChildSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.env = std::move(env);
  auto ex = co_await asio::this_coro::executor;
  auto spawned = spawn_child(ex, spec);
  if (!spawned) {
    result.error = spawned.error.text;
    co_return result;
  }
  // Shared because the deadline needs the child as well as this coroutine, which waits for it.
  auto child = std::make_shared<ChildProcess>(std::move(*spawned.child));
  KillDeadline deadline(ex, child, scaled(kLoginLimit), "login limit");
  // The pumps are tasks of their own: they end at the end of their streams, after a kill too, and
  // may send the last rest just after the command answered.
  spawn_detached(ex, pump_progress(child->take_stdout(), sink, label + " stdout"), "login stdout pump");
  spawn_detached(ex, pump_progress(child->take_stderr(), sink, label + " stderr"), "login stderr pump");
  result.status = co_await child->wait();
  // Stopped as soon as the child has ended, before asking whether the limit was what ended it.
  deadline.stop();
  // An empty error text is the mark of a timeout, while a failed start carries the spawn error's
  // text. Callers test for the empty text first.
  if (deadline.expired()) result.error = "";
  co_return result;
}

Task<Result<bool>> claude_login_with(std::string program, ToolSearch tools, ProgressSink sink) {
  std::vector<std::string> args = {"login"};
  auto run = co_await run_login_flow(std::move(program), std::move(args), tools.env(), std::move(sink), "login");
  // The text names 3 minutes outright, matching the 180 seconds of kLoginLimit; change the two
  // together, here and in the Codex login.
  if (run.error && run.error->empty()) co_return Err{"Login timed out after 3 minutes"};
  if (run.error) co_return errf("Failed to spawn claude login: {}", *run.error);
  LOG_DEBUG(kLog, "[onboarding] run_claude_login: exit={}, success={}", run.status.code_text(), run.status.success());
  co_return run.status.success();
}

Task<Result<bool>> codex_login_with(std::string program, ToolSearch tools, ProgressSink sink) {
  LOG_DEBUG(kLog, "[onboarding] run_codex_login: binary={}", program);
  std::vector<std::string> args = {"login"};
  EnvMap env = tools.env();
  // The environment is completed before the child starts, and logout makes the same call, so both
  // run with the same Codex home setup.
  set_codex_home(env);
  auto run = co_await run_login_flow(std::move(program), std::move(args), std::move(env), std::move(sink), "codex login");
  if (run.error && run.error->empty()) co_return Err{"Codex login timed out after 3 minutes"};
  if (run.error) co_return errf("Failed to spawn codex login: {}", *run.error);
  LOG_DEBUG(kLog, "[onboarding] run_codex_login: exit={}, success={}", run.status.code_text(), run.status.success());
  if (!run.status.success()) co_return errf("Codex login exited with code {}", exit_code_text(run.status));
  co_return true;
}

// Needs no progress, so it captures the output instead of pumping it. The checks run in order: not
// started, timed out, then the exit status.
Task<Result<bool>> codex_logout_with(std::string program, ToolSearch tools) {
  LOG_DEBUG(kLog, "[onboarding] run_codex_logout: binary={}", program);
  ChildSpec spec;
  spec.program = std::move(program);
  spec.args = {"logout"};
  spec.env = tools.env();
  // spec.env is an optional, filled on the line before; the dereference relies on that order.
  set_codex_home(*spec.env);
  auto run = co_await run_captured(std::move(spec), kLogoutLimit, "codex logout limit");
  if (!run.started()) co_return errf("Failed to spawn codex logout: {}", run.spawn_error->text);
  if (run.timed_out) co_return errf("Codex logout timed out after {} seconds", kLogoutLimit.count());
  LOG_DEBUG(kLog, "[onboarding] run_codex_logout: exit={}, success={}", run.status.code_text(), run.status.success());
  if (run.status.success()) co_return true;
  // What the tool wrote to stderr is the preferred error; the exit code is reported only when that
  // is blank.
  std::string err(trim_unicode_white_space(lossy_utf8(run.err)));
  if (!err.empty()) co_return Err{err};
  co_return errf("Codex logout exited with code {}", exit_code_text(run.status));
}

// The table is built on the first call and kept for the life of the program, so the returned span
// stays valid. Its rows have no browser handler.
std::span<const CommandSpec> login_flow_commands() {
  static const CommandSpec table[] = {
      task_command("run_claude_login", run_claude_login_command).only_on_the_desktop(),
      task_command("run_codex_login", run_codex_login_command).only_on_the_desktop(),
      task_command("run_codex_logout", run_codex_logout_command).only_on_the_desktop(),
  };
  return table;
}

}  // namespace qd
