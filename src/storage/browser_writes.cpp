#include "storage/browser_writes.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "storage/workspace/file_guard.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/toml_json.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "commands::files";

constexpr std::array<std::string_view, 3> kProviderVariables = {"NODE_EXTRA_CA_CERTS", "NODE_TLS_REJECT_UNAUTHORIZED",
                                                                "NODE_USE_ENV_PROXY"};
constexpr std::array<std::string_view, 11> kRunPrefixes = {"LD_",  "DYLD_", "NODE_",       "PYTHON",     "PERL5", "PERL_",
                                                           "RUBY", "GIT_",  "NPM_CONFIG_", "BASH_FUNC_", "JAVA_"};
constexpr std::array<std::string_view, 4> kRunSuffixes = {"_PRELOAD", "PATH", "_OPTIONS", "OPT"};
constexpr std::array<std::string_view, 21> kRunNames = {
    "BASH_ENV",  "ENV",          "ZDOTDIR",      "SHELL",          "EDITOR",      "VISUAL",         "PAGER",
    "MANPAGER",  "BROWSER",      "SSH_ASKPASS",  "SUDO_ASKPASS",   "PROMPT_COMMAND", "PS4",         "GLIBC_TUNABLES",
    "HOME",      "XDG_CONFIG_HOME", "CLAUDE_CONFIG_DIR", "CODEX_HOME", "PERLLIB",   "LESSOPEN",       "OPENSSL_CONF"};

// The Claude tool's settings keys whose values are commands it runs or servers it starts.
constexpr std::array<std::string_view, 8> kClaudeRunningKeys = {
    "hooks", "apiKeyHelper", "awsAuthRefresh", "awsCredentialExport", "otelHeadersHelper", "statusLine",
    "fileSuggestion", "mcpServers"};
// The same of the Codex tool's configuration (besides the variables of `shell_environment_policy`).
constexpr std::array<std::string_view, 3> kCodexRunningKeys = {"notify", "mcp_servers", "hooks"};

template <size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// What in a configuration decides what runs, flattened to one entry per key ("hooks", "env.LD_PRELOAD").
using Running = std::map<std::string, Json>;

void add_run_variables(Running& out, const std::string& prefix, const Json* env) {
  if (!env || !env->is_object()) return;
  for (const auto& [name, value] : env->items())
    if (changes_what_runs(name)) out[prefix + name] = value;
}

Running claude_running(const Json& settings) {
  Running out;
  if (!settings.is_object()) return out;
  for (auto key : kClaudeRunningKeys)
    if (const Json* v = json_member(settings, key)) out[std::string(key)] = *v;
  add_run_variables(out, "env.", json_member(settings, "env"));
  return out;
}

Running codex_running(const Json& config, const std::string& prefix = "") {
  Running out;
  if (!config.is_object()) return out;
  for (auto key : kCodexRunningKeys)
    if (const Json* v = json_member(config, key)) out[prefix + std::string(key)] = *v;
  if (const Json* policy = json_member(config, "shell_environment_policy"); policy && policy->is_object())
    add_run_variables(out, prefix + "shell_environment_policy.set.", json_member(*policy, "set"));
  if (!prefix.empty()) return out;
  if (const Json* profiles = json_member(config, "profiles"); profiles && profiles->is_object())
    for (const auto& [name, profile] : profiles->items()) out.merge(codex_running(profile, "profiles." + name + "."));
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

enum class ConfigFile { None, ClaudeJson, CodexToml };

ConfigFile config_file_kind(const fs::path& resolved) {
  const std::string name = resolved.filename().string();
  const std::string folder = resolved.parent_path().filename().string();
  if ((name == "settings.json" || name == "settings.local.json") && folder == ".claude") return ConfigFile::ClaudeJson;
  if (name == "hooks.json" || name == ".mcp.json" || name == "plugin.json") return ConfigFile::ClaudeJson;
  if (name != "config.toml") return ConfigFile::None;
  if (folder == ".codex") return ConfigFile::CodexToml;
  auto codex = codex_folder_or_default();
  if (codex && resolved.parent_path() == canonicalize_best_effort(*codex)) return ConfigFile::CodexToml;
  return ConfigFile::None;
}

// What the text runs as the agent reads it; none when the agent could not read it as its format.
std::optional<Running> running_of(ConfigFile kind, std::string_view text) {
  if (trim(text).empty()) return Running{};
  if (kind == ConfigFile::CodexToml) {
    auto values = toml_text_to_json(text);
    if (!values) return std::nullopt;
    return codex_running(*values);
  }
  auto values = parse_json(text);
  if (!values) return std::nullopt;
  return claude_running(*values);
}

}  // namespace

bool changes_what_runs(std::string_view env_name) {
  std::string name(env_name);
  for (auto& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (among(kProviderVariables, name)) return false;
  if (among(kRunNames, name)) return true;
  for (auto prefix : kRunPrefixes)
    if (name.starts_with(prefix)) return true;
  for (auto suffix : kRunSuffixes)
    if (name.ends_with(suffix)) return true;
  return false;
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

Status check_browser_file_write(const fs::path& resolved, std::string_view input, std::string_view content) {
  struct stat st {};
  if (::stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
    LOG_WARN(kLog, "[files] a browser's write of the executable {} refused", input);
    return desktop_only_change(fmt::format("The executable file {}", input));
  }
  const ConfigFile kind = config_file_kind(resolved);
  if (kind == ConfigFile::None) return {};
  auto after = running_of(kind, content);
  if (!after)
    return errf("{} is read by an agent; a browser may save it only as valid {}", input,
                kind == ConfigFile::CodexToml ? "TOML" : "JSON");
  auto current = read_file(resolved);
  auto before = current ? running_of(kind, *current) : std::optional<Running>(Running{});
  return refuse_change(first_added_or_changed(before.value_or(Running{}), *after), input);
}

}  // namespace qd
