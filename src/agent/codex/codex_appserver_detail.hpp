#pragma once
// Helpers shared by the sources of the Codex app-server client (codex_appserver.cpp, codex_items.cpp).

#include <string>
#include <string_view>

#include "agent/codex/codex_appserver.hpp"
#include "storage/bus_event.hpp"

namespace qd::codex_detail {

inline std::string owned(std::string_view s) { return std::string(s); }

// A line of the agent's own output for the run, as the CLI prints its notices.
inline void command_output(std::string_view run_id, std::string content, CodexEffects& effects) {
  effects.events.push_back(bus::CommandOutput{.run_id = owned(run_id), .content = std::move(content)});
}

}  // namespace qd::codex_detail
