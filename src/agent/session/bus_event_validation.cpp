/*
 * Checks a bus event for missing fields by visiting its variant. An empty tool id yields a warning
 * for the caller, while a missing model or an empty run state is only logged and counts as valid.
 */
#include "agent/session/bus_event_validation.hpp"

#include <fmt/format.h>

#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "agent::claude_protocol";

// The index is zero-based: an event holding the third alternative reads "Discriminant(2)".
EventValidationWarning empty_tool_use_id(const BusEvent& ev) {
  // The message names the variant by its position in the catalogue, as "Discriminant(N)".
  return EventValidationWarning{.message = fmt::format("empty tool_use_id in Discriminant({})", ev.index()),
                                .category = "tool",
                                .field = "tool_use_id"};
}

}  // namespace

std::optional<EventValidationWarning> validate_bus_event(const BusEvent& ev) {
  return std::visit(
      [&](const auto& e) -> std::optional<EventValidationWarning> {
        using E = std::decay_t<decltype(e)>;
        // The branches must be `if constexpr`: the lambda is instantiated for each event type, and
        // a field such as `model` need not exist in the others.
        if constexpr (std::is_same_v<E, bus::SessionInit>) {
          if (!e.model) LOG_DEBUG(kLog, "[validate] SessionInit with no model — passing through");
        } else if constexpr (std::is_same_v<E, bus::RunState>) {
          if (e.state.empty()) LOG_WARN(kLog, "[validate] RunState with empty state — passing through");
        } else if constexpr (std::is_same_v<E, bus::ToolStart> || std::is_same_v<E, bus::ToolEnd> ||
                             std::is_same_v<E, bus::ToolInputDelta> || std::is_same_v<E, bus::ToolProgress> ||
                             std::is_same_v<E, bus::ToolOutputDelta> || std::is_same_v<E, bus::ToolUseSummary>) {
          if (e.tool_use_id.empty()) return empty_tool_use_id(ev);
        }
        // Reached by event types without a check too, so they pass silently.
        return std::nullopt;
      },
      ev);
}

}  // namespace qd
