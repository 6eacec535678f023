#pragma once
// The one check every translated agent event passes before it is emitted: tool events must carry a
// tool call id, or the interface cannot pair their start and end.
#include <optional>
#include <string>

#include "storage/bus_event.hpp"

namespace qd {

// Why an event was refused; callers print it as category "." field ": " message.
struct EventValidationWarning {
  std::string message;
  std::string category;  // always "tool"
  std::string field;     // always "tool_use_id"
};

// Checks one event without changing it; what to do with a refused event is the caller's decision.
// Logs (without refusing) a session_init without model and a run_state with an empty state.
std::optional<EventValidationWarning> validate_bus_event(const BusEvent& ev);

}  // namespace qd
