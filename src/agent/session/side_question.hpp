#pragma once
// Side questions: a short, separate agent process answers a question about a run, and the answer is
// streamed to the web view ("btw-delta", then exactly one "btw-complete" or "btw-error") without
// touching the run: nothing is recorded, its session (if live) is not involved. A Claude run is resumed
// as a fork that is not persisted, so the answer sees the whole conversation; a Codex run gets a fresh
// read-only exec process in the run's folder.
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/process/child_process.hpp"
#include "storage/settings.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

// Where a side question's events go: the event name and its payload. The application sends them to the
// web view and to the browsers that follow the run.
using SideQuestionSink = std::function<void(std::string_view event, const Json& payload)>;

// How long a side question's process may take before it is killed. Scaled by the time scale.
inline constexpr std::chrono::seconds kSideQuestionLimit{120};

// The Codex exec arguments: read-only, ephemeral, the provider's overrides, its model or else the run's
// (when it is no Claude model), and the prompt last.
std::vector<std::string> codex_side_question_args(const std::optional<CodexProviderCredential>& provider,
                                                  const std::optional<std::string>& run_model,
                                                  const std::string& question);

// The reader of one side question's process: emits its answer and exactly one terminal event, then
// kills and reaps the process.
Task<void> side_question_reader(SideQuestionSink sink, std::string question_id, ChildProcess child, OutputStream out);
Task<void> codex_side_question_reader(SideQuestionSink sink, std::string question_id, ChildProcess child,
                                      OutputStream out);

struct RunMeta;

// Starts the side question's process and its reader; the question's id once the process runs. A Claude
// run needs its session id.
Task<Result<std::string>> start_claude_side_question(Runtime& rt, SideQuestionSink sink, const RunMeta& meta,
                                                     std::string question_id, const std::string& question);
Task<Result<std::string>> start_codex_side_question(Runtime& rt, SideQuestionSink sink, const RunMeta& meta,
                                                    std::string question_id, const std::string& question);

}  // namespace qd
