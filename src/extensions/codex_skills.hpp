#pragma once
// The Codex tool's skills: found in the project's `.codex/skills` and `.agents/skills` folders from the
// repository root down to the working folder, the user's `.agents/skills`, the older `skills` folder of
// the Codex home and the tool's own system skills; switched on and off through `[[skills.config]]`
// entries of its `config.toml` (edited in place, keeping the user's layout), created and deleted.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "extensions/skills.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// `.agents/skills` in the home folder; the empty path without a home folder.
std::filesystem::path agents_user_skills_dir();
// `skills` in the Codex home folder, and its `.system` folder; none when the Codex home is unknown.
std::optional<std::filesystem::path> codex_user_skills_dir();
std::optional<std::filesystem::path> codex_system_skills_dir();
// The working folder made canonical and, inside a repository, every folder from its root down to it,
// root first. None when the folder cannot be made canonical.
std::vector<std::filesystem::path> project_skill_roots(const std::string& cwd);

// Letters and digits of any script, "-" and "_".
bool is_valid_codex_skill_name(std::string_view name);

// Every skill with its on/off state from `config.toml`; never fails.
std::vector<SkillInfo> list_codex_skills(const std::string& cwd);
// The on/off state of every skill of `skills` as the parsed `config.toml` sets it.
void apply_codex_skill_config(std::vector<SkillInfo>& skills, const Json& config);
Status toggle_codex_skill(const std::string& skill_path, bool enabled, const std::string& cwd);
// The text of a new Codex skill: the front matter of `skill_file_text` with the name and description
// escaped for their double quotes, then `content` unchanged.
std::string codex_skill_file_text(std::string_view name, std::string_view description, std::string_view content);
Result<SkillInfo> create_codex_skill(const std::string& name, const std::string& description,
                                     const std::string& content, const std::string& scope, const std::string& cwd);
Status delete_codex_skill(const std::string& path, const std::string& cwd);

// The `config.toml` edits of the switch, on the file's text; errors name what blocks the edit.
Result<std::string> remove_skill_config_entries(const std::string& text, const std::string& path);
Result<std::string> add_skill_config_entry(const std::string& text, const std::string& path, bool enabled);
bool is_skill_disabled_by_name(const Json& config, const std::string& name);

}  // namespace qd
