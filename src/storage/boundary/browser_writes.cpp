#include "storage/boundary/browser_writes.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "storage/boundary/agent_places.hpp"
#include "storage/boundary/expanded_text.hpp"
#include "storage/boundary/file_guard.hpp"
#include "storage/boundary/secret_addresses.hpp"
#include "storage/boundary/settings_allow_list.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/toml_json.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "commands::files";


// The keys of a plugin's or a marketplace's files that start programs: what a plugin a browser installs
// may not carry. (A browser's changes to the agents' settings files go by the allow-list of
// settings_allow_list.hpp; front matter by expanded_text.hpp.) A path is dotted; "*" stands for each
// member of an object or element of an array (named by its "name").
enum class Holder {
  PluginFiles,  // a plugin's or a marketplace's files
};
struct RunningKey {
  Holder holder;
  std::string_view path;
};
constexpr RunningKey kRunningKeys[] = {
    {Holder::PluginFiles, "hooks"},
    {Holder::PluginFiles, "mcpServers"},
    {Holder::PluginFiles, "lspServers"},
    {Holder::PluginFiles, "plugins.*.hooks"},
    {Holder::PluginFiles, "plugins.*.mcpServers"},
    {Holder::PluginFiles, "plugins.*.lspServers"},
};


// What in a configuration decides what runs, flattened to one entry per key ("hooks", "env.LD_PRELOAD").
using Running = std::map<std::string, Json>;

// The values at a dotted path of `key`, each under its own dotted name.
void add_path(Running& out, const std::string& prefix, const Json& node, std::string_view path) {
  const size_t dot = path.find('.');
  const std::string_view step = path.substr(0, dot);
  const std::string_view rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  const auto descend = [&](const std::string& name, const Json& child) {
    if (rest.empty())
      out[prefix + name] = child;
    else
      add_path(out, prefix + name + ".", child, rest);
  };
  if (step != "*") {
    if (const Json* v = node.is_object() ? json_member(node, step) : nullptr) descend(std::string(step), *v);
    return;
  }
  if (node.is_object())
    for (const auto& [name, child] : node.items()) descend(name, child);
  if (node.is_array())
    for (size_t i = 0; i < node.size(); ++i) {
      const std::string* name = node[i].is_object() ? json_string_member(node[i], "name") : nullptr;
      descend(name ? *name : std::to_string(i), node[i]);
    }
}

void add_keys(Running& out, const std::string& prefix, const Json& doc, Holder holder) {
  for (const auto& key : kRunningKeys)
    if (key.holder == holder) add_path(out, prefix, doc, key.path);
}

bool file_names_programs(const fs::path& file, bool whole) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return false;
  if (whole) return true;
  auto text = read_file(file);
  if (!text) return true;
  auto values = parse_json(*text);
  if (!values) return true;
  Running found;
  add_keys(found, "", *values, Holder::PluginFiles);
  return !found.empty();
}

bool is_markdown(const fs::path& file) { return ascii_lowercase(file.extension().string()) == ".md"; }

// Deeper folders or more entries than these in a plugin's commands, agents and skills are not looked
// through: such a plugin is not a browser's to install.
constexpr int kPluginWalkDepth = 8;
constexpr size_t kPluginWalkEntries = 10'000;

// The first Markdown file under `place` (a file or a folder, links followed) whose text runs programs,
// relative to the plugin's folder; empty when none.
std::string markdown_running_under(const fs::path& folder, const fs::path& place) {
  const auto named = [&](const fs::path& file) { return file.lexically_relative(folder).string(); };
  const auto runs = [](const fs::path& file) {
    auto text = read_file(file);
    return !text || !check_browser_expanded_text(*text, "", "");
  };
  std::error_code ec;
  if (fs::is_regular_file(place, ec)) return is_markdown(place) && runs(place) ? named(place) : std::string();
  if (!fs::is_directory(place, ec)) return {};
  fs::recursive_directory_iterator it(place, fs::directory_options::follow_directory_symlink, ec), end;
  for (size_t seen = 0; !ec && it != end; it.increment(ec)) {
    if (++seen > kPluginWalkEntries || it.depth() > kPluginWalkDepth) return named(place);
    if (is_markdown(it->path()) && fs::is_regular_file(it->path(), ec) && runs(it->path())) return named(it->path());
  }
  return ec ? named(place) : std::string();
}

// The Markdown a plugin gives the Claude tool as commands, agents, skills and output styles: its folders
// of those names and the paths its marketplace entry or manifest names for them. The first file whose
// text runs programs, or the place that cannot be looked through; empty when none.
std::string plugin_markdown_running(const Json& entry, const fs::path& folder) {
  std::vector<std::string> places = {"commands", "agents", "skills", "output-styles"};
  // Any other shape (commands given inline, say) is not looked into: its key is the answer.
  std::string unread;
  const auto named_in = [&](const Json& doc) {
    if (!doc.is_object()) return;
    for (const char* key : {"commands", "agents", "skills", "outputStyles"}) {
      const Json* v = json_member(doc, key);
      if (!v || v->is_null()) continue;
      if (v->is_string()) places.push_back(v->get<std::string>());
      if (v->is_array())
        for (const auto& p : *v) {
          if (p.is_string()) places.push_back(p.get<std::string>());
          else unread = key;
        }
      if (!v->is_string() && !v->is_array()) unread = key;
    }
  };
  named_in(entry);
  if (auto manifest = read_file(folder / ".claude-plugin" / "plugin.json"))
    if (auto doc = parse_json(*manifest)) named_in(*doc);
  if (!unread.empty()) return unread;
  for (const auto& place : places) {
    const fs::path path = (folder / place).lexically_normal();
    const fs::path rest = path.lexically_relative(folder);
    if (rest.empty() || *rest.begin() == "..") return place;
    if (std::string found = markdown_running_under(folder, path); !found.empty()) return found;
  }
  return {};
}

// Git runs what its folder names (hooks, `core.fsmonitor`, `core.sshCommand`, ...), and a `.git` file
// points it at a folder elsewhere; letter case aside, as a case-blind file system would.
bool in_git_folder(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return ascii_lowercase(part.string()) == ".git"; });
}

}  // namespace

Status check_browser_cli_config_patch(const Json& patch, const Json& current) {
  if (!patch.is_object()) return {};
  return check_browser_settings_change(current, with_top_level_patch(current, patch), SettingsFile::ClaudeSettings, "");
}

Status check_browser_codex_config_patch(const Json& patch, const Json& current) {
  if (!patch.is_object()) return {};
  return check_browser_settings_change(current, with_top_level_patch(current, patch), SettingsFile::CodexConfig, "");
}

Status check_browser_codex_hooks(const Json& hooks, const Json& current) {
  if (!hooks.is_object()) return {};
  // Each event's groups compare as a set: removing or reordering runs nothing new.
  const auto groups = [](const Json& v) { return v.is_array() ? v : Json::array({v}); };
  std::vector<std::string> refused;
  for (const auto& [event, value] : hooks.items()) {
    if (value.is_null()) continue;
    const Json* before = current.is_object() ? json_member(current, event) : nullptr;
    const Json kept = before ? groups(*before) : Json::array();
    for (const auto& group : groups(value))
      if (std::find(kept.begin(), kept.end(), group) == kept.end()) {
        LOG_WARN(kLog, "[files] a browser's hook for {} refused", event);
        refused.push_back(fmt::format("hooks.{} adds a hook", event));
        break;
      }
  }
  if (refused.empty()) return {};
  std::string text;
  for (const auto& r : refused) text += (text.empty() ? "" : "; ") + r;
  return errf("{}; {}", text, refused.size() > 1 ? "change them on that computer, or in the desktop window" : kChangeElsewhere);
}

namespace {

// The members of an MCP server a browser may set: where the server is (`url`, and the resource its OAuth
// sign-in names), the headers it is sent, and the switches and limits of its tools. The members that
// take a value from this computer's environment (Codex's `bearer_token_env_var`, `env_http_headers`,
// `env_vars`; an `env`) or start a program are not on it, nor is a member a newer CLI adds until listed.
constexpr std::array<std::string_view, 14> kBrowserMcpMembers = {
    "type",          "url",      "headers",             "http_headers",       "oauth_resource",
    "name",          "enabled",  "required",            "startup_timeout_sec", "startup_timeout_ms",
    "tool_timeout_sec", "enabled_tools", "disabled_tools", "scopes"};

bool is_variable_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// Whether text names a variable the Claude tool expands as it reads an MCP server ("${NAME}",
// "${NAME:-default}", "$NAME"): such a value is this computer's, read where the server is sent.
bool names_variable(std::string_view text) {
  for (size_t at = text.find('$'); at != std::string_view::npos; at = text.find('$', at + 1))
    if (at + 1 < text.size() && (text[at + 1] == '{' || is_variable_name_start(text[at + 1]))) return true;
  return false;
}

// The first member name or text below `node` that names a variable, as a dotted place.
std::optional<std::string> variable_reference(const Json& node, const std::string& place) {
  if (node.is_string()) return names_variable(node.get_ref<const std::string&>()) ? std::optional(place) : std::nullopt;
  if (node.is_array()) {
    for (size_t i = 0; i < node.size(); ++i)
      if (auto found = variable_reference(node[i], fmt::format("{}.{}", place, i))) return found;
    return std::nullopt;
  }
  if (!node.is_object()) return std::nullopt;
  for (const auto& [key, value] : node.items()) {
    const std::string inner = place.empty() ? key : fmt::format("{}.{}", place, key);
    if (names_variable(key)) return inner;
    if (auto found = variable_reference(value, inner)) return found;
  }
  return std::nullopt;
}

Err browser_mcp_variable_refused(std::string_view what, std::string_view place) {
  LOG_WARN(kLog, "[files] a browser's {} naming a variable in {} refused", what, place);
  return errf("{} names an environment variable in {}, which would send this computer's value to the server; a "
              "browser gives literal values only; {}",
              what, place, kChangeElsewhere);
}

}  // namespace

Status check_browser_mcp_server(const Json& definition, std::string_view name) {
  const std::string what = fmt::format("The MCP server {}", name);
  if (!definition.is_object()) return {};
  const std::string* type = json_string_member(definition, "type");
  const bool starts_program = json_member(definition, "command") || (type && *type == "stdio") ||
                              (type && *type != "http" && *type != "sse" && *type != "streamable_http");
  if (starts_program) {
    LOG_WARN(kLog, "[files] a browser's {} that starts a program refused", what);
    return browser_refusal(what, kStartsProgram, kChangeElsewhere);
  }
  if (json_member(definition, "headersHelper")) {
    LOG_WARN(kLog, "[files] a browser's {} with a headers helper refused", what);
    return browser_refusal(what, "runs a program for its headers", kChangeElsewhere);
  }
  for (const auto& [key, value] : definition.items())
    if (std::find(kBrowserMcpMembers.begin(), kBrowserMcpMembers.end(), key) == kBrowserMcpMembers.end()) {
      LOG_WARN(kLog, "[files] a browser's {} with {} refused", what, key);
      return browser_refusal(fmt::format("{} {}", what, key),
                             "is not a member a browser may set: it may take a value from this computer or start a program",
                             kChangeElsewhere);
    }
  if (auto place = variable_reference(definition, "")) return browser_mcp_variable_refused(what, *place);
  return {};
}

std::string plugin_runs_programs(const Json& entry, const fs::path* folder) {
  Running inline_keys;
  if (entry.is_object()) add_keys(inline_keys, "", entry, Holder::PluginFiles);
  if (!inline_keys.empty()) return inline_keys.begin()->first;
  if (!folder) return {};
  for (const char* file : {"hooks", "hooks.json", ".mcp.json", ".lsp.json"})
    if (file_names_programs(*folder / file, true)) return file;
  for (const char* manifest : {".claude-plugin/plugin.json", "plugin.json"})
    if (file_names_programs(*folder / manifest, false)) return manifest;
  return plugin_markdown_running(entry, *folder);
}

BrowserWriteTarget browser_write_target(const fs::path& resolved, std::string_view input,
                                        const std::vector<fs::path>& call_folders) {
  BrowserWriteTarget target;
  target.resolved = resolved;
  target.input = std::string(input);
  const std::vector<fs::path> folders = agent_place_folders(call_folders);
  target.expanded = is_expanded_file(resolved, input) || in_expanded_place(resolved, folders);
  if (target.expanded) return target;
  if (auto layer = config_layer_at(resolved, folders)) {
    switch (*layer) {
      case ConfigLayer::ClaudeSettings:
        target.config = AgentConfigFile::ClaudeJson;
        target.settings = SettingsFile::ClaudeSettings;
        break;
      case ConfigLayer::ClaudeJson:
        target.config = AgentConfigFile::ClaudeJson;
        target.settings = SettingsFile::AgentFile;
        break;
      case ConfigLayer::CodexRole:
        target.codex_role = true;
        [[fallthrough]];
      case ConfigLayer::CodexConfig:
        target.config = AgentConfigFile::CodexToml;
        target.settings = SettingsFile::CodexConfig;
        break;
    }
    return target;
  }
  target.config = agent_config_file_kind(resolved);
  target.settings = settings_file_of(resolved);
  return target;
}

std::optional<AgentConfigFile> agent_config_kind_at(const fs::path& resolved, const std::vector<fs::path>& call_folders) {
  if (auto layer = config_layer_at(resolved, agent_place_folders(call_folders)))
    return *layer == ConfigLayer::CodexConfig || *layer == ConfigLayer::CodexRole ? AgentConfigFile::CodexToml
                                                                                  : AgentConfigFile::ClaudeJson;
  return agent_config_file_kind(resolved);
}

namespace {

// A role's own keys, which say what the role is and how it talks (prose, never a program, an address or
// a file): a browser's to write when they have their shape. What is left is checked as `config.toml`.
void drop_role_keys(Json& doc) {
  if (!doc.is_object()) return;
  for (const char* key : {"name", "description", "developer_instructions"})
    if (const Json* v = json_member(doc, key); v && v->is_string()) doc.erase(std::string(key));
  if (const Json* v = json_member(doc, "nickname_candidates"); v && v->is_array() &&
      std::all_of(v->begin(), v->end(), [](const Json& n) { return n.is_string(); }))
    doc.erase("nickname_candidates");
}

}  // namespace

Status check_browser_written_text(const BrowserWriteTarget& target, std::string_view content, std::string_view current) {
  const fs::path& resolved = target.resolved;
  const std::string_view input = target.input;
  if (in_git_folder(resolved)) {
    LOG_WARN(kLog, "[files] a browser's write of the Git file {} refused", input);
    return desktop_only_change(fmt::format("The Git file {}", input));
  }
  struct stat st {};
  if (::stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
    LOG_WARN(kLog, "[files] a browser's write of the executable {} refused", input);
    return desktop_only_change(fmt::format("The executable file {}", input));
  }
  if (target.expanded) return check_browser_expanded_text(content, current, input);
  if (!target.settings) return {};
  const bool toml = *target.settings == SettingsFile::CodexConfig;
  const auto values_of = [&](std::string_view text) -> std::optional<Json> {
    if (trim(text).empty()) return Json::object();
    auto values = toml ? toml_text_to_json(text) : parse_json(text);
    if (!values) return std::nullopt;
    if (target.codex_role) drop_role_keys(*values);
    return std::move(*values);
  };
  auto after = values_of(content);
  if (!after) return errf("{} is read by an agent; a browser may save it only as valid {}", input, toml ? "TOML" : "JSON");
  // A file the agent cannot read now holds nothing a browser may keep: every key it sends is new.
  auto before = values_of(current);
  return check_browser_settings_change(before.value_or(Json::object()), *after, *target.settings, input);
}

Status check_browser_file_write(const fs::path& resolved, std::string_view input, std::string_view content) {
  auto current = read_file(resolved);
  return check_browser_written_text(browser_write_target(resolved, input), content, current ? *current : std::string());
}

Result<std::string> browser_write_content(const BrowserWriteTarget& target, std::string content) {
  auto read = read_file(target.resolved);
  const std::string current = read ? std::move(*read) : std::string();
  // A secret shown masked and sent back as it was keeps the stored value.
  if (target.config) {
    auto unmasked = unmask_agent_config_text(content, current, *target.config);
    if (!unmasked) return unmasked.err();
    if (auto moved = check_browser_agent_config_text_addresses(*unmasked, current, *target.config); !moved)
      return moved.err();
    content = std::move(*unmasked);
  }
  if (auto refused = check_browser_written_text(target, content, current); !refused) return refused.err();
  return content;
}

}  // namespace qd
