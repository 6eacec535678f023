#pragma once
// Every feature's command table. A feature adds its table here together with its real bodies.
#include <span>
#include <vector>

#include "commands/registry.hpp"

namespace qd {

std::vector<std::span<const CommandSpec>> all_command_tables();

}  // namespace qd
