#pragma once
// The skill and agent-definition commands of both agents: the Claude tool's skills and slash commands,
// the Codex tool's skills with their switch in `config.toml`, the Claude tool's agent files (with those
// of enabled plugins) and the Codex tool's roles. File work runs on the blocking pool; the browser rows
// call the same bodies.
#include <span>
#include <string>

#include "commands/registry.hpp"
#include "web_server/dispatch.hpp"

namespace qd {

namespace cmd {

// The Claude tool's agents, the plugin agents after asking the tool for its plugin list.
Task<Result<OJson>> list_agents(Runtime& rt, std::string cwd);

}  // namespace cmd

std::span<const CommandSpec> skills_commands();

}  // namespace qd
