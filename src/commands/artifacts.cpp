/*
 * Answers a request for a run's artifact record from either the window or a browser. Both handlers
 * read the same one-id argument record and end in the same lookup, which confirms the run exists
 * before loading from its folder. The window's handler works inline, while the browser's hands the
 * file work to a blocking job.
 */
#include "commands/artifacts.hpp"

#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "storage/runs.hpp"
#include "util/log.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

Result<RunArtifact> get_run_artifacts(std::string_view run_id) {
  LOG_DEBUG("commands::artifacts", "[artifacts] get_run_artifacts: id={}", run_id);
  // The lookup comes first so that an id without a run ends in an error instead of reading as a
  // run with no artifacts.
  if (!get_run(run_id)) return errf("Run {} not found", run_id);
  return load_run_artifact(run_id, run_dir(run_id));
}

namespace {

Result<OJson> get_run_artifacts_command(AppState&, const CommandArgs& args) {
  auto a = read_args<RunRefArgs>(args);
  if (!a) return a.err();
  auto artifact = get_run_artifacts(a->id);
  if (!artifact) return artifact.err();
  return run_artifact_to_json(*artifact);
}

Task<Result<Json>> get_run_artifacts_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RunRefArgs>(params);
  if (!a) co_return a.err();
  // The closure owns the id and refers to neither `params` nor `a`.
  auto work = [id = std::move(a->id)]() -> Result<Json> {
    auto artifact = get_run_artifacts(id);
    if (!artifact) return artifact.err();
    return browser_value(run_artifact_to_json(*artifact));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

constexpr CommandSpec kArtifactsCommands[] = {
    at_once_command<RunRefArgs>("get_run_artifacts", get_run_artifacts_command, get_run_artifacts_method),
};

}  // namespace

std::span<const CommandSpec> artifacts_commands() { return kArtifactsCommands; }

}  // namespace qd
