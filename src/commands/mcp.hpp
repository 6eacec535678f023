#pragma once
// The MCP commands of both agents and the registry search: listing, switching, adding and removing
// Claude servers (adding and removing through the CLI's `mcp` subcommand, one run at a time), the
// Codex servers of `config.toml`, and the public registry's search and health check. The browser rows
// call the same bodies.
#include <map>
#include <optional>
#include <span>
#include <string>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "extensions/mcp_registry.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

struct CommandCaches;

// The record of add_mcp_server, which its body takes as it is read.
struct AddMcpServerInput {
  std::string name;
  std::string transport;
  std::string scope;
  std::optional<std::string> cwd;
  std::optional<std::string> config_json;
  std::optional<std::string> url;
  std::map<std::string, std::string> env_vars;
  // The CLI receives one header option per entry.
  std::map<std::string, std::string> headers;
  template <class V>
  void visit(V& v) {
    v.text("name", name);
    v.text("transport", transport);
    v.text("scope", scope);
    v.text("cwd", cwd, PathRole::Project);
    v.text("config_json", config_json);
    v.text("url", url);
    v.text_map("env_vars", env_vars);
    v.text_map("headers", headers);
  }
};

namespace cmd {

OJson list_configured_mcp_servers(const std::optional<std::string>& cwd);
Result<OJson> toggle_mcp_server_config(const std::string& name, bool enabled, const std::string& scope,
                                       const std::optional<std::string>& cwd);
OJson get_disabled_mcp_servers();
Task<Result<OJson>> add_mcp_server(AddMcpServerInput input);
Task<Result<OJson>> remove_mcp_server(std::string name, std::string scope, std::optional<std::string> cwd);
OJson list_codex_mcp_servers(const std::optional<std::string>& cwd);
Result<OJson> add_codex_mcp_server(const std::string& name, const Json& config);
Result<OJson> remove_codex_mcp_server(const std::string& name, const std::string& scope);
// Blocking (the registry request): run on the blocking pool.
Result<OJson> search_mcp_registry(McpRegistryCaches& caches, const std::string& query, std::optional<uint32_t> limit,
                                  const std::optional<std::string>& cursor);
OJson check_mcp_registry_health(McpRegistryCaches& caches);
// The same for a task, on the blocking pool; callers that ask while a check is under way share it.
Task<OJson> check_mcp_registry_health_shared(Runtime& rt, CommandCaches& caches);

}  // namespace cmd

// The arguments of the CLI's `mcp add` / `add-json` for `input`, or the refusal (the checks that need no
// process); `env_vars` travel inside the server's JSON definition, never in the CLI's environment.
Result<std::vector<std::string>> mcp_add_arguments(const AddMcpServerInput& input);

// A browser's `add_mcp_server`: a "stdio" server, a definition that starts a program or runs a helper,
// and variables a browser may not set are refused (storage/boundary/browser_writes.hpp); "http" and "sse"
// servers pass.
Status check_browser_mcp_input(const AddMcpServerInput& input);

// The commands' argument records.
struct McpListArgs {
  std::optional<std::string> cwd;
  template <class V>
  void visit(V& v) {
    v.text("cwd", cwd, PathRole::Project);
  }
};
// A name in a scope and the working folder a project scope needs: remove_mcp_server,
// remove_codex_mcp_server (which has no use for the folder) and the plugin verbs.
struct ScopedNameArgs {
  std::string name;
  std::string scope;
  std::optional<std::string> cwd;
  template <class V>
  void visit(V& v) {
    v.text("name", name);
    v.text("scope", scope);
    v.text("cwd", cwd, PathRole::Project);
  }
};
// A browser's absent switch is on; one that is no boolean is refused, so the text "false" never switches
// a server on.
struct ToggleMcpServerArgs {
  std::string name;
  bool enabled = true;
  std::string scope;
  std::optional<std::string> cwd;
  template <class V>
  void visit(V& v) {
    v.text("name", name);
    v.flag("enabled", enabled, {.browser_default = true, .typed_error = true});
    v.text("scope", scope);
    v.text("cwd", cwd, PathRole::Project);
  }
};
// A browser's absent configuration is an empty one.
struct AddCodexMcpServerArgs {
  std::string name;
  Json config;
  template <class V>
  void visit(V& v) {
    v.text("name", name);
    v.value("config", config, ValueRule::OrEmpty);
  }
};
struct SearchMcpRegistryArgs {
  std::string query;
  std::optional<uint32_t> limit;
  std::optional<std::string> cursor;
  template <class V>
  void visit(V& v) {
    v.text("query", query);
    v.integer("limit", limit);
    v.text("cursor", cursor);
  }
};
std::span<const CommandSpec> mcp_commands();

}  // namespace qd
