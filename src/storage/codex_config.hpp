#pragma once
// The Codex tool's own files: where its home folder is, its `config.toml` (read as JSON, edited in place
// with the lossless TOML editor so the user's comments and layout survive) with the project layers of a
// repository, and its `hooks.json`. Every write replaces the file atomically and owner-only.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// `CODEX_HOME` when set and not empty (then it must be an existing folder, made canonical; there is no
// fallback), else `.da-deva` in the home folder, or `.vq-code` when only that one exists, or, when
// neither does, the Codex CLI's own `.codex` (which need not exist yet).
Result<std::filesystem::path> codex_home_dir();
// `config.toml` in the Codex home folder.
Result<std::filesystem::path> codex_config_path();
// `hooks.json` in the Codex home folder.
Result<std::filesystem::path> codex_hooks_path();

// The configuration as a JSON object and, when it could not be read, the reason (the object is then
// empty). A missing file is no error.
std::pair<Json, std::optional<std::string>> load_codex_config();
// Sets (or, for null, removes) each top-level key of `patch`, changing nothing else of the file;
// returns the configuration read back.
Result<Json> update_codex_config(const Json& patch);
// Sets the switch `name` of the `features` table to `enabled`, or removes it for none; an inline
// `features` table becomes a standard one first. Returns the configuration read back.
Result<Json> set_codex_feature(const std::string& name, std::optional<bool> enabled);

// The `.codex/config.toml` of each folder from the repository root (the nearest folder at or above
// `cwd` holding a `.git` entry) down to `cwd` itself, as the Codex CLI reads them; outside a
// repository, `cwd`'s alone; never the user's own file (a project in the home folder).
std::vector<std::filesystem::path> find_codex_project_layers(const std::filesystem::path& cwd);
// The project layers' top-level keys merged in walk order, a deeper layer replacing a key whole.
Json get_project_codex_config(const std::string& cwd);

// {"hooks": object, "warning"?: text}: the `hooks` object of `hooks.json`, empty with a warning when
// the file or its `hooks` is damaged.
OJson get_codex_hooks();
// Replaces the `hooks` member of `hooks.json`, keeping its other top-level keys; returns `hooks`.
Result<Json> update_codex_hooks(const Json& hooks);

}  // namespace qd
