#include "commands/claude_tool.hpp"

#include <fmt/ranges.h>

#include "agent/launch/binaries.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qd {

namespace {
constexpr const char* kLog = "commands::plugins";
}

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
  if (log_args) {
    LOG_DEBUG(kLog, "{} run: {} {} (cwd={})", tag, spec.program, fmt::join(spec.args, " "),
              cwd ? debug_text(*cwd) : std::string("None"));
  }
  auto run = co_await run_captured(std::move(spec), scaled(kClaudeToolLimit));
  if (run.spawn_error) {
    LOG_ERROR(kLog, "{} failed to spawn claude: {}", tag, run.spawn_error->text);
    co_return errf("Failed to spawn claude: {}", run.spawn_error->text);
  }
  if (run.timed_out || !run.output) {
    LOG_ERROR(kLog, "{} command timed out after {}s", tag, kClaudeToolLimit.count());
    co_return errf("Command timed out after {}s", kClaudeToolLimit.count());
  }
  LOG_DEBUG(kLog, "{} command completed: success={}, exit_code={}, stdout_len={}, stderr_len={}", tag,
            run.output->status.success(), run.output->status.code_text(), run.output->out.size(),
            run.output->err.size());
  if (!run.output->status.success())
    LOG_DEBUG(kLog, "{} stderr: {}", tag, log_prefix_of(run.output->err));
  co_return std::move(*run.output);
}

OJson command_result(bool success, std::string message) {
  OJson out = OJson::object();
  out["success"] = success;
  out["message"] = std::move(message);
  return out;
}

OJson command_result_of(const CapturedOutput& output) {
  bool ok = output.status.success();
  return command_result(ok, std::string(trim_unicode_white_space(ok ? output.out : output.err)));
}

std::string log_prefix_of(std::string_view text) { return std::string(utf8_prefix(text, 500)); }

}  // namespace qd
