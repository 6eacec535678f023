#include "commands/command_tables.hpp"
#include "commands/runs.hpp"
#include "commands/artifacts.hpp"
#include "commands/export.hpp"
#include "commands/settings.hpp"

namespace qd {

std::vector<std::span<const CommandSpec>> all_command_tables() {
  return {
      runs_commands(),
      artifacts_commands(),
      export_commands(),
      settings_commands(),
  };
}

}  // namespace qd
