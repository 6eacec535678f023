#include "storage/boundary/secret_addresses.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "storage/boundary/browser_variables.hpp"
#include "storage/boundary/secret_masks.hpp"
#include "storage/boundary/stored_key_addresses.hpp"
#include "storage/provider_presets.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/toml_json.hpp"

namespace qd {

namespace {

constexpr const char* kAddressLog = "commands::settings";
// The settings' addresses as the Connection page names them.
constexpr std::string_view kGlobalAddress = "The Base URL";
constexpr std::string_view kCodexProviderAddress = "The Codex provider's Base URL";

// The endpoints of the clouds whose credential chain (not a key of these settings) signs the requests.
constexpr std::array<std::string_view, 2> kCloudEndpoints = {"ANTHROPIC_BEDROCK_BASE_URL", "ANTHROPIC_VERTEX_BASE_URL"};
// The Codex tool's own sign-in's addresses.
constexpr std::array<std::string_view, 2> kCodexSignInAddresses = {"openai_base_url", "chatgpt_base_url"};

// An address as compared: none and empty alike, trailing slashes aside.
std::string address_text(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string address_text(const Json* v) {
  if (!v || !v->is_string()) return {};
  return address_text(std::string_view(v->get_ref<const std::string&>()));
}

std::string address_text(const std::optional<std::string>& v) { return v ? address_text(std::string_view(*v)) : std::string(); }

// Whether `now` points somewhere `was` did not: set, and to another address. Removing an address sends
// the agent to its default one, which no browser chose.
bool points_elsewhere(const std::string& now, const std::string& was) { return !now.empty() && now != was; }

// The value of a variable of `env` (an object, or none), its name compared without letter case.
// The same name written twice in two cases is read by its exact spelling first.
const Json* variable_value(const Json* env, std::string_view wanted) {
  if (!env || !env->is_object()) return nullptr;
  if (auto exact = env->find(wanted); exact != env->end()) return &*exact;
  for (const auto& [name, value] : env->items())
    if (same_variable(name, wanted)) return &value;
  return nullptr;
}
// Whether a browser sent a key of its own: a text that is neither empty nor a mask.
bool gives_clear_key(const Json* v) {
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  return !s.empty() && !is_masked_secret(s);
}

// The first address variable that `after` adds or changes against `before`.
std::optional<std::string> changed_address_variable(const Json* before, const Json* after) {
  if (!after || !after->is_object()) return std::nullopt;
  for (const auto& [name, value] : after->items()) {
    if (!is_key_address_variable(name)) continue;
    if (points_elsewhere(address_text(&value), address_text(variable_value(before, name)))) return name;
  }
  return std::nullopt;
}

bool non_empty(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_object() || v->is_array()) return !v->empty();
  return true;
}

bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

// The variables the Claude tool signs in with. A key of another name (an unused `*_API_KEY`) sent beside
// a moved address leaves the tool signing in with its own login, which then goes to that address.
bool is_claude_sign_in_variable(std::string_view name) {
  for (std::string_view known : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "AWS_BEARER_TOKEN_BEDROCK"})
    if (same_variable(name, known)) return true;
  return false;
}

const PlatformCredential* stored_credential(const UserSettings& stored, std::string_view platform_id) {
  for (const auto& c : stored.platform_credentials)
    if (c.platform_id == platform_id) return &c;
  return nullptr;
}

Json stored_extra_env(const PlatformCredential* kept) {
  Json out = Json::object();
  if (kept && kept->extra_env)
    for (const auto& [name, value] : *kept->extra_env) out[name] = value;
  return out;
}

Status check_credential_address(const Json& item, const UserSettings& stored) {
  if (!item.is_object()) return {};
  const std::string* id = json_string_member(item, "platform_id");
  const PlatformCredential* kept = id ? stored_credential(stored, *id) : nullptr;
  // Named as the provider page names them: the provider by its name, else its id.
  const std::string* shown = json_string_member(item, "name");
  const std::string provider = shown && !shown->empty() ? *shown : id ? *id : std::string();
  const auto variable_where = [&](std::string_view name) { return fmt::format("The variable {} of provider {}", name, provider); };
  const Json before_env = stored_extra_env(kept);
  const Json* env = json_member(item, "extra_env");

  std::optional<std::string> where;
  if (points_elsewhere(address_text(json_member(item, "base_url")), address_text(kept ? kept->base_url : std::nullopt)))
    where = fmt::format("The Base URL of provider {}", provider);
  else if (auto name = changed_address_variable(&before_env, env))
    where = variable_where(*name);
  if (!where) return {};

  bool masked = false, clear = gives_clear_key(json_member(item, "api_key"));
  if (const std::string* key = json_string_member(item, "api_key"); key && is_masked_secret(*key)) masked = true;
  if (env && env->is_object())
    for (const auto& [name, value] : env->items()) {
      if (!is_secret_env_name(name) || !value.is_string()) continue;
      if (is_masked_secret(value.get_ref<const std::string&>())) masked = true;
      else if (gives_clear_key(&value)) clear = true;
    }
  // A mask of a credential not stored stands for nothing; putting masks back refuses it as such.
  if (masked && kept) return new_address_needs_key(*where);
  // A cloud endpoint's requests are signed by the credential chain of this computer unless a key is given.
  for (auto cloud : kCloudEndpoints)
    if (!clear && points_elsewhere(address_text(variable_value(env, cloud)), address_text(variable_value(&before_env, cloud))))
      return new_address_needs_key(variable_where(cloud));
  return {};
}

bool is_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

// Whether `now` holds a member, not empty, as `was` holds it.
bool kept_as_stored(const Json& now, const Json& was, std::string_view key) {
  const Json* value = json_member(now, key);
  const Json* old = json_member(was, key);
  return non_empty(value) && old && *old == *value;
}

// Where the Claude tool's `env` sends its keys, against the file as it is.
Status check_claude_env_address(const Json& before, const Json& after) {
  const Json* was = json_member(before, "env");
  const Json* now = json_member(after, "env");
  auto name = changed_address_variable(was, now);
  if (!name) return {};
  bool clear = false;
  if (now && now->is_object())
    for (const auto& [key, value] : now->items()) {
      if (!is_claude_sign_in_variable(key) || !value.is_string() || value.get_ref<const std::string&>().empty()) continue;
      if (was && was->is_object() && kept_as_stored(*now, *was, key)) return new_address_needs_key("env." + *name);
      clear = true;
    }
  if (!clear) return new_address_needs_key("env." + *name);
  return {};
}

// One Codex model provider, against the same provider of the file as it is (none when new).
Status check_codex_provider_address(const std::string& id, const Json& now, const Json* was) {
  if (!now.is_object()) return {};
  const Json* base = json_member(now, "base_url");
  const bool moved = points_elsewhere(address_text(base), address_text(was ? json_member(*was, "base_url") : nullptr));
  const bool signs_in = is_true(json_member(now, "requires_openai_auth"));
  const bool starts_signing_in = signs_in && !is_true(was ? json_member(*was, "requires_openai_auth") : nullptr);
  if (!moved && !starts_signing_in) return {};
  const std::string where = fmt::format("model_providers.{}.base_url", id);
  if (signs_in || non_empty(json_member(now, "env_key")) || non_empty(json_member(now, "env_http_headers")))
    return new_address_needs_key(where);
  // A secret kept as stored would follow the provider to its new address.
  if (!was) return {};
  if (kept_as_stored(now, *was, "experimental_bearer_token")) return new_address_needs_key(where);
  const Json* headers = json_member(now, "http_headers");
  const Json* old_headers = json_member(*was, "http_headers");
  if (headers && headers->is_object() && old_headers && old_headers->is_object())
    for (const auto& [name, value] : headers->items())
      if (is_secret_env_name(name) && kept_as_stored(*headers, *old_headers, name)) return new_address_needs_key(where);
  return {};
}

Status check_codex_sign_in_addresses(const Json& before, const Json& after, const std::string& prefix) {
  for (auto key : kCodexSignInAddresses)
    if (points_elsewhere(address_text(json_member(after, key)), address_text(json_member(before, key))))
      return new_address_needs_key(prefix + std::string(key));
  return {};
}

Status check_codex_addresses(const Json& before, const Json& after) {
  if (!after.is_object()) return {};
  const Json empty = Json::object();
  const Json& was = before.is_object() ? before : empty;
  if (auto st = check_codex_sign_in_addresses(was, after, ""); !st) return st;
  if (const Json* profiles = json_member(after, "profiles"); profiles && profiles->is_object()) {
    const Json* old_profiles = json_member(was, "profiles");
    for (const auto& [name, profile] : profiles->items()) {
      const Json* old = old_profiles && old_profiles->is_object() ? json_member(*old_profiles, name) : nullptr;
      if (auto st = check_codex_sign_in_addresses(old && old->is_object() ? *old : empty, profile,
                                                  "profiles." + name + ".");
          !st)
        return st;
    }
  }
  const Json* providers = json_member(after, "model_providers");
  if (!providers || !providers->is_object()) return {};
  const Json* old_providers = json_member(was, "model_providers");
  for (const auto& [id, provider] : providers->items()) {
    const Json* old = old_providers && old_providers->is_object() ? json_member(*old_providers, id) : nullptr;
    if (auto st = check_codex_provider_address(id, provider, old && old->is_object() ? old : nullptr); !st) return st;
  }
  return {};
}

// A provider the settings hold already, with this very address: its address is the desktop's (or an
// earlier key's) choice, not the browser's.
bool stored_provider_address(const std::string* platform_id, const std::string& base, const UserSettings& stored) {
  const PlatformCredential* kept = platform_id ? stored_credential(stored, *platform_id) : nullptr;
  return kept && address_text(kept->base_url) == base;
}

// The single Anthropic key and address, which follow the active provider. A new address takes a key in
// clear, or a masked one that stands for a key stored with that very address (a saved provider made
// active again: that key is put in its place, not the key stored before), or none for a provider of
// this program's own list that needs none at its own address, or none for a provider the settings hold
// at that address.
Status check_global_address(Json& patch, const UserSettings& stored) {
  const std::string base = address_text(json_member(patch, "anthropic_base_url"));
  if (!json_member(patch, "anthropic_base_url") || !points_elsewhere(base, address_text(stored.anthropic_base_url)))
    return {};
  const Json* key = json_member(patch, "anthropic_api_key");
  if (gives_clear_key(key)) return {};
  if (key && key->is_string() && is_masked_secret(key->get_ref<const std::string&>())) {
    auto kept = stored_key_for_mask(key->get_ref<const std::string&>(), base, stored);
    if (!kept) return new_address_needs_key(kGlobalAddress);
    patch["anthropic_api_key"] = std::move(*kept);
    return {};
  }
  const std::string* active = json_string_member(patch, "active_platform_id");
  auto preset = active ? platform_preset_defaults(*active) : std::nullopt;
  // The list's own address is no browser's choice.
  if (preset && preset->key_optional && address_text(preset->base_url) == base) return {};
  // A keyless provider the settings hold at this address, made active again; with no key sent the
  // stored one would stay and follow, so it must be emptied (or there be none).
  const bool key_cleared = key && (key->is_null() || (key->is_string() && key->get_ref<const std::string&>().empty()));
  if ((key_cleared || !non_empty(stored.anthropic_api_key)) && stored_provider_address(active, base, stored)) return {};
  return new_address_needs_key(kGlobalAddress);
}

}  // namespace

Err new_address_needs_key(std::string_view where) {
  LOG_WARN(kAddressLog, "[settings] a browser's change of {} without a key for it refused", where);
  return errf("{} would send a stored key to a new address; enter the key again for the new address", where);
}

Status check_browser_settings_addresses(Json& patch, const UserSettings& stored) {
  if (!patch.is_object()) return {};
  if (auto st = check_global_address(patch, stored); !st) return st;
  if (const Json* provider = json_member(patch, "codex_provider"); provider && provider->is_object()) {
    const std::string was = stored.codex_provider ? address_text(std::string_view(stored.codex_provider->base_url)) : std::string();
    if (points_elsewhere(address_text(json_member(*provider, "base_url")), was) &&
        !gives_clear_key(json_member(*provider, "api_key")))
      return new_address_needs_key(kCodexProviderAddress);
  }
  if (const Json* credentials = json_member(patch, "platform_credentials"); credentials && credentials->is_array())
    for (const auto& item : *credentials)
      if (auto st = check_credential_address(item, stored); !st) return st;
  return {};
}

Status check_browser_agent_config_addresses(const Json& before, const Json& after, AgentConfigFile kind) {
  if (kind == AgentConfigFile::CodexToml) return check_codex_addresses(before, after);
  if (!after.is_object()) return {};
  return check_claude_env_address(before.is_object() ? before : Json::object(), after);
}

Status check_browser_agent_config_patch_addresses(const Json& patch, const Json& current, AgentConfigFile kind) {
  if (!patch.is_object()) return {};
  return check_browser_agent_config_addresses(current, with_top_level_patch(current, patch), kind);
}

Status check_browser_agent_config_text_addresses(std::string_view text, std::string_view current, AgentConfigFile kind) {
  auto read = [kind](std::string_view t) { return kind == AgentConfigFile::CodexToml ? toml_text_to_json(t) : parse_json(t); };
  auto after = read(text);
  if (!after) return {};
  auto before = read(current);
  return check_browser_agent_config_addresses(before ? *before : Json::object(), *after, kind);
}

Result<std::string> stored_key_for_mask(std::string_view masked, std::string_view base_url, const UserSettings& stored) {
  auto trimmed = [](std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return url;
  };
  const std::string_view wanted_base = trimmed(base_url);
  std::optional<std::string> found;
  bool ambiguous = false;
  auto consider = [&](const std::optional<std::string>& key, const std::optional<std::string>& base) {
    if (!key || key->empty() || mask_secret(*key) != masked) return;
    if (trimmed(base.value_or("")) != wanted_base) return;
    if (found && *found != *key) ambiguous = true;
    found = *key;
  };
  consider(stored.anthropic_api_key, stored.anthropic_base_url);
  for (const auto& c : stored.platform_credentials) consider(c.api_key, c.base_url);
  if (!found || ambiguous) return Err{"The masked API key matches no stored key for this address; enter the key again"};
  return *found;
}

}  // namespace qd
