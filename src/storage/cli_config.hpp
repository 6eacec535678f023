#pragma once
// What the system reads of the Claude tool's own configuration and of the user's shell start-up
// files: the tool's user-level and project-level `settings.json`, variables assigned in the shell
// files, and the display names of provider platforms. The credential resolution of agent starts uses
// them; the configuration and onboarding commands are built on them too.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "util/json.hpp"

namespace qd {

// The Claude tool's own folder, `.claude` in the home folder; none without a home folder.
std::optional<std::filesystem::path> claude_home_dir();
// `.claude/settings.json` in the home folder; none without a home folder.
std::optional<std::filesystem::path> cli_settings_path();
// The Claude tool's user-level settings as an object; an empty object when the file is missing,
// unreadable, unparsable or not an object (each logged). Never fails.
Json load_cli_config();
// `.claude/settings.json` of a working folder as an object; an empty object on any failure.
Json load_project_cli_config(const std::filesystem::path& cwd);
// The first non-empty assignment of `name` in `.zshrc`, `.zprofile`, `.bashrc`, `.bash_profile`,
// `.profile` of the home folder, read as plain text (nothing is evaluated), with the file it came
// from. The value is never logged.
std::optional<std::pair<std::string, std::string>> find_var_in_shell_config(const std::string& name);
// The name shown for a provider platform id; the id itself for one without a name.
std::string provider_display_name(const std::string& id);

}  // namespace qd
