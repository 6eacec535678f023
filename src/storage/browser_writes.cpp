#include "storage/browser_writes.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>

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

// The Claude tool's settings keys whose values are commands it runs, servers it starts, or the
// plugins and marketplaces whose hooks and servers it loads.
constexpr std::array<std::string_view, 10> kClaudeRunningKeys = {
    "hooks",     "apiKeyHelper",   "awsAuthRefresh", "awsCredentialExport",   "otelHeadersHelper",
    "statusLine", "fileSuggestion", "mcpServers",     "enabledPlugins", "extraKnownMarketplaces"};
// The same in a plugin's or a marketplace's files: servers of the language tools too.
constexpr std::array<std::string_view, 3> kPluginRunningKeys = {"hooks", "mcpServers", "lspServers"};
// The same of the Codex tool's configuration (besides the variables of `shell_environment_policy`).
constexpr std::array<std::string_view, 4> kCodexRunningKeys = {"notify", "mcp_servers", "hooks", "plugins"};
// What a skill's, an agent's or a command's front matter may hold that runs programs.
constexpr std::array<std::string_view, 2> kFrontMatterRunningKeys = {"hooks", "mcpServers"};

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

template <size_t N>
void add_keys(Running& out, const std::string& prefix, const Json& object, const std::array<std::string_view, N>& keys) {
  for (auto key : keys)
    if (const Json* v = json_member(object, key)) out[prefix + std::string(key)] = *v;
}

Running claude_running(const Json& settings) {
  Running out;
  if (!settings.is_object()) return out;
  add_keys(out, "", settings, kClaudeRunningKeys);
  add_keys(out, "", settings, kPluginRunningKeys);
  add_run_variables(out, "env.", json_member(settings, "env"));
  // A marketplace's plugin entries may carry the same inline.
  if (const Json* plugins = json_member(settings, "plugins"); plugins && plugins->is_array())
    for (size_t i = 0; i < plugins->size(); ++i) {
      const Json& entry = (*plugins)[i];
      if (!entry.is_object()) continue;
      const std::string* name = json_string_member(entry, "name");
      add_keys(out, fmt::format("plugins.{}.", name ? *name : std::to_string(i)), entry, kPluginRunningKeys);
    }
  return out;
}

Running codex_running(const Json& config, const std::string& prefix = "") {
  Running out;
  if (!config.is_object()) return out;
  add_keys(out, prefix, config, kCodexRunningKeys);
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
Running front_matter_running(std::string_view text) {
  Running out;
  auto yaml = front_matter_yaml(text);
  if (!yaml) return out;
  try {
    YAML::Node node = YAML::Load(std::string(*yaml));
    if (!node.IsMap()) return out;
    for (auto key : kFrontMatterRunningKeys)
      if (auto value = node[std::string(key)]; value && !value.IsNull()) out[std::string(key)] = YAML::Dump(value);
    return out;
  } catch (const YAML::Exception&) {
  }
  for (auto line : split_lines(*yaml))
    for (auto key : kFrontMatterRunningKeys) {
      std::string_view t = trim(line);
      if (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
      if (t.starts_with(key)) out[std::string(key)] = std::string(*yaml);
    }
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

// The object after a top-level patch: each key set whole, or removed by a null.
Json patched(const Json& current, const Json& patch) {
  Json out = current.is_object() ? current : Json::object();
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null())
      out.erase(key);
    else
      out[key] = value;
  }
  return out;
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
  add_keys(found, "", *values, kPluginRunningKeys);
  return !found.empty();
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
  return refuse_change(first_added_or_changed(claude_running(current), claude_running(patched(current, patch))), "");
}

Status check_browser_codex_config_patch(const Json& patch, const Json& current) {
  if (!patch.is_object()) return {};
  return refuse_change(first_added_or_changed(codex_running(current), codex_running(patched(current, patch))), "");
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
  if (const Json* env = json_member(definition, "env")) return check_browser_variables(*env, what + " env");
  return {};
}

Status check_browser_front_matter(std::string_view text, std::string_view before, std::string_view what) {
  return refuse_change(first_added_or_changed(front_matter_running(before), front_matter_running(text)), what);
}

std::string plugin_runs_programs(const Json& entry, const fs::path* folder) {
  Running inline_keys;
  if (entry.is_object()) add_keys(inline_keys, "", entry, kPluginRunningKeys);
  if (!inline_keys.empty()) return inline_keys.begin()->first;
  if (!folder) return {};
  for (const char* file : {"hooks", "hooks.json", ".mcp.json", ".lsp.json"})
    if (file_names_programs(*folder / file, true)) return file;
  for (const char* manifest : {".claude-plugin/plugin.json", "plugin.json"})
    if (file_names_programs(*folder / manifest, false)) return manifest;
  return {};
}

Status check_browser_file_write(const fs::path& resolved, std::string_view input, std::string_view content) {
  struct stat st {};
  if (::stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
    LOG_WARN(kLog, "[files] a browser's write of the executable {} refused", input);
    return desktop_only_change(fmt::format("The executable file {}", input));
  }
  if (resolved.extension() == ".md") {
    auto current = read_file(resolved);
    return check_browser_front_matter(content, current ? *current : std::string(), input);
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
