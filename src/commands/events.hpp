#pragma once
// The commands that read a run's event log back: the older RunEvent lines, every stored bus event, and
// one bounded catch-up page.
#include <span>

#include "commands/registry.hpp"

namespace qd {

// get_run_events, get_bus_events, get_bus_events_page (all run at once).
std::span<const CommandSpec> events_commands();

}  // namespace qd
