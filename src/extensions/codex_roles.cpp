// The Codex tool's agent roles (declared in agent_definitions.hpp): the three built-in roles, the
// `[agents]` table of `config.toml`, role files under the Codex home's `agents` folder and the agent
// files of its plugins, the temporary plugin folder first, then the plugin cache.
#include <map>
#include <set>

#include "storage/codex_config.hpp"
#include "extensions/agent_definitions.hpp"
#include "extensions/skills.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/toml_json.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "storage::agents";

struct BuiltinRole {
  const char* name;
  const char* description;
};
constexpr BuiltinRole kBuiltinRoles[] = {
    {"default", "Built-in Codex role used by spawn_agent — standard behavior with no special overrides."},
    {"explorer", "Built-in read-only Codex role for fast codebase exploration via spawn_agent."},
    {"worker", "Built-in Codex role for implementation/production work via spawn_agent."},
};

// Fills one read-only listing entry for a role that is not an agent Markdown file. The role name
// serves as file name and display name alike, and the front matter fields stay unset because there
// is no YAML to read. Scope is "user" for built-in roles too; only the source tells the kinds
// apart.
AgentInfo make_codex_agent_info(const std::string& role, std::string description, std::string source,
                                std::optional<std::string> raw) {
  AgentInfo a;
  a.file_name = role;
  a.name = role;
  a.description = std::move(description);
  a.source = std::move(source);
  a.scope = "user";
  a.readonly = true;
  a.raw_content = std::move(raw);
  a.agent = "codex";
  return a;
}

// Names of the direct child folders, in the order the file system gives them, which is not sorted.
// A link to a folder counts, as `is_directory` follows links. A folder that cannot be opened gives
// an empty list, and an error midway ends the list with what was read so far.
std::vector<std::string> subdirectory_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (fs::is_directory(it->path(), type_ec)) names.push_back(lossy_utf8(it->path().filename().string()));
  }
  return names;
}

// Walks the folder tree depth first and turns `.toml` files into roles named after the file stem,
// so `agents/team/lint.toml` becomes the role "lint" and the subfolder leaves no trace in the
// name. `seen` is shared with the caller and through the recursion: the first holder of a name
// keeps it.
void discover_codex_role_agents(const fs::path& folder, std::vector<AgentInfo>& out, std::set<std::string>& seen) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    std::error_code st_ec;
    auto status = fs::symlink_status(path, st_ec);
    // Links are passed over, files and folders alike, so the recursion cannot run in a circle or
    // leave the `agents` folder.
    if (st_ec || fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      discover_codex_role_agents(path, out, seen);
      continue;
    }
    if (path.extension() != ".toml") continue;
    std::string role = path.stem().string();
    // The name is claimed before the file is read, so even an unreadable file keeps a later one of
    // the same stem out. A file `worker.toml` is dropped here, since the built-in names are
    // already in `seen`.
    if (!is_valid_utf8(role) || !seen.insert(role).second) continue;
    std::string fallback = fmt::format("Codex agent role file ({}).", role);
    auto text = read_file(path);
    // An unreadable file, or one that is not UTF-8, is still listed so that the user sees it
    // exists, but without raw content.
    if (!text || !is_valid_utf8(*text)) {
      out.push_back(make_codex_agent_info(role, fallback, "codex_role_file", std::nullopt));
      continue;
    }
    std::string description = fallback;
    // Text that is not valid TOML keeps the fallback description; the role is listed with its raw
    // content all the same.
    if (auto doc = toml_text_to_json(*text)) {
      auto d = doc->find("description");
      if (d != doc->end() && d->is_string()) description = d->get<std::string>();
    }
    out.push_back(make_codex_agent_info(role, std::move(description), "codex_role_file", std::move(*text)));
  }
}

// What the two plugin passes have listed so far. `paths` holds resolved files from both passes,
// `set_a` the keys of the temporary folder (plugin and file name), and `set_b` the keys of the
// cache, which also carry the marketplace.
struct PluginSets {
  std::set<fs::path> paths;
  std::set<std::string> set_a;
  std::set<std::string> set_b;
};

// Lists one `agents` folder of the cache pass. For file `x` of plugin `p` from market `m`, the key
// "codex-plugin:p:x" is looked up in `set_a`, so a copy already shown from the temporary folder
// wins, while "codex-plugin:m:p:x" goes into `set_b`, so the same plugin name in another market is
// still listed.
void add_codex_plugin_agents(const fs::path& folder, const std::string& source, const std::string& prefix_a,
                             const std::string& prefix_b, PluginSets& sets, std::vector<AgentInfo>& out) {
  for (auto& agent : scan_agents_dir(folder, source, "plugin", true)) {
    fs::path path = folder / (agent.file_name + ".md");
    // Resolving the path makes one file reached through different links count once; the plain path
    // stands in when it cannot be resolved.
    path = canonical_of(path).value_or(path);
    if (sets.paths.contains(path)) continue;
    if (sets.set_a.contains(fmt::format("codex-plugin:{}:{}", prefix_a, agent.file_name))) continue;
    if (!sets.set_b.insert(fmt::format("codex-plugin:{}:{}", prefix_b, agent.file_name)).second) continue;
    sets.paths.insert(path);
    agent.agent = "codex";
    out.push_back(std::move(agent));
  }
}

// Works in three steps whose order matters: gather the on/off state of known plugins, list the
// temporary folder, then list the cache. The second step fills the sets that the third checks for
// duplicates.
std::vector<AgentInfo> discover_codex_plugin_agents() {
  std::vector<AgentInfo> out;
  auto home = codex_home_dir();
  if (!home) {
    LOG_WARN(kLog, "[agents] codex_home_dir error: {}", home.error());
    return out;
  }
  auto [config, warning] = load_codex_config();
  if (warning) LOG_WARN(kLog, "[agents] config.toml warning — all Codex plugin agents will default to enabled");
  Json table = Json::object();
  if (auto p = config.find("plugins"); p != config.end() && p->is_object()) table = *p;
  // Three answers: on, off, or nothing said. A missing entry or an `enabled` that is not a boolean
  // gives the last, which the code below treats as on.
  auto state_of = [&](const std::string& key) -> std::optional<bool> {
    auto entry = table.find(key);
    if (entry == table.end() || !entry->is_object()) return std::nullopt;
    auto e = entry->find("enabled");
    if (e == entry->end() || !e->is_boolean()) return std::nullopt;
    return e->get<bool>();
  };
  fs::path cache = *home / "plugins" / "cache";
  // Maps a plugin name to its markets and their states. With `m1/p` and `m2/p` in the cache, "p"
  // holds two pairs.
  std::map<std::string, std::vector<std::pair<std::string, bool>>> states;
  std::set<std::string> cached_keys;
  if (is_folder(cache)) {
    for (const auto& market : subdirectory_names(cache)) {
      for (const auto& plugin : subdirectory_names(cache / market)) {
        std::string key = plugin + "@" + market;
        states[plugin].emplace_back(market, state_of(key).value_or(true));
        cached_keys.insert(key);
      }
    }
  }
  // Adds plugins that the config names but the cache lacks. Keys already cached are skipped, or
  // one plugin would count twice and look ambiguous below. "p@m" splits at the first "@" into
  // plugin "p" and market "m".
  for (const auto& [key, value] : table.items()) {
    size_t at = key.find('@');
    if (cached_keys.contains(key) || at == std::string::npos) continue;
    states[key.substr(0, at)].emplace_back(key.substr(at + 1), state_of(key).value_or(true));
  }
  PluginSets sets;
  fs::path tmp = *home / ".tmp" / "plugins" / "plugins";
  if (is_folder(tmp)) {
    for (const auto& plugin : subdirectory_names(tmp)) {
      auto known = states.find(plugin);
      if (known != states.end()) {
        // Folders here carry no market name, so an off switch can be tied to a plugin only when
        // exactly one market is known for it. With two or more, or none, the plugin is shown.
        if (known->second.size() == 1 && !known->second.front().second) continue;
        if (known->second.size() > 1)
          LOG_DEBUG(kLog, "[agents] ambiguous plugin '{}' across {} marketplaces, showing", plugin, known->second.size());
      }
      fs::path agents = tmp / plugin / "agents";
      for (auto& agent : scan_agents_dir(agents, fmt::format("codex-plugin:{}", plugin), "plugin", true)) {
        fs::path path = agents / (agent.file_name + ".md");
        path = canonical_of(path).value_or(path);
        if (sets.paths.contains(path)) continue;
        if (!sets.set_a.insert(fmt::format("codex-plugin:{}:{}", plugin, agent.file_name)).second) continue;
        sets.paths.insert(path);
        agent.agent = "codex";
        out.push_back(std::move(agent));
      }
    }
  }
  if (is_folder(cache)) {
    for (const auto& market : subdirectory_names(cache)) {
      for (const auto& plugin : subdirectory_names(cache / market)) {
        // An empty optional does not equal `false`, so only an explicit `enabled = false` skips
        // the plugin.
        if (state_of(plugin + "@" + market) == false) continue;
        fs::path p = cache / market / plugin;
        auto versions = subdirectory_names(p);
        if (versions.empty()) continue;
        // One version folder per plugin is used: "local" if present, otherwise the greatest name
        // by plain string comparison.
        std::string version = *std::max_element(versions.begin(), versions.end());
        if (std::find(versions.begin(), versions.end(), "local") != versions.end()) version = "local";
        fs::path v = p / version;
        add_codex_plugin_agents(v / "agents", fmt::format("codex-plugin:{}:{}", market, plugin), plugin,
                                market + ":" + plugin, sets, out);
        // Skills inside a plugin may bring their own `agents` folder; the skill name joins the
        // source and both keys to keep them apart from the plugin's own agents.
        if (!is_folder(v / "skills")) continue;
        for (const auto& skill : subdirectory_names(v / "skills")) {
          add_codex_plugin_agents(v / "skills" / skill / "agents",
                                  fmt::format("codex-plugin:{}:{}:{}", market, plugin, skill), plugin + ":" + skill,
                                  market + ":" + plugin + ":" + skill, sets, out);
        }
      }
    }
  }
  LOG_DEBUG(kLog, "[agents] discover_codex_plugin_agents: {} total", out.size());
  return out;
}

}  // namespace

// Collects roles in order of precedence: built in, configured, role files. All three share `seen`,
// so a later source cannot replace a name an earlier one has taken.
std::vector<AgentInfo> list_codex_agents() {
  LOG_DEBUG(kLog, "[agents] list_codex_agents");
  std::vector<AgentInfo> out;
  std::set<std::string> seen;
  for (const auto& role : kBuiltinRoles) {
    out.push_back(make_codex_agent_info(role.name, role.description, "codex_builtin", std::nullopt));
    seen.insert(role.name);
  }
  auto [config, warning] = load_codex_config();
  if (auto agents = config.find("agents"); agents != config.end() && agents->is_object()) {
    for (const auto& [role, entry] : agents->items()) {
      if (!seen.insert(role).second) continue;
      std::string description = "User-defined Codex agent role.";
      if (entry.is_object()) {
        auto d = entry.find("description");
        if (d != entry.end() && d->is_string()) description = d->get<std::string>();
      }
      out.push_back(make_codex_agent_info(role, std::move(description), "codex_config", std::nullopt));
    }
  }
  if (auto home = codex_home_dir()) discover_codex_role_agents(*home / "agents", out, seen);
  LOG_DEBUG(kLog, "[agents] discover_codex_role_agents: {} total", out.size());
  // Plugin agents are not checked against `seen`; they have their own duplicate rules and may
  // share a name with a role.
  for (auto& a : discover_codex_plugin_agents()) out.push_back(std::move(a));
  return out;
}

}  // namespace qd
