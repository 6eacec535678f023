#pragma once
// Signing the agents' tools in and out from the onboarding screen: the tool's own interactive login
// runs as a child, every line it prints reaches the web view as "setup-progress" (appended) or
// "setup-progress-replace" (a redrawn status line), and the command reports how the login ended.
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/cli_checks.hpp"
#include "commands/registry.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

class Shell;

inline constexpr std::chrono::seconds kLoginLimit{180};
inline constexpr std::chrono::seconds kLogoutLimit{30};
inline constexpr std::chrono::milliseconds kReplaceThrottle{300};

// One progress event: its name and the cleaned line.
struct ProgressEvent {
  std::string event;
  std::string line;
  bool operator==(const ProgressEvent&) const = default;
};

// A line of terminal output without its escape sequences (cursor-forward sequences become spaces),
// trimmed; none when nothing is left.
std::optional<std::string> strip_ansi_line(std::string_view line);

// Cuts one output stream into progress events. "\n" and "\r\n" end an appended line; a lone "\r" ends a
// redrawn one, sent at most once per throttle interval. The clock is an argument so tests drive it.
class ProgressSplitter {
 public:
  explicit ProgressSplitter(std::chrono::steady_clock::time_point started) : last_replace_(started) {}
  std::vector<ProgressEvent> feed(std::string_view bytes, std::chrono::steady_clock::time_point now);
  // The unterminated rest at the end of the stream.
  std::optional<ProgressEvent> finish();

 private:
  std::string pending_;
  std::chrono::steady_clock::time_point last_replace_;
};

using ProgressSink = std::function<void(const ProgressEvent&)>;

// How a login ended: none when it could not be followed (the error), else the exit status.
struct LoginRun {
  std::optional<std::string> error;
  ExitStatus status;
};
// Runs `program` with `args` in `env`, sending the progress of both streams to `sink`; kills it after
// the login limit. The labels name the streams in trace logs.
Task<LoginRun> run_login_flow(std::string program, std::vector<std::string> args, EnvMap env, ProgressSink sink,
                              std::string label);

// The results of the three commands for a program and a progress sink.
Task<Result<bool>> claude_login_with(std::string program, ToolSearch tools, ProgressSink sink);
Task<Result<bool>> codex_login_with(std::string program, ToolSearch tools, ProgressSink sink);
Task<Result<bool>> codex_logout_with(std::string program, ToolSearch tools);

// The sink of the application: one event per line to the web view.
ProgressSink shell_progress_sink(Shell& shell);

std::span<const CommandSpec> login_flow_commands();

}  // namespace qd
