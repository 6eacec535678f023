#include "storage/leftovers.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/dirs.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "storage::leftovers";

// The files that are replaced through `unique_tmp_path`: settings in the data folder, the record,
// a fork's copied log and an import's kept state in a run's folder.
constexpr std::string_view kDataFolderTargets[] = {"settings.json"};
constexpr std::string_view kRunFolderTargets[] = {"meta.json", "events.jsonl", "cli-import-state.json"};
// Fixed temporary names in the data folder: the favourites file's, and the indexes' and the run
// stamps' (each file with its extension replaced by "tmp").
constexpr std::string_view kDataFolderFixedNames[] = {"prompt-favorites.json.tmp", "run-index.tmp",
                                                      "run-index-manifest.tmp",   "prompt-index.tmp",
                                                      "prompt-index-manifest.tmp", "run-stamps.tmp"};

// The process id and time in a `unique_tmp_path` name ("{target}.{pid}.{nanos}.tmp"); a number too
// long for 64 bits reads as the largest, which names no process of ours.
struct TmpOrigin {
  uint64_t pid = 0;
  uint64_t nanos = 0;
};

TmpOrigin tmp_origin(std::string_view name, std::string_view target) {
  auto digits = name.substr(target.size() + 1, name.size() - target.size() - 5);
  auto dot = digits.find('.');
  auto number = [](std::string_view text) {
    uint64_t value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{}) return UINT64_MAX;
    return value;
  };
  return {number(digits.substr(0, dot)), number(digits.substr(dot + 1))};
}

// `own` says which temporary names belong to writes of this process still in progress.
bool is_leftover(std::string_view name, std::span<const std::string_view> targets,
                 std::span<const std::string_view> fixed, const std::function<bool(const TmpOrigin&)>& own) {
  for (auto target : targets)
    if (is_unique_tmp_name(name, target)) return !own || !own(tmp_origin(name, target));
  for (auto f : fixed)
    if (name == f) return true;
  return false;
}

struct Removal {
  size_t removed = 0;
  bool clean = true;  // nothing of the kind is left: none kept as a write in progress, none failed
};

// Removes the leftovers among the regular files of one folder.
Removal remove_leftovers(const fs::path& dir, std::span<const std::string_view> targets,
                         std::span<const std::string_view> fixed,
                         const std::function<bool(const TmpOrigin&)>& own = {}) {
  Removal out;
  out.clean = for_each_dir_entry(dir, [&](const DirEntry& entry) {
    if (!is_leftover(entry.name, targets, fixed, own)) {
      // A write of this process in progress, which a crash would leave behind.
      for (auto target : targets)
        if (is_unique_tmp_name(entry.name, target)) out.clean = false;
      return;
    }
    std::string name(entry.name);
    struct stat st {};
    if (::fstatat(entry.dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    if (::unlinkat(entry.dir_fd, name.c_str(), 0) != 0) {
      LOG_WARN(kLog, "[storage/leftovers] could not remove {}: {}", (dir / name).string(), os_error_text(errno));
      out.clean = false;
      return;
    }
    LOG_DEBUG(kLog, "[storage/leftovers] removed {}", (dir / name).string());
    ++out.removed;
  }) && out.clean;
  return out;
}

bool is_real_folder(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void tidy_data_dir() {
  const fs::path runs = runs_dir();
  if (is_real_folder(runs)) ::chmod(runs.c_str(), 0700);
  size_t removed = remove_leftovers(data_dir(), kDataFolderTargets, kDataFolderFixedNames).removed;
  if (removed > 0) LOG_INFO(kLog, "[storage/leftovers] removed {} temporary files of interrupted writes", removed);
}

bool sweep_run_leftovers(uint64_t own_pid, uint64_t started_nanos, std::stop_token stop, RunStampMap* stamps) {
  const fs::path runs = runs_dir();
  auto own = [own_pid, started_nanos](const TmpOrigin& origin) {
    return origin.pid == own_pid && origin.nanos >= started_nanos;
  };
  const int64_t now_ns = static_cast<int64_t>(unix_nanos_now());
  size_t removed = 0;
  bool changed = false;
  for_each_dir_entry(runs, [&](const DirEntry& entry) {
    if (stop.stop_requested()) return;
    std::string name(entry.name);
    struct stat st {};
    if (::fstatat(entry.dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
    const fs::path run = runs / name;
    // Taken before the folder is read: a leftover made after it changes the folder's stamp.
    const FileStamp stamp = file_stamp_of(st);
    KeptRunStamps* kept = nullptr;
    if (stamps) {
      kept = &(*stamps)[name];
      if (kept->clean_folder == stamp) return;
    }
    const Removal removal = remove_leftovers(run, kRunFolderTargets, {}, own);
    removed += removal.removed;
    if (!kept) return;
    const auto clean = removal.clean && stamp_settled(stamp, now_ns) ? std::optional(stamp) : std::nullopt;
    changed = changed || clean != kept->clean_folder;
    kept->clean_folder = clean;
  });
  if (removed > 0) LOG_INFO(kLog, "[storage/leftovers] removed {} temporary files of interrupted writes", removed);
  return changed;
}

}  // namespace qd
