#pragma once
// One run of the Claude CLI's `plugin` or `mcp` subcommand for the extension commands: the resolved
// executable with the augmented PATH, `CLAUDECODE` removed, no input, both outputs collected, killed
// after 30 seconds; and the `CommandResult` {success, message} every such operation replies with.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/process/captured_run.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

// What one finished run of the Claude CLI printed, as text.
struct CapturedOutput {
  ExitStatus status;
  std::string out;  // decoded as UTF-8, invalid sequences replaced
  std::string err;
};

inline constexpr std::chrono::seconds kClaudeToolLimit{30};

// Runs the Claude CLI with `args` in `cwd` (this process's folder when none or empty). `tag` starts the
// log lines ("[plugins]", "[mcp_registry]"); arguments that may carry secrets (a server's definition,
// its headers) never reach the log. Fails with "Failed to spawn claude: {}" or
// "Command timed out after 30s"; a non-zero exit is an output, not an error.
Task<Result<CapturedOutput>> run_claude_tool(std::vector<std::string> args, std::optional<std::string> cwd,
                                             std::string tag, bool log_args);

// {success, message} in that order.
OJson command_result(bool success, std::string message);
// The rule for a finished run: success copied, the trimmed standard output on success, else the
// trimmed standard error.
OJson command_result_of(const CapturedOutput& output);
// At most the first 500 bytes of `text`, never splitting a character.
std::string log_prefix_of(std::string_view text);

}  // namespace qd
