#pragma once
// The user's configuration: the records of `settings.json`, their strict reader and ordered writers,
// the loader with its fallbacks and migrations, and the serialised read-modify-write of the file.
// There is no copy in memory: every reader loads the file, every change rewrites it whole.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/remote_host.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// A key chord that replaces the interface's default chord of one command.
struct KeyBindingOverride {
  std::string command;
  std::string key;
};

// One configured Anthropic-compatible API provider.
struct PlatformCredential {
  std::string platform_id;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> auth_env_var;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> models;
  std::optional<std::map<std::string, std::string>> extra_env;
};

// The model provider of the Codex-protocol agent.
struct CodexProviderCredential {
  std::string id;
  std::string name;
  std::string base_url;
  std::string env_key;
  std::string wire_api = "responses";
  std::string model;  // empty = not set (left out when written)
  std::optional<std::string> api_key;
};

// The user-wide settings, in the order they are written.
struct UserSettings {
  std::string default_agent;
  std::optional<std::string> default_model;
  std::vector<std::string> allowed_tools;
  std::optional<std::string> working_directory;
  std::string provider_mode;
  std::string auth_mode = "cli";
  std::optional<std::string> anthropic_api_key;
  std::optional<std::string> anthropic_base_url;
  std::optional<std::string> auth_env_var;
  std::string permission_mode = "auto_read";
  std::optional<double> max_budget_usd;
  std::optional<std::string> fallback_model;
  std::vector<KeyBindingOverride> keybinding_overrides;
  std::vector<RemoteHost> remote_hosts;
  std::vector<PlatformCredential> platform_credentials;
  std::optional<std::string> active_platform_id;
  std::optional<CodexProviderCredential> codex_provider;
  std::optional<std::string> codex_transport;
  std::optional<double> ui_zoom;
  bool onboarding_completed = false;
  std::optional<bool> web_server_enabled;
  std::optional<std::string> web_server_token;
  std::optional<uint16_t> web_server_port;
  std::optional<std::string> web_server_bind;
  std::optional<std::vector<std::string>> web_server_allowed_origins;
  std::optional<std::string> web_server_tunnel_url;
  // Where `get_local_ip` pretends to send (no packet leaves) to learn the outgoing interface; public
  // resolvers' addresses when absent.
  std::optional<std::string> web_server_lan_probe_v4;
  std::optional<std::string> web_server_lan_probe_v6;
  // The MCP registry's API base (ending in /v0) that the registry search asks; the public one when absent.
  std::optional<std::string> mcp_registry_url;
  // The community skill catalogues (search, detail), the raw-content service their skill files come
  // from, the changelog file and the release API of the update check; the public services when absent.
  std::optional<std::string> community_catalogue_url;
  std::optional<std::string> community_detail_url;
  std::optional<std::string> community_raw_url;
  std::optional<std::string> changelog_url;
  std::optional<std::string> update_api_url;
  std::optional<std::string> claude_path;
  std::optional<std::string> agent_binary_path;
  std::optional<uint64_t> timeout_minutes;
  std::string updated_at;
};

// The settings of one agent, which the session commands turn into its command line.
struct AgentSettings {
  std::string agent;
  std::optional<std::string> model;
  std::vector<std::string> allowed_tools;
  std::optional<std::string> working_directory;
  std::optional<bool> plan_mode;
  std::optional<std::vector<std::string>> disallowed_tools;
  std::optional<std::string> append_system_prompt;
  std::optional<double> max_budget_usd;
  std::optional<std::string> fallback_model;
  std::optional<std::string> system_prompt;
  std::optional<std::string> tool_set;
  std::optional<std::vector<std::string>> add_dirs;
  std::optional<Json> json_schema;
  std::optional<bool> include_partial_messages;
  std::optional<std::string> cli_debug;
  std::optional<bool> no_session_persistence;
  std::optional<uint32_t> max_turns;
  std::optional<std::string> effort;
  std::optional<std::vector<std::string>> betas;
  std::optional<std::string> agents_json;
  std::optional<std::string> permission_mode;
  std::optional<bool> ephemeral;
  std::optional<std::string> profile;
  std::optional<bool> ignore_user_config;
  std::optional<bool> ignore_rules;
  std::optional<bool> web_search;
  std::string updated_at;
};

// The whole document: the user settings and the agents by name ("claude", "codex").
struct AllSettings {
  UserSettings user;
  std::map<std::string, AgentSettings> agents;
};

// ---- Reading (duplicate keys, missing required keys and wrong types refuse the whole record) ----

Result<AllSettings> parse_settings_document(std::string_view text);
Result<UserSettings> user_settings_from_json(const Json& v);
Result<AgentSettings> agent_settings_from_json(const Json& v);
Result<PlatformCredential> platform_credential_from_json(const Json& v);
Result<CodexProviderCredential> codex_provider_from_json(const Json& v);
// A Codex provider's id must be a plain name (ASCII letters, digits, "_" and "-"): it becomes a part of
// the setting names Codex is started with. Saving one that is not is refused with words saying so.
Status check_codex_provider_id(std::string_view id);
Result<KeyBindingOverride> keybinding_override_from_json(const Json& v);

// ---- Writing (declared order, absent optionals left out) ----

// The file's text: pretty JSON, two-space indentation, no final line break.
std::string settings_document_text(const AllSettings& doc);
// Replies to the web view: records in declared order (compact when dumped).
OJson user_settings_to_ordered(const UserSettings& s);
OJson agent_settings_to_ordered(const AgentSettings& s);
std::string user_settings_json(const UserSettings& s);
Result<OJson> agent_settings_reply(Result<AgentSettings> result);
// Replies of the web dispatcher: the same members as a sorted JSON value.
Json user_settings_to_value(const UserSettings& s);
Json agent_settings_to_value(const AgentSettings& s);
OJson platform_credential_to_ordered(const PlatformCredential& c);

// ---- The file ----

// `settings.json` in the data folder; touches no file.
std::filesystem::path settings_path();
// The only writer of the file: whole document into a temporary file beside it, mode 0600, rename
// (a rename refused for lack of permission is retried twice, 50 ms apart). Changes no field.
Status save_settings(const AllSettings& doc);
Status save_settings_to(const std::filesystem::path& path, const AllSettings& doc);

// The settings of an agent without an entry: its name, no tools, a fresh `updated_at`.
AgentSettings default_agent_settings(std::string_view agent);
// The document used when the file is missing or unusable.
AllSettings default_settings();
// A copy of a configured host that shares nothing with the document it came from.
inline RemoteHost clone_remote_host(const RemoteHost& h) { return h; }

// Never fails: a missing file gives the defaults (written at once); an unreadable or unparseable file
// gives the defaults and is left untouched; a loaded document is migrated and written back when that
// changed it. Plain reads take no lock; writes go through the settings lock.
AllSettings load_settings();
AllSettings load_settings_from(const std::filesystem::path& path);
// The `user` part of `load_settings`.
UserSettings get_user_settings();
// A copy of the agent's stored entry (exact name), or `default_agent_settings` of the name.
AgentSettings get_agent_settings(std::string_view agent);

// The one read-modify-write of `settings.json`: under a process-wide lock it loads the document,
// lets `change` edit it and saves it when `change` succeeds. Unlike `load_settings`, a file that
// exists but cannot be read or parsed is refused with an error naming it, so that the user's
// credentials are never replaced by defaults. Blocking; callable from the main thread and from tasks
// (run it on the blocking pool from a task).
Status update_settings(const std::function<Status(AllSettings&)>& change);
Status update_settings_at(const std::filesystem::path& path, const std::function<Status(AllSettings&)>& change);

// ---- Patches from the interface ----

// Bounds of the free-form `json_schema` value of an agent patch. The file is pretty-printed, so its
// size grows with the square of the nesting, and every settings read parses it whole.
inline constexpr size_t kMaxJsonSchemaDepth = 64;
inline constexpr size_t kMaxJsonSchemaBytes = 256 * 1024;  // as compact JSON text

// Applies a user patch to `user` key by key (updated_at untouched). Fails with the first failing value's
// text; the path caches are emptied when `claude_path` / `agent_binary_path` are present.
Status apply_user_settings_patch(UserSettings& user, const Json& patch);
// The executables found from `claude_path` and `agent_binary_path` are cached above this layer
// (agent/launch), which hands in how to empty each cache.
struct ProgramPathCaches {
  void (*forget_claude)() = nullptr;
  void (*forget_codex)() = nullptr;
};
void set_program_path_caches(ProgramPathCaches caches);
// Applies an agent patch to `agent` (updated_at untouched). Fails only for a path holding a NUL byte
// and a `json_schema` beyond its bounds.
Status apply_agent_settings_patch(AgentSettings& agent, const Json& patch);
// Reads a patch against the stored user settings before it is applied, under the same lock (a
// browser's patch puts back the secrets it only saw masked).
using UserPatchReader = Status (*)(Json& patch, const UserSettings& stored);
// Patch, stamp `updated_at` and save through `update_settings`; return the changed record.
Result<UserSettings> update_user_settings_store(const Json& patch, UserPatchReader read_patch = nullptr);
Result<AgentSettings> update_agent_settings_store(std::string_view agent, const Json& patch);

}  // namespace qd
