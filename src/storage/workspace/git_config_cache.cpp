/*
 * Remembers parsed git settings in a process-wide map and hands them back only while the files
 * behind them still look the same to `stat`. `git_config_sources` works out which files matter,
 * `keep_git_config` stores their identities beside the settings, and `cached_git_config` compares
 * those identities with fresh ones. One mutex guards the map, and no file is examined while it is
 * held. The start time given to `keep_git_config` is compared with file stamps, so it has to be
 * wall-clock nanoseconds, as `git_config_clock` returns.
 */
#include "storage/workspace/git_config_cache.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace qd {

namespace fs = std::filesystem;

namespace {

// A file that cannot be examined keeps these defaults, so two absences compare equal and a file
// that appears later counts as a change.
struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime = 0;
  long long ctime = 0;
  bool operator==(const FileIdentity&) const = default;
};

long long nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

FileIdentity identity_of(const fs::path& path) {
  struct stat st {};
  FileIdentity id;
  if (::stat(path.c_str(), &st) != 0) return id;
  id = {true, st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
  return id;
}

struct Kept {
  std::vector<fs::path> sources;
  // Parallel to `sources`: the identity at an index belongs to the path at that index.
  std::vector<FileIdentity> identities;
  std::vector<GitConfigEntry> entries;
};

// Several file systems stamp whole seconds or two; a change within that of the reading could leave
// the stamps as they were.
constexpr long long kStampGranularity = 2'000'000'000LL;
constexpr size_t kMaxKept = 64;

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, Kept>& cache() {
  static std::map<std::string, Kept> kept;
  return kept;
}

fs::path home_relative(std::string_view value, const std::string& home) {
  if (value.starts_with("~/") && !home.empty()) return fs::path(home) / std::string(value.substr(2));
  return fs::path(std::string(value));
}

}  // namespace

std::vector<fs::path> git_config_sources(const GitConfigLocations& where, const std::vector<GitConfigEntry>& entries) {
  std::vector<fs::path> files = {where.common_dir / "config", where.common_dir / "config.worktree",
                                 where.git_dir / "config.worktree"};
  if (!where.global.empty()) {
    files.push_back(where.global);
  } else {
    if (!where.home.empty()) files.push_back(fs::path(where.home) / ".gitconfig");
    if (!where.xdg_config_home.empty()) files.push_back(fs::path(where.xdg_config_home) / "git" / "config");
    else if (!where.home.empty()) files.push_back(fs::path(where.home) / ".config" / "git" / "config");
  }
  if (!where.no_system) files.push_back(where.system.empty() ? fs::path("/etc/gitconfig") : fs::path(where.system));
  bool on_branch = false;
  for (const auto& e : entries) {
    if (!e.origin.empty()) files.push_back(e.origin);
    const bool include = e.key == "include.path" || (e.key.starts_with("includeif.") && e.key.ends_with(".path"));
    if (!include || !e.value) continue;
    on_branch = on_branch || e.key.starts_with("includeif.onbranch:");
    fs::path target = home_relative(*e.value, where.home);
    // With origin "/r/.git/config", "extra.inc" becomes "/r/.git/extra.inc".
    if (target.is_relative() && !e.origin.empty()) target = fs::path(e.origin).parent_path() / target;
    files.push_back(target);
  }
  // Switching branches can change which includes apply without touching any configuration file.
  if (on_branch) files.push_back(where.git_dir / "HEAD");
  // `unique` drops only adjacent duplicates, hence the sort.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

std::optional<std::vector<GitConfigEntry>> cached_git_config(const std::string& key) {
  std::vector<fs::path> sources;
  std::vector<FileIdentity> identities;
  {
    std::lock_guard lock(cache_mutex());
    auto it = cache().find(key);
    if (it == cache().end()) return std::nullopt;
    sources = it->second.sources;
    identities = it->second.identities;
  }
  for (size_t i = 0; i < sources.size(); ++i)
    if (identity_of(sources[i]) != identities[i]) return std::nullopt;
  std::lock_guard lock(cache_mutex());
  auto it = cache().find(key);
  // The entry may have been cleared or replaced while the files were examined unlocked; equal
  // identities tie the returned settings to the check just made.
  if (it == cache().end() || it->second.identities != identities) return std::nullopt;
  return it->second.entries;
}

void keep_git_config(const std::string& key, std::vector<fs::path> sources, std::vector<GitConfigEntry> entries,
                     long long started) {
  Kept kept{std::move(sources), {}, std::move(entries)};
  // With a start at 10 s, a file modified at 8.5 s stops the whole reading from being kept, while
  // one modified at 7 s passes. An earlier entry under the key then stays as it was.
  for (const auto& path : kept.sources) {
    FileIdentity id = identity_of(path);
    // A change after the reading moves the modification time away from one this old (the change
    // time, in the identity too, catches a time set back).
    if (id.exists && id.mtime > started - kStampGranularity) return;
    kept.identities.push_back(id);
  }
  std::lock_guard lock(cache_mutex());
  // A full map is emptied entirely, even when `key` is already in it.
  if (cache().size() >= kMaxKept) cache().clear();
  cache()[key] = std::move(kept);
}

long long git_config_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

void clear_git_config_cache() {
  std::lock_guard lock(cache_mutex());
  cache().clear();
}

}  // namespace qd
