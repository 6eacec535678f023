/*
 * Lists and edits the MCP servers that the Claude and Codex tools keep in their own JSON and TOML
 * settings. Listing is forgiving: a file that cannot be read or parsed adds nothing, and each
 * entry becomes an McpServerInfo with masked arguments and only the names of its variables and
 * headers. Edits are strict: they lock the file, read it anew, change one entry in memory and
 * replace the file, and an error on the way returns before the write. Codex edits run through
 * `open_codex_config`, `ensure_standard_mcp_table` and `write_codex_config`, in that order.
 */
#include "extensions/mcp_servers.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "storage/agent_files.hpp"
#include "storage/claude_settings.hpp"
#include "storage/codex_config.hpp"
#include "storage/dirs.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/toml_edit.hpp"
#include "util/toml_json.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "storage::mcp_registry";

// The JSON object of a file, or none when it is missing, unreadable or not JSON.
std::optional<Json> read_json_quietly(const fs::path& path) {
  auto text = read_optional_file(path);
  // The outer level is a failed read, the inner one a file that does not exist; here both mean
  // "nothing to list".
  if (!text || !text->has_value()) return std::nullopt;
  auto parsed = parse_json(**text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Returns null for a non-object as well as for an absent key, so lookups can go down level by
// level without type checks. The pointer leads into `object` and is good only while that document
// lives unchanged.
const Json* object_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

// A value of another type counts as absent: `"command": 5` reads as no command.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* value = object_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// An argument that is not a string becomes an empty text instead of being dropped, so the others
// keep their positions.
std::vector<std::string> masked_args(const Json& entry) {
  std::vector<std::string> out;
  const Json* args = object_member(entry, "args");
  if (!args || !args->is_array()) return out;
  for (const auto& arg : *args) out.push_back(is_secret_like_key(arg.is_string() ? arg.get<std::string>() : ""));
  return out;
}

// The keys of an object member (Json keeps them in ascending byte order).
void append_keys(const Json& object, std::string_view key, std::vector<std::string>& out) {
  const Json* value = object_member(object, key);
  if (!value || !value->is_object()) return;
  for (const auto& [name, _] : value->items()) out.push_back(name);
}

// The result is the size of the whole map, names left out through `skip` included; callers use it
// only for logging.
size_t add_claude_servers(const Json& map, const std::string& scope, std::vector<McpServerInfo>& out,
                          const std::set<std::string>* skip = nullptr) {
  for (const auto& [name, entry] : map.items()) {
    if (skip && skip->count(name)) continue;
    out.push_back(claude_server_info(name, entry, scope));
  }
  return map.size();
}

// `.mcp.json` holds its servers under `mcpServers`, or is itself the map.
const Json* project_server_map(const Json& root) {
  if (!root.is_object()) return nullptr;
  const Json* servers = object_member(root, "mcpServers");
  if (servers && servers->is_object()) return servers;
  // Also reached when `mcpServers` exists but is no object. `list_claude_mcp_servers` catches the
  // case where that is the only key.
  return &root;
}

// "/a~b" → "~1a~0b": the working folder as one JSON pointer token.
std::string pointer_token(std::string_view text) {
  // "/" separates the tokens of a JSON pointer and "~" starts an escape, so neither may appear
  // bare in a folder name. The single pass reads only the input, so the "~" of an escape just
  // written is not escaped again.
  std::string out;
  for (char c : text) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// `config.toml` of the Codex tool, opened for an edit of its `mcp_servers` table.
struct CodexEdit {
  // Held as long as the CodexEdit lives, which spans the read, the change and the write.
  AgentFileLock lock;
  fs::path path;
  // The file as it was read. Edits change `doc` only, so this text does not show them.
  std::string text;
  TomlDocument doc;
};

// `missing_is_empty` separates the two edits: adding may start from no file at all, while removing
// reports the absent file as an error.
Result<CodexEdit> open_codex_config(bool missing_is_empty) {
  auto path = codex_config_path();
  if (!path) return path.err();
  // Locked before the read. If the lock came later, a change stored by another holder in between
  // would be overwritten with the older content.
  auto lock = lock_agent_file(*path);
  auto text = read_optional_file(*path);
  if (!text) return errf("Failed to read {}: {}", path->string(), text.error());
  if (!text->has_value() && !missing_is_empty)
    return errf("Failed to read {}: {}", path->string(), os_error_text(ENOENT));
  std::string content = text->value_or("");
  // Parsed only to refuse a file that is not valid TOML; the values are not used. The edit itself
  // works on the document parsed next.
  auto values = toml_text_to_json(content);
  if (!values) return errf("TOML parse error in {}: {}", path->string(), values.error());
  auto doc = parse_toml_document(content);
  if (!doc) return errf("TOML parse error in {}: {}", path->string(), doc.error());
  return CodexEdit{std::move(lock), std::move(*path), std::move(content), std::move(*doc)};
}

// Writes the edited document atomically, owner-only, once toml++ has read it back: an editing fault
// never stores a file the tool cannot read.
Status write_codex_config(const CodexEdit& edit) {
  std::string text = render_toml_document(edit.doc);
  if (auto check = toml_text_to_json(text); !check)
    return errf("Failed to write {}: {}", edit.path.string(), check.error());
  if (auto failed = replace_agent_file(edit.path, text)) {
    // A folder that could not be created gets its own text, since the path in the general message
    // would point at the wrong thing.
    if (failed->step == AgentFileWriteError::Step::CreateDir) return errf("Failed to create directory: {}", failed->text);
    return errf("Failed to write {}: {}", edit.path.string(), failed->text);
  }
  return {};
}

// An inline `mcp_servers = {...}` becomes a standard table holding the same servers, so an edit never
// drops them; any other non-table value is refused with `not_table`.
Status ensure_standard_mcp_table(CodexEdit& edit, bool create, std::string_view not_table) {
  // The kind is judged from the text as read, not from `doc`, so this has to run before any other
  // edit of the table.
  switch (toml_value_kind(edit.text, {"mcp_servers"})) {
    case TomlValueKind::Table: return {};
    case TomlValueKind::Other: return Err{std::string(not_table)};
    case TomlValueKind::InlineTable: {
      auto converted = toml_inline_to_standard(edit.doc, {"mcp_servers"});
      if (!converted) return converted.err();
      return {};
    }
    case TomlValueKind::Absent: {
      // When removing, an absent table gets the same message as a value of the wrong type.
      if (!create) return Err{std::string(not_table)};
      // An empty standard table is put in place first, so the server added next has a parent to go
      // under.
      TomlItem table;
      table.is_table = true;
      return toml_set(edit.doc, {"mcp_servers"}, table);
    }
  }
  return {};
}

// Keys allowed with either transport; the two lists below belong to one transport each. A key
// found in none of them is refused by `validate_codex_server_config`, so a new Codex setting has
// to be entered here before it can be added.
constexpr std::array<std::string_view, 10> kCommonKeys = {
    "enabled", "required", "startup_timeout_sec", "startup_timeout_ms", "tool_timeout_sec",
    "enabled_tools", "disabled_tools", "tools", "scopes", "name"};
constexpr std::array<std::string_view, 5> kStdioKeys = {"command", "args", "env", "env_vars", "cwd"};
constexpr std::array<std::string_view, 5> kHttpKeys = {"url", "bearer_token_env_var", "http_headers",
                                                       "env_http_headers", "oauth_resource"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

Status validate_codex_server_name(const std::string& name) {
  if (name.empty()) return Err{"Server name cannot be empty"};
  // Tested ahead of the general rule so that "my.server" gets a message naming the dot, which
  // separates key parts in TOML.
  if (name.find('.') != std::string::npos)
    return errf("Server name '{}' contains '.'; only [a-zA-Z0-9_-] allowed", name);
  // Read as unsigned char because `std::isalnum` is undefined for negative values, which bytes of
  // non-ASCII text can be in a plain char.
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '_' || c == '-'))
      return errf("Server name '{}' contains invalid characters; only [a-zA-Z0-9_-] allowed", name);
  }
  return {};
}

// Looks at which keys are present, not at the types of their values. The order decides the
// message: `{"url": ..., "args": []}` is told that "args" belongs to stdio, not that the field is
// unknown.
Status validate_codex_server_config(const Json& config) {
  if (!config.is_object()) return Err{"Config must be a JSON object"};
  bool stdio = config.contains("command");
  bool http = config.contains("url");
  if (stdio && http) return Err{"Config must have 'command' OR 'url', not both"};
  if (!stdio && !http) return Err{"Config must have 'command' (stdio) or 'url' (streamable-http)"};
  // Without this test the key would still be refused by the last loop, but as an unknown field and
  // with no hint at the variable to use instead.
  if (config.contains("bearer_token"))
    return Err{"Plaintext 'bearer_token' is not allowed; use 'bearer_token_env_var' instead"};
  if (stdio) {
    for (std::string_view key : {"bearer_token_env_var", "http_headers", "env_http_headers", "oauth_resource"})
      if (config.contains(key)) return errf("Field '{}' is only valid for streamable-http (url) transport", key);
  } else {
    for (std::string_view key : {"args", "env", "env_vars", "cwd"})
      if (config.contains(key)) return errf("Field '{}' is only valid for stdio (command) transport", key);
  }
  // Keys of the other transport have been refused by now, so whatever matches neither list is
  // truly unknown.
  for (const auto& [key, _] : config.items()) {
    bool own = stdio ? listed(kStdioKeys, key) : listed(kHttpKeys, key);
    if (!own && !listed(kCommonKeys, key)) return errf("Unknown field '{}' in Codex MCP config", key);
  }
  return {};
}

// The servers of one `config.toml`, or none when it is missing, unreadable or not TOML.
std::optional<Json> codex_servers_of(const fs::path& file) {
  auto text = read_optional_file(file);
  if (!text || !text->has_value()) return std::nullopt;
  auto values = toml_text_to_json(**text);
  if (!values) {
    LOG_DEBUG("storage::codex_mcp", "[codex_mcp] skipping {}: parse error: {}", file.string(), values.error());
    return std::nullopt;
  }
  const Json* servers = object_member(*values, "mcp_servers");
  // A readable file without a server table gives an empty object, which keeps it apart from a file
  // that could not be read.
  if (!servers || !servers->is_object()) return Json::object();
  return *servers;
}

}  // namespace

// Every key is written for every server: an absent command or URL is null and the lists may be
// empty, so readers need not test for presence.
OJson mcp_server_info_json(const McpServerInfo& info) {
  OJson out = OJson::object();
  out["name"] = info.name;
  out["server_type"] = info.server_type;
  out["scope"] = info.scope;
  out["command"] = info.command ? OJson(*info.command) : OJson(nullptr);
  out["args"] = info.args;
  out["url"] = info.url ? OJson(*info.url) : OJson(nullptr);
  out["env_keys"] = info.env_keys;
  out["header_keys"] = info.header_keys;
  out["agent"] = info.agent;
  return out;
}

OJson mcp_server_infos_json(const std::vector<McpServerInfo>& infos) {
  OJson out = OJson::array();
  for (const auto& info : infos) out.push_back(mcp_server_info_json(info));
  return out;
}

// Returns the text to show, not a yes or no: "***" when one of the words occurs anywhere in any
// case, otherwise the argument unchanged. "--API-Key=abc" becomes "***" as a whole, and so does
// "--keyboard", because it contains "key".
std::string is_secret_like_key(std::string_view arg) {
  std::string lower = ascii_lowercase(arg);
  for (std::string_view word : {"token", "key", "secret", "bearer", "password", "auth"})
    if (lower.find(word) != std::string::npos) return "***";
  return std::string(arg);
}

McpServerInfo claude_server_info(const std::string& name, const Json& entry, const std::string& scope) {
  McpServerInfo info;
  info.name = name;
  info.scope = scope;
  info.agent = "claude";
  // An entry that gives no `type` as text is listed as stdio.
  info.server_type = text_member(entry, "type").value_or("stdio");
  info.command = text_member(entry, "command");
  info.url = text_member(entry, "url");
  info.args = masked_args(entry);
  // Only the names are collected; the values of variables and headers do not enter the record.
  append_keys(entry, "env", info.env_keys);
  append_keys(entry, "headers", info.header_keys);
  return info;
}

// The order of the result is local, user from `.claude.json`, user from `settings.json`, then
// project. Names are compared only between the two user files, so a server set up in several
// scopes appears once for each.
std::vector<McpServerInfo> list_claude_mcp_servers(const std::optional<std::string>& cwd_in) {
  std::vector<McpServerInfo> out;
  auto home = home_dir();
  if (!home) {
    LOG_WARN(kLog, "[mcp_registry] could not determine home directory");
    return out;
  }
  // No folder and an empty folder are treated alike: the local and project scopes are passed over.
  std::string cwd = cwd_in.value_or("");
  auto claude_json = read_json_quietly(*home / ".claude.json");
  if (!cwd.empty() && claude_json) {
    const Json* projects = object_member(*claude_json, "projects");
    // The folder is looked up exactly as given, so "/work/app/" does not find an entry stored
    // under "/work/app".
    const Json* project = projects ? object_member(*projects, cwd) : nullptr;
    const Json* servers = project ? object_member(*project, "mcpServers") : nullptr;
    if (servers && servers->is_object()) {
      size_t n = add_claude_servers(*servers, "local", out);
      LOG_DEBUG(kLog, "[mcp_registry] local servers from ~/.claude.json: {}", n);
    }
  }
  // Filled only from the user scope of `.claude.json`, whose entries thereby hide those of the
  // same name in `settings.json`. Local servers hide nothing.
  std::set<std::string> user_names;
  if (claude_json) {
    const Json* servers = object_member(*claude_json, "mcpServers");
    if (servers && servers->is_object()) {
      size_t n = add_claude_servers(*servers, "user", out);
      for (const auto& [name, _] : servers->items()) user_names.insert(name);
      LOG_DEBUG(kLog, "[mcp_registry] user servers from ~/.claude.json: {}", n);
    }
  }
  if (auto settings = read_json_quietly(*home / ".claude" / "settings.json")) {
    const Json* servers = object_member(*settings, "mcpServers");
    if (servers && servers->is_object()) {
      size_t n = add_claude_servers(*servers, "user", out, &user_names);
      LOG_DEBUG(kLog, "[mcp_registry] user servers from settings.json: {}", n);
    }
  }
  if (!cwd.empty()) {
    if (auto root = read_json_quietly(fs::path(cwd) / ".mcp.json")) {
      const Json* servers = project_server_map(*root);
      // For `{"mcpServers": null}` the map falls back to the root, whose one key would then be
      // listed as a server called "mcpServers". Size 1 together with that key marks this case, and
      // the file adds nothing.
      bool only_empty_key = servers && servers->size() == 1 && servers->contains("mcpServers");
      if (servers && !only_empty_key) {
        size_t n = add_claude_servers(*servers, "project", out);
        LOG_DEBUG(kLog, "[mcp_registry] project servers from .mcp.json: {}", n);
      }
    }
  }
  LOG_DEBUG(kLog, "[mcp_registry] list_configured: {} total servers", out.size());
  return out;
}

// The scope picks the file and the place of the server map inside it; from there all scopes share
// the same steps. The server must already exist, as neither a file nor an entry is created here.
Result<std::string> toggle_claude_mcp_server(const std::string& name, bool enabled, const std::string& scope,
                                             const std::optional<std::string>& cwd_in) {
  auto home = home_dir();
  if (!home) return Err{"Could not determine home directory"};
  std::string cwd = cwd_in.value_or("");
  fs::path path;
  Json::json_pointer pointer;
  bool project_root_fallback = false;
  if (scope == "user") {
    path = *home / ".claude.json";
    pointer = Json::json_pointer("/mcpServers");
  } else if (scope == "project") {
    if (cwd.empty()) return Err{"Project scope requires a working directory"};
    path = fs::path(cwd) / ".mcp.json";
    // No fixed pointer fits this scope, because `.mcp.json` may itself be the map.
    project_root_fallback = true;
  } else if (scope == "local") {
    if (cwd.empty()) return Err{"Local scope requires a working directory"};
    path = *home / ".claude.json";
    // For "/home/u" the pointer is "/projects/~1home~1u/mcpServers"; unescaped, the slashes would
    // be taken for further levels.
    pointer = Json::json_pointer("/projects/" + pointer_token(cwd) + "/mcpServers");
  } else {
    return errf("Unknown scope: {}", scope);
  }
  // Taken before the read and held until the function returns, so the content written back rests
  // on the latest state under the lock.
  auto file_lock = lock_agent_file(path);
  auto text = read_file(path);
  if (!text) return errf("Failed to read {}: {}", path.string(), text.error());
  auto doc = parse_json(*text);
  if (!doc) return errf("Failed to parse {}: {}", path.string(), doc.error());
  // Leads into `doc`, so the change made through it is part of the text dumped below.
  Json* map = nullptr;
  if (project_root_fallback) {
    if (doc->is_object()) map = doc->contains("mcpServers") ? &(*doc)["mcpServers"] : &*doc;
  } else if (doc->contains(pointer)) {
    map = &(*doc)[pointer];
  }
  if (!map || !map->is_object()) return errf("mcpServers not found in {}", path.string());
  auto entry = map->find(name);
  if (entry == map->end() || !entry->is_object()) return errf("MCP server '{}' not found", name);
  // Enabling removes the flag instead of storing false, which leaves the entry as if it had never
  // been disabled.
  if (enabled) {
    entry->erase("disabled");
  } else {
    (*entry)["disabled"] = true;
  }
  std::string serialized = dump_pretty(*doc);
  // The file is stored without a final line break, whether or not the dump ends in one.
  if (!serialized.empty() && serialized.back() == '\n') serialized.pop_back();
  if (auto failed = replace_agent_file_keeping_mode(path, serialized))
    return errf("Failed to write {}: {}", path.string(), failed->text);
  std::string action = enabled ? "Enabled" : "Disabled";
  LOG_DEBUG(kLog, "[mcp_registry] toggle_server_config: {} '{}' in {}", action, name, path.string());
  return fmt::format("{} MCP server '{}'", action, name);
}

// Reads the top-level `mcpServers` of `.claude.json`, the place where `toggle_claude_mcp_server`
// sets the flag for the user scope.
std::vector<std::string> disabled_claude_mcp_servers() {
  std::vector<std::string> out;
  auto home = home_dir();
  if (!home) return out;
  auto doc = read_json_quietly(*home / ".claude.json");
  if (!doc) return out;
  const Json* servers = object_member(*doc, "mcpServers");
  if (!servers || !servers->is_object()) return out;
  for (const auto& [name, entry] : servers->items()) {
    const Json* disabled = object_member(entry, "disabled");
    // Only a boolean true counts, which is what the toggle writes.
    if (disabled && disabled->is_boolean() && disabled->get<bool>()) out.push_back(name);
  }
  return out;
}

McpServerInfo codex_server_info(const std::string& name, const Json& table, const std::string& scope) {
  McpServerInfo info;
  info.name = name;
  info.scope = scope;
  info.agent = "codex";
  info.command = text_member(table, "command");
  info.url = text_member(table, "url");
  // The transport is inferred from the fields: a command wins over a URL, and an entry with
  // neither is "unknown".
  info.server_type = info.command ? "stdio" : info.url ? "streamable-http" : "unknown";
  info.args = masked_args(table);
  // Names come from three places in turn: with A in `env`, "B" in `env_vars` and "C" as
  // `bearer_token_env_var`, the list is A, B, C. A name found in two of them is listed twice.
  append_keys(table, "env", info.env_keys);
  if (const Json* vars = object_member(table, "env_vars"); vars && vars->is_array()) {
    for (const auto& var : *vars)
      if (var.is_string()) info.env_keys.push_back(var.get<std::string>());
  }
  if (auto bearer = text_member(table, "bearer_token_env_var")) info.env_keys.push_back(*bearer);
  append_keys(table, "http_headers", info.header_keys);
  append_keys(table, "env_http_headers", info.header_keys);
  return info;
}

// User servers come first, then the merged project servers in name order. A project server does
// not hide a user server of the same name; both are listed with their scope.
std::vector<McpServerInfo> list_codex_configured(const std::optional<fs::path>& user_file,
                                                 const std::vector<fs::path>& layers) {
  constexpr const char* kCodexLog = "storage::codex_mcp";
  std::vector<McpServerInfo> out;
  if (user_file) {
    if (auto servers = codex_servers_of(*user_file)) {
      for (const auto& [name, table] : servers->items()) out.push_back(codex_server_info(name, table, "user"));
      LOG_DEBUG(kCodexLog, "[codex_mcp] user servers from {}: {}", user_file->string(), servers->size());
    }
  }
  std::map<std::string, Json> project;
  for (const auto& layer : layers) {
    auto servers = codex_servers_of(layer);
    if (!servers) continue;
    LOG_DEBUG(kCodexLog, "[codex_mcp] project layer {}: {} servers", layer.string(), servers->size());
    // A later layer replaces the whole table of an earlier one, field by field merging does not
    // happen: if the first gives "x" a command and an env and the second gives it only a URL, just
    // the URL remains. Layers therefore have to be passed from weakest to strongest.
    for (const auto& [name, table] : servers->items()) project[name] = table;
  }
  LOG_DEBUG(kCodexLog, "[codex_mcp] project servers (effective): {}", project.size());
  for (const auto& [name, table] : project) out.push_back(codex_server_info(name, table, "project"));
  LOG_DEBUG(kCodexLog, "[codex_mcp] list_codex_configured: {} total", out.size());
  return out;
}

std::vector<McpServerInfo> list_codex_mcp_servers(const std::optional<std::string>& cwd) {
  std::optional<fs::path> user_file;
  if (auto path = codex_config_path()) {
    user_file = *path;
  } else {
    // Only the user scope is lost when the path cannot be determined; project layers are still
    // read.
    LOG_WARN("storage::codex_mcp", "[codex_mcp] codex_config_path error: {}", path.error());
  }
  std::vector<fs::path> layers;
  if (cwd && !cwd->empty()) layers = find_codex_project_layers(*cwd);
  return list_codex_configured(user_file, layers);
}

Result<std::string> add_codex_mcp_server(const std::string& name, const Json& config) {
  auto path = codex_config_path();
  if (!path) return path.err();
  LOG_DEBUG("storage::codex_mcp", "[codex_mcp] add_codex_server: name={}, path={}", name, path->string());
  // Name and config are checked before the file is locked or opened, so a refused server leaves it
  // untouched.
  if (auto st = validate_codex_server_name(name); !st) return st.err();
  if (auto st = validate_codex_server_config(config); !st) return st.err();
  auto edit = open_codex_config(true);
  if (!edit) return edit.err();
  // Has to come before `toml_set`: servers held in an inline table must be in standard form before
  // another one is put beside them.
  if (auto st = ensure_standard_mcp_table(*edit, true, "mcp_servers is not a table"); !st) return st.err();
  TomlItem table;
  table.is_table = true;
  if (auto converted = json_to_toml_item(config, ArrayObjects::AsTables)) table = std::move(*converted);
  if (auto st = toml_set(edit->doc, {"mcp_servers", name}, table); !st) return st.err();
  // The one step that touches the disk; the earlier errors discard the edit in memory.
  if (auto st = write_codex_config(*edit); !st) return st.err();
  LOG_DEBUG("storage::codex_mcp", "[codex_mcp] added server '{}' to {}", name, edit->path.string());
  return fmt::format("Added Codex MCP server '{}'", name);
}

Result<std::string> remove_codex_mcp_server(const std::string& name, const std::string& scope) {
  // Both scope checks come before any file access, so the user's file is not opened for a project
  // server.
  if (scope == "project") return Err{"Project-scope MCP removal is not supported yet"};
  if (scope != "user") return errf("Unknown scope: {}", scope);
  auto path = codex_config_path();
  if (!path) return path.err();
  LOG_DEBUG("storage::codex_mcp", "[codex_mcp] remove_codex_server: name={}, path={}", name, path->string());
  auto edit = open_codex_config(false);
  if (!edit) return edit.err();
  // Covers both an absent `mcp_servers` and one that is no table.
  std::string no_table = fmt::format("No [mcp_servers] table found in {}", edit->path.string());
  if (auto st = ensure_standard_mcp_table(*edit, false, no_table); !st) return st.err();
  auto removed = toml_remove(edit->doc, {"mcp_servers", name});
  if (!removed) return removed.err();
  // Returning here also throws away a conversion from inline to standard form, so a wrong name
  // does not rewrite the file.
  if (!*removed) return errf("Server '{}' not found in [mcp_servers]", name);
  // `edit.text` still holds the removed server, so what is left is found by rendering the edited
  // document and reading it back. Should that fail, the clean-up is passed over and
  // `write_codex_config`, which makes the same check, reports the error.
  auto left = toml_text_to_json(render_toml_document(edit->doc));
  const Json* servers = left ? object_member(*left, "mcp_servers") : nullptr;
  // With the last server gone the empty `[mcp_servers]` table goes too. A later removal then
  // reports that there is no table, while adding creates it again.
  if (servers && servers->is_object() && servers->empty()) {
    if (auto gone = toml_remove(edit->doc, {"mcp_servers"}); !gone) return gone.err();
  }
  if (auto st = write_codex_config(*edit); !st) return st.err();
  LOG_DEBUG("storage::codex_mcp", "[codex_mcp] removed server '{}' from {}", name, edit->path.string());
  return fmt::format("Removed Codex MCP server '{}'", name);
}

}  // namespace qd
