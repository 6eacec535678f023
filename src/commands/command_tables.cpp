#include "commands/command_tables.hpp"
#include "commands/favorites.hpp"
#include "commands/prompt_search.hpp"

namespace qd {

std::vector<std::span<const CommandSpec>> all_command_tables() {
  return {
      favorites_commands(),
      prompt_search_commands(),
  };
}

}  // namespace qd
