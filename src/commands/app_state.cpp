/*
 * Builds the application state with its own event writer and command caches; the other shared
 * pointers start null.
 */
#include "commands/app_state.hpp"

#include "commands/command_caches.hpp"
#include "storage/events.hpp"

namespace qd {

AppState::AppState(Runtime& rt, Shell& sh)
    : runtime(rt),
      shell(sh),
      event_writer(std::make_shared<EventWriter>()),
      caches(std::make_shared<CommandCaches>()) {}

AppState::~AppState() = default;

}  // namespace qd
