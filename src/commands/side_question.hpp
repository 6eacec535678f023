#pragma once
// The `side_question` command: a question about a run answered by a separate agent process
// (agent/session/side_question), streamed to the web view without touching the run.
#include <span>
#include <string>

#include "agent/session/side_question.hpp"
#include "commands/registry.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

class Shell;

namespace cmd {

// Starts the side question and its reader; the question's id once the process runs.
Task<Result<std::string>> side_question(Runtime& rt, Shell& shell, std::string run_id, std::string question);

}  // namespace cmd

std::span<const CommandSpec> side_question_commands();

}  // namespace qd
