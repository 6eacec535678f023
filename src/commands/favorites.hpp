#pragma once
// The six prompt-favourite commands of the web view; all run at once.
#include <span>

#include "commands/registry.hpp"

namespace qd {

std::span<const CommandSpec> favorites_commands();

}  // namespace qd
