#pragma once
// The commands over the CLIs' own sessions: discover them, import one as a run, and take up later what
// the CLI appended. The file work runs on the blocking pool.
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "import/claude_sessions.hpp"
#include "web_server/dispatch.hpp"

namespace qd {

class EventWriter;

namespace cmd {
// `agent` absent means "claude"; only exactly "codex" selects the Codex side.
Task<Result<OJson>> discover_cli_sessions(Runtime& rt, std::string cwd, std::optional<std::string> agent);
Task<Result<OJson>> import_cli_session(Runtime& rt, std::shared_ptr<EventWriter> writer, std::string session_id,
                                       std::string cwd, std::optional<std::string> agent);
// "run {} not found" without any file work when the run is missing or soft-deleted.
Task<Result<OJson>> sync_cli_session(Runtime& rt, std::shared_ptr<EventWriter> writer, std::string run_id);
}  // namespace cmd

// The commands' argument records.
struct DiscoverCliSessionsArgs {
  std::string cwd;
  std::optional<std::string> agent;
  template <class V>
  void visit(V& v) {
    v.text("cwd", cwd, PathRole::RunFolder);
    v.text("agent", agent);
  }
};
struct ImportCliSessionArgs {
  std::string session_id;
  std::string cwd;
  std::optional<std::string> agent;
  template <class V>
  void visit(V& v) {
    v.text("session_id", session_id);
    v.text("cwd", cwd, PathRole::RunFolder);
    v.text("agent", agent);
  }
};

std::span<const CommandSpec> cli_sessions_commands();

}  // namespace qd
