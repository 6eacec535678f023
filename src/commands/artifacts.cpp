#include "commands/artifacts.hpp"

#include "storage/runs.hpp"
#include "util/log.hpp"

namespace qd {

Result<RunArtifact> get_run_artifacts(std::string_view run_id) {
  LOG_DEBUG("commands::artifacts", "[artifacts] get_run_artifacts: id={}", run_id);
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

constexpr CommandSpec kArtifactsCommands[] = {
    {"get_run_artifacts", get_run_artifacts_command, nullptr},
};

}  // namespace

std::span<const CommandSpec> artifacts_commands() { return kArtifactsCommands; }

}  // namespace qd
