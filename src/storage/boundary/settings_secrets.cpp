#include "storage/boundary/settings_secrets.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "storage/boundary/browser_variables.hpp"
#include "storage/boundary/refusals.hpp"
#include "storage/boundary/secret_addresses.hpp"
#include "storage/boundary/url_credentials.hpp"
#include "storage/settings_fields.hpp"

namespace qd {

namespace {

void mask_optional(std::optional<std::string>& secret) {
  if (secret) secret = mask_secret(*secret);
}

const PlatformCredential* find_credential(const UserSettings& stored, std::string_view platform_id) {
  for (const auto& c : stored.platform_credentials)
    if (c.platform_id == platform_id) return &c;
  return nullptr;
}

Err unmatched_mask(std::string_view platform_id, std::string_view what) {
  return errf("Invalid platform_credentials: the masked {} of '{}' matches no stored value; send the value itself",
              what, platform_id);
}

Status unmask_credential(Json& item, const UserSettings& stored) {
  if (!item.is_object()) return {};
  const std::string* id = json_string_member(item, "platform_id");
  std::string platform_id = id ? *id : std::string();
  const PlatformCredential* kept = id ? find_credential(stored, *id) : nullptr;

  if (const std::string* key = json_string_member(item, "api_key"); key && is_masked_secret(*key)) {
    if (!kept || !kept->api_key) return unmatched_mask(platform_id, "api_key");
    item["api_key"] = *kept->api_key;
  }
  auto env = item.find("extra_env");
  if (env == item.end() || !env->is_object()) return {};
  for (auto& [name, value] : env->items()) {
    if (!value.is_string() || !is_masked_secret(value.get_ref<const std::string&>())) continue;
    const std::string* stored_value = nullptr;
    if (kept && kept->extra_env) {
      auto it = kept->extra_env->find(name);
      if (it != kept->extra_env->end()) stored_value = &it->second;
    }
    if (!stored_value) return unmatched_mask(platform_id, name);
    value = *stored_value;
  }
  return {};
}

// The Codex provider's form shows the stored key masked and sends it back so when left alone.
Status unmask_codex_provider(Json& provider, const UserSettings& stored) {
  if (!provider.is_object()) return {};
  const std::string* key = json_string_member(provider, "api_key");
  if (!key || !is_masked_secret(*key)) return {};
  const auto& kept = stored.codex_provider;
  if (!kept || !kept->api_key || mask_secret(*kept->api_key) != *key)
    return Err{"Invalid codex_provider: the masked api_key matches no stored value; send the value itself"};
  provider["api_key"] = *kept->api_key;
  return {};
}

// The text a browser sent for a program path, as the stored form compares (null or "" = none).
std::optional<std::string> sent_path(const Json& v) {
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return std::nullopt;
  return v.get<std::string>();
}

Err desktop_only_key(std::string_view key) {
  return browser_refusal(key, "names a program this computer runs", kChangeElsewhere);
}

const RemoteHost* find_host(const UserSettings& stored, std::string_view name) {
  for (const auto& h : stored.remote_hosts)
    if (h.name == name) return &h;
  return nullptr;
}

// Refuses a patch that would change what program the desktop starts: the agents' executables, and per
// remote host the agent command run over SSH. Values sent back unchanged pass, so a browser can still
// save the rest of a host or of the settings. A host's key path is not among them: it is a file SSH
// reads to sign in and never sends.
Status refuse_program_paths(const Json& patch, const UserSettings& stored) {
  for (auto [key, kept] : {std::pair{"claude_path", &stored.claude_path},
                           std::pair{"agent_binary_path", &stored.agent_binary_path}}) {
    const Json* v = json_member(patch, key);
    if (v && sent_path(*v) != *kept) return desktop_only_key(key);
  }
  const Json* hosts = json_member(patch, "remote_hosts");
  if (!hosts || !hosts->is_array()) return {};
  for (const auto& item : *hosts) {
    if (!item.is_object()) continue;
    const std::string* name = json_string_member(item, "name");
    const RemoteHost* kept = name ? find_host(stored, *name) : nullptr;
    for (auto [key, stored_value] : {std::pair{"remote_claude_path", kept ? &kept->remote_claude_path : nullptr}}) {
      const Json* v = json_member(item, key);
      std::optional<std::string> sent = v ? sent_path(*v) : std::nullopt;
      std::optional<std::string> before = stored_value ? *stored_value : std::nullopt;
      if (sent != before) return desktop_only_key(fmt::format("remote_hosts.{}", key));
    }
  }
  return {};
}

// A host that forwards the stored keys sends them over SSH to its address: a browser may keep a host
// that forwards as it was, or stop it forwarding, but not make one forward to an address it chose.
Status refuse_new_forwarding(const Json& patch, const UserSettings& stored) {
  const Json* hosts = json_member(patch, "remote_hosts");
  if (!hosts || !hosts->is_array()) return {};
  for (const auto& item : *hosts) {
    const Json* forward = item.is_object() ? json_member(item, "forward_api_key") : nullptr;
    if (!forward || !forward->is_boolean() || !forward->get<bool>()) continue;
    const std::string* name = json_string_member(item, "name");
    const RemoteHost* kept = name ? find_host(stored, *name) : nullptr;
    auto sent = remote_host_from_json(item);
    if (kept && kept->forward_api_key && sent && sent->host == kept->host && sent->user == kept->user &&
        sent->port == kept->port)
      continue;
    return errf("{} cannot be changed from a browser; change it in the desktop app", "remote_hosts.forward_api_key");
  }
  return {};
}

// Refuses a patch that would set, for an agent this computer starts, an environment variable outside
// the providers' own: a provider's extra variable, or the variable the Codex provider's key is put in.
// Entries sent back as stored pass, so what the desktop set keeps working.
Status refuse_run_variables(const Json& patch, const UserSettings& stored) {
  std::vector<std::string> refused;
  if (const Json* credentials = json_member(patch, "platform_credentials"); credentials && credentials->is_array()) {
    for (const auto& item : *credentials) {
      const Json* env = item.is_object() ? json_member(item, "extra_env") : nullptr;
      if (!env || !env->is_object()) continue;
      const std::string* id = json_string_member(item, "platform_id");
      const PlatformCredential* kept = id ? find_credential(stored, *id) : nullptr;
      for (const auto& [name, value] : env->items()) {
        if (browser_may_set_variable_to(name, value)) continue;
        const std::string* before = nullptr;
        if (kept && kept->extra_env)
          if (auto it = kept->extra_env->find(name); it != kept->extra_env->end()) before = &it->second;
        if (!before || !value.is_string() || value.get_ref<const std::string&>() != *before)
          refused.push_back(fmt::format("platform_credentials.extra_env.{}", name));
      }
    }
  }
  const Json* provider = json_member(patch, "codex_provider");
  const std::string* env_key = provider && provider->is_object() ? json_string_member(*provider, "env_key") : nullptr;
  if (env_key && !env_key->empty() && !browser_may_set_variable(*env_key) &&
      !(stored.codex_provider && stored.codex_provider->env_key == *env_key))
    refused.push_back(fmt::format("codex_provider.env_key {}", *env_key));
  if (refused.empty()) return {};
  if (refused.size() == 1) return desktop_only_variable(refused[0]);
  // Every refused variable of the save is named.
  std::string text;
  for (const auto& name : refused) text += fmt::format("{}{} {}", text.empty() ? "" : "; ", name, kVariableRefusal);
  return errf("{}; change them on that computer, or in the desktop window", text);
}

// The user and password of every address the settings write (a base URL, a proxy variable, a service's
// address), masked for a browser; the secrets masked already have no address left in them.
void mask_settings_urls(UserSettings& s) {
  auto shown = [](const char*, auto& field, settings_fields::Field) {
    using T = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<T, std::string>) field = mask_url_credentials(field);
    if constexpr (std::is_same_v<T, std::optional<std::string>>)
      if (field) field = mask_url_credentials(*field);
    if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>)
      if (field)
        for (auto& item : *field) item = mask_url_credentials(item);
  };
  settings_fields::members(s, shown);
  for (auto& c : s.platform_credentials) {
    if (c.base_url) c.base_url = mask_url_credentials(*c.base_url);
    if (c.extra_env)
      for (auto& [name, value] : *c.extra_env) value = mask_url_credentials(value);
  }
  if (s.codex_provider) s.codex_provider->base_url = mask_url_credentials(s.codex_provider->base_url);
}

// The entry of a stored list that a browser's entry stands for: a provider by its id, a host by its name.
const Json* stored_entry(const Json& list, const Json& sent, size_t index) {
  for (const char* id : {"platform_id", "name"}) {
    const std::string* wanted = sent.is_object() ? json_string_member(sent, id) : nullptr;
    if (!wanted) continue;
    for (const auto& entry : list)
      if (const std::string* have = entry.is_object() ? json_string_member(entry, id) : nullptr; have && *have == *wanted)
        return &entry;
    return nullptr;
  }
  return index < list.size() ? &list[index] : nullptr;
}

// Puts back the stored value of every address a browser sent as it was shown, its user and password
// masked (`stored_url_for_mask`), before the addresses are compared: one sent back unchanged is the
// stored one, one changed around its mask is refused.
Status restore_masked_urls(Json& sent, const Json* stored, const std::string& place) {
  if (sent.is_string()) {
    const auto& text = sent.get_ref<const std::string&>();
    if (is_masked_secret(text) || !has_masked_url_credentials(text)) return {};
    const std::string* was = stored && stored->is_string() ? &stored->get_ref<const std::string&>() : nullptr;
    auto kept = stored_url_for_mask(text, was, place);
    if (!kept) return kept.err();
    sent = std::move(*kept);
    return {};
  }
  const auto at = [&](std::string_view step) {
    return place.empty() ? std::string(step) : fmt::format("{}.{}", place, step);
  };
  if (sent.is_array()) {
    const bool list = stored && stored->is_array();
    for (size_t i = 0; i < sent.size(); ++i) {
      const std::string* id = sent[i].is_object() ? json_string_member(sent[i], "platform_id") : nullptr;
      if (!id && sent[i].is_object()) id = json_string_member(sent[i], "name");
      const Json* kept = list ? stored_entry(*stored, sent[i], i) : nullptr;
      if (auto st = restore_masked_urls(sent[i], kept, at(id ? *id : std::to_string(i))); !st) return st;
    }
    return {};
  }
  if (!sent.is_object()) return {};
  for (auto& [key, value] : sent.items())
    if (auto st = restore_masked_urls(value, stored ? json_member(*stored, key) : nullptr, at(key)); !st) return st;
  return {};
}

// Refuses a browser's patch key that is no setting, or a setting no patch changes (the web server's
// own, the record's stamps, values only the desktop's own commands write) sent with another value than
// the stored one (`shown`, the record as the browser sees it): the desktop's patch ignores them, which
// would let a browser believe a change was stored. A page that sends back what it was shown passes.
template <class S>
Status refuse_unpatchable_keys(const Json& patch, const Json& shown) {
  if (!patch.is_object()) return {};
  std::map<std::string, settings_fields::Patch, std::less<>> kinds;
  S record;
  auto collect = [&](const char* key, auto&, settings_fields::Field f) { kinds.emplace(key, f.patch); };
  settings_fields::members(record, collect);
  for (const auto& [key, value] : patch.items()) {
    auto it = kinds.find(key);
    if (it == kinds.end()) return errf("{} is not a setting", key);
    if (it->second != settings_fields::Patch::Fixed) continue;
    const Json* kept = json_member(shown, key);
    if (kept ? *kept == value : value.is_null()) continue;
    return errf("{} cannot be changed from a browser; change it in the desktop app", key);
  }
  return {};
}

}  // namespace

UserSettings mask_user_settings_secrets(UserSettings s) {
  auto shown = [](const char*, auto& field, settings_fields::Field f) {
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::optional<std::string>>) {
      if (f.shown == settings_fields::Shown::Masked) mask_optional(field);
      if (f.shown == settings_fields::Shown::Hidden) field.reset();
    }
  };
  settings_fields::members(s, shown);
  for (auto& c : s.platform_credentials) {
    mask_optional(c.api_key);
    if (!c.extra_env) continue;
    for (auto& [name, value] : *c.extra_env)
      if (is_secret_env_name(name)) value = mask_secret(value);
  }
  if (s.codex_provider) mask_optional(s.codex_provider->api_key);
  mask_settings_urls(s);
  return s;
}

Status unmask_user_settings_patch(Json& patch, const UserSettings& stored) {
  if (!patch.is_object()) return {};
  if (auto refused = refuse_unpatchable_keys<UserSettings>(patch, user_settings_to_value(mask_user_settings_secrets(stored)));
      !refused)
    return refused;
  if (auto refused = refuse_program_paths(patch, stored); !refused) return refused;
  if (auto refused = refuse_new_forwarding(patch, stored); !refused) return refused;
  // An address shown with its user and password masked and sent back so is the stored one; the refusals
  // above compare with what the browser was shown, the addresses below with what is stored.
  {
    const Json stored_value = user_settings_to_value(stored);
    if (auto refused = restore_masked_urls(patch, &stored_value, ""); !refused) return refused;
  }
  // Before the masks are put back: a key sent back masked is the stored one, which keeps to its address.
  if (auto refused = check_browser_settings_addresses(patch, stored); !refused) return refused;
  if (const std::string* key = json_string_member(patch, "anthropic_api_key"); key && is_masked_secret(*key))
    patch.erase("anthropic_api_key");
  if (auto provider = patch.find("codex_provider"); provider != patch.end())
    if (auto st = unmask_codex_provider(*provider, stored); !st) return st;
  if (auto credentials = patch.find("platform_credentials"); credentials != patch.end() && credentials->is_array())
    for (auto& item : *credentials)
      if (auto st = unmask_credential(item, stored); !st) return st;
  // After the masks are put back, so a secret-named variable sent back masked compares as stored.
  return refuse_run_variables(patch, stored);
}

Status check_browser_agent_settings_patch(const Json& patch, const AgentSettings& stored) {
  return refuse_unpatchable_keys<AgentSettings>(patch, agent_settings_to_value(stored));
}

Result<std::string> stored_address_for_mask(std::string_view masked, const UserSettings& stored) {
  std::optional<std::string> found;
  bool ambiguous = false;
  auto consider = [&](const std::optional<std::string>& base) {
    if (!base || mask_url_credentials(*base) != masked) return;
    if (found && *found != *base) ambiguous = true;
    found = *base;
  };
  consider(stored.anthropic_base_url);
  for (const auto& c : stored.platform_credentials) consider(c.base_url);
  if (!found || ambiguous) return Err{"The masked address matches no stored address; enter the address again"};
  return *found;
}

}  // namespace qd
