/*
 * Decides whether a path argument from a browser may be used, by the kind of place its role
 * declares. check_browser_call_paths first gathers the working folder and the remote flag from all
 * arguments, then sends each checked one through check_browser_path. There, most folder roles are
 * resolved and bounded by check_folder, while file roles go to the file guard with the working
 * folder as context. The first failure ends the call. Refusals worded here are logged on the way
 * out; errors from the guard or from task_output_path are returned as they came.
 */
#include "storage/boundary/browser_paths.hpp"

#include <system_error>

#include "storage/boundary/file_guard.hpp"
#include "storage/boundary/project_folders.hpp"
#include "storage/dirs.hpp"
#include "storage/workspace/attachment_files.hpp"
#include "storage/workspace/memory_files.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::files";

Err refusal(std::string text) {
  LOG_WARN(kLog, "[files] browser path refused: {}", text);
  return Err{std::move(text)};
}

// Compares whole path components, so "a/../b" is caught and "a..b" is not. It has to see the text
// before it is resolved, because making a path canonical folds the ".." away.
bool has_parent_step(const fs::path& path) {
  for (const auto& part : path)
    if (part == "..") return true;
  return false;
}

// The absolute, link-free form of a folder that may not exist yet: its nearest existing ancestor made
// canonical, the missing rest (which holds no link, since it does not exist) appended.
fs::path resolve_folder(std::string_view value) {
  std::error_code ec;
  fs::path path = fs::absolute(fs::path(std::string(value)), ec);
  if (ec) path = fs::path(std::string(value));
  fs::path rest;
  for (fs::path at = path;; at = at.parent_path()) {
    // With only /home/u existing, /home/u/new/sub fails twice while rest grows to "sub" and then
    // "new/sub"; /home/u then resolves and the two are joined. An empty rest is not appended,
    // since that would add a trailing separator.
    if (auto c = fs::canonical(at, ec); !ec) return rest.empty() ? c : c / rest;
    // The root is its own parent and a relative path shrinks to nothing, so either one ends the
    // climb.
    if (at == at.parent_path() || at.empty()) return path;
    rest = rest.empty() ? at.filename() : at.filename() / rest;
  }
}

// Another account's home, then the homes' hidden files and the agents' folders beyond their listed parts.
Status folder_bounds(const fs::path& canonical, std::string_view input) {
  if (auto refused = other_account_home_refusal(canonical, input)) return refusal(std::move(*refused));
  if (auto refused = browser_reach_refusal(canonical, input)) return refusal(std::move(*refused));
  return {};
}

Status check_folder(PathRole role, std::string_view value) {
  if (has_parent_step(fs::path(std::string(value)))) return refusal("Path traversal not allowed");
  // A bare "~" is accepted as it stands: resolve_folder expands no tilde and would take it for an
  // entry of the current directory.
  if (role == PathRole::Browse && value == "~") return {};
  const fs::path folder = resolve_folder(value);
  if (auto st = folder_bounds(folder, value); !st) return st;
  // A Project must already be known to the application, a NewProject only has to qualify as one;
  // RunFolder and Browse need no more than the bounds above.
  if (role == PathRole::Project && !is_known_working_folder(folder, FileAsker::Browser))
    return refusal(
        fmt::format("Access denied: folder '{}' is not a project opened in this app; open it as a project first", value));
  if (role == PathRole::NewProject && !is_project_folder(folder, FileAsker::Browser))
    return refusal(fmt::format("Not a project folder: {}", value));
  return {};
}

}  // namespace

bool is_checked_path_role(PathRole role) {
  return role != PathRole::None && role != PathRole::NotLocal && role != PathRole::Name && role != PathRole::RemoteHost;
}

Status check_browser_path(PathRole role, std::string_view key, std::string_view value, const BrowserCallPlaces& call,
                          GuardedPath* guarded_out) {
  if (!is_checked_path_role(role)) return {};
  // System calls end a path at its first NUL, so the file opened could differ from the text that
  // was checked.
  if (has_nul_byte(value)) return refusal(fmt::format("Invalid {}: {}", key, kNulInPathError));
  switch (role) {
    case PathRole::Project:
      if (value.empty()) return {};
      return check_folder(role, value);
    case PathRole::FileRoot:
      return {};
    case PathRole::RunFolder:
      if (call.remote) return {};
      return check_folder(role, value);
    case PathRole::NewProject:
    case PathRole::Browse:
      return check_folder(role, value);
    case PathRole::ReadFile:
    case PathRole::WriteFile: {
      auto guarded = guard_file_path(value, call.cwd, FileAsker::Browser);
      if (!guarded) return guarded.err();
      // Tested on the resolved path against the equally resolved data folder, so a link leading
      // into that folder is refused too.
      if (role == PathRole::WriteFile && path_within(guarded->resolved, canonicalize_best_effort(data_dir())))
        return refusal(fmt::format("Access denied: path '{}' is an application record", value));
      // Filled only after every test has passed; a refusal leaves the caller's object untouched.
      if (guarded_out) *guarded_out = std::move(*guarded);
      return {};
    }
    case PathRole::ProjectFile: {
      if (!call.cwd) return {};
      const fs::path file{std::string(value)};
      // With the working folder /home/u/app, "src/a.cpp" is guarded as /home/u/app/src/a.cpp. The
      // guarded path is not handed back for this role.
      const fs::path full = file.is_absolute() ? file : fs::path(*call.cwd) / file;
      auto guarded = guard_file_path(full.string(), call.cwd, FileAsker::Browser);
      if (!guarded) return guarded.err();
      return {};
    }
    case PathRole::TaskOutput: {
      auto checked = task_output_path(value);
      if (!checked) return checked.err();
      return {};
    }
    case PathRole::ClipboardFile:
      if (!clipboard_named(fs::path(std::string(value))))
        return refusal(fmt::format("Access denied: path '{}' was not named by the clipboard", value));
      return {};
    case PathRole::SshKey: {
      std::string text(value);
      // Dropping only the tilde keeps the slash: "~/keys/id" under /home/u becomes
      // /home/u/keys/id. Forms such as "~name" are not expanded.
      if (auto home = home_dir(); home && (text == "~" || text.starts_with("~/"))) text = home->string() + text.substr(1);
      if (has_parent_step(fs::path(text))) return refusal("Path traversal not allowed");
      const fs::path key_file = resolve_folder(text);
      if (auto refused = other_account_home_refusal(key_file, value)) return refusal(std::move(*refused));
      if (holds_secrets(key_file)) return refusal(fmt::format("Access denied: path '{}' holds secrets", value));
      return {};
    }
    case PathRole::None:
    case PathRole::NotLocal:
    case PathRole::Name:
    case PathRole::RemoteHost:
      break;
  }
  return {};
}

Status check_browser_call_paths(const std::vector<BrowserPathArg>& args,
                                std::vector<std::pair<std::string, GuardedPath>>* checked) {
  const auto is_folder = [](PathRole role) { return role == PathRole::Project || role == PathRole::FileRoot; };
  BrowserCallPlaces call;
  for (const auto& a : args) {
    // The first non-empty folder wins; a later one is still checked but does not become the root.
    if (is_folder(a.role) && !a.text.empty() && !call.cwd) call.cwd = std::string(a.text);
    if (a.role == PathRole::RemoteHost && !a.text.empty()) call.remote = true;
  }
  // The working folder first: the files are checked with it as one of their roots.
  for (bool folders : {true, false}) {
    for (const auto& a : args) {
      if (!is_checked_path_role(a.role) || is_folder(a.role) != folders) continue;
      GuardedPath guarded;
      if (auto st = check_browser_path(a.role, a.key, a.text, call, &guarded); !st) return st;
      // Only ReadFile and WriteFile fill the guarded path, so other roles add no entry. Entries
      // from earlier arguments stay in the list when a later one is refused.
      if (checked && !guarded.resolved.empty()) checked->emplace_back(std::string(a.key), std::move(guarded));
    }
  }
  return {};
}

}  // namespace qd
