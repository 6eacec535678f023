#include "storage/browser_writes.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include "storage/agent_file_secrets.hpp"
#include "storage/workspace/file_guard.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/toml_json.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "commands::files";

// The variables of the providers: those the settings' presets and forms set (endpoints, keys, the
// Bedrock switch and region, model tiers, time limits) and the agents' documented provider settings,
// proxies and the certificates they need. Upper case.
constexpr std::array<std::string_view, 46> kProviderVariables = {
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_MODEL",
    "ANTHROPIC_SMALL_FAST_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "ANTHROPIC_CUSTOM_HEADERS",
    "ANTHROPIC_BEDROCK_BASE_URL",
    "ANTHROPIC_BEDROCK_SERVICE_TIER",
    "ANTHROPIC_VERTEX_BASE_URL",
    "ANTHROPIC_VERTEX_PROJECT_ID",
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_SKIP_BEDROCK_AUTH",
    "CLAUDE_CODE_SKIP_VERTEX_AUTH",
    "CLAUDE_CODE_MAX_OUTPUT_TOKENS",
    "CLAUDE_CODE_SUBAGENT_MODEL",
    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
    "MAX_THINKING_TOKENS",
    "API_TIMEOUT_MS",
    "BASH_MAX_OUTPUT_LENGTH",
    "TASK_MAX_OUTPUT_LENGTH",
    "MCP_TIMEOUT",
    "MCP_TOOL_TIMEOUT",
    "DISABLE_TELEMETRY",
    "DISABLE_ERROR_REPORTING",
    "DISABLE_AUTOUPDATER",
    "AWS_REGION",
    "AWS_DEFAULT_REGION",
    "AWS_PROFILE",
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
    "AWS_BEARER_TOKEN_BEDROCK",
    "CLOUD_ML_REGION",
    "OPENAI_BASE_URL",
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "NO_PROXY",
    "ALL_PROXY",
    "NODE_EXTRA_CA_CERTS",
    "NODE_TLS_REJECT_UNAUTHORIZED",
    "NODE_USE_ENV_PROXY",
    "SSL_CERT_FILE",
};
// A provider's key, whatever the provider (the Codex providers' `env_key`s: OPENROUTER_API_KEY, ...).
constexpr std::string_view kProviderKeySuffix = "_API_KEY";

// Every key of the agents' files that names a program to run, a server or plugin to start, or grants tools
// without asking: the one list every browser write is checked against. A path is dotted; "*" stands for
// each member of an object or element of an array (named by its "name").
enum class Holder {
  ClaudeSettings,  // a `.claude` folder's settings.json and settings.local.json (and a plugin's files)
  PluginFiles,     // a plugin's or a marketplace's files, and the Claude settings too
  CodexConfig,     // the Codex `config.toml`, each of its `profiles` too
  FrontMatter,     // a skill's, an agent's or a command's front matter
};
struct RunningKey {
  Holder holder;
  std::string_view path;
};
constexpr RunningKey kRunningKeys[] = {
    {Holder::ClaudeSettings, "hooks"},
    // The commands it runs for an API key, the clouds' credentials, the telemetry's headers, the status
    // lines and the file suggestions of "@".
    {Holder::ClaudeSettings, "apiKeyHelper"},
    {Holder::ClaudeSettings, "awsAuthRefresh"},
    {Holder::ClaudeSettings, "awsCredentialExport"},
    {Holder::ClaudeSettings, "gcpAuthRefresh"},
    {Holder::ClaudeSettings, "otelHeadersHelper"},
    {Holder::ClaudeSettings, "statusLine"},
    {Holder::ClaudeSettings, "subagentStatusLine"},
    {Holder::ClaudeSettings, "fileSuggestion"},
    {Holder::ClaudeSettings, "mcpServers"},
    // The plugins and marketplaces whose hooks and servers it loads, and the switches that start a
    // project's `.mcp.json` servers without asking.
    {Holder::ClaudeSettings, "enabledPlugins"},
    {Holder::ClaudeSettings, "extraKnownMarketplaces"},
    {Holder::ClaudeSettings, "enableAllProjectMcpServers"},
    {Holder::ClaudeSettings, "enabledMcpjsonServers"},
    {Holder::PluginFiles, "hooks"},
    {Holder::PluginFiles, "mcpServers"},
    {Holder::PluginFiles, "lspServers"},
    {Holder::PluginFiles, "plugins.*.hooks"},
    {Holder::PluginFiles, "plugins.*.mcpServers"},
    {Holder::PluginFiles, "plugins.*.lspServers"},
    {Holder::CodexConfig, "notify"},
    {Holder::CodexConfig, "mcp_servers"},
    {Holder::CodexConfig, "hooks"},
    {Holder::CodexConfig, "plugins"},
    // A provider's token command, run at each session's start; the shell and Node programs of its tools.
    {Holder::CodexConfig, "model_providers.*.auth"},
    {Holder::CodexConfig, "zsh_path"},
    {Holder::CodexConfig, "js_repl_node_path"},
    {Holder::FrontMatter, "hooks"},
    {Holder::FrontMatter, "mcpServers"},
    // The tools a command or skill may use without asking, its own shell lines included.
    {Holder::FrontMatter, "allowed-tools"},
    {Holder::FrontMatter, "allowed_tools"},
    {Holder::FrontMatter, "allowedTools"},
};

std::string uppercase_name(std::string_view name) {
  std::string out(name);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// What in a configuration decides what runs, flattened to one entry per key ("hooks", "env.LD_PRELOAD").
using Running = std::map<std::string, Json>;

void add_run_variables(Running& out, const std::string& prefix, const Json* env) {
  if (!env || !env->is_object()) return;
  for (const auto& [name, value] : env->items())
    if (!browser_may_set_variable(name)) out[prefix + name] = value;
}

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

Running claude_running(const Json& settings) {
  Running out;
  if (!settings.is_object()) return out;
  add_keys(out, "", settings, Holder::ClaudeSettings);
  add_keys(out, "", settings, Holder::PluginFiles);
  add_run_variables(out, "env.", json_member(settings, "env"));
  return out;
}

Running codex_running(const Json& config, const std::string& prefix = "") {
  Running out;
  if (!config.is_object()) return out;
  add_keys(out, prefix, config, Holder::CodexConfig);
  if (const Json* policy = json_member(config, "shell_environment_policy"); policy && policy->is_object())
    add_run_variables(out, prefix + "shell_environment_policy.set.", json_member(*policy, "set"));
  if (!prefix.empty()) return out;
  if (const Json* profiles = json_member(config, "profiles"); profiles && profiles->is_object())
    for (const auto& [name, profile] : profiles->items()) out.merge(codex_running(profile, "profiles." + name + "."));
  return out;
}

// The front matter's YAML as the agents read it: after a leading "---" up to the next line "---".
std::optional<std::string_view> front_matter_yaml(std::string_view text) {
  std::string_view rest = trim(text);
  if (!rest.starts_with("---")) return std::nullopt;
  rest.remove_prefix(3);
  size_t end = rest.find("\n---");
  if (end == std::string_view::npos) return std::nullopt;
  return rest.substr(0, end);
}

// The front matter's keys that run programs, with their YAML text. YAML this reader refuses may still
// read elsewhere, so a line that names such a key counts then.
void add_front_matter(Running& out, std::string_view text) {
  auto yaml = front_matter_yaml(text);
  if (!yaml) return;
  try {
    YAML::Node node = YAML::Load(std::string(*yaml));
    if (!node.IsMap()) return;
    for (const auto& key : kRunningKeys) {
      if (key.holder != Holder::FrontMatter) continue;
      if (auto value = node[std::string(key.path)]; value && !value.IsNull())
        out[std::string(key.path)] = YAML::Dump(value);
    }
    return;
  } catch (const YAML::Exception&) {
  }
  for (auto line : split_lines(*yaml))
    for (const auto& key : kRunningKeys) {
      std::string_view t = trim(line);
      if (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
      if (key.holder == Holder::FrontMatter && t.starts_with(key.path)) out[std::string(key.path)] = std::string(*yaml);
    }
}

// The shell lines the Claude tool runs while it expands a command, a skill or an agent, before any turn:
// each "!`…`" (up to the next backtick, across lines) and each fenced block opened with "```!". It reads
// the file as plain text (code spans, code blocks and front matter alike), and so does this, wherever the
// "!" stands; a "!`" that no backtick closes runs nothing.
void add_shell_lines(Running& out, std::string_view text) {
  for (size_t at = text.find("!`"); at != std::string_view::npos; at = text.find("!`", at + 1)) {
    const size_t close = text.find('`', at + 2);
    if (close == std::string_view::npos) break;
    const std::string line(text.substr(at, close + 1 - at));
    out[line] = line;
  }
  const auto lines = split_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = lines[i];
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    const char fence = t.empty() ? '\0' : t.front();
    if (fence != '`' && fence != '~') continue;
    const size_t run = std::min(t.find_first_not_of(fence), t.size());
    if (run < 3 || t.substr(run, 1) != "!") continue;
    // The block up to its closing fence, or to the end.
    std::string block(lines[i]);
    const std::string closing(run, fence);
    while (++i < lines.size()) {
      block += '\n';
      block += lines[i];
      if (trim(lines[i]).starts_with(closing)) break;
    }
    out[block] = block;
  }
}

// What a Markdown file runs as the agents read it: its front matter's keys and its shell lines.
Running markdown_running(std::string_view text) {
  Running out;
  add_front_matter(out, text);
  add_shell_lines(out, text);
  return out;
}

// The first entry that `after` adds or changes; a removal is no way to run anything.
std::optional<std::string> first_added_or_changed(const Running& before, const Running& after) {
  for (const auto& [key, value] : after) {
    auto it = before.find(key);
    if (it == before.end() || it->second != value) return key;
  }
  return std::nullopt;
}


Status refuse_change(const std::optional<std::string>& changed, std::string_view where) {
  if (!changed) return {};
  LOG_WARN(kLog, "[files] a browser's change of {} in {} refused", *changed, where);
  return desktop_only_change(where.empty() ? *changed : fmt::format("{} in {}", *changed, where));
}

// What the text runs as the agent reads it; none when the agent could not read it as its format.
std::optional<Running> running_of(AgentConfigFile kind, std::string_view text) {
  if (trim(text).empty()) return Running{};
  if (kind == AgentConfigFile::CodexToml) {
    auto values = toml_text_to_json(text);
    if (!values) return std::nullopt;
    return codex_running(*values);
  }
  auto values = parse_json(text);
  if (!values) return std::nullopt;
  return claude_running(*values);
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
    return !text || !markdown_running(*text).empty();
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

// The Markdown a plugin gives the Claude tool as commands, agents and skills: its `commands`, `agents` and
// `skills` folders and the paths its marketplace entry or manifest names for them. The first file whose
// text runs programs, or the place that cannot be looked through; empty when none.
std::string plugin_markdown_running(const Json& entry, const fs::path& folder) {
  std::vector<std::string> places = {"commands", "agents", "skills"};
  // Any other shape (commands given inline, say) is not looked into: its key is the answer.
  std::string unread;
  const auto named_in = [&](const Json& doc) {
    if (!doc.is_object()) return;
    for (const char* key : {"commands", "agents", "skills"}) {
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

bool browser_may_set_variable(std::string_view env_name) {
  const std::string name = uppercase_name(env_name);
  if (std::find(kProviderVariables.begin(), kProviderVariables.end(), name) != kProviderVariables.end()) return true;
  if (!name.ends_with(kProviderKeySuffix) || name.size() == kProviderKeySuffix.size()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

Err desktop_only_variable(std::string_view where) {
  return errf("{} is not a provider variable a browser may set; set it in the desktop app", where);
}

Status check_browser_variables(const Json& env, std::string_view where) {
  if (!env.is_object()) return {};
  for (const auto& [name, value] : env.items())
    if (!browser_may_set_variable(name)) {
      LOG_WARN(kLog, "[files] a browser's variable {} refused", name);
      return desktop_only_variable(fmt::format("{}.{}", where, name));
    }
  return {};
}

Err desktop_only_change(std::string_view what) {
  return errf("{} runs programs on this computer; change it in the desktop app", what);
}

Status check_browser_cli_config_patch(const Json& patch, const Json& current) {
  if (!patch.is_object()) return {};
  return refuse_change(first_added_or_changed(claude_running(current), claude_running(with_top_level_patch(current, patch))), "");
}

Status check_browser_codex_config_patch(const Json& patch, const Json& current) {
  if (!patch.is_object()) return {};
  return refuse_change(first_added_or_changed(codex_running(current), codex_running(with_top_level_patch(current, patch))), "");
}

Status check_browser_codex_hooks(const Json& hooks, const Json& current) {
  if (!hooks.is_object()) return {};
  // Each event's groups compare as a set: removing or reordering runs nothing new.
  const auto groups = [](const Json& v) { return v.is_array() ? v : Json::array({v}); };
  for (const auto& [event, value] : hooks.items()) {
    if (value.is_null()) continue;
    const Json* before = current.is_object() ? json_member(current, event) : nullptr;
    const Json kept = before ? groups(*before) : Json::array();
    for (const auto& group : groups(value))
      if (std::find(kept.begin(), kept.end(), group) == kept.end()) return refuse_change("hooks." + event, "");
  }
  return {};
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
  return errf("{} names an environment variable in {}; a browser gives literal values only; change it in the desktop app",
              what, place);
}

}  // namespace

Status check_browser_mcp_server(const Json& definition, std::string_view name) {
  const std::string what = fmt::format("The MCP server {}", name);
  if (!definition.is_object()) return {};
  const std::string* type = json_string_member(definition, "type");
  const bool starts_program = json_member(definition, "command") || (type && *type == "stdio") ||
                              (type && *type != "http" && *type != "sse" && *type != "streamable_http");
  if (starts_program || json_member(definition, "headersHelper")) {
    LOG_WARN(kLog, "[files] a browser's {} that starts a program refused", what);
    return desktop_only_change(what);
  }
  for (const auto& [key, value] : definition.items())
    if (std::find(kBrowserMcpMembers.begin(), kBrowserMcpMembers.end(), key) == kBrowserMcpMembers.end()) {
      LOG_WARN(kLog, "[files] a browser's {} with {} refused", what, key);
      return errf("{} {} cannot be set from a browser; change it in the desktop app", what, key);
    }
  if (auto place = variable_reference(definition, "")) return browser_mcp_variable_refused(what, *place);
  return {};
}

Status check_browser_markdown(std::string_view text, std::string_view before, std::string_view what) {
  return refuse_change(first_added_or_changed(markdown_running(before), markdown_running(text)), what);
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

Status check_browser_file_write(const fs::path& resolved, std::string_view input, std::string_view content) {
  if (in_git_folder(resolved)) {
    LOG_WARN(kLog, "[files] a browser's write of the Git file {} refused", input);
    return desktop_only_change(fmt::format("The Git file {}", input));
  }
  struct stat st {};
  if (::stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
    LOG_WARN(kLog, "[files] a browser's write of the executable {} refused", input);
    return desktop_only_change(fmt::format("The executable file {}", input));
  }
  if (is_markdown(resolved)) {
    auto current = read_file(resolved);
    return check_browser_markdown(content, current ? *current : std::string(), input);
  }
  const auto kind = agent_config_file_kind(resolved);
  if (!kind) return {};
  auto after = running_of(*kind, content);
  if (!after)
    return errf("{} is read by an agent; a browser may save it only as valid {}", input,
                *kind == AgentConfigFile::CodexToml ? "TOML" : "JSON");
  auto current = read_file(resolved);
  auto before = current ? running_of(*kind, *current) : std::optional<Running>(Running{});
  return refuse_change(first_added_or_changed(before.value_or(Running{}), *after), input);
}

}  // namespace qd
