#pragma once
// Side questions: a short, separate agent process answers a question about a run, and the answer is
// streamed to the web view ("btw-delta", then exactly one "btw-complete" or "btw-error") without
// touching the run: nothing is recorded, its session (if live) is not involved. A Claude run is resumed
// as a fork that is not persisted, so the answer sees the whole conversation; a Codex run gets a fresh
// read-only exec process in the run's folder.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/process/child_process.hpp"
#include "commands/registry.hpp"
#include "storage/settings.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

class Shell;

// How long a side question's process may take before it is killed. Scaled by the time scale.
inline constexpr std::chrono::seconds kSideQuestionLimit{120};

// The Codex exec arguments: read-only, ephemeral, the provider's overrides, its model or else the run's
// (when it is no Claude model), and the prompt last.
std::vector<std::string> codex_side_question_args(const std::optional<CodexProviderCredential>& provider,
                                                  const std::optional<std::string>& run_model,
                                                  const std::string& question);

// The reader of one side question's process: emits its answer and exactly one terminal event, then
// kills and reaps the process.
Task<void> side_question_reader(Shell* shell, std::string btw_id, ChildProcess child, OutputStream out);
Task<void> codex_side_question_reader(Shell* shell, std::string btw_id, ChildProcess child, OutputStream out);

namespace cmd {

// Starts the side question and its reader; the question's id once the process runs.
Task<Result<std::string>> side_question(Runtime& rt, Shell& shell, std::string run_id, std::string question);

}  // namespace cmd

std::span<const CommandSpec> side_question_commands();

}  // namespace qd
