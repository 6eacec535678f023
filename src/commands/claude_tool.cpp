// One run of the Claude CLI's `plugin` or `mcp` subcommand, and the {success, message} reply of every
// such operation.
#include "commands/claude_tool.hpp"

#include <fmt/ranges.h>

#include "agent/launch/binaries.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace {
constexpr const char* kLog = "commands::plugins";
}

// Copies this process's environment and changes the copy, so the parent's own variables stay as
// they are. Failure to start and running out of time are tested before the exit status, which says
// something only about a run that ended by itself.
Task<Result<CapturedOutput>> run_claude_tool(std::vector<std::string> args, std::optional<std::string> cwd,
                                             std::string tag, bool log_args) {
  ChildSpec spec;
  spec.program = resolve_claude_binary();
  spec.args = std::move(args);
  if (cwd && !cwd->empty()) spec.cwd = *cwd;
  EnvMap env = current_environment();
  env["PATH"] = augmented_path();
  env.erase("CLAUDECODE");
  spec.env = std::move(env);
  spec.stdin_mode = StdinMode::Null;
  // The caller decides whether the arguments are logged; with `log_args` false, this line is
  // skipped as a whole.
  if (log_args) {
    LOG_DEBUG(kLog, "{} run: {} {} (cwd={})", tag, spec.program, fmt::join(spec.args, " "),
              cwd ? debug_text(*cwd) : std::string("None"));
  }
  auto run = co_await run_captured(std::move(spec), scaled(kClaudeToolLimit), "claude tool");
  if (run.spawn_error) {
    LOG_ERROR(kLog, "{} failed to spawn claude: {}", tag, run.spawn_error->text);
    co_return errf("Failed to spawn claude: {}", run.spawn_error->text);
  }
  if (run.timed_out) {
    LOG_ERROR(kLog, "{} command timed out after {}s", tag, kClaudeToolLimit.count());
    co_return errf("Command timed out after {}s", kClaudeToolLimit.count());
  }
  // The CLI's messages reach the interface as text: invalid UTF-8 is replaced, never passed on.
  CapturedOutput output{run.status, lossy_utf8(run.out), lossy_utf8(run.err)};
  LOG_DEBUG(kLog, "{} command completed: success={}, exit_code={}, stdout_len={}, stderr_len={}", tag,
            output.status.success(), output.status.code_text(), output.out.size(), output.err.size());
  // Error output is logged only for a failed run, and only its beginning.
  if (!output.status.success()) LOG_DEBUG(kLog, "{} stderr: {}", tag, log_prefix_of(output.err));
  co_return output;
}

OJson command_result(bool success, std::string message) {
  OJson out = OJson::object();
  out["success"] = success;
  out["message"] = std::move(message);
  return out;
}

OJson command_result_of(const CapturedOutput& output) {
  bool ok = output.status.success();
  // Exit code 0 with output " Installed\n" gives {true, "Installed"}. A failed run that wrote
  // nothing to standard error gives an empty message, whatever it printed to standard output.
  return command_result(ok, std::string(trim_unicode_white_space(ok ? output.out : output.err)));
}

// The cut is made by UTF-8 characters, so a character that would cross byte 500 is dropped whole.
std::string log_prefix_of(std::string_view text) { return std::string(utf8_prefix(text, 500)); }

}  // namespace qd
