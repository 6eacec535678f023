#pragma once
// The settings `git config --list` printed for a repository, kept while the files they came from are
// unchanged, so that a query need not start git again to read them. A file is known by its identity
// (device, inode, size, modification and change times), and only a reading that no change can have
// overlapped is kept: every file was last modified before the reading by more than a time stamp's
// granularity. Whatever is kept, the copy the queries read holds only the settings the snapshot keeps.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/workspace/git_summary.hpp"

namespace qd {

// The files a repository's settings are read from, whether they exist or not: the repository's and the
// worktree's configuration, the user's and the system's files as the environment names them (`home`,
// `xdg_config_home`, `global`, `system` empty when unset; no system file when `no_system`), every file
// the listing names as an origin or an include (relative includes from the including file's folder),
// and the head when a conditional include depends on the branch.
struct GitConfigLocations {
  std::filesystem::path git_dir;
  std::filesystem::path common_dir;
  std::string home;
  std::string xdg_config_home;
  std::string global;
  std::string system;
  bool no_system = false;
};
std::vector<std::filesystem::path> git_config_sources(const GitConfigLocations& where,
                                                      const std::vector<GitConfigEntry>& entries);

// The settings kept for `key` (the repository and whatever else decides what git reads), when every
// file they came from is as it was.
std::optional<std::vector<GitConfigEntry>> cached_git_config(const std::string& key);
// Keeps a reading started at `started` (a wall-clock time in nanoseconds) when its files allow it.
void keep_git_config(const std::string& key, std::vector<std::filesystem::path> sources,
                     std::vector<GitConfigEntry> entries, long long started);
// The current wall-clock time in nanoseconds, as the file system stamps files.
long long git_config_clock();
void clear_git_config_cache();

}  // namespace qd
