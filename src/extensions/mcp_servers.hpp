#pragma once
// The MCP servers both agents are configured with, as the interface lists and switches them: the Claude
// tool's four places (`.claude.json` per project and for the user, `settings.json`, a project's
// `.mcp.json`) and the Codex tool's `mcp_servers` tables of `config.toml` and its project layers. Values
// of environment variables and headers never leave the files; arguments that look secret are masked.
// Every write replaces its file atomically and keeps the keys and formatting it does not name.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// One configured MCP server of either agent.
struct McpServerInfo {
  std::string name;
  std::string server_type;
  std::string scope;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  std::vector<std::string> env_keys;
  std::vector<std::string> header_keys;
  std::string agent;
};
// {name, server_type, scope, command, args, url, env_keys, header_keys, agent}, absent texts as null.
OJson mcp_server_info_json(const McpServerInfo& info);
OJson mcp_server_infos_json(const std::vector<McpServerInfo>& infos);

// "***" for an argument whose lower-cased text holds "token", "key", "secret", "bearer", "password" or
// "auth"; any other argument unchanged.
std::string is_secret_like_key(std::string_view arg);

// The Claude record of one entry of an `mcpServers` map.
McpServerInfo claude_server_info(const std::string& name, const Json& entry, const std::string& scope);
// Local (with `cwd`), user (`.claude.json`, then `settings.json` without repeating a user name) and
// project (`.mcp.json` of `cwd`) servers, each map in ascending name order. Never fails.
std::vector<McpServerInfo> list_claude_mcp_servers(const std::optional<std::string>& cwd);
// Sets (`enabled` false) or removes (true) `disabled` of one server entry and rewrites its file with
// sorted keys; the reply message "Enabled MCP server '{}'" / "Disabled MCP server '{}'".
Result<std::string> toggle_claude_mcp_server(const std::string& name, bool enabled, const std::string& scope,
                                             const std::optional<std::string>& cwd);
// Names (ascending) of the user servers of `.claude.json` whose `disabled` is true; empty on any problem.
std::vector<std::string> disabled_claude_mcp_servers();

// The Codex record of one server table, given as its JSON view.
McpServerInfo codex_server_info(const std::string& name, const Json& table, const std::string& scope);
// The user file's servers (ascending names), then the project layers' (a later layer replacing an
// earlier server of the same name). Missing or broken files contribute nothing.
std::vector<McpServerInfo> list_codex_configured(const std::optional<std::filesystem::path>& user_file,
                                                 const std::vector<std::filesystem::path>& layers);
// The servers Codex sees from `cwd`: the user `config.toml` and the repository's project layers.
std::vector<McpServerInfo> list_codex_mcp_servers(const std::optional<std::string>& cwd);
// Checks a server definition and writes it whole under `mcp_servers.<name>` of the user `config.toml`;
// the reply message "Added Codex MCP server '{}'".
Result<std::string> add_codex_mcp_server(const std::string& name, const Json& config);
// Removes `mcp_servers.<name>` (and the table once empty); "Removed Codex MCP server '{}'".
Result<std::string> remove_codex_mcp_server(const std::string& name, const std::string& scope);

}  // namespace qd
