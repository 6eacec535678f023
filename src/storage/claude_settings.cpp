/*
 * Edits JSON settings files by reading the whole object, changing the named keys and writing the
 * whole object back, which carries unrelated keys along. Both ways of editing, top-level patches
 * and single permission lists, take the file's lock before the read. Reading permissions joins the
 * rules of two user files, and storing a user list writes the first file before it clears the same
 * list in the second. Project paths pass a link check before they are read or written. Failures
 * come back as error results, except that a project problem met while reading permissions becomes
 * part of the reply.
 */
#include "storage/claude_settings.hpp"

#include <set>

#include <sys/stat.h>

#include "storage/agent_files.hpp"
#include "storage/cli_config.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigLog = "commands::cli_config";
constexpr const char* kSettingsLog = "commands::cli_settings";
constexpr std::string_view kNoHome = "home directory not available";

// Counts the bytes that do not have the form 10xxxxxx, since those only continue a character. "é"
// is C3 A9: C3 is counted and A9 is not, giving 1. The text is not checked for being valid UTF-8.
size_t utf8_char_count(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

Json rules_json(const std::vector<std::string>& rules) {
  // Starting from an explicit array makes an empty rule list come out as [] and not as null.
  Json out = Json::array();
  for (const auto& rule : rules) out.push_back(rule);
  return out;
}

OJson scope_rules(const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
  OJson out = OJson::object();
  out["allow"] = OJson(allow);
  out["deny"] = OJson(deny);
  return out;
}

// The check of one entry on the way to the project file: a symbolic link there is refused, so a write
// never lands outside the project through it.
Status refuse_link(const fs::path& path, std::string_view stat_error, std::string_view link_error) {
  // lstat describes the link itself, where stat would follow it and hide it. A path that does not
  // exist yet passes, because the write may create it; any other stat failure is an error.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return errf("{}{}", stat_error, os_error_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return Err{std::string(link_error)};
  return {};
}

Status agent_file_status(const std::optional<AgentFileWriteError>& error) {
  if (!error) return {};
  switch (error->step) {
    case AgentFileWriteError::Step::CreateDir: return errf("Failed to create directory: {}", error->text);
    case AgentFileWriteError::Step::Write: return errf("write tmp: {}", error->text);
    case AgentFileWriteError::Step::Rename: return errf("rename: {}", error->text);
  }
  return {};
}

// Sets one list of the rules in a settings file, or removes it for none; every other key stays.
Status write_rule_list(const fs::path& path, const std::string& category, const std::optional<Json>& rules) {
  // Held from before the read until the return, so another edit that takes the same lock cannot
  // slip in between and have its change overwritten.
  auto file_lock = lock_agent_file(path);
  auto current = read_json_object_file(path);
  if (!current) return current.err();
  Json settings = std::move(*current);
  auto permissions = settings.find("permissions");
  // With nothing to remove, the file is not rewritten at all. This also lets a removal succeed
  // when `permissions` is not an object, while setting a list in such a file is refused below.
  if (!rules && (permissions == settings.end() || !permissions->is_object() || !permissions->contains(category)))
    return {};
  if (permissions == settings.end()) {
    settings["permissions"] = Json::object();
    // The earlier iterator was the end position and does not point at the member just added, so it
    // is looked up again.
    permissions = settings.find("permissions");
  } else if (!permissions->is_object()) {
    // The tool would not read rules from it either; rewriting it as an object would drop what the user
    // wrote there.
    return errf("{}: `permissions` is not a JSON object", path.string());
  }
  // An empty array still counts as a value here: clearing all rules stores [], and only an absent
  // value erases the key.
  if (rules)
    (*permissions)[category] = *rules;
  else
    permissions->erase(category);
  return agent_file_status(replace_agent_file(path, dump_pretty(settings)));
}

// `first` followed by the rules of `more` that it does not hold.
std::vector<std::string> merged_rules(std::vector<std::string> first, const std::vector<std::string>& more) {
  // The set only decides what is appended, so the order of `first` and any repeats in it stay.
  // With first = [a, b] and more = [b, c, c] the result is [a, b, c].
  std::set<std::string> seen(first.begin(), first.end());
  for (const auto& rule : more)
    if (seen.insert(rule).second) first.push_back(rule);
  return first;
}

}  // namespace

// The merge is one level deep. A patch of {"permissions": {"deny": []}} replaces the whole
// `permissions` object, so an `allow` list stored there is gone afterwards; a caller that wants to
// keep it must send it along.
Result<Json> apply_cli_config_patch(const Json& patch) {
  if (!patch.is_object()) return Err{"patch must be a JSON object"};
  auto path = cli_settings_path();
  if (!path) return Err{std::string(kNoHome)};
  auto file_lock = lock_agent_file(*path);
  auto current = read_json_object_file(*path);
  if (!current) return current.err();
  Json settings = std::move(*current);
  for (const auto& [key, value] : patch.items()) {
    // Null means removal only at the top level; a null nested inside a value is stored as it is.
    // Removing a key that is absent does nothing.
    if (value.is_null()) {
      LOG_DEBUG(kConfigLog, "[cli_config] deleting key: {}", key);
      settings.erase(key);
      continue;
    }
    if (is_secret_key_for_log(key)) {
      LOG_DEBUG(kConfigLog, "[cli_config] setting key: {} = ***", key);
    } else {
      // The value is wrapped under its key for the redaction, so that the key's name is present
      // along with anything nested, and then unwrapped for the log.
      LOG_DEBUG(kConfigLog, "[cli_config] setting key: {} = {}", key,
                dump_compact(redact_secrets_for_log(Json{{key, value}})[key]));
    }
    settings[key] = value;
  }
  auto written = write_agent_file(*path, dump_pretty(settings));
  if (!written) return written.err();
  LOG_DEBUG(kConfigLog, "[cli_config] updated {} keys total", settings.size());
  return settings;
}

std::pair<std::vector<std::string>, std::vector<std::string>> extract_permission_rules(const Json& settings) {
  std::vector<std::string> allow, deny;
  // The lookup by name runs only on an object; for other kinds the end position stands in, which
  // the next check treats as a missing member.
  auto it = settings.is_object() ? settings.find("permissions") : settings.end();
  if (it == settings.end() || !it->is_object()) return {allow, deny};
  // Each list is judged separately, so a malformed `allow` does not hide a good `deny`. Elements
  // that are not strings are skipped, and order and repeats are kept.
  auto texts = [&](const char* name, std::vector<std::string>& out) {
    auto list = it->find(name);
    if (list == it->end() || !list->is_array()) return;
    for (const auto& rule : *list)
      if (rule.is_string()) out.push_back(rule.get<std::string>());
  };
  texts("allow", allow);
  texts("deny", deny);
  return {allow, deny};
}

std::optional<fs::path> user_local_settings_path() {
  auto dir = claude_home_dir();
  if (!dir) return std::nullopt;
  return *dir / "settings.local.json";
}

Result<fs::path> project_local_settings_path(const std::string& cwd) {
  // The empty check must come first, because front() on an empty string is undefined.
  if (cwd.empty() || cwd.front() != '/') return Err{"Working directory must be an absolute path"};
  std::error_code ec;
  if (!fs::exists(cwd, ec)) return errf("Working directory does not exist: {}", cwd);
  // Links in the working directory itself are resolved and accepted. If /work/app links to
  // /srv/app, the result lies under /srv/app/.claude, and only the two parts added below are
  // checked for links.
  fs::path canonical = fs::canonical(cwd, ec);
  if (ec) return errf("Cannot resolve path: {}", os_error_text(ec.value()));
  fs::path dir = canonical / ".claude";
  // The folder is checked before the file, since lstat on the file would follow a link in its
  // parent folder.
  auto dir_ok = refuse_link(dir, "Cannot stat .claude: ", ".claude is a symlink — refusing to write");
  if (!dir_ok) return dir_ok.err();
  fs::path file = dir / "settings.local.json";
  auto file_ok = refuse_link(file, "Cannot stat target: ", "settings.local.json is a symlink — refusing to write");
  if (!file_ok) return file_ok.err();
  return file;
}

Result<OJson> get_cli_permissions(const std::optional<std::string>& cwd) {
  LOG_DEBUG(kSettingsLog, "[cli_settings] get_cli_permissions: cwd={}", cwd ? *cwd : std::string("None"));
  auto user_path = cli_settings_path();
  auto legacy_path = user_local_settings_path();
  if (!user_path || !legacy_path) return Err{std::string(kNoHome)};
  auto user = read_json_object_file(*user_path);
  if (!user) return user.err();
  auto legacy = read_json_object_file(*legacy_path);
  if (!legacy) return legacy.err();
  auto [user_allow, user_deny] = extract_permission_rules(*user);
  auto [legacy_allow, legacy_deny] = extract_permission_rules(*legacy);
  user_allow = merged_rules(std::move(user_allow), legacy_allow);
  user_deny = merged_rules(std::move(user_deny), legacy_deny);
  std::vector<std::string> project_allow, project_deny;
  // Stays null when no project was asked for or its file was read, which tells those cases apart
  // from a failed read that also gives empty lists.
  OJson project_error = nullptr;
  if (cwd) {
    // Gathers path and read failures into one result, so both degrade in the same way and the
    // user's rules are still returned.
    auto project = [&]() -> Result<Json> {
      auto path = project_local_settings_path(*cwd);
      if (!path) return path.err();
      return read_json_object_file(*path);
    }();
    if (!project) {
      LOG_DEBUG(kSettingsLog, "[cli_settings] project degraded: {}", project.error());
      project_error = project.error();
    } else {
      std::tie(project_allow, project_deny) = extract_permission_rules(*project);
    }
  }
  OJson out = OJson::object();
  out["user"] = scope_rules(user_allow, user_deny);
  out["project"] = scope_rules(project_allow, project_deny);
  out["projectError"] = std::move(project_error);
  return out;
}

Status update_cli_permissions(const std::string& scope, const std::string& category,
                              const std::vector<std::string>& rules, const std::optional<std::string>& cwd) {
  LOG_DEBUG(kSettingsLog, "[cli_settings] update_cli_permissions: scope={}, category={}, count={}", scope, category,
            rules.size());
  if (scope != "user" && scope != "project") return errf("Invalid scope: {}", scope);
  if (category != "allow" && category != "deny") return errf("Invalid category: {}", category);
  std::vector<std::string> cleaned;
  std::set<std::string> seen;
  for (const auto& rule : rules) {
    // Trimming comes before the length and repeat checks, so outer spaces count for neither. The
    // rules " Read ", "Read", "" and "Edit" become [Read, Edit].
    std::string trimmed(trim_unicode_white_space(rule));
    if (trimmed.empty()) continue;
    // Exactly the maximum is accepted. One rule that is too long rejects the whole call, before
    // any file is touched.
    if (utf8_char_count(trimmed) > kMaxPermissionRuleChars)
      return errf("Rule exceeds maximum length of {} characters", kMaxPermissionRuleChars);
    if (seen.insert(trimmed).second) cleaned.push_back(std::move(trimmed));
  }
  if (scope == "project") {
    if (!cwd) return Err{"cwd is required for project scope"};
    auto project = project_local_settings_path(*cwd);
    if (!project) return project.err();
    return write_rule_list(*project, category, rules_json(cleaned));
  }
  // The CLI reads user rules from its `settings.json` only. The list replaces what the user saw, which
  // included the rules of the older user `settings.local.json`; they leave that file once the new list
  // is stored, so a crash in between keeps them in both places rather than in neither.
  auto user = cli_settings_path();
  auto legacy = user_local_settings_path();
  if (!user || !legacy) return Err{std::string(kNoHome)};
  // Reading the older file first means that one which cannot be used fails the call before the new
  // list is stored.
  if (auto old_file = read_json_object_file(*legacy); !old_file) return old_file.err();
  if (auto written = write_rule_list(*user, category, rules_json(cleaned)); !written) return written;
  // Removes only this category, so older rules of the other one stay until that list is written.
  // If this step fails, the new list is already stored, and repeating the call finishes the move.
  return write_rule_list(*legacy, category, std::nullopt);
}

}  // namespace qd
