#pragma once
// The commands on whole runs: creating a run's record, its summary, the listing of all runs, renaming,
// changing the model, soft deletion and stopping, with `RunSummary`, the run as the interface shows it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "storage/run_listing.hpp"
#include "storage/runs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

struct SessionMap;
struct ProcessMap;

// Asks once per process whether the Codex CLI can be driven through its app server; the agent layer's
// probe is handed in by the caller (the application keeps it in AppState). Without one the answer is
// false (one process per message).
using CodexAppServerProbe = bool (*)();

namespace cmd {

// The command bodies; each replies with a value or the exact error text the interface shows.
struct StartRunArgs {
  std::string prompt;
  std::string cwd;
  std::string agent;
  std::optional<std::string> model;
  std::optional<std::string> remote_host_name;
  std::optional<std::string> platform_id;
  std::optional<std::string> execution_path;
  template <class V>
  void visit(V& v) {
    v.text("prompt", prompt);
    v.text("cwd", cwd, PathRole::RunFolder);
    v.text("agent", agent);
    v.text("model", model);
    v.text("remote_host_name", remote_host_name, PathRole::RemoteHost);
    v.text("platform_id", platform_id);
    v.text("execution_path", execution_path, PathRole::NotLocal);
  }
};
struct RenameRunArgs {
  std::string id;
  std::string name;
  template <class V>
  void visit(V& v) {
    v.text("id", id, TextCheck::RunId);
    v.text("name", name);
  }
};
struct UpdateRunModelArgs {
  std::string id;
  std::string model;
  template <class V>
  void visit(V& v) {
    v.text("id", id, TextCheck::RunId);
    v.text("model", model);
  }
};
struct SoftDeleteRunsArgs {
  std::vector<std::string> ids;
  template <class V>
  void visit(V& v) {
    v.texts("ids", ids);
  }
};
// Writes the new run's `meta.json` (status pending) with the chosen execution path; a Codex run with
// no path given asks `probe`.
Result<RunSummary> start_run(const StartRunArgs& args, CodexAppServerProbe probe = nullptr);
// The summary of a visible run, counted from its legacy event lines.
Result<RunSummary> get_run(std::string_view id);
// Forgets the counts get_run keeps per unchanged log, so that its next call reads every log again
// (what a benchmark of the first call measures).
void forget_run_tallies();
// Every visible run, newest first, read on the blocking pool.
Task<Result<std::vector<RunSummary>>> list_runs(Runtime& rt);
// The same as the command replies it (the summaries' texts spliced), read on the blocking pool.
Task<Result<OJson>> list_runs_reply(Runtime& rt);
// Sets the display name; an empty name removes it.
Status rename_run(std::string_view id, std::string_view name);
Status update_run_model(std::string_view id, std::string_view model);
// Marks the listed ended runs deleted; the number newly marked. Nothing is written when any id is
// unknown or active; a failed save restores what this call changed.
Result<uint32_t> soft_delete_runs(const std::vector<std::string>& ids);
// Stops the run's live session actor or one-shot process and marks an active run stopped. A run that
// has already ended keeps its status; a record that exists but cannot be written is an error.
Task<Result<bool>> stop_run(Runtime& rt, std::string_view id, SessionMap& sessions, ProcessMap& processes);

}  // namespace cmd

// The run commands for the command registry.
std::span<const CommandSpec> runs_commands();

}  // namespace qd
