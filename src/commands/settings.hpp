#pragma once
// The four settings commands of the web view: read and patch the user settings and one agent's
// settings. `update_user_settings` runs as a task, the other three at once.
#include <span>

#include "commands/registry.hpp"

namespace qd {

std::span<const CommandSpec> settings_commands();

}  // namespace qd
