#pragma once
// Edits of the Claude tool's own settings: patches of its user-level `settings.json` and the permission
// rules, the user's in that `settings.json` and a project's in its `.claude/settings.local.json` (user
// rules kept in an older user `settings.local.json` are still shown and move out of it when their list
// is next written). The files stay the tool's: every key the system does not name survives a write, and
// each write replaces the file atomically, owner-only, with its keys sorted and two-space indentation.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// Sets each top-level key of `patch` (an object) in the user `settings.json`, replacing its value whole,
// or removes it for null; returns the whole object as written. Fails with "patch must be a JSON object",
// the strict reader's texts, "Failed to create directory: {}" or "Failed to write: {}"; a failure
// leaves the file as it was. Secret values never reach the log.
Result<Json> apply_cli_config_patch(const Json& patch);

// The rules of a settings object: the text elements of `permissions.allow` and `permissions.deny`
// (empty lists when `permissions` or a list is missing or of another kind).
std::pair<std::vector<std::string>, std::vector<std::string>> extract_permission_rules(const Json& settings);

// `settings.local.json` in the Claude tool's folder, where user rules were once kept (the CLI does not
// read it); none without a home folder.
std::optional<std::filesystem::path> user_local_settings_path();
// `.claude/settings.local.json` of a project, after checking that the folder is absolute, exists and
// resolves, and that neither `.claude` nor the file is a symbolic link (each with its error text).
Result<std::filesystem::path> project_local_settings_path(const std::string& cwd);

// Longest rule accepted, in characters after trimming.
inline constexpr size_t kMaxPermissionRuleChars = 2000;

// `CliPermissions`: the user's (those of `settings.json`, then those only the older user file holds) and
// (with `cwd`) the project's rules; a project problem becomes `projectError`, while a user file that
// cannot be used fails the call.
Result<OJson> get_cli_permissions(const std::optional<std::string>& cwd);
// Replaces one list ("allow" or "deny") of one scope ("user" or "project") with the cleaned `rules`
// (trimmed, empty ones and repeats dropped). A `permissions` member that is not an object is refused,
// so the file is never damaged.
Status update_cli_permissions(const std::string& scope, const std::string& category,
                              const std::vector<std::string>& rules, const std::optional<std::string>& cwd);

}  // namespace qd
