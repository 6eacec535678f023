#pragma once
// The Claude tool's own skills (folders holding a `SKILL.md`, the user's and the project's) and its
// slash commands (Markdown files under `commands`): listed for the interface, created, edited, read
// and deleted. Changes reach only a skill folder directly inside a skills folder, so a plugin's files or
// a whole skills folder can never be removed through them. `SkillInfo` is shared with the Codex skills.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// One skill as the interface receives it (`SkillInfo`); the Codex fields stay empty for Claude skills.
struct SkillInfo {
  std::string name;
  std::string description;
  std::string path;
  std::string scope;
  std::string agent = "claude";
  std::optional<std::string> source_kind;
  bool enabled = true;
  std::optional<std::string> disabled_by;
  bool can_edit = true;
  bool can_delete = true;
  bool can_toggle = true;
};
OJson skill_info_json(const SkillInfo& skill);
OJson skill_infos_json(const std::vector<SkillInfo>& skills);

struct SkillFrontmatter {
  std::string name;
  std::string description;
};
// The `name:` and `description:` lines of the front matter within the file's first 1,024 bytes; empty
// texts when there is none. Never fails.
SkillFrontmatter read_skill_frontmatter(const std::filesystem::path& path);

// Calls `sink(name, path)` for each Markdown file below `folder` (eight folders deep at most), a nested
// file named by its folders and stem joined with ":" ("git:commit"); folders and stems that are not
// UTF-8 are passed over. Command and agent folders of skills and plugins are read this way.
void for_each_markdown_file(const std::filesystem::path& folder,
                            const std::function<void(const std::string&, const std::filesystem::path&)>& sink);
// The same on a text already read.
SkillFrontmatter skill_frontmatter_of(std::string_view head);

// The five-line front matter of a new skill followed by `content` unchanged.
std::string skill_file_text(std::string_view name, std::string_view description, std::string_view content);

// `skills` in the Claude tool's folder; none without a home folder.
std::optional<std::filesystem::path> claude_skills_dir();
// Every sub-folder of `folder` holding a `SKILL.md`, in listing order.
void scan_skills_dir(const std::filesystem::path& folder, const std::string& scope, std::vector<SkillInfo>& out);

// Names of skills: letters and digits of any script, "-" and "_", at most 128 bytes.
Status validate_skill_name(std::string_view name);

// The commands' bodies (an absent `cwd` is the empty text: no project).
std::vector<SkillInfo> list_standalone_skills(const std::string& cwd);
OJson list_project_commands(const std::string& cwd);
Result<SkillInfo> create_skill(const std::string& name, const std::string& description, const std::string& content,
                               const std::string& scope, const std::string& cwd);
Status update_skill(const std::string& path, const std::string& content, const std::string& cwd);
Status delete_skill(const std::string& path, const std::string& cwd);
Result<std::string> get_skill_content(const std::string& path, const std::string& cwd);

// Whether `path` lies under `root`, compared by whole components (both canonical).
bool is_under(const std::filesystem::path& path, const std::filesystem::path& root);
// Whether `path` is a folder (links followed); false for the empty path and on any error.
bool is_folder(const std::filesystem::path& path);
// `path` made canonical, or none.
std::optional<std::filesystem::path> canonical_of(const std::filesystem::path& path);

}  // namespace qd
