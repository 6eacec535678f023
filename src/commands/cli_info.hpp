#pragma once
// The model and CLI information commands of the web view: `get_cli_info` (Claude, built without
// running the CLI) and `get_codex_models` (asked of a short-lived Codex app server, cached, with a
// fallback list). Neither fails once its arguments are read.
#include <span>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"

namespace qd {

// The argument record of get_cli_info and get_codex_models.
struct ForceRefreshArgs {
  std::optional<bool> force_refresh;
  template <class V>
  void visit(V& v) {
    v.flag("force_refresh", force_refresh);
  }
};

std::span<const CommandSpec> cli_info_commands();

}  // namespace qd
