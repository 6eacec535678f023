/*
 * Builds the plugin and marketplace listings of both agents from files on disk or JSON text handed
 * in, checks identifiers, sources and scopes, and switches a Codex plugin in config.toml. Claude
 * data flows from known_marketplaces.json to the manifest of each marketplace folder, then to the
 * plugin folders, where list_marketplace_plugins adds install counts and found components. Codex
 * data comes from the folders of the plugin cache combined with the switches of config.toml. The
 * file listings log a problem and give a shorter or empty result, while the checks and the switch
 * return an error. No state is kept between calls, so every listing reads its files anew.
 */
#include "extensions/plugins.hpp"

#include <algorithm>
#include <functional>
#include <map>

#include <fmt/ranges.h>

#include "extensions/extension_names.hpp"
#include "extensions/record_reader.hpp"
#include "extensions/skills.hpp"
#include "storage/agent_files.hpp"
#include "storage/boundary/browser_writes.hpp"
#include "storage/cli_config.hpp"
#include "storage/codex_config.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/toml_edit.hpp"
#include "util/toml_json.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "storage::plugins";

// The JSON of a file for record reading: none (with the log lines of the listings) when it cannot be
// read or parsed.
std::optional<Json> read_record_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) {
    LOG_DEBUG(kLog, "[plugins] read error {}: {}", path.string(), text.error());
    return std::nullopt;
  }
  auto parsed = parse_json_record(*text);
  if (!parsed) {
    LOG_WARN(kLog, "[plugins] parse error {}: {}", path.string(), parsed.error());
    return std::nullopt;
  }
  return std::move(*parsed);
}

void parse_warning(const fs::path& path, std::string_view error) {
  LOG_WARN(kLog, "[plugins] parse error {}: {}", path.string(), error);
}

// Names of the sub-folders of `dir` (links followed), in listing order.
std::vector<std::string> sub_folders(const fs::path& dir) {
  // A missing or unreadable folder gives an empty list, and an error part way through ends the
  // listing with the names found so far.
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // The type check has its own error code, so one entry whose type cannot be read is skipped
    // without ending the loop, which stops on ec.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) out.push_back(lossy_utf8(it->path().filename().string()));
  }
  return out;
}

// The full shape of a component record with nothing in it. discover_components fills in a copy of
// it, and read_marketplace_plugin passes it as the fallback for an entry without components, so
// readers can rely on all six keys.
OJson empty_components() {
  OJson out = OJson::object();
  for (const char* key : {"skills", "commands", "agents"}) out[key] = OJson::array();
  out["hooks"] = false;
  out["mcp_servers"] = OJson::array();
  out["lsp_servers"] = OJson::array();
  return out;
}

// Reads components that a manifest spells out itself. Each of the six keys has to be present, even
// if its list is empty, and the check for an empty r.error keeps the first problem found as the
// one reported.
Result<OJson> read_components(const Json& v) {
  return read_record(v, [](ExtRecordReader& r, OJson& o) {
    for (const char* key : {"skills", "commands", "agents"}) {
      if (!r.member(key) && r.error.empty()) r.error = fmt::format("missing field `{}`", key);
      o[key] = r.texts(key);
    }
    if (!r.member("hooks") && r.error.empty()) r.error = "missing field `hooks`";
    o["hooks"] = r.flag("hooks");
    for (const char* key : {"mcp_servers", "lsp_servers"}) {
      if (!r.member(key) && r.error.empty()) r.error = fmt::format("missing field `{}`", key);
      o[key] = r.texts(key);
    }
  });
}

Result<OJson> read_author(const Json& v) {
  return read_record(v, [](ExtRecordReader& r, OJson& o) {
    o["name"] = r.text("name", true);
    o["email"] = r.opt_text("email");
  });
}

// One manifest entry as a `MarketplacePlugin`.
Result<OJson> read_marketplace_plugin(const Json& v) {
  return read_record(v, [](ExtRecordReader& r, OJson& o) {
    o["name"] = r.text("name", true);
    o["description"] = r.text("description");
    o["version"] = r.opt_text("version");
    o["author"] = r.nested("author", read_author);
    o["category"] = r.opt_text("category");
    o["homepage"] = r.opt_text("homepage");
    o["source"] = r.any("source");
    o["tags"] = r.texts("tags");
    o["strict"] = r.opt_flag("strict");
    o["lspServers"] = r.any("lspServers");
    o["marketplace_name"] = r.opt_text("marketplace_name");
    // The count has to be an unsigned integer: 12 is kept, null or an absent key gives null, and
    // -1, 1.5 or "12" is reported as an error. list_marketplace_plugins later overwrites this
    // value with the one from the counts cache.
    const Json* count = r.member("install_count");
    o["install_count"] = nullptr;
    if (count && !count->is_null()) {
      if (count->is_number_unsigned()) {
        o["install_count"] = count->get<uint64_t>();
      } else {
        r.fail("install_count", "an unsigned integer");
      }
    }
    o["components"] = r.nested("components", read_components, empty_components());
  });
}

// Maps "plugin@marketplace" to its number of installs. The result is all or nothing: entries are
// gathered in a second map, and one malformed entry returns the still empty first map, so a
// half-read cache never ranks some plugins above others. If a plugin is listed twice, the later
// entry wins.
std::map<std::string, uint64_t> read_install_counts(const fs::path& path) {
  std::map<std::string, uint64_t> counts;
  auto doc = read_record_file(path);
  if (!doc) return counts;
  if (!doc->is_object() || has_duplicate_marker(*doc)) {
    parse_warning(path, "invalid type, expected a map");
    return counts;
  }
  auto list = doc->find("counts");
  if (list == doc->end()) return counts;
  if (!list->is_array()) {
    parse_warning(path, "invalid type for `counts`, expected a sequence");
    return counts;
  }
  std::map<std::string, uint64_t> read;
  for (const auto& entry : *list) {
    auto plugin = entry.is_object() ? entry.find("plugin") : entry.end();
    auto installs = entry.is_object() ? entry.find("unique_installs") : entry.end();
    if (!entry.is_object() || has_duplicate_marker(entry) || plugin == entry.end() || installs == entry.end() ||
        !plugin->is_string() || !installs->is_number_unsigned()) {
      parse_warning(path, "invalid install count entry");
      return counts;
    }
    read[plugin->get<std::string>()] = installs->get<uint64_t>();
  }
  return read;
}

fs::path manifest_path(const std::string& install_location) {
  return fs::path(install_location) / ".claude-plugin" / "marketplace.json";
}

// The switch of a Codex plugin identifier "<name>@<marketplace>".
Status validate_codex_plugin_id(const std::string& id) {
  size_t at = id.find('@');
  if (at == std::string::npos) return Err{"Invalid plugin_id: must contain '@'"};
  std::string name = id.substr(0, at);
  std::string marketplace = id.substr(at + 1);
  if (name.empty() || marketplace.empty()) return Err{"Invalid plugin_id: name and marketplace must be non-empty"};
  for (const std::string& part : {name, marketplace}) {
    // The characters are taken as unsigned because std::isalnum is undefined for negative values,
    // which bytes above 127 would be where char is signed.
    for (unsigned char c : part) {
      if (!(std::isalnum(c) || c == '-' || c == '_'))
        return errf("Invalid plugin_id segment '{}': only ASCII alphanumeric, '-', '_' allowed", part);
    }
  }
  return {};
}

// Makes `path` a standard table of `doc`: created when absent, converted when inline; any other
// value is refused so that nothing it holds is lost.
Status ensure_standard_table(TomlDocument& doc, const std::string& text, const TomlPath& path) {
  switch (toml_value_kind(text, path)) {
    case TomlValueKind::Table: return {};
    case TomlValueKind::Other: return errf("config.toml: `{}` is not a table", fmt::join(path, "."));
    case TomlValueKind::InlineTable: {
      auto converted = toml_inline_to_standard(doc, path);
      if (!converted) return converted.err();
      return {};
    }
    case TomlValueKind::Absent: {
      TomlItem table;
      table.is_table = true;
      return toml_set(doc, path, table);
    }
  }
  return {};
}

}  // namespace

std::optional<fs::path> plugins_dir() {
  auto home = claude_home_dir();
  if (!home) return std::nullopt;
  return *home / "plugins";
}

// Turns a JSON array of installed plugins into records with fixed key names. One bad entry fails
// the whole list. For example, {"id":"a","x":1} becomes a record whose name is "a", with the other
// fixed fields filled in and x carried over.
Result<OJson> parse_installed_plugins(std::string_view text) {
  auto parsed = parse_json_record(trim(text));
  if (!parsed) return parsed.err();
  if (!parsed->is_array()) return Err{"invalid type, expected a sequence"};
  OJson out = OJson::array();
  for (const auto& entry : *parsed) {
    if (!entry.is_object()) return Err{"invalid type, expected a map"};
    if (has_duplicate_marker(entry)) return Err{"duplicate field in plugin entry"};
    // id and name are two spellings of the same field, so an entry with both is treated like one
    // with a repeated key.
    if (entry.contains("id") && entry.contains("name")) return Err{"duplicate field `name`"};
    auto plugin = read_record(entry, [&](ExtRecordReader& r, OJson& o) {
      o["name"] = r.text(entry.contains("id") ? "id" : "name");
      o["description"] = r.text("description");
      o["version"] = r.opt_text("version");
      o["scope"] = r.opt_text("scope");
      o["enabled"] = r.opt_flag("enabled");
      o["marketplace"] = r.opt_text("marketplace");
      o["pluginId"] = r.opt_text("pluginId");
      // These two keys appear in the record only when they have a value, unlike the optional
      // fields above, which are written as null.
      for (const char* key : {"agent", "projectPath"}) {
        OJson value = r.opt_text(key);
        if (!value.is_null()) o[key] = std::move(value);
      }
      // Keys handled above, which the pass-through loop must skip. id is among them because its
      // value already went into name; without it the record would carry the same value twice. A
      // new fixed field has to be added here too, or the loop would overwrite what was read for
      // it.
      static const std::vector<std::string_view> kKnown = {
          "id", "name", "description", "version", "scope", "enabled", "marketplace", "pluginId", "agent", "projectPath"};
      for (const auto& [key, value] : entry.items()) {
        if (std::find(kKnown.begin(), kKnown.end(), key) != kKnown.end()) continue;
        o[key] = r.any(key);
      }
    });
    if (!plugin) return plugin.err();
    out.push_back(std::move(*plugin));
  }
  return out;
}

// No value means the manifest is unusable, while an empty list means it is valid but has no
// plugins key or an empty one. A single entry that cannot be read makes the whole manifest
// unusable.
std::optional<std::vector<OJson>> read_marketplace_manifest(const fs::path& path) {
  auto doc = read_record_file(path);
  if (!doc) return std::nullopt;
  if (!doc->is_object() || has_duplicate_marker(*doc)) {
    parse_warning(path, doc->is_object() ? "duplicate field in manifest" : "invalid type, expected a map");
    return std::nullopt;
  }
  std::vector<OJson> plugins;
  auto list = doc->find("plugins");
  if (list == doc->end()) return plugins;
  if (!list->is_array()) {
    parse_warning(path, "invalid type for `plugins`, expected a sequence");
    return std::nullopt;
  }
  for (const auto& entry : *list) {
    auto plugin = read_marketplace_plugin(entry);
    if (!plugin) {
      parse_warning(path, plugin.error());
      return std::nullopt;
    }
    plugins.push_back(std::move(*plugin));
  }
  return plugins;
}

// Gives one record for each known marketplace, with the number of plugins in its manifest. Records
// gather in listed, and out stays empty as the answer for every failure, so one unreadable entry
// empties the whole list. A marketplace whose manifest cannot be read is still listed, with a
// plugin_count of 0.
OJson list_marketplaces() {
  OJson out = OJson::array();
  auto dir = plugins_dir();
  if (!dir) return out;
  fs::path path = *dir / "known_marketplaces.json";
  auto doc = read_record_file(path);
  if (!doc) return out;
  if (!doc->is_object()) {
    parse_warning(path, "invalid type, expected a map");
    return out;
  }
  // A marketplace named twice: the later entry wins, as in any map (the names come from a copy without
  // the reader's marks); a key repeated inside one entry still makes the file unreadable.
  Json names = *doc;
  strip_duplicate_markers(names);
  OJson listed = OJson::array();
  for (const auto& [name, unmarked] : names.items()) {
    const Json& entry = doc->at(name);
    auto info = read_record(entry, [&](ExtRecordReader& r, OJson& o) {
      o["name"] = name;
      // The presence of source is checked by hand because its value may be of any type, so there
      // is no type check that could report it as missing.
      if (!r.member("source") && r.error.empty()) r.error = "missing field `source`";
      o["source"] = r.any("source");
      o["install_location"] = r.text("installLocation", true);
      o["last_updated"] = r.opt_text("lastUpdated");
    });
    if (!info) {
      parse_warning(path, info.error());
      return out;
    }
    auto manifest = read_marketplace_manifest(manifest_path((*info)["install_location"].get<std::string>()));
    (*info)["plugin_count"] = manifest ? manifest->size() : 0;
    listed.push_back(std::move(*info));
  }
  LOG_DEBUG(kLog, "[plugins] list_marketplaces: found {} marketplaces", listed.size());
  return listed;
}

// Looks through a plugin folder for what it contains. The names of language servers come from the
// manifest entry passed in, not from the folder, and a value that is not an object gives none.
// Parts that do not exist simply leave their list empty or hooks false.
OJson discover_components(const fs::path& folder, const OJson& lsp_servers) {
  OJson out = empty_components();
  OJson skills = OJson::array();
  std::error_code ec;
  for (fs::directory_iterator it(folder / "skills", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    std::string name = it->path().filename().string();
    // The type is that of the entry itself, so a symbolic link to a folder is not counted as a
    // skill, unlike in sub_folders, which follows links. Names that are not valid UTF-8 are left
    // out.
    if (it->symlink_status(type_ec).type() == fs::file_type::directory && is_valid_utf8(name)) skills.push_back(name);
  }
  out["skills"] = std::move(skills);
  for (const char* kind : {"commands", "agents"}) {
    std::vector<std::string> names;
    for_each_markdown_file(folder / kind, [&](const std::string& name, const fs::path&) { names.push_back(name); });
    out[kind] = names;
  }
  std::error_code hooks_ec;
  // Either a hooks folder or a hooks.json file directly in the plugin folder is enough.
  out["hooks"] = fs::is_directory(folder / "hooks", hooks_ec) || fs::is_regular_file(folder / "hooks.json", hooks_ec);
  OJson servers = OJson::array();
  fs::path mcp = folder / ".mcp.json";
  if (fs::exists(mcp, ec)) {
    if (auto doc = read_record_file(mcp)) {
      if (doc->is_object()) {
        for (const auto& [name, _] : doc->items()) servers.push_back(name);
      } else {
        parse_warning(mcp, "invalid type, expected a map");
      }
    }
  }
  out["mcp_servers"] = std::move(servers);
  OJson lsp = OJson::array();
  if (lsp_servers.is_object())
    for (const auto& [name, _] : lsp_servers.items()) lsp.push_back(name);
  out["lsp_servers"] = std::move(lsp);
  LOG_TRACE(kLog, "[plugins] discover_components: {} → skills={}, cmds={}, agents={}", folder.string(),
            out["skills"].size(), out["commands"].size(), out["agents"].size());
  return out;
}

// Joins the marketplaces, their manifests and the install counts into one list, highest count
// first. A marketplace without a readable manifest adds no plugins.
OJson list_marketplace_plugins() {
  OJson marketplaces = list_marketplaces();
  std::map<std::string, uint64_t> counts;
  if (auto dir = plugins_dir()) counts = read_install_counts(*dir / "install-counts-cache.json");
  std::vector<OJson> plugins;
  for (const auto& marketplace : marketplaces) {
    std::string market = marketplace["name"].get<std::string>();
    std::string location = marketplace["install_location"].get<std::string>();
    auto manifest = read_marketplace_manifest(manifest_path(location));
    if (!manifest) continue;
    for (const auto& entry : *manifest) {
      OJson plugin = entry;
      std::string name = plugin["name"].get<std::string>();
      // Counts are keyed by plugin and marketplace together, so plugins of the same name in two
      // marketplaces keep separate counts. A plugin missing from the cache gets null, whatever
      // number its manifest claimed.
      auto count = counts.find(name + "@" + market);
      plugin["install_count"] = count == counts.end() ? OJson(nullptr) : OJson(count->second);
      plugin["marketplace_name"] = market;
      const auto& source = plugin["source"];
      if (source.is_string()) {
        std::string relative = source.get<std::string>();
        // A "./…" source lives inside the marketplace's folder: one that climbs out of it is not read.
        fs::path folder = (fs::path(location) / relative).lexically_normal();
        fs::path base = fs::path(location).lexically_normal();
        auto rest = folder.lexically_relative(base);
        // Works on the normalized paths without touching the disk. With the location /m, "./a"
        // becomes /m/a, which is "a" relative to /m and is read, while "./../x" becomes /x, which
        // is "../x" and is not. Plugins with another kind of source keep the components read from
        // the manifest.
        bool inside = relative.size() >= 2 && relative.rfind("./", 0) == 0 && !rest.empty() &&
                      *rest.begin() != "..";
        if (inside) plugin["components"] = discover_components(folder, entry["lspServers"]);
      }
      plugins.push_back(std::move(plugin));
    }
  }
  // An unknown count sorts as 0, and the stable sort leaves equal counts in marketplace and
  // manifest order: 5, null, 9, 0 becomes 9, 5, null, 0.
  std::stable_sort(plugins.begin(), plugins.end(), [](const OJson& a, const OJson& b) {
    auto count = [](const OJson& p) { return p["install_count"].is_null() ? 0 : p["install_count"].get<uint64_t>(); };
    return count(a) > count(b);
  });
  LOG_DEBUG(kLog, "[plugins] list_marketplace_plugins: {} plugins across {} marketplaces", plugins.size(),
            marketplaces.size());
  OJson out = OJson::array();
  for (auto& plugin : plugins) out.push_back(std::move(plugin));
  return out;
}

// Succeeds only if the plugin's manifest entry is found, its folder lies inside the marketplace's
// copy and plugin_runs_programs reports nothing. Everything else is refused, including an unknown
// plugin or an unreadable manifest.
Status check_browser_plugin(std::string_view plugin) {
  const size_t at = plugin.rfind('@');
  // Without an '@' the position is npos, so the whole text becomes the name and market stays
  // empty, which makes the loop below try every marketplace. "fmt@acme" looks for fmt in acme
  // only.
  const std::string_view name = plugin.substr(0, at);
  const std::string_view market = at == std::string_view::npos ? std::string_view() : plugin.substr(at + 1);
  for (const auto& marketplace : list_marketplaces()) {
    if (!market.empty() && marketplace["name"].get<std::string>() != market) continue;
    const std::string location = marketplace["install_location"].get<std::string>();
    // Uses the raw manifest entry instead of the record from read_marketplace_manifest, so
    // plugin_runs_programs sees every key, including those the record would drop.
    auto doc = read_record_file(manifest_path(location));
    const Json* entries = doc ? json_member(*doc, "plugins") : nullptr;
    if (!entries || !entries->is_array()) continue;
    for (const auto& entry : *entries) {
      const std::string* entry_name = entry.is_object() ? json_string_member(entry, "name") : nullptr;
      if (!entry_name || *entry_name != name) continue;
      // Only a folder inside the marketplace's own copy can be looked into before the tool fetches it.
      const std::string* source = json_string_member(entry, "source");
      const fs::path base = fs::path(location).lexically_normal();
      const fs::path folder = source ? (base / *source).lexically_normal() : fs::path();
      const auto rest = folder.lexically_relative(base);
      const bool inside = source && source->starts_with("./") && !rest.empty() && *rest.begin() != "..";
      // The entry is examined even when there is no local folder to look into, so programs
      // declared in the manifest itself are reported in both cases.
      if (std::string found = plugin_runs_programs(entry, inside ? &folder : nullptr); !found.empty())
        return desktop_only_change(fmt::format("The plugin {} ({})", plugin, found));
      // Finding nothing in the entry alone does not settle the matter when the folder is
      // elsewhere. The search goes on to the next marketplace and ends in the refusal below if
      // none settles it.
      if (!inside) break;
      return {};
    }
  }
  return errf("The plugin {} cannot be checked for hooks and servers before the agent loads it; install it on that "
              "computer, or in the desktop window",
              plugin);
}

Status validate_marketplace_source(std::string_view source) {
  if (source.empty()) return Err{"Marketplace source cannot be empty"};
  // The limit counts bytes: 1024 are accepted, 1025 are not.
  if (source.size() > 1024) return Err{"Marketplace source too long"};
  // The explicit length must match the number of characters in the literal. If it is not raised
  // along with a new character, the last one goes unchecked.
  for (char c : std::string_view(";|&`$(){}<>\n\r", 13)) {
    if (source.find(c) != std::string_view::npos) return errf("Invalid character '{}' in marketplace source", c);
  }
  return {};
}

Status validate_plugin_scope(std::string_view scope) {
  if (scope == "user" || scope == "project" || scope == "local" || scope == "managed") return {};
  return errf("Invalid scope '{}': must be user, project, local, or managed", scope);
}

// Converts one installed entry into the same kind of record scan_codex_plugin_cache builds. Only
// name is required; any other field that is absent or of the wrong type becomes null. The scope is
// the inner text of the source object, so {"source":{"source":"local"}} gives "local".
std::optional<OJson> codex_plugin_from_cli_entry(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto text = [&](const Json& object, const char* key) -> OJson {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? OJson(it->get<std::string>()) : OJson(nullptr);
  };
  OJson name = text(entry, "name");
  if (name.is_null()) return std::nullopt;
  OJson out = OJson::object();
  out["name"] = std::move(name);
  out["description"] = "";
  out["version"] = text(entry, "version");
  auto source = entry.find("source");
  out["scope"] = source != entry.end() && source->is_object() ? text(*source, "source") : OJson(nullptr);
  auto enabled = entry.find("enabled");
  out["enabled"] = enabled != entry.end() && enabled->is_boolean() ? OJson(enabled->get<bool>()) : OJson(nullptr);
  out["marketplace"] = text(entry, "marketplaceName");
  out["pluginId"] = text(entry, "pluginId");
  out["agent"] = "codex";
  return out;
}

// No value means the text does not have the expected shape, which differs from an empty array,
// meaning nothing is installed. Entries without a usable name are dropped without failing the
// rest.
std::optional<OJson> parse_codex_plugin_list(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto installed = parsed->find("installed");
  if (installed == parsed->end() || !installed->is_array()) return std::nullopt;
  OJson out = OJson::array();
  for (const auto& entry : *installed)
    if (auto plugin = codex_plugin_from_cli_entry(entry)) out.push_back(std::move(*plugin));
  return out;
}

// Walks the cache as marketplace, plugin and version folders, and reports one version of each
// plugin. A plugin without version folders or with an unusable manifest is skipped and the walk
// goes on.
OJson scan_codex_plugin_cache() {
  OJson out = OJson::array();
  auto home = codex_home_dir();
  if (!home) {
    LOG_WARN(kLog, "[plugins] codex_home_dir error: {}", home.error());
    return out;
  }
  fs::path cache = *home / "plugins" / "cache";
  std::error_code ec;
  if (!fs::is_directory(cache, ec)) {
    LOG_DEBUG(kLog, "[plugins] codex plugin cache not found: {}", cache.string());
    return out;
  }
  auto [config, warning] = load_codex_config();
  const Json* switches = nullptr;
  // The pointer refers into config, which therefore has to live as long as the loops below. It
  // stays null when config.toml has no plugins table, and then every plugin counts as enabled.
  if (auto it = config.find("plugins"); it != config.end() && it->is_object()) switches = &*it;
  for (const auto& market : sub_folders(cache)) {
    for (const auto& plugin : sub_folders(cache / market)) {
      fs::path plugin_dir = cache / market / plugin;
      auto versions = sub_folders(plugin_dir);
      if (versions.empty()) continue;
      // A folder named local wins over all others; otherwise the greatest name in plain string
      // order is taken, so 1.2.0 and 1.3.0 give 1.3.0.
      std::string version = std::find(versions.begin(), versions.end(), "local") != versions.end()
                                ? std::string("local")
                                : *std::max_element(versions.begin(), versions.end());
      LOG_DEBUG(kLog, "[plugins] codex plugin {}/{}: active version={}", market, plugin, version);
      fs::path manifest_file = plugin_dir / version / ".codex-plugin" / "plugin.json";
      auto text = read_file(manifest_file);
      if (!text) {
        LOG_WARN(kLog, "[plugins] cannot read manifest {}: {}", manifest_file.string(), text.error());
        continue;
      }
      auto manifest = parse_json_record(*text);
      std::optional<OJson> read;
      if (manifest) {
        auto record = read_record(*manifest, [](ExtRecordReader& r, OJson& o) {
          o["name"] = r.text("name");
          o["version"] = r.opt_text("version");
          o["description"] = r.opt_text("description");
          OJson face = r.nested("interface", [](const Json& v) {
            return read_record(v, [](ExtRecordReader& ri, OJson& oi) {
              oi["displayName"] = ri.opt_text("displayName");
              oi["shortDescription"] = ri.opt_text("shortDescription");
            });
          });
          o["displayName"] = face.is_null() ? OJson(nullptr) : face["displayName"];
          o["shortDescription"] = face.is_null() ? OJson(nullptr) : face["shortDescription"];
        });
        // A record error is moved into manifest, so the single log line below can report a parse
        // failure and a bad field alike.
        if (record) read = std::move(*record);
        else manifest = record.err();
      }
      if (!read) {
        LOG_WARN(kLog, "[plugins] bad manifest {}: {}", manifest_file.string(), manifest.error());
        continue;
      }
      const OJson& m = *read;
      // The identifier is made from the folder names, not from the manifest's name, because it has
      // to equal the key under plugins in config.toml that toggle_codex_plugin writes.
      std::string id = plugin + "@" + market;
      bool enabled = true;
      if (switches) {
        auto entry = switches->find(id);
        if (entry != switches->end() && entry->is_object()) {
          auto flag = entry->find("enabled");
          // Only an explicit boolean false switches a plugin off; a missing entry, a missing flag
          // or a value of another type leaves it on.
          if (flag != entry->end() && flag->is_boolean() && !flag->get<bool>()) enabled = false;
        }
      }
      OJson record = OJson::object();
      std::string manifest_name = m["name"].get<std::string>();
      // The display name comes first, then a non-empty manifest name, then the folder name. Only
      // null is passed over for the display name, so an empty one is used as it stands.
      record["name"] = !m["displayName"].is_null() ? m["displayName"]
                       : !manifest_name.empty()     ? OJson(manifest_name)
                                                    : OJson(plugin);
      record["description"] = !m["shortDescription"].is_null() ? m["shortDescription"]
                              : !m["description"].is_null()    ? m["description"]
                                                               : OJson("");
      record["version"] = !m["version"].is_null() ? m["version"] : OJson(version);
      record["scope"] = "user";
      record["enabled"] = enabled;
      record["marketplace"] = market;
      record["pluginId"] = id;
      record["agent"] = "codex";
      if (warning) {
        LOG_WARN(kLog, "[plugins] config.toml warning — plugin {} defaulting to enabled=true", id);
        record["configWarning"] = *warning;
      }
      out.push_back(std::move(record));
    }
  }
  LOG_DEBUG(kLog, "[plugins] list_codex_installed_plugins: found {} plugins", out.size());
  return out;
}

// Sets enabled under the plugin's own table of config.toml, creating the tables and the file's
// content where there is none. Every check comes before the write, so a failure up to that point
// leaves the file as it was.
Status toggle_codex_plugin(const std::string& plugin_id, bool enabled) {
  LOG_DEBUG(kLog, "[plugins] toggle_codex_plugin: {}={}", plugin_id, enabled);
  if (auto st = validate_codex_plugin_id(plugin_id); !st) return st;
  auto path = codex_config_path();
  if (!path) return path.err();
  // Taken before the read and kept until the function returns, so that another holder of the same
  // lock cannot change the file between the read and the replacement and have its change
  // overwritten.
  auto file_lock = lock_agent_file(*path);
  auto text = read_optional_file(*path);
  if (!text) return errf("Failed to read config.toml: {}", text.error());
  std::string content = text->value_or("");
  if (auto values = toml_text_to_json(content); !values) return errf("config.toml parse error: {}", values.error());
  auto doc = parse_toml_document(content);
  if (!doc) return errf("config.toml parse error: {}", doc.error());
  if (auto st = ensure_standard_table(*doc, content, {"plugins"}); !st) return st;
  // The document is rendered again because the first step may have created or converted the
  // plugins table. Looking up the plugin's table in the old content would miss that change.
  std::string step = render_toml_document(*doc);
  if (auto st = ensure_standard_table(*doc, step, {"plugins", plugin_id}); !st) return st;
  TomlItem flag;
  flag.inline_text = enabled ? "true" : "false";
  if (auto st = toml_set(*doc, {"plugins", plugin_id, "enabled"}, flag); !st) return st;
  std::string result = render_toml_document(*doc);
  // The edited text is parsed once more before it replaces the file, so an edit that produced
  // invalid TOML is reported and never written.
  if (auto check = toml_text_to_json(result); !check) return errf("Failed to write config.toml: {}", check.error());
  if (auto failed = replace_agent_file(*path, result)) {
    if (failed->step == AgentFileWriteError::Step::CreateDir) return errf("Failed to create config directory: {}", failed->text);
    return errf("Failed to write config.toml: {}", failed->text);
  }
  LOG_DEBUG(kLog, "[plugins] toggle_codex_plugin: {}={}", plugin_id, enabled);
  return {};
}

}  // namespace qd
