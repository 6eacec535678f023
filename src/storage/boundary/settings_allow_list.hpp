#pragma once
// The keys of the agents' settings that a signed-in browser may change: one allow-list (in the source)
// of keys whose values are switches, numbers, fixed words, model names, plain texts and permission rules,
// each with the shape its value must have. Every other key, and every key a newer CLI adds until it is
// listed here, is the desktop's: a command, a file or folder, an address, headers, servers, plugins. A
// browser may send back unchanged whatever it was shown, listed or not.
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
// walked to their leaves (a list is one leaf); every leaf added, changed or removed must be listed, and
// an added or changed one must have its key's shape. Refused with "{key} is not a setting a browser may
// change; change it in the desktop app" (the key named as deep as the list goes), "The value of {key}
// is not {a shape} a browser may set; change it in the desktop app", or, for a variable that is not a
// provider's, the refusal of `desktop_only_variable`; " in {where}" follows the key when `where` is given.
Status check_browser_settings_change(const Json& before, const Json& after, SettingsFile file, std::string_view where);

}  // namespace qd
