#pragma once
// Whether a project folder already carries the agents' instruction files (`CLAUDE.md`, `AGENTS.md`), so
// the interface can offer to create them.
#include <span>
#include <string>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "util/json.hpp"

namespace qd {

// `ProjectInitStatus`: {cwd (canonical when it resolves), has_claude_md, has_agents_md}; never fails.
OJson check_project_init(const std::string& cwd);

// The commands' argument records.
struct ProjectInitArgs {
  std::string cwd;
  template <class V>
  void visit(V& v) {
    v.text("cwd", cwd, PathRole::Project);
  }
};

std::span<const CommandSpec> project_init_commands();

}  // namespace qd
