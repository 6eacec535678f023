#pragma once
// The keys of the agents' settings that a signed-in browser may change: one allow-list (in the source)
// of keys whose values are switches, numbers, fixed words, model names, plain texts, the agents' own
// permission flow (rules, modes, extra folders, the sandbox, approving the project's own MCP servers)
// and environment variables of providers, limits and switches, each with the shape its value must have.
// Every other key, and every key a newer CLI adds until it is listed here, is the desktop's to add or
// change: a command, a file to read, an address, headers, servers, plugins. A browser may send back
// unchanged whatever it was shown, listed or not, and may remove any key but a switch that keeps
// something off.
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// Which allow-list a file's keys are checked against.
enum class SettingsFile {
  ClaudeSettings,  // a `.claude` folder's settings.json and settings.local.json, the user's and a project's
  CodexConfig,     // the Codex `config.toml`, the user's and a project's, each of its `profiles` too
  AgentFile,       // the other files the Claude tool reads as configuration: no key is a browser's
};

// The allow-list a file falls under by its resolved path: the Claude settings and the Codex
// configuration; hooks.json, .mcp.json, .lsp.json, plugin.json, marketplace.json, a plugins folder's
// known_marketplaces.json and installed_plugins.json, and the tool's `.claude.json`. None for any other file.
std::optional<SettingsFile> settings_file_of(const std::filesystem::path& resolved);

// A browser's change from `before` to `after` (whole documents) of a file of that kind. Objects are
// walked to their members. What is added or changed must be listed and have its key's shape; a list off
// the list may lose whole elements of objects (a hook group, a hook, a marketplace's plugin); what is
// removed passes (a removal runs nothing), unless it switched something off (`disableAllHooks`,
// `disabledMcpjsonServers`, a plugin set to false). Every refused key is named, in one message:
// "{key} {reason}" ("hooks adds a hook", "apiKeyHelper names a program this computer runs", "aNewKey is
// not a setting a browser may change", "The value of {key} is not {a shape} a browser may set"), the key
// named as deep as the list goes with " in {where}" after it when `where` is given, joined by "; " and
// followed by "; change it on that computer, or in the desktop window" ("change them" for several).
Status check_browser_settings_change(const Json& before, const Json& after, SettingsFile file, std::string_view where);

}  // namespace qd
