#pragma once
// The artifact record of a run as the interface asks for it.
#include <span>
#include <string_view>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "storage/artifacts.hpp"
#include "util/result.hpp"

namespace qd {

// The run's `artifacts.json`, or its empty record; "Run {} not found" for a run that is not visible.
Result<RunArtifact> get_run_artifacts(std::string_view run_id);

// `get_run_artifacts` for the command registry.
std::span<const CommandSpec> artifacts_commands();

}  // namespace qd
