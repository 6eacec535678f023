#include "commands/app_state.hpp"

#include "storage/events.hpp"

namespace qd {

AppState::AppState(Runtime& rt, Shell& sh) : runtime(rt), shell(sh), event_writer(std::make_shared<EventWriter>()) {}

AppState::~AppState() = default;

}  // namespace qd
