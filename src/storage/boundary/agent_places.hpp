#pragma once
// Where the agents read files, by real path. The CLIs open a project's `.claude/commands/x.md` through
// whatever links lie on the way: when `.claude/commands`, a skill's folder or the file itself is a link
// to `shared/cmds`, the file they expand is `shared/cmds/x.md`, whatever path names it. So a file is
// judged by where it really is: inside a folder an agent expands, reached from the agents' folders of a
// known project (or a folder above it, up to the home) or of the home, links followed, or one of the
// configuration files the agents read there.
#include <filesystem>
#include <optional>
#include <vector>

namespace qd {

// How an agent reads one of its configuration files: the Claude tool's settings, its other JSON
// (`.mcp.json`), the Codex tool's `config.toml`, and a Codex role file (`agents/*.toml`), which the
// tool reads as one more layer of the same configuration.
enum class ConfigLayer { ClaudeSettings, ClaudeJson, CodexConfig, CodexRole };

// The folders whose agents' folders are looked through: the known project folders
// (`known_project_folders`) and `extra` (a call's own working folder), each with the folders above it
// up to the home.
std::vector<std::filesystem::path> agent_place_folders(const std::vector<std::filesystem::path>& extra = {});

// Whether the canonical path is a file an agent expands, found by its real place: a Markdown file inside
// the real folder of a `.claude` folder's commands, skills, agents, output styles or plugins, a
// `.codex` or `.agents` folder's skills or prompts, of `folders` and of the home, with every folder and
// file a link inside them leads to (the walk stops at a depth and a count of entries, and skips `.git`
// and `node_modules`), and the installed plugins' folders the Claude tool's record names. A Markdown link
// inside such a folder makes its target expanded, whatever the target's name.
bool in_expanded_place(const std::filesystem::path& resolved, const std::vector<std::filesystem::path>& folders);

// The configuration layer the canonical path is to an agent: by its name and folder (a `.codex` folder's
// or the Codex home's `agents/**/*.toml` is a role file) or by the real path of the configuration files of
// `folders` and of the home (a `.claude/settings.json` that is a link to elsewhere makes its target the
// settings), and the role files the Codex `config.toml` names (`agents.<role>.config_file`). None for
// any other file; the other files the Claude tool reads as configuration are known by name elsewhere.
std::optional<ConfigLayer> config_layer_at(const std::filesystem::path& resolved,
                                           const std::vector<std::filesystem::path>& folders);

}  // namespace qd
