/*
 * Finds, reads and changes agent definitions: Markdown files whose optional YAML front matter
 * describes the agent. Listing scans the personal, project and plugin folders, cuts out the front
 * matter, parses it and falls back to the file's name where fields are missing. Reading and
 * changing take a scope and a name, check the name, and obtain the path from one function that
 * confines it to the home or working directory. Names for create, update and delete follow a
 * stricter rule than names for reading, and a listed file that fails the stricter path is marked
 * read-only. No state is kept between calls; the file system is consulted each time.
 */
#include "extensions/agent_definitions.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <set>
#include <unordered_set>

#include "storage/cli_config.hpp"
#include "storage/dirs.hpp"
#include "extensions/plugins.hpp"
#include "extensions/skill_writes.hpp"
#include "extensions/skills.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "storage::agents";
// The full form of the `!!null` tag, which a value can carry even when it has text of its own.
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

// Only white space and comments: an empty front matter, unlike an explicit null.
bool is_blank_yaml(std::string_view yaml) {
  for (auto line : split_lines(yaml)) {
    line = trim(line);
    if (!line.empty() && line.front() != '#') return false;
  }
  return true;
}

// Covers both an ordinary null (`~`, `null` or nothing after the colon) and a value tagged
// `!!null`. The readers below treat either as a field that was not given.
bool is_absent(const YAML::Node& v) { return v.IsNull() || v.Tag() == kNullTag; }

const char* kind_name(const YAML::Node& v) {
  if (v.IsSequence()) return "sequence";
  if (v.IsMap()) return "map";
  return "scalar";
}

// Takes the scalar's text as written, whatever it looks like: `name: 42` gives "42" and `model:
// true` gives "true".
Result<std::optional<std::string>> yaml_text(const YAML::Node& v, const std::string& key) {
  if (is_absent(v)) return std::optional<std::string>();
  if (!v.IsScalar()) return errf("{}: invalid type: {}, expected a string", key, kind_name(v));
  return std::optional<std::string>(v.Scalar());
}

// A lone string is refused rather than split or wrapped, so `tools: Read, Grep` is an error while
// `tools: [Read, Grep]` gives two items. An empty sequence gives an empty list, which stays
// distinct from an absent field.
Result<std::optional<std::vector<std::string>>> yaml_texts(const YAML::Node& v, const std::string& key) {
  using Out = std::optional<std::vector<std::string>>;
  if (is_absent(v)) return Out();
  if (!v.IsSequence()) return errf("{}: invalid type: {}, expected a sequence", key, kind_name(v));
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.IsScalar()) return errf("{}: invalid type: {}, expected a string", key, kind_name(item));
    out.push_back(item.Scalar());
  }
  return Out(std::move(out));
}

// Accepts decimal digits with one optional leading plus: "+12" gives 12. "-1", "1.5" and "0x10"
// fail because the parse must consume the whole text, and 4294967296 fails the range check, which
// the 64-bit accumulator makes possible.
Result<std::optional<uint32_t>> yaml_u32(const YAML::Node& v, const std::string& key) {
  if (is_absent(v)) return std::optional<uint32_t>();
  std::string_view text = v.IsScalar() ? std::string_view(v.Scalar()) : std::string_view();
  // yaml-cpp gives a plain untagged scalar the tag "?" and a quoted one "!", so `maxTurns: "5"` is
  // refused as a string.
  bool plain = v.IsScalar() && v.Tag() == "?";
  if (plain && text.starts_with('+')) text.remove_prefix(1);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (!plain || text.empty() || ec != std::errc() || end != text.data() + text.size() || n > UINT32_MAX)
    return errf("{}: invalid value, expected an unsigned 32-bit integer", key);
  return std::optional<uint32_t>(static_cast<uint32_t>(n));
}

// Just the three spellings each of true and false count, unquoted; `yes`, `on` and a quoted "true"
// are errors.
Result<std::optional<bool>> yaml_bool(const YAML::Node& v, const std::string& key) {
  if (is_absent(v)) return std::optional<bool>();
  if (v.IsScalar() && v.Tag() == "?") {
    const std::string& s = v.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") return std::optional<bool>(true);
    if (s == "false" || s == "False" || s == "FALSE") return std::optional<bool>(false);
  }
  return errf("{}: invalid type: {}, expected a boolean", key, kind_name(v));
}

// Stores a value that was read well, or keeps the first error and leaves `into` alone. Later
// errors do not replace the first one.
template <class T>
bool take(Result<T> r, T& into, std::string& error) {
  if (!r) {
    if (error.empty()) error = r.error();
    return false;
  }
  into = std::move(*r);
  return true;
}

// Follows links, so a link whose target is gone counts as missing.
bool exists_followed(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

}  // namespace

// Either the whole front matter is accepted or an error is returned; the caller gets no partly
// filled result. Unknown keys and keys that are not scalars are skipped, so files with extra
// fields still load.
Result<AgentFrontmatter> parse_agent_frontmatter(std::string_view yaml) {
  AgentFrontmatter fm;
  // Must come before the load: an empty document would load as null and be refused below as not
  // being a map, whereas blank front matter simply means no fields.
  if (is_blank_yaml(yaml)) return fm;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Err{e.what()};
  }
  if (!root.IsMap()) return errf("invalid type: {}, expected a map", root.IsNull() ? "null" : kind_name(root));
  std::set<std::string> seen;
  std::string error;
  // Walking the nodes can throw as well as loading them, hence a second guard.
  try {
    for (const auto& entry : root) {
      if (!entry.first.IsScalar()) continue;
      const std::string key = entry.first.Scalar();
      const YAML::Node& v = entry.second;
      static const std::set<std::string> known = {"name",  "description", "model",    "tools",
                                                  "disallowedTools", "permissionMode", "maxTurns", "skills",
                                                  "memory", "background", "isolation"};
      if (!known.contains(key)) continue;
      // Returned at once, so a repeated field is reported even if an earlier field already had a
      // bad value. Only known keys are tested: a repeated unknown key has been skipped above.
      if (!seen.insert(key).second) return errf("duplicate field `{}`", key);
      if (key == "name") take(yaml_text(v, key), fm.name, error);
      else if (key == "description") take(yaml_text(v, key), fm.description, error);
      else if (key == "model") take(yaml_text(v, key), fm.model, error);
      else if (key == "tools") take(yaml_texts(v, key), fm.tools, error);
      else if (key == "disallowedTools") take(yaml_texts(v, key), fm.disallowed_tools, error);
      else if (key == "skills") take(yaml_texts(v, key), fm.skills, error);
      else if (key == "permissionMode") take(yaml_text(v, key), fm.permission_mode, error);
      else if (key == "memory") take(yaml_text(v, key), fm.memory, error);
      else if (key == "isolation") take(yaml_text(v, key), fm.isolation, error);
      else if (key == "maxTurns") take(yaml_u32(v, key), fm.max_turns, error);
      else if (key == "background") take(yaml_bool(v, key), fm.background, error);
    }
  } catch (const YAML::Exception& e) {
    return Err{e.what()};
  }
  // Value errors wait until here because the loop goes on after the first one to look for repeated
  // fields.
  if (!error.empty()) return Err{error};
  return fm;
}

// Returns a view into the caller's text, which must outlive it. For "---\nname: a\n---\nbody" the
// opening dashes are removed and the result is "\nname: a". For "---\n---" the closing mark is
// found at offset 0 and the result is empty, which the parser takes as no fields. No opening or no
// closing mark gives nothing.
std::optional<std::string_view> agent_frontmatter_yaml(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  text.remove_prefix(start);
  if (!text.starts_with("---")) return std::nullopt;
  text.remove_prefix(3);
  size_t close = text.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(0, close);
}

// Optional fields appear as null when absent, so the reply keeps its shape; `agent` is the
// exception and is left out altogether when not set.
OJson agent_info_json(const AgentInfo& a) {
  auto opt = [](const auto& v) -> OJson {
    if (!v) return nullptr;
    return OJson(*v);
  };
  OJson o = OJson::object();
  o["file_name"] = a.file_name;
  o["name"] = a.name;
  o["description"] = a.description;
  o["model"] = opt(a.fields.model);
  o["source"] = a.source;
  o["scope"] = a.scope;
  o["tools"] = opt(a.fields.tools);
  o["disallowed_tools"] = opt(a.fields.disallowed_tools);
  o["permission_mode"] = opt(a.fields.permission_mode);
  o["max_turns"] = opt(a.fields.max_turns);
  o["background"] = opt(a.fields.background);
  o["isolation"] = opt(a.fields.isolation);
  o["readonly"] = a.readonly;
  o["raw_content"] = opt(a.raw_content);
  if (a.agent) o["agent"] = *a.agent;
  return o;
}

OJson agent_infos_json(const std::vector<AgentInfo>& agents) {
  OJson out = OJson::array();
  for (const auto& a : agents) out.push_back(agent_info_json(a));
  return out;
}

// Lists the regular `.md` files directly in the folder, in the order the system returns them. A
// folder that is missing or cannot be opened gives an empty list, and an unreadable file is
// skipped without ending the scan.
std::vector<AgentInfo> scan_agents_dir(const fs::path& folder, const std::string& source, const std::string& scope,
                                       bool readonly) {
  std::vector<AgentInfo> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    // Separate from `ec`, which steers the loop: an error on one file must not stop the iteration.
    std::error_code type_ec;
    if (!fs::is_regular_file(path, type_ec) || path.extension() != ".md") continue;
    std::string stem = path.stem().string();
    // Names and texts end up in JSON, which has to be UTF-8.
    if (!is_valid_utf8(stem)) continue;
    auto text = read_file(path);
    // Turned into a read error so that bad encoding takes the same warning and skip as a failed
    // read.
    if (text && !is_valid_utf8(*text)) text = Err{"stream did not contain valid UTF-8"};
    if (!text) {
      LOG_WARN(kLog, "[agents] failed to read {}: {}", path.string(), text.error());
      continue;
    }
    AgentInfo agent;
    // Broken front matter costs the agent its fields, not its place in the list: it still appears,
    // under its file name.
    if (auto yaml = agent_frontmatter_yaml(*text)) {
      auto fm = parse_agent_frontmatter(*yaml);
      if (fm) agent.fields = std::move(*fm);
      else LOG_WARN(kLog, "[agents] failed to parse frontmatter YAML: {}", fm.error());
    }
    agent.file_name = stem;
    agent.name = agent.fields.name.value_or(stem);
    agent.description = agent.fields.description.value_or("");
    agent.source = source;
    agent.scope = scope;
    agent.readonly = readonly;
    // The text may be moved away only now: `yaml` above is a view into it, and the parsed fields
    // hold their own copies. Editable agents carry no text here; read_agent_file fetches it.
    if (readonly) agent.raw_content = std::move(*text);
    out.push_back(std::move(agent));
  }
  LOG_DEBUG(kLog, "[agents] scan_agents_dir: {} → {} agents", folder.string(), out.size());
  return out;
}

// The loose rule, for files that already exist: "reviewer.md" and "reviewer" both give "reviewer",
// and ".md" alone is empty and refused. Two dots in a row are refused anywhere, even in "a..b", as
// are both kinds of slash.
Result<std::string> validate_agent_file_name(std::string_view name) {
  if (name.size() > 2 && name.ends_with(".md")) name.remove_suffix(3);
  if (name.empty()) return Err{"Agent name cannot be empty"};
  if (name.find("..") != std::string_view::npos || name.find_first_of("/\\") != std::string_view::npos)
    return errf("Invalid agent name '{}': path traversal not allowed", name);
  return std::string(name);
}

// The strict rule, for files this code may write: 1 to 64 characters, a lower-case letter or digit
// first, then also hyphens. "code-review2" passes; "-a", "Review" and "a.md" do not.
Status validate_new_agent_name(std::string_view name) {
  if (name.empty()) return Err{"Agent name cannot be empty"};
  if (name.size() > 64) return errf("Agent name too long ({} chars, max 64)", name.size());
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool ok = lower_or_digit(name.front());
  for (char c : name) ok = ok && (lower_or_digit(c) || c == '-');
  // Doubled braces are the format library's escape; the message shows {0,63}.
  if (!ok) return errf("Invalid agent name '{}': must match [a-z0-9][a-z0-9-]{{0,63}}", name);
  return {};
}

// Turns a scope and a name into a path. `name` goes into the path as it is, so callers must have
// passed it through one of the two name checks. `cwd` matters to the project scope only. With
// `create` false nothing is written to disk, and the file itself need not exist.
Result<fs::path> agent_file_path(const std::string& scope, const std::string& name, const std::string& cwd,
                                 bool create) {
  fs::path root;
  fs::path agents;
  std::error_code ec;
  if (scope == "project") {
    if (cwd.empty()) return Err{"Working directory required for project-scope agents"};
    if (!fs::is_directory(cwd, ec)) return errf("Working directory does not exist: {}", cwd);
    // Resolved, because the folder is resolved too before the comparison; a working directory that
    // is itself reached through a link would otherwise appear to lie outside itself.
    root = fs::canonical(cwd, ec);
    if (ec) return errf("Cannot resolve working directory: {}", ec.message());
    agents = fs::path(cwd) / ".claude" / "agents";
  } else if (scope == "user") {
    auto home = home_dir();
    if (!home) return Err{"Cannot determine home directory"};
    root = fs::canonical(*home, ec);
    if (ec) return errf("Cannot resolve home directory: {}", ec.message());
    agents = *home / ".claude" / "agents";
  } else {
    return errf("Invalid scope '{}': must be 'user' or 'project'", scope);
  }
  fs::path target = agents / (name + ".md");
  // The folder the file goes in, as the system resolves it, must lie inside the root component by
  // component, and must not itself be a link: a link there would carry the write elsewhere.
  auto contained = [&]() -> Status {
    std::error_code c_ec;
    // The weak form accepts a folder that does not exist yet and resolves the part that does. If
    // `.claude` links to a place outside the root, the result lies there and is refused; a failed
    // resolution gives an empty path, refused as well.
    fs::path real = fs::weakly_canonical(agents, c_ec);
    bool link = fs::is_symlink(fs::symlink_status(agents, c_ec));
    if (real.empty() || link || !is_under(real, root)) {
      LOG_WARN(kLog, "[agents] path escape rejected: target={}, parent={}", target.string(), root.string());
      return Err{"Path outside allowed directory"};
    }
    return {};
  };
  // Before anything is created, so that no folder is made on the far side of a link.
  if (auto st = contained(); !st) return st.err();
  if (create) {
    fs::create_directories(agents, ec);
    if (ec) {
      LOG_ERROR(kLog, "[agents] failed to create agents dir {}: {}", agents.string(), ec.message());
      return errf("Failed to create agents directory: {}", ec.message());
    }
    // Checked again now that the folder exists, since its parts may have changed between the first
    // check and the creation.
    if (auto st = contained(); !st) return st.err();
  }
  return target;
}

// Joins two sources: `installed` says which plugins are on, and each marketplace's manifest says
// where a plugin's files lie. A plugin must occur in both to contribute agents, which are listed
// read-only with their text.
std::vector<AgentInfo> discover_plugin_agents(const OJson& installed) {
  std::set<std::pair<std::string, std::string>> enabled;
  if (installed.is_array()) {
    for (const auto& p : installed) {
      if (!p.is_object()) continue;
      auto on = p.find("enabled");
      // Only an explicit false turns a plugin off; an entry without the field, or with one that is
      // not a boolean, counts as enabled.
      if (on != p.end() && on->is_boolean() && !on->get<bool>()) continue;
      auto name = p.find("name");
      auto market = p.find("marketplace");
      if (name == p.end() || !name->is_string() || market == p.end() || !market->is_string()) continue;
      // Keyed by name and marketplace together, so a plugin of the same name from another
      // marketplace is not mistaken for this one.
      enabled.emplace(name->get<std::string>(), market->get<std::string>());
    }
  }
  std::vector<AgentInfo> out;
  if (enabled.empty()) {
    LOG_DEBUG(kLog, "[agents] no enabled plugins found");
    return out;
  }
  for (const auto& market : list_marketplaces()) {
    std::string market_name = market["name"].get<std::string>();
    fs::path location = market["install_location"].get<std::string>();
    auto text = read_file(location / ".claude-plugin" / "marketplace.json");
    if (!text) continue;
    auto manifest = parse_json_record(*text);
    if (!manifest || !manifest->is_object() || has_duplicate_marker(*manifest)) continue;
    auto plugins = manifest->find("plugins");
    if (plugins != manifest->end() && !plugins->is_array()) continue;
    // Collected in full before any folder is scanned: one malformed entry discards the whole
    // marketplace, and none of its plugins may have been listed by then.
    std::vector<std::pair<std::string, Json>> entries;
    bool bad = false;
    if (plugins != manifest->end()) {
      for (const auto& e : *plugins) {
        auto name = e.is_object() ? e.find("name") : e.end();
        if (!e.is_object() || name == e.end() || !name->is_string() || has_duplicate_marker(e)) {
          bad = true;
          break;
        }
        // An entry without a source gets null here and is skipped below, as is a source given as
        // an object; neither spoils the rest of the manifest.
        entries.emplace_back(name->get<std::string>(), e.value("source", Json()));
      }
    }
    if (bad) continue;
    for (const auto& [plugin, source] : entries) {
      if (!enabled.contains({plugin, market_name})) continue;
      if (!source.is_string()) continue;
      std::string relative = source.get<std::string>();
      // Sources are paths relative to the marketplace's folder, such as "./plugins/lint"; other
      // strings are skipped.
      if (relative.size() < 2 || !relative.starts_with("./")) continue;
      fs::path candidate = location / relative;
      std::error_code ec;
      fs::path base = fs::canonical(location, ec);
      if (ec) {
        LOG_WARN(kLog, "[agents] cannot canonicalize install_location {}: {}", location.string(), ec.message());
        continue;
      }
      // Requires the folder to exist, so a plugin that was never fetched is passed over without a
      // warning. Resolving also exposes ".." and links: "./../other" ends up outside `base` and is
      // refused next.
      fs::path real = fs::canonical(candidate, ec);
      if (ec) continue;
      if (!is_under(real, base)) {
        LOG_WARN(kLog, "[agents] plugin path escape rejected: {} not under {}", real.string(), base.string());
        continue;
      }
      auto found = scan_agents_dir(candidate / "agents", fmt::format("plugin:{}:{}", market_name, plugin), "plugin", true);
      for (auto& a : found) out.push_back(std::move(a));
    }
  }
  LOG_DEBUG(kLog, "[agents] discover_plugin_agents: {} total", out.size());
  return out;
}

namespace {

// The file update and delete would change, named as create names them; the same checks, no log lines.
Result<fs::path> changeable_agent_file(const std::string& scope, const std::string& name, const std::string& cwd) {
  if (auto st = validate_new_agent_name(name); !st) return st.err();
  // Looks up without creating, so merely listing agents makes no folders.
  auto path = agent_file_path(scope, name, cwd, false);
  if (!path) return path.err();
  if (!exists_followed(*path)) return errf("Agent not found: {}", name);
  return *path;
}

// A personal or project file that update and delete would refuse (a name create never gives, a folder
// leading out of its root) is listed read-only, with its text, rather than offered for editing.
void mark_unchangeable(std::vector<AgentInfo>& agents, const fs::path& folder, const std::string& cwd) {
  for (auto& agent : agents) {
    if (changeable_agent_file(agent.scope, agent.file_name, cwd)) continue;
    auto text = read_file(folder / (agent.file_name + ".md"));
    agent.readonly = true;
    if (text && is_valid_utf8(*text)) agent.raw_content = std::move(*text);
  }
}

}  // namespace

// Personal agents come first, then project, then plugin ones. Equal names are not merged, so the
// same agent can appear once per source, told apart by `source` and `scope`. An empty `cwd` leaves
// out the project part.
std::vector<AgentInfo> list_claude_agents(const std::string& cwd, const Result<OJson>& installed) {
  LOG_DEBUG(kLog, "[agents] list_agents: cwd={}", cwd);
  std::vector<AgentInfo> out;
  if (auto home = claude_home_dir()) {
    out = scan_agents_dir(*home / "agents", "user", "user", false);
    mark_unchangeable(out, *home / "agents", cwd);
  }
  if (!cwd.empty()) {
    fs::path folder = fs::path(cwd) / ".claude" / "agents";
    auto project = scan_agents_dir(folder, "project", "project", false);
    mark_unchangeable(project, folder, cwd);
    for (auto& a : project) out.push_back(std::move(a));
  }
  // A failed plugin listing costs only the plugin agents; the personal and project ones are still
  // returned.
  if (!installed) {
    LOG_WARN(kLog, "[agents] plugin CLI unavailable, skipping plugin agents: {}", installed.error());
  } else {
    for (auto& a : discover_plugin_agents(*installed)) out.push_back(std::move(a));
  }
  LOG_DEBUG(kLog, "[agents] list_agents: {} total (user+project+plugin)", out.size());
  return out;
}

// Uses the loose name rule, so a file such as "My Agent.md", which update and delete refuse, can
// still be opened. A missing file is reported as a failed read.
Result<std::string> read_agent_file(const std::string& scope, const std::string& file_name, const std::string& cwd) {
  auto name = validate_agent_file_name(file_name);
  if (!name) return name.err();
  LOG_DEBUG(kLog, "[agents] read_agent_file: scope={}, file_name={}, cwd={}", scope, *name, cwd);
  auto path = agent_file_path(scope, *name, cwd, false);
  if (!path) return path.err();
  auto text = read_file(*path);
  if (text && !is_valid_utf8(*text)) text = Err{"stream did not contain valid UTF-8"};
  if (!text) {
    LOG_ERROR(kLog, "[agents] failed to read {}: {}", path->string(), text.error());
    return errf("Failed to read agent file: {}", text.error());
  }
  return std::move(*text);
}

Status create_agent_file(const std::string& scope, const std::string& file_name, const std::string& content,
                         const std::string& cwd) {
  // The name is taken without stripping an extension: "reviewer.md" is refused for its dot. This
  // precedes the path lookup, which may create the folder.
  if (auto st = validate_new_agent_name(file_name); !st) return st;
  LOG_DEBUG(kLog, "[agents] create_agent_file: scope={}, file_name={}, cwd={}", scope, file_name, cwd);
  auto path = agent_file_path(scope, file_name, cwd, true);
  if (!path) return path.err();
  if (exists_followed(*path)) return errf("Agent already exists: {}", file_name);
  if (auto failed = write_new_file(path->parent_path(), path->filename().string(), content)) {
    // The earlier test can be overtaken by another writer and does not see a link without a
    // target; the write's own result settles it, with the same message.
    if (failed->step == NewFileError::Step::Exists) return errf("Agent already exists: {}", file_name);
    LOG_ERROR(kLog, "[agents] failed to write {}: {}", path->string(), failed->text);
    return errf("Failed to create agent file: {}", failed->text);
  }
  LOG_DEBUG(kLog, "[agents] created agent: {}", path->string());
  return {};
}

namespace {

// The existing file of an editable agent, named as create names them.
Result<fs::path> existing_agent_file(const std::string& scope, const std::string& file_name, const std::string& cwd,
                                     const char* verb) {
  auto name = validate_agent_file_name(file_name);
  if (!name) return name.err();
  if (auto st = validate_new_agent_name(*name); !st) return st.err();
  LOG_DEBUG(kLog, "[agents] {}_agent_file: scope={}, file_name={}, cwd={}", verb, scope, *name, cwd);
  return changeable_agent_file(scope, *name, cwd);
}

}  // namespace

// Changes existing files only; a missing one is an error from the lookup, not a reason to create
// it. The content is written as given, without parsing its front matter, so a mistake there shows
// up at the next listing as an agent without fields.
Status update_agent_file(const std::string& scope, const std::string& file_name, const std::string& content,
                         const std::string& cwd) {
  auto path = existing_agent_file(scope, file_name, cwd, "update");
  if (!path) return path.err();
  if (auto st = replace_owned_file(*path, content); !st) {
    LOG_ERROR(kLog, "[agents] failed to write {}: {}", path->string(), st.error());
    return errf("Failed to update agent file: {}", st.error());
  }
  LOG_DEBUG(kLog, "[agents] updated agent: {}", path->string());
  return {};
}

Status delete_agent_file(const std::string& scope, const std::string& file_name, const std::string& cwd) {
  auto path = existing_agent_file(scope, file_name, cwd, "delete");
  if (!path) return path.err();
  std::error_code ec;
  // A file that vanished since the lookup is not an error here, so of two deletes at the same
  // moment both may report success. If the entry is a link, the link is removed and not its
  // target.
  fs::remove(*path, ec);
  if (ec) {
    LOG_ERROR(kLog, "[agents] failed to delete {}: {}", path->string(), ec.message());
    return errf("Failed to delete agent file: {}", ec.message());
  }
  LOG_DEBUG(kLog, "[agents] deleted agent: {}", path->string());
  return {};
}

}  // namespace qd
