#pragma once
// The diagnostics report: the Claude CLI and its version against the registry's tags, how the user is
// authenticated, the project's instruction files, what is wrong in the agents' configuration files and
// environment, whether the outside catalogues answer, the agents' sandboxes and lock files, and the
// Codex-protocol CLI's login. It never fails: every problem becomes a value or a finding.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/cli_checks.hpp"
#include "commands/onboarding.hpp"
#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace qd {

struct CommandCaches;

// `ConfigIssue`
struct ConfigIssue {
  std::string scope;
  std::string file;
  std::string severity;
  std::string message;
  bool operator==(const ConfigIssue&) const = default;
};

// `ConfigDiagnostics`, in the order the checks produce them.
struct ConfigFindings {
  std::vector<ConfigIssue> settings;
  std::vector<ConfigIssue> keybindings;
  std::vector<ConfigIssue> mcp;
  std::vector<ConfigIssue> env;
};

// The configuration checks over the Claude tool's home folder and, when `cwd` is a usable folder, the
// project. `home` is the user's home folder (for `.claude.json`).
ConfigFindings check_agent_configs(const std::filesystem::path& home, const std::filesystem::path& claude_home,
                                   const std::optional<std::string>& cwd);
// The findings of the output-length variables of this process's environment.
std::vector<ConfigIssue> check_env_ranges();

// The agents' sandboxes on Linux: the Claude tool isolates its commands with bubblewrap and routes
// their network through socat, both looked for along the tools' path; the Codex tool brings its own
// sandbox, which needs the kernel's Landlock.
struct SandboxCheck {
  std::vector<std::string> claude_missing;  // of "bwrap" and "socat"
  bool codex_landlock = false;
};
SandboxCheck check_sandboxes(const ToolSearch& tools);

// What the report runs; the application's own by default, stand-ins in tests.
struct DiagnosticsSources {
  std::string claude_program;
  std::string codex_program;
  ToolSearch tools;
  std::string registry_base;
  Task<ClaudeLogin> (*claude_login)() = nullptr;
  // The catalogues' `available` flags.
  std::function<Task<bool>(Runtime&)> community_health;
  std::function<Task<bool>(Runtime&)> mcp_health;
};
// The catalogue checks ask through `services`, with the window's and the browsers' answers.
DiagnosticsSources system_diagnostics_sources(std::shared_ptr<CommandCaches> caches);

// `DiagnosticsReport` for the working folder `cwd` (empty: no project).
Task<OJson> run_diagnostics_with(Runtime& rt, std::string cwd, DiagnosticsSources sources);

// The folder is read as it is given (a browser's must be a known project): the report says what it
// finds there.
struct RunDiagnosticsArgs {
  std::string cwd;
  template <class V>
  void visit(V& v) {
    v.text("cwd", cwd, PathRole::Project);
  }
};
std::span<const CommandSpec> diagnostics_commands();

}  // namespace qd
