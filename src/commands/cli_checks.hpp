#pragma once
// What the onboarding and diagnostics pages ask the agents' own command-line tools: whether each is
// installed and which version it reports, the Codex-protocol CLI's login state and its own health
// report, and which ways to install a missing tool can work on this machine. Every helper program runs
// with the augmented search path and a time limit.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/process/child_process.hpp"
#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

// Where helper programs are looked up and the PATH they run with: the augmented path in the
// application, a pinned folder in tests.
struct ToolSearch {
  std::string path;
  // The program `name` found along `path`, if any.
  std::optional<std::string> which(std::string_view name) const;
  // This process's environment with PATH replaced by `path`.
  EnvMap env() const;
};
// The application's: the augmented search path.
ToolSearch system_tool_search();

// Time limits of the helper programs (scaled in tests).
inline constexpr std::chrono::seconds kVersionQueryLimit{10};
inline constexpr std::chrono::seconds kCodexLoginStatusLimit{12};
inline constexpr std::chrono::seconds kCodexDoctorLimit{25};

// `AgentCliCheck`
struct AgentCliCheck {
  std::string agent;
  bool found = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
};
OJson to_json(const AgentCliCheck& check);

// The check of an agent's tool, `resolved` being the configured or discovered program (a path or a
// bare name). Fails with "Unknown agent: {}" for any agent other than "claude" and "codex".
Task<Result<AgentCliCheck>> check_agent_cli_with(std::string agent, std::string resolved, ToolSearch tools);
// `CodexAuthStatus` of the Codex-protocol tool `resolved`.
Task<OJson> check_codex_auth_with(std::string resolved, ToolSearch tools);
// The tool's `doctor --json` reply, unchanged.
Task<Result<Json>> run_codex_doctor_with(std::string resolved, ToolSearch tools);
// Whether Node.js 18 or later is there for an npm install (npm on the path, `node --version` >= 18).
Task<bool> node_version_ok(ToolSearch tools);
// The `InstallMethod` list for "codex", or for the Claude tool (any other value).
Task<OJson> detect_install_methods_with(std::string agent, ToolSearch tools);

// The version text of a `--version` output: trimmed, cut before the first " (".
std::string version_from_output(std::string_view output);
// Whether a `node --version` output names major version 18 or later.
bool node_version_text_ok(std::string_view output);

namespace cmd {

Task<Result<OJson>> check_agent_cli(std::string agent);
Task<OJson> check_codex_auth();
Task<Result<Json>> run_codex_doctor();
Task<OJson> detect_install_methods(std::string agent);

}  // namespace cmd

struct CheckAgentCliArgs {
  std::string agent;
  template <class V>
  void visit(V& v) {
    v.text("agent", agent);
  }
};
// A browser's absent agent, or one that is no text, is "claude".
struct InstallMethodsArgs {
  std::string agent;
  template <class V>
  void visit(V& v) {
    v.text("agent", agent, "claude");
  }
};
std::span<const CommandSpec> cli_checks_commands();

}  // namespace qd
