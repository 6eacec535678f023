#include "commands/command_tables.hpp"

namespace qd {

std::vector<std::span<const CommandSpec>> all_command_tables() {
  return {};
}

}  // namespace qd
