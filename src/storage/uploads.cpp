/*
 * Keeps the files attached to runs in one folder per run below a common root. `ensure_uploads_dir`
 * makes the folder and returns the path that `write_upload` takes as its `dir`. Files leave in two
 * ways: `remove_run_uploads` drops a run's whole folder, and `prune_old_uploads` goes through all
 * run folders and removes files by their modification time.
 */
#include "storage/uploads.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/dirs.hpp"
#include "storage/runs.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "storage::uploads";

std::filesystem::path uploads_root() { return data_dir() / "uploads"; }

std::chrono::system_clock::time_point modified_at(const struct stat& st) {
  auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace

std::filesystem::path uploads_dir(std::string_view run_id) {
  // The same refusal as a run's own folder: an id that names no run gives a path nothing can be
  // created under.
  if (!is_valid_run_id(run_id)) return run_dir(run_id);
  return uploads_root() / std::filesystem::path(std::string(run_id));
}

Result<std::filesystem::path> ensure_uploads_dir(std::string_view run_id) {
  auto dir = uploads_dir(run_id);
  if (auto made = ensure_dir(dir); !made) return made.err();
  return dir;
}

Result<std::filesystem::path> write_upload(const std::filesystem::path& dir, std::string_view name,
                                           std::string_view bytes) {
  auto path = dir / std::filesystem::path(std::string(name));
  AtomicWriteOptions options;
  options.mode = 0600;
  options.refuse_symlink_target = true;
  if (auto failed = write_file_replacing(path, unique_tmp_path(path), bytes, options)) return Err{failed->text};
  return path;
}

Status remove_run_uploads(std::string_view run_id) {
  // Without this return, `uploads_dir` would hand back the path from `run_dir` for a bad id, and
  // `remove_all` would be aimed at that. A bad id counts as success because it has no uploads.
  if (!is_valid_run_id(run_id)) return {};
  std::error_code ec;
  std::filesystem::remove_all(uploads_dir(run_id), ec);
  if (ec) return Err{os_error_text(ec.value())};
  return {};
}

size_t prune_old_uploads(std::chrono::system_clock::time_point now, std::chrono::system_clock::duration max_age) {
  const auto root = uploads_root();
  // With `now` at hour 100 and a `max_age` of 30 hours the cutoff is hour 70: a file changed at
  // hour 69 goes, one changed exactly at hour 70 stays.
  const auto cutoff = now - max_age;
  size_t removed = 0;
  std::vector<std::string> run_folders;
  // The names are collected first, so that nothing is removed from a folder while it is being
  // listed.
  for_each_dir_entry(root, [&](const DirEntry& entry) { run_folders.emplace_back(entry.name); });
  for (const auto& name : run_folders) {
    const auto folder = root / name;
    struct stat st {};
    // `lstat` does not follow links, so a link to a folder is treated as a stray entry and its
    // target is not entered.
    if (::lstat(folder.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      // Nothing but run folders belongs here; a stray file or link ages out like an upload.
      if (modified_at(st) < cutoff && ::unlink(folder.c_str()) == 0) ++removed;
      continue;
    }
    std::vector<std::string> files;
    size_t kept = 0;
    for_each_dir_entry(folder, [&](const DirEntry& entry) {
      struct stat fst {};
      // An entry that can no longer be examined is not counted as kept, so a file that vanished
      // meanwhile does not hold the folder back.
      if (::fstatat(entry.dir_fd, std::string(entry.name).c_str(), &fst, AT_SYMLINK_NOFOLLOW) != 0) return;
      // A sub-folder counts as kept whatever its age, and its contents are not looked at.
      if (!S_ISDIR(fst.st_mode) && modified_at(fst) < cutoff)
        files.emplace_back(entry.name);
      else
        ++kept;
    });
    for (const auto& file : files) {
      if (::unlink((folder / file).c_str()) == 0) {
        ++removed;
      } else {
        ++kept;
        LOG_WARN(kLog, "[uploads] failed to remove old upload {}: {}", (folder / file).string(), os_error_text(errno));
      }
    }
    // `rmdir` refuses a folder that is not empty, so a file added since the listing survives even
    // when the count is 0; that is why the result can be ignored.
    if (kept == 0) ::rmdir(folder.c_str());
  }
  if (removed > 0) LOG_DEBUG(kLog, "[uploads] removed {} uploads older than {}h", removed,
                             std::chrono::duration_cast<std::chrono::hours>(max_age).count());
  return removed;
}

}  // namespace qd
