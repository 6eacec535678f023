#pragma once
// What a browser's path or folder argument may name. Every argument of a browser method that names
// something on this computer says, in its command's argument record, which kind of place it names; the
// dispatcher checks each one here before the method's body runs, so a method cannot reach a place its
// record did not declare, and a new method with an undeclared path argument fails the method-table test.
// The window's calls never pass here: its user is the local user.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/boundary/file_guard.hpp"
#include "util/result.hpp"

namespace qd {

enum class PathRole {
  // Not declared: a text that names nothing on this computer. The method-table test refuses it for an
  // argument whose name says path, folder, file, directory, root or working folder.
  None,
  // Declared as no path on this computer although its name says so (an execution mode, a remote path).
  NotLocal,
  // The call's working folder: a project the application knows (a folder the user opened, a configured
  // working directory, a run's folder, or one inside them). Empty means none.
  Project,
  // The working folder of a file command, which the file guard takes as a root only when it is a known
  // project (an unknown one adds no root, and the guard answers for the file).
  FileRoot,
  // A folder the call opens as a project: one that may be a project.
  NewProject,
  // The folder an agent runs in (a run started, imported or looked up there): what the agent does there
  // is its permission flow's, so the folder is kept only out of another account's home and the home's
  // hidden folders. A call that also names a remote host (`RemoteHost`) means a folder of that host.
  RunFolder,
  // A folder the folder picker lists or probes.
  Browse,
  // A file the call reads, through the file guard with the call's working folder.
  ReadFile,
  // A file the call writes, replaces or deletes, through the file guard with the call's working folder;
  // nothing in the data folder.
  WriteFile,
  // A path inside the call's working folder, relative to it (a repository's file).
  ProjectFile,
  // A single file name the body places in its own folder and checks by its own rule.
  Name,
  // A task's output file in the temporary folder.
  TaskOutput,
  // A file the desktop's clipboard named.
  ClipboardFile,
  // A key file that ssh reads here (never served): anywhere but another account's home and the secret files.
  SshKey,
  // The remote host the call's folders belong to, when given.
  RemoteHost,
};

// Whether the role names a place on this computer that the dispatcher checks.
bool is_checked_path_role(PathRole role);

// What the rest of a call says about where its paths are.
struct BrowserCallPlaces {
  // The call's working folder (its `Project` argument), when it gave one.
  std::optional<std::string> cwd;
  // The call names a remote host (its `RemoteHost` argument).
  bool remote = false;
};

// Checks the argument `key` of a browser's call, of value `value`, as `role` says; the refusal text
// otherwise (for a role the guard's own texts: "Access denied: path '{}' is outside allowed
// directories", "... holds secrets", "Path traversal not allowed", ...). Reads the file system.
// A file the guard let through (`ReadFile`, `WriteFile`) is given to `guarded` when there is one, so the
// body that opens it need not guard it again.
Status check_browser_path(PathRole role, std::string_view key, std::string_view value, const BrowserCallPlaces& call,
                          GuardedPath* guarded = nullptr);

// One path argument of a browser's call, as the call gives it: its name, its declared role and its text.
struct BrowserPathArg {
  std::string_view key;
  PathRole role = PathRole::None;
  std::string_view text;
};
// The path check of one call, each argument once: the call's working folder (the first non-empty
// `Project` or `FileRoot`) and whether it names a remote host are read first, then the folders are
// checked, then every other checked role with that folder as one of its roots, in the given order; the
// first refusal. The files the guard let through are added to `checked` (argument name, guarded path)
// when given, so the body opens them without guarding them again.
Status check_browser_call_paths(const std::vector<BrowserPathArg>& args,
                                std::vector<std::pair<std::string, GuardedPath>>* checked = nullptr);

}  // namespace qd
