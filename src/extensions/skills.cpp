#include "extensions/skills.hpp"

#include <fstream>
#include <functional>
#include <set>

#include "storage/cli_config.hpp"
#include "extensions/extension_names.hpp"
#include "extensions/skill_writes.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "storage::skills";
constexpr size_t kFrontmatterWindow = 1024;
constexpr int kCommandDepthLimit = 8;

// The longest prefix of `bytes` that is well-formed UTF-8.
std::string_view valid_utf8_prefix(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) break;
    i += n;
  }
  return bytes.substr(0, i);
}

std::string unquoted(std::string_view value) {
  value = trim_unicode_white_space(value);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return std::string(value);
}

fs::path project_skills_dir(const std::string& cwd) { return fs::path(cwd) / ".claude" / "skills"; }

void walk_markdown_files(const fs::path& folder, const std::string& prefix, int depth,
                         const std::function<void(const std::string&, const fs::path&)>& sink) {
  if (depth > kCommandDepthLimit) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::error_code type_ec;
    auto joined = [&](const std::string& part) { return prefix.empty() ? part : prefix + ":" + part; };
    if (fs::is_directory(path, type_ec)) {
      std::string name = path.filename().string();
      if (is_valid_utf8(name)) walk_markdown_files(path, joined(name), depth + 1, sink);
      continue;
    }
    if (!fs::is_regular_file(path, type_ec) || path.extension() != ".md") continue;
    std::string stem = path.stem().string();
    if (is_valid_utf8(stem)) sink(joined(stem), path);
  }
}

}  // namespace

void for_each_markdown_file(const fs::path& folder,
                            const std::function<void(const std::string&, const fs::path&)>& sink) {
  walk_markdown_files(folder, "", 0, sink);
}

namespace {

void collect_slash_commands(const fs::path& folder, OJson& out, std::set<std::string>& taken) {
  for_each_markdown_file(folder, [&](const std::string& name, const fs::path& path) {
    if (!taken.insert(name).second) return;
    OJson item = OJson::object();
    item["name"] = name;
    item["description"] = read_skill_frontmatter(path).description;
    item["aliases"] = OJson::array();
    out.push_back(std::move(item));
  });
}

// The folders a skill path may lie in: the user's skills and the plugins (as written when they cannot
// be made canonical), then the project's skills (canonical only).
struct SkillRoots {
  std::vector<fs::path> editable;
  std::vector<fs::path> readable;
};
SkillRoots skill_roots(const std::string& cwd) {
  SkillRoots roots;
  auto user_or_plain = [](const fs::path& p) { return canonical_of(p).value_or(p); };
  if (auto home = claude_home_dir()) {
    fs::path user = user_or_plain(*home / "skills");
    roots.editable.push_back(user);
    roots.readable.push_back(user);
    roots.readable.push_back(user_or_plain(*home / "plugins"));
  }
  if (!cwd.empty()) {
    if (auto project = canonical_of(project_skills_dir(cwd))) {
      roots.editable.push_back(*project);
      roots.readable.push_back(*project);
    }
  }
  return roots;
}

Result<fs::path> validate_skill_path(const std::string& path, const std::vector<fs::path>& roots) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return errf("Cannot resolve path: {}", ec.message());
  for (const auto& root : roots)
    if (is_under(canonical, root)) return canonical;
  return Err{"Access denied: path is outside allowed skill directories"};
}

// A skill that update and delete may change: a `SKILL.md` in a folder directly inside a skills folder,
// named as `create_skill` names them.
Result<fs::path> editable_skill_file(const std::string& path, const std::string& cwd, bool deleting) {
  auto roots = skill_roots(cwd);
  auto readable = validate_skill_path(path, roots.readable);
  if (!readable) return readable.err();
  if (readable->filename() != "SKILL.md")
    return Err{deleting ? "Can only delete SKILL.md skills" : "Can only update SKILL.md files"};
  fs::path folder = readable->parent_path();
  if (folder.empty()) return Err{"Cannot determine skill directory"};
  for (const auto& root : roots.editable) {
    if (folder == root)
      return Err{deleting ? "Cannot delete root-level skill file" : "Cannot update root-level skill file"};
    if (folder.parent_path() != root) continue;
    if (auto st = validate_skill_name(folder.filename().string()); !st) return st.err();
    return *readable;
  }
  return Err{"Only skills directly inside a skills folder can be changed"};
}

}  // namespace

OJson skill_info_json(const SkillInfo& s) {
  OJson o = OJson::object();
  o["name"] = s.name;
  o["description"] = s.description;
  o["path"] = s.path;
  o["scope"] = s.scope;
  o["agent"] = s.agent;
  if (s.source_kind) o["source_kind"] = *s.source_kind;
  o["enabled"] = s.enabled;
  if (s.disabled_by) o["disabled_by"] = *s.disabled_by;
  o["can_edit"] = s.can_edit;
  o["can_delete"] = s.can_delete;
  o["can_toggle"] = s.can_toggle;
  return o;
}

OJson skill_infos_json(const std::vector<SkillInfo>& skills) {
  OJson out = OJson::array();
  for (const auto& s : skills) out.push_back(skill_info_json(s));
  return out;
}

SkillFrontmatter skill_frontmatter_of(std::string_view head) {
  SkillFrontmatter fm;
  std::string_view text = valid_utf8_prefix(head.substr(0, std::min(head.size(), kFrontmatterWindow)));
  if (!text.starts_with("---")) return fm;
  size_t close = text.find("---", 3);
  if (close == std::string_view::npos) return fm;
  std::string_view block = text.substr(3, close - 3);
  while (!block.empty()) {
    size_t nl = block.find('\n');
    std::string_view line = trim_unicode_white_space(block.substr(0, nl));
    block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    if (line.size() <= 4) continue;
    if (line.starts_with("name:")) fm.name = unquoted(line.substr(5));
    else if (line.starts_with("description:")) fm.description = unquoted(line.substr(12));
  }
  return fm;
}

SkillFrontmatter read_skill_frontmatter(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string head(kFrontmatterWindow, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return skill_frontmatter_of(head);
}

std::string skill_file_text(std::string_view name, std::string_view description, std::string_view content) {
  return fmt::format("---\nname: \"{}\"\ndescription: \"{}\"\n---\n\n{}", name, description, content);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

bool is_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::optional<fs::path> claude_skills_dir() {
  auto home = claude_home_dir();
  if (!home) return std::nullopt;
  return *home / "skills";
}

void scan_skills_dir(const fs::path& folder, const std::string& scope, std::vector<SkillInfo>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    LOG_DEBUG(kLog, "[plugins] cannot read skills dir {}: {}", folder.string(), ec.message());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    fs::path file = it->path() / "SKILL.md";
    if (!fs::is_directory(it->path(), type_ec) || !fs::is_regular_file(file, type_ec)) continue;
    SkillInfo skill;
    auto fm = read_skill_frontmatter(file);
    std::string folder_name = it->path().filename().string();
    skill.name = !fm.name.empty() ? fm.name : is_valid_utf8(folder_name) ? folder_name : "unknown";
    skill.description = fm.description;
    skill.path = lossy_utf8(file.string());
    skill.scope = scope;
    out.push_back(std::move(skill));
  }
}

Status validate_skill_name(std::string_view name) {
  if (name.empty()) return Err{"Skill name cannot be empty"};
  // Bytes, not characters: the name becomes a folder, and the file system limits its bytes.
  if (name.size() > 128) return Err{"Skill name too long (max 128 characters)"};
  if (!only_letters_digits_or(name, "-_"))
    return errf("Invalid skill name '{}': only letters, numbers, hyphens, and underscores allowed", name);
  return {};
}

std::vector<SkillInfo> list_standalone_skills(const std::string& cwd) {
  LOG_DEBUG(kLog, "[plugins] list_standalone_skills: cwd={}", cwd);
  std::vector<SkillInfo> skills;
  if (auto user = claude_skills_dir()) scan_skills_dir(*user, "user", skills);
  if (!cwd.empty()) scan_skills_dir(project_skills_dir(cwd), "project", skills);
  // Offered for editing and deletion exactly when update and delete would accept the file (a folder
  // named by hand outside the names create gives, a linked folder leading out, stays read-only).
  for (auto& skill : skills) {
    bool changeable = static_cast<bool>(editable_skill_file(skill.path, cwd, false));
    skill.can_edit = changeable;
    skill.can_delete = changeable;
  }
  LOG_DEBUG(kLog, "[plugins] list_standalone_skills: found {} skills", skills.size());
  return skills;
}

OJson list_project_commands(const std::string& cwd) {
  LOG_DEBUG(kLog, "[plugins] list_project_commands: cwd={}", cwd);
  OJson out = OJson::array();
  std::set<std::string> taken;
  if (!cwd.empty()) collect_slash_commands(fs::path(cwd) / ".claude" / "commands", out, taken);
  if (auto home = claude_home_dir()) collect_slash_commands(*home / "commands", out, taken);
  LOG_DEBUG(kLog, "[plugins] list_project_commands: found {} commands", out.size());
  return out;
}

Result<SkillInfo> create_skill(const std::string& name, const std::string& description, const std::string& content,
                               const std::string& scope, const std::string& cwd) {
  LOG_DEBUG(kLog, "[plugins] create_skill: name={}, scope={}, cwd={}", name, scope, cwd);
  if (auto st = validate_skill_name(name); !st) return st.err();
  fs::path base;
  if (scope == "project") {
    if (cwd.empty()) return Err{"Working directory required for project-scope skills"};
    if (!is_folder(cwd)) return errf("Working directory does not exist: {}", cwd);
    base = project_skills_dir(cwd);
  } else if (scope == "user") {
    auto user = claude_skills_dir();
    if (!user) return Err{"Cannot determine home directory"};
    base = *user;
  } else {
    return errf("Invalid scope '{}': must be 'user' or 'project'", scope);
  }
  fs::path folder = base / name;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder, ec))) return errf("Skill '{}' already exists in {} scope", name, scope);
  fs::path file = folder / "SKILL.md";
  if (auto st = write_new_skill_file(folder, skill_file_text(name, description, content)); !st) return st.err();
  LOG_DEBUG(kLog, "[plugins] create_skill: name={}, scope={}, path={}", name, scope, file.string());
  SkillInfo skill;
  skill.name = name;
  skill.description = description;
  skill.path = file.string();
  skill.scope = scope;
  return skill;
}

Status update_skill(const std::string& path, const std::string& content, const std::string& cwd) {
  LOG_DEBUG(kLog, "[plugins] update_skill: path={}, cwd={}", path, cwd);
  auto file = editable_skill_file(path, cwd, false);
  if (!file) return file.err();
  if (auto st = replace_owned_file(*file, content); !st) return errf("Failed to write skill: {}", st.error());
  LOG_DEBUG(kLog, "[plugins] update_skill_content: path={}, content_len={}", path, content.size());
  return {};
}

Status delete_skill(const std::string& path, const std::string& cwd) {
  LOG_DEBUG(kLog, "[plugins] delete_skill: path={}, cwd={}", path, cwd);
  auto file = editable_skill_file(path, cwd, true);
  if (!file) return file.err();
  fs::path folder = file->parent_path();
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return errf("Failed to delete skill: {}", ec.message());
  LOG_DEBUG(kLog, "[plugins] delete_skill: path={}, dir={}", path, folder.string());
  return {};
}

Result<std::string> get_skill_content(const std::string& path, const std::string& cwd) {
  LOG_DEBUG(kLog, "[plugins] get_skill_content: path={}, cwd={}", path, cwd);
  LOG_DEBUG(kLog, "[plugins] read_skill_content: path={}, cwd={}", path, cwd);
  auto file = validate_skill_path(path, skill_roots(cwd).readable);
  if (!file) return file.err();
  auto text = read_file(*file);
  if (!text) return errf("Failed to read file: {}", text.error());
  if (!is_valid_utf8(*text)) return Err{"Failed to read file: stream did not contain valid UTF-8"};
  return std::move(*text);
}

}  // namespace qd
