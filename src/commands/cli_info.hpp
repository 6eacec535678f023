#pragma once
// The model and CLI information commands of the web view: `get_cli_info` (Claude, built without
// running the CLI) and `get_codex_models` (asked of a short-lived Codex app server, cached, with a
// fallback list). Neither fails once its arguments are read.
#include <span>

#include "commands/registry.hpp"

namespace qd {

std::span<const CommandSpec> cli_info_commands();

}  // namespace qd
