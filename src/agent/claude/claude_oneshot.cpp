// One-shot Claude CLI runs beside a session: their process (local or through ssh) and the fork run that
// reports its new session id.
#include "agent/claude/claude_oneshot.hpp"

#include <atomic>
#include <memory>

#include "agent/launch/binaries.hpp"
#include "agent/launch/cli_args.hpp"
#include "agent/launch/ssh.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

// The log category of these lines, the name of the stream code rather than of this unit, so a log
// filter must use this text to find them.
constexpr const char* kLog = "agent::claude_stream";
using Clock = std::chrono::steady_clock;

// Writes the flags as a bracketed, quoted list for the log: {"--model", "x"} becomes ["--model",
// "x"] and no flags give []. Quotes inside a flag are not escaped, so the text is for reading, not
// for parsing.
std::string flags_text(const std::vector<std::string>& flags) {
  std::string out = "[";
  for (size_t i = 0; i < flags.size(); ++i) out += (i ? ", \"" : "\"") + flags[i] + "\"";
  return out + "]";
}

// Appends chunks until the stream reports its end. The stream is taken by value and the text is
// shared, so both stay alive in the coroutine's frame even when the caller has stopped waiting.
Task<void> read_all(OutputStream stream, std::shared_ptr<std::string> out) {
  while (auto chunk = co_await stream.read_some()) *out += *chunk;
}


}  // namespace

Result<ChildSpec> claude_oneshot_spec(const std::vector<std::string>& args, const std::string& cwd,
                                      const std::optional<RemoteHost>& remote, const AuthEnv& auth) {
  // The remote folder and the credentials travel inside the command text, so neither cwd nor env
  // is set on the ssh process here. Standard input stays as the ssh builder chose it, since the
  // secrets preamble goes through it.
  if (remote) {
    auto command = build_remote_claude_command(*remote, cwd, args, auth.api_key, auth.auth_token, auth.base_url,
                                               auth.models, auth.extra_env);
    auto ssh = build_ssh_command(*remote, command);
    if (!ssh) return ssh.err();
    ssh->stdout_mode = OutputMode::Pipe;
    ssh->stderr_mode = OutputMode::Pipe;
    return std::move(*ssh);
  }
  ChildSpec spec;
  spec.program = resolve_claude_binary();
  spec.args = args;
  spec.cwd = cwd;
  spec.env = build_claude_env(auth, current_environment(), augmented_path(), false);
  // A local run gets its credentials through the environment, so it needs no input pipe at all.
  spec.stdin_mode = StdinMode::Null;
  spec.stdout_mode = OutputMode::Pipe;
  spec.stderr_mode = OutputMode::Pipe;
  return spec;
}

// A failed start is returned untouched, with its error for the caller to report. On success the
// input pipe, if there is one, is taken out of the child and closed, so callers cannot write to it
// afterwards.
SpawnOutcome spawn_oneshot(Executor ex, const ChildSpec& spec) {
  auto spawned = spawn_child(std::move(ex), spec);
  if (spawned)
    if (auto in = spawned.child->take_stdin()) in->close();
  return spawned;
}

Result<std::string> read_fork_output(const std::string& stdout_text) {
  auto parsed = parse_json(trim(stdout_text));
  if (!parsed)
    return errf("fork_oneshot: failed to parse JSON: {} (stdout: {})", parsed.error(), utf8_prefix(stdout_text, 300));
  Json value = std::move(*parsed);
  if (value.is_array()) {
    LOG_DEBUG(kLog, "[fork_oneshot] response is JSON array with {} elements", value.size());
    Json chosen;
    // Searched from the end, because earlier elements may carry a session_id too: in [init,
    // assistant, result] the result is reached first. Without a match `chosen` stays null and the
    // code falls through to the "no session_id" error.
    for (auto it = value.rbegin(); it != value.rend(); ++it) {
      if (!it->is_object()) continue;
      const std::string* type = json_string_member(*it, "type");
      if ((type && *type == "result") || it->contains("session_id")) {
        chosen = *it;
        break;
      }
    }
    value = std::move(chosen);
  }
  if (value.is_object()) {
    // Checked before the id, since a failed result can also name a session and must not pass for a
    // fork.
    if (const Json* is_error = json_member(value, "is_error"); is_error && is_error->is_boolean() && is_error->get<bool>())
      return errf("fork_oneshot: CLI error: {}", json_string_or(value, "result", "unknown error"));
    if (const std::string* sid = json_string_member(value, "session_id")) {
      LOG_DEBUG(kLog, "[fork_oneshot] success: new_session_id={}", *sid);
      return *sid;
    }
  }
  return errf("fork_oneshot: no session_id in response: {}", utf8_prefix(stdout_text, 300));
}

Task<Result<std::string>> fork_oneshot(ForkOneshotInput input) {
  auto flags = build_flag_args(input.settings, false);
  std::vector<std::string> args;
  append_option(args, "--resume", input.source_session_id);
  args.insert(args.end(), {"--fork-session", "-p", "--output-format", "json", "--max-turns", "1"});
  for (const auto& f : flags) args.push_back(f);
  append_positionals(args, {"(fork checkpoint)"});
  LOG_DEBUG(kLog, "[fork_oneshot] source_sid={}, cwd={}, binary={}, remote={}", input.source_session_id, input.cwd,
            input.remote ? std::string("ssh") : resolve_claude_binary(), input.remote.has_value());
  auto spec = claude_oneshot_spec(args, input.cwd, input.remote, input.auth);
  if (!spec) co_return errf("fork_oneshot spawn failed: {}", spec.error());
  if (input.remote)
    LOG_DEBUG(kLog, "[fork_oneshot] spawning remote fork process via SSH, flags={}", flags_text(flags));
  else
    LOG_DEBUG(kLog, "[fork_oneshot] spawning local fork process, flags={}", flags_text(flags));

  auto ex = co_await asio::this_coro::executor;
  auto spawned = spawn_oneshot(ex, *spec);
  if (!spawned) co_return errf("fork_oneshot spawn failed: {}", spawned.error.text);
  auto child = std::make_shared<ChildProcess>(std::move(*spawned.child));

  // Past the limit the process group is killed, which ends its output and its wait below.
  KillDeadline deadline(ex, child, scaled(kForkOneshotLimit), "fork_oneshot limit");

  // Shared with the readers: the standard error reader is detached and may still be appending
  // after this coroutine has given up on it.
  auto out = std::make_shared<std::string>();
  auto err = std::make_shared<std::string>();
  Latch err_done;
  if (auto stream = child->take_stderr()) {
    // The lambda captures nothing and gets all it needs as parameters, which the coroutine frame
    // keeps; captures would die with the lambda object at the end of this block.
    auto drain = [](OutputStream s, std::shared_ptr<std::string> text, Latch finished) -> Task<void> {
      co_await read_all(std::move(s), text);
      finished.set();
    };
    // Both pipes are read at the same time. If standard error waited for standard output to end, a
    // child that filled its error pipe would block and never finish its output.
    spawn_detached(ex, drain(std::move(*stream), err, err_done), "fork_oneshot stderr");
  } else {
    err_done.set();
  }
  if (auto stream = child->take_stdout()) co_await read_all(std::move(*stream), out);
  ExitStatus status = co_await child->wait();
  // Standard error ends with the process unless something it left behind still holds it.
  (void)co_await err_done.wait_for(scaled(std::chrono::seconds(2)));
  deadline.stop();
  child->kill();
  if (deadline.expired()) co_return errf("fork_oneshot timed out after {}s", kForkOneshotLimit.count());

  std::string stdout_text = lossy_utf8(*out);
  std::string stderr_text = lossy_utf8(*err);
  LOG_DEBUG(kLog, "[fork_oneshot] exit={}, stdout_len={}, stderr_len={}", status.code_text(), stdout_text.size(),
            stderr_text.size());
  if (!stderr_text.empty()) LOG_TRACE(kLog, "[fork_oneshot] stderr: {}", utf8_prefix(stderr_text, 500));
  // Comes after the time limit check, because a process killed at the limit also exits
  // unsuccessfully and would be reported as a plain failure. Only a successful exit has its output
  // parsed.
  if (!status.success())
    co_return errf("fork_oneshot failed (process {}): {}", status.describe(), utf8_first_chars(stderr_text, 500));
  co_return read_fork_output(stdout_text);
}

}  // namespace qd
