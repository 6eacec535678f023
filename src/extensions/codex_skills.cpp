/*
 * Lists, switches, creates and deletes the skills of the Codex tool, each a folder with a
 * `SKILL.md` file. Listing walks the project, user and system skill folders, drops files reached
 * twice, and then lays the rules of `config.toml` over the result. Switching a skill edits the
 * text of `config.toml`: entries for its path are taken out, and a new one is appended where it is
 * needed. Rule order carries meaning, as a later matching entry overrides an earlier one.
 * Switching and deleting both resolve the given path, refuse the system folder and then require
 * one of the known skill roots.
 */
#include "extensions/codex_skills.hpp"

#include <set>

#include "storage/agent_files.hpp"
#include "storage/codex_config.hpp"
#include "storage/dirs.hpp"
#include "extensions/extension_names.hpp"
#include "extensions/skill_writes.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/toml_edit.hpp"
#include "util/toml_json.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "storage::codex_skills";
// The root is depth 0 and depth 7 is no longer read, so a `SKILL.md` is found at most six folders
// below the root.
constexpr int kDepthLimit = 7;
// The count starts at 1 for the root and the walk stops entering folders once one more would reach
// 2000, so at most 1999 are read, the root included.
constexpr int kFolderLimit = 2000;

// State of one walk, shared by all levels of the recursion so that the folder limit holds for the
// whole tree and not per branch.
struct Walk {
  bool follow_links = false;
  std::set<fs::path> visited;
  int folders = 1;  // the root
  std::vector<fs::path> found;
};

// Collects the paths of `SKILL.md` files depth first. It does not stop at a folder that has one,
// so skills nested below another skill are found as well.
void find_skill_files(const fs::path& dir, int depth, Walk& walk) {
  if (depth >= kDepthLimit) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::string name = path.filename().string();
    // Dot names are skipped, which keeps the walk of the Codex `skills` folder out of its
    // `.system` child; that one is scanned separately as bundled. The root itself is not tested,
    // so `.system` can be a starting point.
    if (name.starts_with(".")) continue;
    std::error_code st_ec;
    bool link = fs::is_symlink(fs::symlink_status(path, st_ec));
    if (link && !walk.follow_links) continue;
    if (fs::is_directory(path, st_ec)) {
      // Followed links can lead to one folder by two ways or back to a parent. Entering each
      // resolved folder once ends such circles; a folder that cannot be resolved is skipped.
      if (link || walk.follow_links) {
        auto canonical = canonical_of(path);
        if (!canonical || !walk.visited.insert(*canonical).second) continue;
      }
      // Gives up the rest of this folder. Callers further up go on with their own entries, but
      // stop in the same way at their next subfolder.
      if (walk.folders + 1 >= kFolderLimit) return;
      ++walk.folders;
      find_skill_files(path, depth + 1, walk);
      continue;
    }
    if (name == "SKILL.md" && fs::is_regular_file(path, st_ec)) walk.found.push_back(path);
  }
}

// One folder to scan, with the scope and kind its skills are labelled with. Kind "bundled" also
// withholds the right to delete or toggle.
struct ScanPlace {
  fs::path folder;
  std::string scope;
  std::string kind;
  bool follow_links = false;
};

// Appends the skills below one place to `out`. `roots` are the canonical folders known to the
// caller so far, and they decide together with the place's own root what the user may delete or
// toggle.
void scan_codex_skills_dir(const ScanPlace& place, std::vector<SkillInfo>& out, const std::vector<fs::path>& roots,
                           const std::optional<fs::path>& system_dir) {
  if (!is_folder(place.folder)) return;
  Walk walk;
  walk.follow_links = place.follow_links;
  find_skill_files(place.folder, 0, walk);
  auto root = canonical_of(place.folder);
  std::optional<fs::path> system = system_dir ? canonical_of(*system_dir) : std::nullopt;
  for (const auto& file : walk.found) {
    SkillInfo skill;
    auto fm = read_skill_frontmatter(file);
    std::string holder = file.parent_path().filename().string();
    // The front matter name comes first, then the name of the holding folder if it is not empty
    // and valid UTF-8, then "unknown".
    skill.name = !fm.name.empty() ? fm.name : is_valid_utf8(holder) && !holder.empty() ? holder : "unknown";
    skill.description = fm.description;
    skill.path = lossy_utf8(file.string());
    skill.scope = place.scope;
    skill.agent = "codex";
    skill.source_kind = place.kind;
    skill.can_edit = false;
    skill.can_delete = false;
    skill.can_toggle = false;
    // Bundled skills keep all three rights off, as does a place whose root cannot be resolved.
    if (place.kind != "bundled" && root) {
      auto canonical = canonical_of(file);
      auto holder_canonical = canonical_of(file.parent_path());
      auto under_roots = [&](const fs::path& p) {
        if (roots.empty()) return is_under(p, *root);
        for (const auto& r : roots)
          if (is_under(p, r)) return true;
        return false;
      };
      // A `SKILL.md` lying directly in the root is not deletable, because deleting removes the
      // whole holding folder and would take all the other skills with it. `delete_codex_skill`
      // refuses the same case.
      if (canonical && holder_canonical && *holder_canonical != *root) skill.can_delete = under_roots(*canonical);
      // A followed link can lead into the system folder, so the resolved file is tested, not the
      // path it was found under.
      if (canonical && !(system && is_under(*canonical, *system))) {
        bool under_any = is_under(*canonical, *root);
        for (const auto& r : roots) under_any = under_any || is_under(*canonical, r);
        skill.can_toggle = under_any;
      }
    }
    out.push_back(std::move(skill));
  }
}

// One `[[skills.config]]` entry as read. `enabled` stays true when the key is missing or not a
// boolean.
struct SkillRule {
  std::optional<std::string> path;
  std::optional<std::string> name;
  bool enabled = true;
};

// Reads the entries in file order, which `apply_codex_skill_config` relies on. Entries with
// neither a path nor a name can match nothing and are dropped.
std::vector<SkillRule> skill_rules(const Json& skills) {
  std::vector<SkillRule> rules;
  auto config = skills.find("config");
  if (config == skills.end() || !config->is_array()) return rules;
  for (const auto& entry : *config) {
    if (!entry.is_object()) continue;
    SkillRule rule;
    if (auto p = entry.find("path"); p != entry.end() && p->is_string()) rule.path = p->get<std::string>();
    if (auto n = entry.find("name"); n != entry.end() && n->is_string()) rule.name = n->get<std::string>();
    if (auto e = entry.find("enabled"); e != entry.end() && e->is_boolean()) rule.enabled = e->get<bool>();
    if (rule.path || rule.name) rules.push_back(std::move(rule));
  }
  return rules;
}

// The canonical skill folders a changed skill may lie in, in the order the commands try them.
std::vector<fs::path> allowed_skill_roots(const std::string& cwd) {
  std::vector<fs::path> roots;
  auto add = [&](const fs::path& p) {
    if (p.empty()) return;
    // A folder without a canonical path is left out. The others are stored resolved, since they
    // are compared with resolved skill paths.
    if (auto c = canonical_of(p)) roots.push_back(*c);
  };
  add(agents_user_skills_dir());
  if (auto legacy = codex_user_skills_dir()) add(*legacy);
  if (!cwd.empty()) {
    for (const auto& d : project_skill_roots(cwd)) {
      add(d / ".agents" / "skills");
      add(d / ".codex" / "skills");
    }
  }
  return roots;
}

bool starts_with_key(const std::vector<std::string>& key, const std::vector<std::string>& prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

const std::vector<std::string> kSkills = {"skills"};
const std::vector<std::string> kSkillsConfig = {"skills", "config"};

// How `skills` and `skills.config` are written in the document: the switch only adds standard
// `[[skills.config]]` entries, so an inline form of either is refused rather than silently skipped.
Status check_skill_config_form(const TomlDocument& doc) {
  // Keys are relative to the last header, so the header is put in front before comparing. `config
  // = []` under `[skills]` and a top-level `skills.config = []` both come out as `skills.config`
  // and are refused.
  std::vector<std::string> header;
  for (const auto& st : doc.statements) {
    if (st.kind == TomlStatement::Kind::Table || st.kind == TomlStatement::Kind::ArrayTable) {
      header = st.key;
      if (st.kind == TomlStatement::Kind::Table && st.key == kSkillsConfig)
        return Err{"config.toml: `skills.config` is not an array of tables"};
      continue;
    }
    if (st.kind != TomlStatement::Kind::KeyValue) continue;
    std::vector<std::string> full = header;
    full.insert(full.end(), st.key.begin(), st.key.end());
    if (full == kSkills) return Err{"config.toml: `skills` is not a standard table"};
    if (full == kSkillsConfig) return Err{"config.toml: `skills.config` is not an array of tables"};
  }
  return {};
}

}  // namespace

// Returns an empty path when there is no home folder; callers must test for that before joining or
// writing.
fs::path agents_user_skills_dir() {
  auto home = home_dir();
  if (!home) return {};
  return *home / ".agents" / "skills";
}

std::optional<fs::path> codex_user_skills_dir() {
  auto home = codex_home_dir();
  if (!home) return std::nullopt;
  return *home / "skills";
}

// The system folder lies inside the Codex user folder. Code that accepts paths under the user
// folder must therefore rule this one out first.
std::optional<fs::path> codex_system_skills_dir() {
  auto skills = codex_user_skills_dir();
  if (!skills) return std::nullopt;
  return *skills / ".system";
}

// The folders whose skills apply to `cwd`, from the repository root down to `cwd`. With `.git` in
// `/r` and `cwd` `/r/a/b` the result is `/r`, `/r/a`, `/r/a/b`. Without a repository it is `cwd`
// alone, and nothing if `cwd` cannot be resolved.
std::vector<fs::path> project_skill_roots(const std::string& cwd) {
  auto start = canonical_of(cwd);
  if (!start) return {};
  std::optional<fs::path> repo;
  for (fs::path d = *start;; d = d.parent_path()) {
    std::error_code ec;
    // Mere existence is enough, so a `.git` that is a file, as in a linked worktree, marks the
    // repository root too.
    if (fs::exists(fs::symlink_status(d / ".git", ec))) {
      repo = d;
      break;
    }
    // The file system root is its own parent; without this test the search would never end.
    if (d == d.parent_path()) break;
  }
  if (!repo) return {*start};
  std::vector<fs::path> chain;
  for (fs::path d = *start; d != *repo; d = d.parent_path()) chain.push_back(d);
  chain.push_back(*repo);
  std::vector<fs::path> roots;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (roots.empty() || roots.back() != *it) roots.push_back(*it);
  return roots;
}

bool is_valid_codex_skill_name(std::string_view name) { return only_letters_digits_or(name, "-_"); }

// Sets the on/off state of listed skills from the parsed config. A config without a `skills` table
// changes nothing.
void apply_codex_skill_config(std::vector<SkillInfo>& skills, const Json& config) {
  auto skills_table = config.find("skills");
  if (skills_table == config.end() || !skills_table->is_object()) return;
  auto rules = skill_rules(*skills_table);
  bool bundled_off = false;
  if (auto b = skills_table->find("bundled"); b != skills_table->end() && b->is_object()) {
    auto e = b->find("enabled");
    bundled_off = e != b->end() && e->is_boolean() && !e->get<bool>();
  }
  for (auto& skill : skills) {
    // The switch for all bundled skills outranks single entries: the rules below are not consulted
    // for them.
    if (bundled_off && skill.source_kind == "bundled") {
      skill.enabled = false;
      skill.disabled_by = "bundled";
      continue;
    }
    skill.enabled = true;
    skill.disabled_by.reset();
    // All rules are tried and the last match decides. An entry that disables by name followed by
    // one that enables this path leaves the skill on, which is what `toggle_codex_skill` builds
    // on.
    for (const auto& rule : rules) {
      const char* by = nullptr;
      // A rule with a path is compared by path alone, even if it also has a name. The text must
      // equal `skill.path` exactly; nothing is resolved here.
      if (rule.path) {
        if (*rule.path == skill.path) by = "path";
      } else if (rule.name && *rule.name == skill.name) {
        by = "name";
      }
      if (!by) continue;
      skill.enabled = rule.enabled;
      if (rule.enabled) skill.disabled_by.reset();
      else skill.disabled_by = by;
    }
  }
}

// Scans all places, removes duplicates and applies the config. The scan order is the precedence:
// project folders from the repository root down, `.codex` before `.agents` in each, then the user
// folders, then the system folder.
std::vector<SkillInfo> list_codex_skills(const std::string& cwd) {
  LOG_DEBUG(kLog, "[plugins] list_codex_skills: cwd={}", cwd);
  fs::path agents_user = agents_user_skills_dir();
  auto legacy = codex_user_skills_dir();
  auto system = codex_system_skills_dir();
  std::vector<fs::path> roots;
  auto remember = [&](const fs::path& p) {
    if (!is_folder(p)) return;
    if (auto c = canonical_of(p)) roots.push_back(*c);
  };
  // The user roots are recorded before the project scans, so a project link that leads into them
  // is still judged to be in a known root.
  remember(agents_user);
  if (legacy) remember(*legacy);
  std::vector<SkillInfo> found;
  if (!cwd.empty()) {
    for (const auto& d : project_skill_roots(cwd)) {
      for (const auto& [sub, kind] : {std::pair{".codex", "project-codex"}, std::pair{".agents", "project-agents"}}) {
        fs::path folder = d / sub / "skills";
        remember(folder);
        scan_codex_skills_dir({folder, "project", kind, true}, found, roots, system);
      }
    }
  }
  scan_codex_skills_dir({agents_user, "user", "user", true}, found, roots, system);
  if (legacy && is_folder(*legacy)) scan_codex_skills_dir({*legacy, "user", "legacy", false}, found, roots, system);
  if (system) scan_codex_skills_dir({*system, "system", "bundled", false}, found, roots, system);

  std::vector<SkillInfo> skills;
  std::set<fs::path> seen;
  // The same file can turn up under several places through links. The first entry found is kept,
  // so a project skill wins over the user skill it links to.
  for (auto& skill : found) {
    fs::path key = canonical_of(skill.path).value_or(fs::path(skill.path));
    if (seen.insert(key).second) skills.push_back(std::move(skill));
  }
  if (auto path = codex_config_path()) {
    auto text = read_optional_file(*path);
    // A missing, unreadable or unparsable config still gives the list, with the skills left as
    // scanned.
    if (text && *text) {
      auto config = toml_text_to_json(**text);
      if (!config) LOG_WARN(kLog, "[plugins] failed to parse codex config {}: {}", path->string(), config.error());
      else apply_codex_skill_config(skills, *config);
    }
  }
  LOG_DEBUG(kLog, "[plugins] list_codex_skills: found {} skills (cwd={})", skills.size(), cwd);
  return skills;
}

// Takes out the entries whose `path` equals the given text and renders the rest from their own
// statements. Entries that only have a name stay, so a skill switched off by name is still off
// afterwards.
Result<std::string> remove_skill_config_entries(const std::string& text, const std::string& path) {
  auto doc = parse_toml_document(text);
  if (!doc) return doc.err();
  if (auto st = check_skill_config_form(*doc); !st) return st.err();
  auto& sts = doc->statements;
  std::vector<TomlStatement> kept;
  for (size_t i = 0; i < sts.size();) {
    if (sts[i].kind != TomlStatement::Kind::ArrayTable || sts[i].key != kSkillsConfig) {
      kept.push_back(std::move(sts[i++]));
      continue;
    }
    // The entry runs to the next header that is not one of its own sub-tables; comments and blank lines
    // before that header stay with what follows.
    size_t end = i + 1;
    while (end < sts.size()) {
      const auto& st = sts[end];
      bool header = st.kind == TomlStatement::Kind::Table || st.kind == TomlStatement::Kind::ArrayTable;
      // `[skills.config.extra]` has a longer key with the same start and belongs to the entry. The
      // next `[[skills.config]]` has an equal key, not a longer one, and so ends it, as does
      // `[other]`.
      if (header && !(st.key.size() > kSkillsConfig.size() && starts_with_key(st.key, kSkillsConfig))) break;
      ++end;
    }
    size_t body_end = end;
    while (body_end > i + 1 && sts[body_end - 1].kind == TomlStatement::Kind::Trivia) --body_end;
    // The entry is parsed by itself, so paths are compared as values and it does not matter which
    // quoting style the file uses. An entry that does not parse counts as no match and is kept.
    std::string entry_text;
    for (size_t k = i; k < body_end; ++k) entry_text += sts[k].text;
    bool matches = false;
    if (auto entry = toml_text_to_json(entry_text)) {
      const Json& list = (*entry)["skills"]["config"];
      if (list.is_array() && !list.empty() && list.back().is_object()) {
        auto p = list.back().find("path");
        matches = p != list.back().end() && p->is_string() && p->get<std::string>() == path;
      }
    }
    for (size_t k = i; k < end; ++k) {
      // Only the body of a matching entry is dropped; the trailing comments and blank lines from
      // `body_end` on are kept.
      if (matches && k < body_end) continue;
      kept.push_back(std::move(sts[k]));
    }
    i = end;
  }
  sts = std::move(kept);
  return render_toml_document(*doc);
}

// Appends an entry to the text. The full header starts a new table, so it does not matter which
// table the file ends in. The document is parsed just for the form check and its newline style;
// the given text is not rendered anew.
Result<std::string> add_skill_config_entry(const std::string& text, const std::string& path, bool enabled) {
  auto doc = parse_toml_document(text);
  if (!doc) return doc.err();
  if (auto st = check_skill_config_form(*doc); !st) return st.err();
  const std::string& nl = doc->newline;
  std::string out = text;
  // Ends an open last line and then puts a blank line before the entry: "a = 1" gets two newlines,
  // "a = 1" with its newline gets one, and an empty text gets none.
  if (!out.empty() && !out.ends_with("\n")) out += nl;
  if (!out.empty() && !out.ends_with(nl + nl)) out += nl;
  out += "[[skills.config]]" + nl;
  out += "path = " + toml_string_text(path) + nl;
  out += std::string("enabled = ") + (enabled ? "true" : "false") + nl;
  return out;
}

// Tells whether entries with this name leave the skill off. The last one decides, and one without
// a boolean `enabled` counts as on; with no entry the answer is false.
bool is_skill_disabled_by_name(const Json& config, const std::string& name) {
  auto skills = config.find("skills");
  if (skills == config.end() || !skills->is_object()) return false;
  auto list = skills->find("config");
  if (list == skills->end() || !list->is_array()) return false;
  std::optional<bool> last;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    auto n = entry.find("name");
    if (n == entry.end() || !n->is_string() || n->get<std::string>() != name) continue;
    auto e = entry.find("enabled");
    last = e != entry.end() && e->is_boolean() && !e->get<bool>();
  }
  return last.value_or(false);
}

// Switches one skill by rewriting `config.toml`. All checks and edits are made on text in memory,
// and the file is replaced in the last step, so an error before that leaves it as it was.
Status toggle_codex_skill(const std::string& skill_path, bool enabled, const std::string& cwd) {
  LOG_DEBUG(kLog, "[plugins] toggle_codex_skill: path={}, enabled={}", skill_path, enabled);
  auto config_path = codex_config_path();
  if (!config_path) return config_path.err();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(skill_path, ec))) return errf("Skill path does not exist: {}", skill_path);
  fs::path canonical = fs::canonical(skill_path, ec);
  if (ec) return errf("Cannot resolve path: {}", ec.message());
  // This check comes before the roots, because the system folder is inside one of them and would
  // pass there.
  if (auto system = codex_system_skills_dir()) {
    if (auto sys = canonical_of(*system); sys && is_under(canonical, *sys))
      return Err{"Cannot toggle bundled (system) skills"};
  }
  bool allowed = false;
  for (const auto& root : allowed_skill_roots(cwd)) allowed = allowed || is_under(canonical, root);
  if (!allowed) return Err{"Skill path does not belong to any known Codex skill directory"};

  // Taken before the read, so that reading, editing and replacing form one step for others that
  // use the same lock.
  auto file_lock = lock_agent_file(*config_path);
  auto read = read_optional_file(*config_path);
  if (!read) return errf("Failed to read config.toml: {}", read.error());
  // A missing file counts as an empty config, and the entry then becomes its first content.
  std::string text = read->value_or("");
  auto config = toml_text_to_json(text);
  if (!config) return errf("Failed to parse config.toml: {}", config.error());
  if (auto skills = config->find("skills"); skills != config->end() && !skills->is_object())
    return Err{"config.toml: `skills` is not a table"};

  // An inline `skills = { ... }` becomes a standard table first, so that entries can be added under it.
  if (auto doc = parse_toml_document(text)) {
    auto converted = toml_inline_to_standard(*doc, kSkills);
    if (!converted) return converted.err();
    if (*converted) text = render_toml_document(*doc);
  }
  // Uses the path as given, not the resolved one, because the rules are matched against the listed
  // `skill.path` as text. Callers should pass the path just as `list_codex_skills` returned it.
  auto removed = remove_skill_config_entries(text, skill_path);
  if (!removed) return removed.err();
  std::string result = *removed;
  // A skill is on unless a rule says otherwise, so removing its path entries is usually enough. If
  // an entry switches it off by name, an explicit `enabled = true` for the path is appended at the
  // end, where it overrides the name rule for this skill alone.
  if (enabled) {
    std::string name = read_skill_frontmatter(skill_path).name;
    if (name.empty()) return Err{"Cannot parse skill name from SKILL.md frontmatter (required for enable)"};
    if (is_skill_disabled_by_name(*config, name)) {
      auto added = add_skill_config_entry(result, skill_path, true);
      if (!added) return added.err();
      result = *added;
    }
  } else {
    auto added = add_skill_config_entry(result, skill_path, false);
    if (!added) return added.err();
    result = *added;
  }
  // The edited text is parsed once more, so a result that is not valid TOML never replaces the
  // user's file.
  if (auto check = toml_text_to_json(result); !check) return errf("Failed to write config.toml: {}", check.error());
  // A value here means failure, the reverse of the `Status` checks above.
  if (auto failed = replace_agent_file(*config_path, result)) {
    if (failed->step == AgentFileWriteError::Step::CreateDir)
      return errf("Failed to create config directory: {}", failed->text);
    return errf("Failed to write config.toml: {}", failed->text);
  }
  LOG_DEBUG(kLog, "[plugins] toggle_codex_skill: path={}, enabled={}", skill_path, enabled);
  return {};
}

// Escapes backslashes and double quotes in the name and description, so `say "hi"` becomes `say
// \"hi\"`. The content goes through unchanged.
std::string codex_skill_file_text(std::string_view name, std::string_view description, std::string_view content) {
  const auto escape = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '\\') out += "\\\\";
      else if (c == '"') out += "\\\"";
      else out += c;
    }
    return out;
  };
  return skill_file_text(escape(name), escape(description), content);
}

// Writes a new skill into an `.agents/skills` folder, of `cwd` itself for a project and of the
// home folder for the user. The returned entry is built from the arguments, without a scan or a
// look at the config.
Result<SkillInfo> create_codex_skill(const std::string& name, const std::string& description,
                                     const std::string& content, const std::string& scope, const std::string& cwd) {
  LOG_DEBUG(kLog, "[plugins] create_codex_skill: name={}, scope={}", name, scope);
  // The early checks give a precise message for common mistakes: "a..b" is told about the dots
  // instead of getting the general message at the end.
  if (name.empty()) return Err{"Skill name cannot be empty"};
  if (name.front() == '.') return Err{"Skill name cannot start with a dot"};
  if (name.find("..") != std::string::npos) return Err{"Skill name cannot contain '..'"};
  if (name.find_first_of("/\\") != std::string::npos) return Err{"Skill name cannot contain path separators"};
  if (name.find('\0') != std::string::npos) return Err{"Skill name cannot contain null bytes"};
  if (!is_valid_codex_skill_name(name))
    return errf("Invalid skill name '{}': only letters, numbers, hyphens, and underscores allowed", name);
  fs::path base;
  std::string kind;
  if (scope == "project") {
    if (cwd.empty()) return Err{"Working directory required for project-scope skills"};
    base = fs::path(cwd) / ".agents" / "skills";
    kind = "project-agents";
  } else if (scope == "user") {
    base = agents_user_skills_dir();
    if (base.empty()) return Err{"Cannot determine home directory"};
    kind = "user";
  } else {
    return errf("Invalid scope '{}': must be 'user' or 'project'", scope);
  }
  fs::path folder = base / name;
  std::error_code ec;
  // The link itself is tested, so a dangling link also counts as taken and is not written through.
  if (fs::exists(fs::symlink_status(folder, ec))) return errf("Skill '{}' already exists in {} scope", name, scope);
  if (auto st = write_new_skill_file(folder, codex_skill_file_text(name, description, content)); !st) return st.err();
  fs::path file = folder / "SKILL.md";
  LOG_DEBUG(kLog, "[plugins] create_codex_skill: name={}, scope={}, path={}", name, scope, file.string());
  SkillInfo skill;
  skill.name = name;
  skill.description = description;
  skill.path = file.string();
  skill.scope = scope;
  skill.agent = "codex";
  skill.source_kind = kind;
  skill.can_edit = false;
  return skill;
}

// Deletes the whole folder of a skill, not just its `SKILL.md`. All checks use the resolved path,
// so a link is judged by where it leads. Entries for the skill in `config.toml` are left in place.
Status delete_codex_skill(const std::string& path, const std::string& cwd) {
  LOG_DEBUG(kLog, "[plugins] delete_codex_skill: path={}", path);
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return errf("Cannot resolve path: {}", ec.message());
  if (canonical.filename() != "SKILL.md") return Err{"Can only delete SKILL.md files"};
  // As in the toggle, the system folder is ruled out before the roots, one of which contains it.
  if (auto system = codex_system_skills_dir()) {
    if (auto sys = canonical_of(*system); sys && is_under(canonical, *sys))
      return Err{"Cannot delete bundled (system) skills"};
  }
  fs::path folder = canonical.parent_path();
  for (const auto& root : allowed_skill_roots(cwd)) {
    if (!is_under(canonical, root)) continue;
    // The folder to remove would be the root itself, and all skills in it would go.
    if (folder == root) return Err{"Cannot delete root-level skill file"};
    if (folder.empty()) return Err{"Cannot determine skill directory"};
    std::string folder_name = folder.filename().string();
    // The folder name has to meet the same rule that `create_codex_skill` sets for new names.
    if (!is_valid_codex_skill_name(folder_name))
      return errf("Invalid skill name '{}': only letters, numbers, hyphens, and underscores allowed", folder_name);
    fs::remove_all(folder, ec);
    if (ec) return errf("Failed to delete skill: {}", ec.message());
    LOG_DEBUG(kLog, "[plugins] delete_codex_skill: path={}, dir={}", path, folder.string());
    return {};
  }
  // Reached when no root contains the file; nothing has been removed at this point.
  return Err{"Access denied: path is outside allowed Codex skill directories"};
}

}  // namespace qd
