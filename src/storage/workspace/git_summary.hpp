#pragma once
// The repository summary of the interface (branch, changed files with line counts) built from the
// NUL-separated output of `git status --porcelain=v2` and `git diff --numstat -z HEAD`, and the texts
// the repository queries write or amend themselves: the configuration snapshot git reads in place of
// the repository's own file, submodules with changed content, new files shown in full.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace qd {

struct GitFileStat {
  std::string path;  // as git stores it (UTF-8, unquoted), from the folder the summary was asked for
  std::string status;  // "A", "D", "R", "M", "?" or "m" (a submodule with modified content)
  uint32_t insertions = 0;
  uint32_t deletions = 0;
};

struct GitSummary {
  std::string branch;
  std::vector<GitFileStat> files;
  uint32_t total_files = 0;
  uint32_t total_insertions = 0;
  uint32_t total_deletions = 0;
  // Filter drivers that the repository's own configuration defines, the user's does not, and the
  // attributes name for a listed file: git compared those files without them.
  std::vector<std::string> skipped_filters;
  // Why git did not read the folder as a repository, when it said more than that it is none (another
  // account's checkout, a bare repository), or why a browser may not query it.
  std::string error;
};

// One entry of `git status --porcelain=v2 -z`: X and Y as the short format prints them ("?" for an
// untracked path, a blank for an unchanged side); a folder's path ends with "/". Paths are from the
// work tree's top.
struct GitStatusEntry {
  std::string path;
  char x = ' ';
  char y = ' ';
};
struct GitStatusListing {
  std::string branch;  // empty on a detached head
  std::string head;    // the current commit, empty before the first one
  std::vector<GitStatusEntry> entries;
};
GitStatusListing parse_git_status_v2(std::string_view output);

// One entry of `git diff --numstat -z`: a renamed file under its new name; a binary file counts 0 and 0.
struct GitNumstatEntry {
  std::string path;
  uint32_t insertions = 0;
  uint32_t deletions = 0;
};
std::vector<GitNumstatEntry> parse_git_numstat_z(std::string_view output);

// The line-count entries in their order, each with the status of the same path ("M" when there is
// none), then the untracked paths that have no line counts.
GitSummary build_git_summary(std::string branch, const std::vector<GitNumstatEntry>& numstat,
                             const std::vector<GitStatusEntry>& status);
// `skipped_filters` and `error` only when they say something.
OJson git_summary_to_json(const GitSummary& summary);

// One setting of `git config --list --show-scope --show-origin -z`: no value for a key written
// without "="; `origin` is the file it came from ("" for the command line).
struct GitConfigEntry {
  std::string scope;
  std::string origin;
  std::string key;
  std::optional<std::string> value;
};
std::vector<GitConfigEntry> parse_git_config_listing(std::string_view listing);
// The repository's own settings (its config, the worktree's, what they include) that shape how git
// reads the repository and prints a comparison, as a config file; every other setting is left out.
std::string repository_config_snapshot(const std::vector<GitConfigEntry>& entries);
// The filter drivers the repository's own files give a program and the user's files do not.
std::vector<std::string> repository_only_filters(const std::vector<GitConfigEntry>& entries);
// `diff.submodule` as the last file sets it ("short" when none does).
std::string submodule_diff_format(const std::vector<GitConfigEntry>& entries);

// A path as git prints it with `core.quotePath` off: in C quotes when it holds a control character, a
// quote or a backslash, and in the short status also a space (other bytes as they are); the reverse for
// a printed path, whichever way git quoted it.
std::string git_quoted_path(std::string_view path, bool quote_space);
std::string git_unquoted_path(std::string_view printed);

// A checked-out submodule whose work tree has content its commit does not: modified content, or only
// untracked files. `head` is the submodule's current commit.
struct DirtySubmodule {
  std::string path;
  std::string head;
  bool modified = false;
};
// A path from the work tree's top as seen from `prefix` (a folder from the top, "" or ending in "/"):
// "../" for each folder to climb, as git's short status prints it.
std::string path_from_folder(std::string_view path, std::string_view prefix);

// Git's own lines for them, added to output made with `--ignore-submodules=dirty`: " m"/" ?" in the
// short status; "0 0" line counts and a "-dirty" commit (or "contains modified content" in the log
// format) in a diff against the work tree, for modified content only.
std::string with_dirty_submodules_status(std::string_view short_status, const std::vector<DirtySubmodule>& subs);
std::string with_dirty_submodules_numstat(std::string_view numstat, const std::vector<DirtySubmodule>& subs);
std::string with_dirty_submodules_diff(std::string_view diff, const std::vector<DirtySubmodule>& subs, bool log_format);

// An untracked file read for its line count and its diff: a regular file or a symbolic link (its
// target is its content, as git stores it), up to `kUntrackedFileLimit` bytes.
inline constexpr size_t kUntrackedFileLimit = 4 * 1024 * 1024;
struct UntrackedFile {
  std::string content;
  bool link = false;
  bool executable = false;
  bool binary = false;     // a NUL byte among the first 8,000, git's own test
  bool too_large = false;  // content left empty
};
// Opens the file without following a link in its last component; none for a folder, a device or an
// error.
std::optional<UntrackedFile> read_untracked_file(const std::filesystem::path& path);
// Lines added, as `git diff --numstat` counts them (0 for binary or too large).
uint32_t added_line_count(const UntrackedFile& file);
// The diff of the new file against nothing, as `git diff --no-index /dev/null <path>` prints it.
std::string new_file_diff(std::string_view path, const UntrackedFile& file);

}  // namespace qd
