#pragma once
// The Claude agent's team files (configurations, inboxes, tasks) read exactly as the agent writes
// them: a file that breaks the record's rules reads as none, and the caller decides what that means.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// The "teams" and "tasks" folders of the Claude tool's folder; "home dir" without a home.
Result<std::filesystem::path> teams_dir();
Result<std::filesystem::path> tasks_dir();

// Each record comes back with every key of its type in the agent's order, absent ones filled with
// their defaults (`metadata` null when none).
std::optional<OJson> parse_team_config(std::string_view text, std::string* error);
std::optional<OJson> parse_team_task(std::string_view text, std::string* error);
std::optional<OJson> parse_inbox(std::string_view text, std::string* error);

std::optional<OJson> read_team_config(const std::filesystem::path& path);
std::optional<OJson> read_team_task(const std::filesystem::path& path);
std::optional<std::vector<OJson>> read_inbox_file(const std::filesystem::path& path);

// Numeric ids (an optional "+" and digits fitting 64 bits) by value, anything else byte by byte.
bool compare_task_ids(std::string_view a, std::string_view b);

}  // namespace qd
