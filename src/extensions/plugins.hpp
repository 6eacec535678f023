#pragma once
// What the agents' plugin folders and lists hold, read for the interface: the Claude tool's known
// marketplaces, their manifests with install counts and the components of plugins stored inside
// them, the tool's own installed-plugin list; the Codex tool's installed plugins (its own list or its
// plugin cache) and the switch of one plugin in `config.toml`. Changes to Claude plugins are the tool's
// own (commands/plugins runs it); nothing here writes its files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// `plugins` in the Claude tool's folder; none without a home folder.
std::optional<std::filesystem::path> plugins_dir();

// The tool's `plugin list --json` output as `InstalledPlugin` records: {name, description, version,
// scope, enabled, marketplace, pluginId, agent?, projectPath?, other keys...}. Fails with the reader's
// text on anything but an array of such objects (an entry with both `id` and `name` included).
Result<OJson> parse_installed_plugins(std::string_view text);

// Every marketplace of `known_marketplaces.json`: {name, source, install_location, last_updated,
// plugin_count}. Never fails.
OJson list_marketplaces();
// The `plugins` of a marketplace manifest as `MarketplacePlugin` records, or none when it cannot be read or one entry is bad.
std::optional<std::vector<OJson>> read_marketplace_manifest(const std::filesystem::path& path);
// Every plugin the marketplaces offer, with install counts and discovered components, most installed
// first. Never fails.
OJson list_marketplace_plugins();
// The components of a plugin stored in `folder`: {skills, commands, agents, hooks, mcp_servers,
// lsp_servers} (`lsp_servers` from the manifest entry's `lspServers`).
OJson discover_components(const std::filesystem::path& folder, const OJson& lsp_servers);

// Whether a browser may install, enable or update the Claude plugin "name" or "name@marketplace": only one
// found in a known marketplace, stored inside the marketplace's folder, that carries no hooks and no MCP
// or LSP servers (inline in its entry or in its folder). Others are refused: they would start programs
// on this computer at the next session, or cannot be looked into before the tool fetches them.
Status check_browser_plugin(std::string_view plugin);
// Refuses a marketplace source that is empty, longer than 1,024 bytes or holds a shell character.
Status validate_marketplace_source(std::string_view source);
// "user", "project", "local" or "managed".
Status validate_plugin_scope(std::string_view scope);

// One element of the Codex tool's `plugin list --json` `installed` array; none without a text `name`.
std::optional<OJson> codex_plugin_from_cli_entry(const Json& entry);
// The tool's whole answer, or none when it is not an object with an `installed` array.
std::optional<OJson> parse_codex_plugin_list(std::string_view text);
// The installed plugins found in the Codex plugin cache, switched on unless `config.toml` says not.
OJson scan_codex_plugin_cache();
// Sets `plugins."<name>@<marketplace>".enabled` in the user `config.toml`.
Status toggle_codex_plugin(const std::string& plugin_id, bool enabled);

}  // namespace qd
