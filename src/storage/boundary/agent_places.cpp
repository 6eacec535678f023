#include "storage/boundary/agent_places.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "storage/boundary/file_guard.hpp"
#include "storage/cli_config.hpp"
#include "storage/dirs.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/toml_json.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPlacesLog = "commands::files";

// The folders whose Markdown the agents expand: a `.claude` folder's (the Claude tool's commands,
// skills, agents, output styles and plugin copies) and a `.codex` or `.agents` folder's (the Codex
// tool's skills and prompts).
constexpr std::array<std::string_view, 5> kClaudeExpandedParts = {"commands", "skills", "agents", "output-styles",
                                                                  "plugins"};
constexpr std::array<std::string_view, 2> kCodexExpandedParts = {"skills", "prompts"};

// How far a walk for links goes below each expanded folder: deeper folders and more entries than these
// are not looked through (a warning says so).
constexpr int kPlaceWalkDepth = 12;
constexpr size_t kPlaceWalkEntries = 20'000;

std::optional<fs::path> real_path_of(const fs::path& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return c;
}

bool is_markdown_path(const fs::path& path) { return ascii_lowercase(path.extension().string()) == ".md"; }

// The expanded folders found so far (real paths) and the files that links named as Markdown lead to.
struct ExpandedPlaces {
  std::vector<fs::path> folders;
  std::set<fs::path> files;
  std::set<fs::path> seen;
};

void walk_for_links(ExpandedPlaces& places, const fs::path& folder, int depth, size_t& budget);

// A folder an agent expands, as named: its real path, and what links inside it lead to.
void add_expanded_folder(ExpandedPlaces& places, const fs::path& named, int depth, size_t& budget) {
  std::error_code ec;
  if (!fs::is_directory(named, ec)) return;
  auto real = real_path_of(named);
  if (!real || !places.seen.insert(*real).second) return;
  places.folders.push_back(*real);
  walk_for_links(places, *real, depth, budget);
}

void walk_for_links(ExpandedPlaces& places, const fs::path& folder, int depth, size_t& budget) {
  if (depth > kPlaceWalkDepth) {
    LOG_WARN(kPlacesLog, "[files] {} is deeper than the look for links goes", folder.string());
    return;
  }
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (budget == 0) {
      LOG_WARN(kPlacesLog, "[files] {} holds more entries than the look for links goes through", folder.string());
      return;
    }
    --budget;
    const std::string name = ascii_lowercase(it->path().filename().string());
    if (name == ".git" || name == "node_modules") continue;
    std::error_code type_ec;
    if (it->is_symlink(type_ec)) {
      auto target = real_path_of(it->path());
      if (!target) continue;
      if (fs::is_directory(*target, type_ec))
        add_expanded_folder(places, *target, depth + 1, budget);
      else if (is_markdown_path(it->path()))
        places.files.insert(*target);
    } else if (it->is_directory(type_ec)) {
      walk_for_links(places, it->path(), depth + 1, budget);
    }
  }
}

// The folders the Claude tool loads its installed plugins from, as its record names them (each
// plugin's `installPath`, at any depth of the record). A marketplace's own folder is looked through when
// a browser installs, enables or updates one of its plugins (`plugin_runs_programs`).
void collect_install_places(const Json& node, std::vector<fs::path>& out) {
  if (node.is_object()) {
    for (const auto& [key, value] : node.items()) {
      if (key == "installPath" && value.is_string()) {
        const fs::path place(value.get<std::string>());
        if (place.is_absolute()) out.push_back(place);
        continue;
      }
      collect_install_places(value, out);
    }
  } else if (node.is_array()) {
    for (const auto& value : node) collect_install_places(value, out);
  }
}

std::vector<fs::path> plugin_install_places() {
  std::vector<fs::path> out;
  auto claude = claude_home_dir();
  if (!claude) return out;
  auto text = read_file(*claude / "plugins" / "installed_plugins.json");
  if (!text) return out;
  if (auto doc = parse_json(*text)) collect_install_places(*doc, out);
  return out;
}

ExpandedPlaces expanded_places(const std::vector<fs::path>& folders) {
  ExpandedPlaces places;
  const auto add_parts = [&](const fs::path& base, const auto& parts) {
    for (auto part : parts) {
      // Each folder has its own allowance, so a large one does not hide the links of the next.
      size_t budget = kPlaceWalkEntries;
      add_expanded_folder(places, base / part, 0, budget);
    }
  };
  for (const auto& folder : folders) {
    add_parts(folder / ".claude", kClaudeExpandedParts);
    add_parts(folder / ".codex", kCodexExpandedParts);
    add_parts(folder / ".agents", kCodexExpandedParts);
  }
  if (auto claude = claude_home_dir()) add_parts(*claude, kClaudeExpandedParts);
  if (auto codex = codex_folder_or_default()) {
    add_parts(*codex, kCodexExpandedParts);
    add_parts(*codex, std::array<std::string_view, 1>{"plugins"});
  }
  if (auto home = home_dir()) add_parts(*home / ".agents", kCodexExpandedParts);
  for (const auto& place : plugin_install_places()) {
    size_t budget = kPlaceWalkEntries;
    add_expanded_folder(places, place, 0, budget);
  }
  return places;
}

// Whether the path runs through a `.codex` folder's `agents` folder to a TOML file.
bool in_codex_agents_folder_by_name(const fs::path& path) {
  if (ascii_lowercase(path.extension().string()) != ".toml") return false;
  std::string previous;
  for (auto it = path.begin(); it != path.end(); ++it) {
    if (std::next(it) == path.end()) break;
    const std::string part = ascii_lowercase(it->string());
    if (previous == ".codex" && part == "agents") return true;
    previous = part;
  }
  return false;
}

// The role files a `config.toml` names (`agents.<role>.config_file`, relative to the file's folder).
void add_named_role_files(const fs::path& config, std::set<fs::path>& out) {
  auto text = read_file(config);
  if (!text) return;
  auto doc = toml_text_to_json(*text);
  if (!doc || !doc->is_object()) return;
  const Json* agents = json_member(*doc, "agents");
  if (!agents || !agents->is_object()) return;
  for (const auto& [role, entry] : agents->items()) {
    const std::string* file = entry.is_object() ? json_string_member(entry, "config_file") : nullptr;
    if (!file) continue;
    const fs::path named(*file);
    if (auto real = real_path_of(named.is_absolute() ? named : config.parent_path() / named)) out.insert(*real);
  }
}

}  // namespace

std::vector<fs::path> agent_place_folders(const std::vector<fs::path>& extra) {
  std::vector<fs::path> starts = known_project_folders(FileAsker::Browser);
  for (const auto& folder : extra)
    if (auto real = real_path_of(folder)) starts.push_back(*real);
  const auto homes = own_homes();
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  for (const auto& start : starts) {
    for (fs::path dir = start; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
      if (!seen.insert(dir).second) break;
      out.push_back(dir);
      if (std::find(homes.begin(), homes.end(), dir) != homes.end()) break;
    }
  }
  return out;
}

bool in_expanded_place(const fs::path& resolved, const std::vector<fs::path>& folders) {
  const ExpandedPlaces places = expanded_places(folders);
  if (places.files.contains(resolved)) return true;
  if (!is_markdown_path(resolved)) return false;
  for (const auto& folder : places.folders)
    if (path_within(resolved, folder)) return true;
  return false;
}

std::optional<ConfigLayer> config_layer_at(const fs::path& resolved, const std::vector<fs::path>& folders) {
  if (in_codex_agents_folder_by_name(resolved)) return ConfigLayer::CodexRole;
  const auto same = [&](const fs::path& named) {
    auto real = real_path_of(named);
    return real && *real == resolved;
  };
  const auto in_roles = [&](const fs::path& agents) {
    auto real = real_path_of(agents);
    return real && ascii_lowercase(resolved.extension().string()) == ".toml" && path_within(resolved, *real);
  };
  std::set<fs::path> named_roles;
  const auto codex_layers = [&](const fs::path& codex) -> std::optional<ConfigLayer> {
    if (same(codex / "config.toml")) return ConfigLayer::CodexConfig;
    if (in_roles(codex / "agents")) return ConfigLayer::CodexRole;
    add_named_role_files(codex / "config.toml", named_roles);
    return std::nullopt;
  };
  const auto claude_layers = [&](const fs::path& claude) -> std::optional<ConfigLayer> {
    if (same(claude / "settings.json") || same(claude / "settings.local.json")) return ConfigLayer::ClaudeSettings;
    return std::nullopt;
  };
  if (auto claude = claude_home_dir())
    if (auto layer = claude_layers(*claude)) return layer;
  if (auto codex = codex_folder_or_default())
    if (auto layer = codex_layers(*codex)) return layer;
  for (const auto& folder : folders) {
    if (auto layer = claude_layers(folder / ".claude")) return layer;
    if (same(folder / ".mcp.json")) return ConfigLayer::ClaudeJson;
    if (auto layer = codex_layers(folder / ".codex")) return layer;
  }
  if (named_roles.contains(resolved)) return ConfigLayer::CodexRole;
  return std::nullopt;
}

}  // namespace qd
