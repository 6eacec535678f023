#pragma once
// The one list of each settings record's keys, in the file's order, with how each is read, written,
// patched and shown to a browser: the reader, the writer, the patch and the masking all visit it, so a
// new key is one line and the four cannot drift apart. Private to storage/settings*.cpp.
#include <concepts>
#include <type_traits>

#include "storage/settings.hpp"

namespace qd::settings_fields {

// Empty the cache of the executable each key names (see `set_program_path_caches`).
void claude_path_patched();
void agent_binary_path_patched();

// How a key is read and written: required (always written), defaulted when absent (always written),
// optional (written when set), or a list defaulted to empty and written only when it is not.
enum class Presence { Required, Defaulted, Optional, NonEmpty };

// How a patch sets a key. `Fixed`: no patch changes it. `IfString`/`IfArray`: set when the value has
// that type, kept otherwise. `OrClear`: null clears, a value of the wrong type clears. `NonEmptyOrClear`:
// an empty text clears too. `Path`: a checked path, then `OrClear`. `ProgramPath`: a checked path kept
// trimmed. `Flag`: true only for true. `Records`/`Record`: decoded, null clears. `Zoom`: a number within
// the window's zoom range. `Schema`: a JSON schema within its size and depth limits.
enum class Patch { Fixed, IfString, IfArray, OrClear, NonEmptyOrClear, Path, ProgramPath, Flag, Records, Record, Zoom, Schema };

// How a browser sees a key: as stored, masked (a secret), or not at all.
enum class Shown { Plain, Masked, Hidden };

struct Field {
  Presence presence;
  Patch patch = Patch::Fixed;
  Shown shown = Shown::Plain;
  void (*after_patch)() = nullptr;  // what a patch of the key must also reset
};

template <class S, class T>
concept Is = std::same_as<std::remove_const_t<S>, T>;

template <class S, class V>
  requires Is<S, UserSettings>
void members(S& s, V& v) {
  using enum Presence;
  v("default_agent", s.default_agent, Field{Required, Patch::IfString});
  v("default_model", s.default_model, Field{Optional, Patch::OrClear});
  v("allowed_tools", s.allowed_tools, Field{Required, Patch::IfArray});
  v("working_directory", s.working_directory, Field{Optional, Patch::Path});
  v("provider_mode", s.provider_mode, Field{Required, Patch::IfString});
  v("auth_mode", s.auth_mode, Field{Defaulted, Patch::IfString});
  v("anthropic_api_key", s.anthropic_api_key, Field{Optional, Patch::NonEmptyOrClear, Shown::Masked});
  v("anthropic_base_url", s.anthropic_base_url, Field{Optional, Patch::NonEmptyOrClear});
  v("auth_env_var", s.auth_env_var, Field{Optional, Patch::NonEmptyOrClear});
  v("permission_mode", s.permission_mode, Field{Defaulted, Patch::IfString});
  v("max_budget_usd", s.max_budget_usd, Field{Optional, Patch::OrClear});
  v("fallback_model", s.fallback_model, Field{Optional, Patch::NonEmptyOrClear});
  v("keybinding_overrides", s.keybinding_overrides, Field{Defaulted, Patch::Records});
  v("remote_hosts", s.remote_hosts, Field{NonEmpty, Patch::Records});
  v("platform_credentials", s.platform_credentials, Field{NonEmpty, Patch::Records});
  v("active_platform_id", s.active_platform_id, Field{Optional, Patch::NonEmptyOrClear});
  v("codex_provider", s.codex_provider, Field{Optional, Patch::Record});
  v("codex_transport", s.codex_transport, Field{Optional, Patch::NonEmptyOrClear});
  v("ui_zoom", s.ui_zoom, Field{Optional, Patch::Zoom});
  v("onboarding_completed", s.onboarding_completed, Field{Defaulted, Patch::Flag});
  v("web_server_enabled", s.web_server_enabled, Field{Optional});
  v("web_server_token", s.web_server_token, Field{Optional, Patch::Fixed, Shown::Hidden});
  v("web_server_port", s.web_server_port, Field{Optional});
  v("web_server_bind", s.web_server_bind, Field{Optional});
  v("web_server_allowed_origins", s.web_server_allowed_origins, Field{Optional});
  v("web_server_tunnel_url", s.web_server_tunnel_url, Field{Optional});
  v("web_server_lan_probe_v4", s.web_server_lan_probe_v4, Field{Optional});
  v("web_server_lan_probe_v6", s.web_server_lan_probe_v6, Field{Optional});
  v("mcp_registry_url", s.mcp_registry_url, Field{Optional});
  v("community_catalogue_url", s.community_catalogue_url, Field{Optional});
  v("community_detail_url", s.community_detail_url, Field{Optional});
  v("community_raw_url", s.community_raw_url, Field{Optional});
  v("changelog_url", s.changelog_url, Field{Optional});
  v("update_api_url", s.update_api_url, Field{Optional});
  v("claude_path", s.claude_path, Field{Optional, Patch::ProgramPath, Shown::Plain, claude_path_patched});
  v("agent_binary_path", s.agent_binary_path, Field{Optional, Patch::ProgramPath, Shown::Plain, agent_binary_path_patched});
  v("timeout_minutes", s.timeout_minutes, Field{Optional, Patch::OrClear});
  v("updated_at", s.updated_at, Field{Required});
}

template <class S, class V>
  requires Is<S, AgentSettings>
void members(S& s, V& v) {
  using enum Presence;
  v("agent", s.agent, Field{Required});
  v("model", s.model, Field{Optional, Patch::OrClear});
  v("allowed_tools", s.allowed_tools, Field{Required, Patch::IfArray});
  v("working_directory", s.working_directory, Field{Optional, Patch::Path});
  v("plan_mode", s.plan_mode, Field{Optional, Patch::OrClear});
  v("disallowed_tools", s.disallowed_tools, Field{Optional, Patch::OrClear});
  v("append_system_prompt", s.append_system_prompt, Field{Optional, Patch::NonEmptyOrClear});
  v("max_budget_usd", s.max_budget_usd, Field{Optional, Patch::OrClear});
  v("fallback_model", s.fallback_model, Field{Optional, Patch::NonEmptyOrClear});
  v("system_prompt", s.system_prompt, Field{Optional, Patch::NonEmptyOrClear});
  v("tool_set", s.tool_set, Field{Optional, Patch::NonEmptyOrClear});
  v("add_dirs", s.add_dirs, Field{Optional, Patch::Path});
  v("json_schema", s.json_schema, Field{Optional, Patch::Schema});
  v("include_partial_messages", s.include_partial_messages, Field{Optional, Patch::OrClear});
  v("cli_debug", s.cli_debug, Field{Optional, Patch::OrClear});
  v("no_session_persistence", s.no_session_persistence, Field{Optional, Patch::OrClear});
  v("max_turns", s.max_turns, Field{Optional});
  v("effort", s.effort, Field{Optional, Patch::NonEmptyOrClear});
  v("betas", s.betas, Field{Optional});
  v("agents_json", s.agents_json, Field{Optional});
  v("permission_mode", s.permission_mode, Field{Optional, Patch::NonEmptyOrClear});
  v("ephemeral", s.ephemeral, Field{Optional, Patch::OrClear});
  v("profile", s.profile, Field{Optional, Patch::NonEmptyOrClear});
  v("ignore_user_config", s.ignore_user_config, Field{Optional, Patch::OrClear});
  v("ignore_rules", s.ignore_rules, Field{Optional, Patch::OrClear});
  v("web_search", s.web_search, Field{Optional});
  v("updated_at", s.updated_at, Field{Required});
}

}  // namespace qd::settings_fields
