/*
 * Checks before an agent starts whether a stored key would go to an address other than its own,
 * and takes the key out of the start if so. read_agent_address_files collects the address settings
 * from the agent's configuration files, while StartEnvironment models the environment once the
 * start's variables are applied. withhold_moved_keys picks the Claude or Codex check, which gives
 * the key, the endpoints and the routes to moved_key_address. When that returns a text, the key is
 * erased from the caller's credentials and the text is logged and returned; otherwise the
 * credentials stay untouched.
 */
#include "agent/launch/key_addresses.hpp"

#include <algorithm>
#include <cctype>
#include <functional>

#include "storage/boundary/settings_secrets.hpp"
#include "storage/boundary/stored_key_addresses.hpp"
#include "storage/cli_config.hpp"
#include "storage/codex_config.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/toml_json.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "commands::session";
constexpr std::string_view kProgramSettings = "this program's settings";
constexpr std::string_view kEnvironment = "the environment";
constexpr std::string_view kCodexProviderPlace = "the Codex provider in Settings → Connection";

// A file's top-level member as an object; none when the file is missing or not what the agent reads.
std::optional<Json> read_member(const fs::path& path, std::string_view member, bool toml) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto parsed = toml ? toml_text_to_json(*text) : parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* value = json_member(*parsed, member);
  if (!value || !value->is_object()) return std::nullopt;
  // The pointer leads into the local parse result, so the object has to be returned as a copy.
  return *value;
}

// The environment the agent starts with, as far as addresses go: this program's own, with what the
// start sets over it (`set`, in order; a value of none removes the variable).
struct StartEnvironment {
  EnvMap values;
  // Names the start has set or removed, kept only so that place_of can tell the two origins apart;
  // a repeated name does no harm there.
  std::vector<std::string> set_by_program;
};

std::string place_of(const StartEnvironment& env, const std::string& name) {
  const bool ours = std::find(env.set_by_program.begin(), env.set_by_program.end(), name) != env.set_by_program.end();
  return std::string(ours ? kProgramSettings : kEnvironment);
}

// Every variable `want` accepts, from the start's environment and then from each file's `env`.
std::vector<AddressSetting> settings_of(const StartEnvironment& env,
                                        const std::vector<std::pair<std::string, Json>>& files,
                                        const std::function<bool(std::string_view)>& want) {
  // A name found in several places gives one entry for each, the environment first, so no source
  // hides another from the check.
  std::vector<AddressSetting> out;
  for (const auto& [name, value] : env.values)
    if (want(name)) out.push_back({name, value, place_of(env, name)});
  // A string is taken without its JSON quotes and anything else as compact JSON, so the number 1
  // becomes the text 1.
  for (const auto& [place, block] : files)
    for (const auto& [name, value] : block.items())
      if (want(name)) out.push_back({name, value.is_string() ? value.get_ref<const std::string&>() : dump_compact(value), place});
  return out;
}

// Call this in the order the start applies its variables, because a later value replaces an
// earlier one. A removed name is recorded too, but settings_of lists only names still present in
// the values.
void set_variable(StartEnvironment& env, const std::string& name, std::optional<std::string> value) {
  if (value)
    env.values[name] = *value;
  else
    env.values.erase(name);
  env.set_by_program.push_back(name);
}

// The route variables stored with the key, under upper-case names. When two accepted names differ
// only in case, the map visits the upper-case spelling first, so the value of the lower-case one
// remains.
std::map<std::string, std::string> route_of(const std::optional<std::map<std::string, std::string>>& extra) {
  std::map<std::string, std::string> out;
  if (!extra) return out;
  for (const auto& [name, value] : *extra) {
    if (!is_route_variable(name)) continue;
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    out[upper] = value;
  }
  return out;
}

std::vector<std::string> withhold_claude_keys(AuthEnv& auth, const AgentAddressFiles& files,
                                              const EnvMap& environment) {
  if (!auth.stored_key_place) return {};
  const bool bedrock = uses_bedrock(auth.extra_env);
  StartEnvironment start{environment, {}};
  // A Bedrock start drops the inherited base URL first; the record's own base URL or an extra
  // variable can still set it again below.
  if (bedrock) set_variable(start, "ANTHROPIC_BASE_URL", std::nullopt);
  if (auth.base_url) set_variable(start, "ANTHROPIC_BASE_URL", auth.base_url);
  if (auth.extra_env)
    for (const auto& [name, value] : *auth.extra_env) set_variable(start, name, value);

  StoredKey key;
  std::string endpoint;
  if (bedrock) {
    // Without a bearer token among the extra variables there is no Bedrock key to compare.
    if (!auth.extra_env || !auth.extra_env->count("AWS_BEARER_TOKEN_BEDROCK")) return {};
    key.variable = "AWS_BEARER_TOKEN_BEDROCK";
    endpoint = "ANTHROPIC_BEDROCK_BASE_URL";
    if (auto it = auth.extra_env->find(endpoint); it != auth.extra_env->end()) key.address = it->second;
  } else {
    if (!auth.api_key && !auth.auth_token) return {};
    key.variable = auth.api_key ? "ANTHROPIC_API_KEY" : "ANTHROPIC_AUTH_TOKEN";
    endpoint = "ANTHROPIC_BASE_URL";
    // A key stored without a base URL is compared with an empty address.
    key.address = auth.base_url.value_or("");
  }
  key.route = route_of(auth.extra_env);
  key.enter_again = *auth.stored_key_place;

  // Endpoints and routes both come from the modelled start plus the settings files, whereas the
  // last argument of moved_key_address is the program's environment before the start changed it.
  auto endpoints = settings_of(start, files.claude_env, [&](std::string_view n) { return same_variable(n, endpoint); });
  auto routes = settings_of(start, files.claude_env, [](std::string_view n) { return is_route_variable(n); });
  auto moved = moved_key_address(key, endpoints, routes, environment);
  if (!moved) return {};
  LOG_WARN(kLog, "[session] {}", *moved);
  auth.api_key.reset();
  auth.auth_token.reset();
  // The record's other secrets would go the same way.
  if (auth.extra_env)
    std::erase_if(*auth.extra_env, [](const auto& entry) { return is_secret_env_name(entry.first); });
  // With the place cleared, a second pass over the same credentials returns at the first check.
  auth.stored_key_place.reset();
  return {*moved};
}

// Accepts my-proxy_2 but not my.proxy, whose dot would split the dotted configuration key. An
// empty id is refused. Taking unsigned char keeps isalnum defined for bytes above 127.
bool plain_provider_id(const std::string& id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

// Only the provider's key is judged and erased here; the extra variables in auth are read to model
// the environment and stay as they are. A provider without a key or a variable name for it has
// nothing to withhold.
std::vector<std::string> withhold_codex_key(const AuthEnv& auth, std::optional<CodexProviderCredential>& provider,
                                            const AgentAddressFiles& files, const EnvMap& environment) {
  if (!provider || !provider->api_key || provider->api_key->empty() || provider->env_key.empty()) return {};
  StartEnvironment start{environment, {}};
  if (auth.extra_env)
    for (const auto& [name, value] : *auth.extra_env) set_variable(start, name, value);

  // The stored route is left empty, as a provider record brings only its base URL.
  StoredKey key{provider->env_key, provider->base_url, {}, std::string(kCodexProviderPlace)};
  std::vector<AddressSetting> endpoints;
  // The start pins the provider's own address on the command line, over every file.
  const bool pinned = plain_provider_id(provider->id);
  if (pinned) endpoints.push_back({"model_providers." + provider->id + ".base_url", provider->base_url, std::string(kProgramSettings)});
  // Any provider that reads the same variable sends the key to its own address.
  for (const auto& [place, providers] : files.codex_providers)
    for (const auto& [id, entry] : providers.items()) {
      // The command line overrides a file's entry of the same id, so that entry is skipped. An id
      // that is not plain gets no override, and its entry in the files is then judged like the
      // others.
      if (pinned && id == provider->id) continue;
      if (!entry.is_object()) continue;
      const std::string* env_key = json_string_member(entry, "env_key");
      if (!env_key || *env_key != provider->env_key) continue;
      // An entry without a base URL is still listed, with an empty address, because it reads the
      // key's variable.
      const std::string* base = json_string_member(entry, "base_url");
      endpoints.push_back({"model_providers." + id + ".base_url", base ? *base : std::string(), place});
    }
  auto routes = settings_of(start, {}, [](std::string_view n) { return is_route_variable(n); });
  auto moved = moved_key_address(key, endpoints, routes, environment);
  if (!moved) return {};
  LOG_WARN(kLog, "[session] {}", *moved);
  // The provider itself stays selected with its id and address; only the key is gone.
  provider->api_key.reset();
  return {*moved};
}

}  // namespace

// Each list starts with the user's file, followed by the folder's layers in the order they are
// found. Only the list of the requested agent is filled.
AgentAddressFiles read_agent_address_files(std::string_view agent, const fs::path& cwd, bool with_folder_layers) {
  AgentAddressFiles out;
  auto add = [](auto& list, const fs::path& path, std::string_view member, bool toml) {
    if (auto found = read_member(path, member, toml)) list.emplace_back(path.string(), std::move(*found));
  };
  if (agent == "codex") {
    if (auto user = codex_config_path()) add(out.codex_providers, *user, "model_providers", true);
    if (!with_folder_layers) return out;
    for (const auto& layer : find_codex_project_layers(cwd)) add(out.codex_providers, layer, "model_providers", true);
    return out;
  }
  if (auto user = cli_settings_path()) add(out.claude_env, *user, "env", false);
  if (!with_folder_layers) return out;
  add(out.claude_env, cwd / ".claude" / "settings.json", "env", false);
  add(out.claude_env, cwd / ".claude" / "settings.local.json", "env", false);
  return out;
}

// Any agent name other than "codex" takes the Claude path, which leaves codex_provider alone.
std::vector<std::string> withhold_moved_keys(std::string_view agent, AuthEnv& auth,
                                             std::optional<CodexProviderCredential>& codex_provider,
                                             const AgentAddressFiles& files, const EnvMap& environment) {
  if (agent == "codex") return withhold_codex_key(auth, codex_provider, files, environment);
  return withhold_claude_keys(auth, files, environment);
}

}  // namespace qd
