#pragma once
// File-system helpers shared by every store: folder creation with owner-only mode and atomic
// replacement of whole files.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace qd {

namespace fs = std::filesystem;

// Creates `path` and its missing parents, each new folder with mode 0700 (a folder made between the
// data folder and a run must not be more open than either), then sets `path` to 0700. Fails with the
// OS text ("Not a directory (os error 20)") when `path` exists and is not a folder.
Status ensure_dir(const fs::path& path);

// Writes `bytes` to `tmp` (created or truncated), flushes it to disk, sets it to `mode` and renames it
// over `target`. A path holding a NUL byte fails the write step with kNulInPathError. Each step's
// failure is a distinct error text chosen by the caller's store:
struct AtomicWriteOptions {
  unsigned mode = 0600;
  // Rename refused with EACCES/EPERM is retried this many times, 50 ms apart; `on_retry(n)` is
  // called before retry n (1-based) so the store can log in its own words.
  int permission_retries = 0;
  std::function<void(int)> on_retry;
  // Called when the mode cannot be set (the write goes on).
  std::function<void(const std::string&)> on_chmod_error;
  // Refuse to replace a symbolic link at the target.
  bool refuse_symlink_target = false;
  // Flush the data to disk before the rename. Only files rebuilt from others (the indexes) go without:
  // a crash may then leave them empty or short, and the next build reads them as damaged.
  bool sync = true;
};
struct AtomicWriteError {
  enum class Step { Write, Rename, SymlinkTarget } step;
  std::string text;  // the OS error text
};
std::optional<AtomicWriteError> write_file_replacing(const fs::path& target, const fs::path& tmp,
                                                      std::string_view bytes, const AtomicWriteOptions& options);

// The same inside the open folder `dir_fd`, `target` and `tmp` relative to it: the temporary file is
// made, renamed and on failure removed in that folder, whatever happens to its path meanwhile.
std::optional<AtomicWriteError> write_file_replacing_at(int dir_fd, const fs::path& target, const fs::path& tmp,
                                                         std::string_view bytes, const AtomicWriteOptions& options);

// Opens `relative` inside the open folder `dir_fd` without following a symbolic link at any step, the
// last one included, and without leaving the folder (a ".." step fails with EXDEV): openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS where the kernel has it, else one O_NOFOLLOW openat per
// component. An empty path opens the folder itself. On failure the descriptor is -1 and errno says why
// (ELOOP for a link met on the way).
Fd open_beneath(int dir_fd, const fs::path& relative, int flags, mode_t mode = 0);
// The folder `relative` inside `dir_fd` (an O_PATH descriptor), opened the same way; with `create`,
// missing folders on the way are made (mode 0777 before the umask).
Fd open_folder_beneath(int dir_fd, const fs::path& relative, bool create);
// For tests: take the component walk even where openat2 exists.
void use_open_beneath_walk(bool always);

// "{name}.{pid}.{nanos}.tmp" beside `target`: the temporary name of settings and run records.
fs::path unique_tmp_path(const fs::path& target);
// Whether `file_name` has the form that `unique_tmp_path` gives a file named `target_name`.
bool is_unique_tmp_name(std::string_view file_name, std::string_view target_name);

// The refusal of a path that holds a NUL byte: no file has such a name, and the operating system would
// read the path only up to that byte, which may name another file.
inline constexpr std::string_view kNulInPathError = "file name contained an unexpected NUL byte";
inline bool has_nul_byte(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Where a replacement of `path` must go so that a symbolic link there (a file kept in a dotfiles
// folder) stays a link: the file the link leads to, or `path` itself when it is no link or leads
// nowhere.
fs::path real_file_path(const fs::path& path);

// Whole-file read; the OS error text on failure.
Result<std::string> read_file(const fs::path& path);
// The same for `path` relative to the open folder `dir_fd`.
Result<std::string> read_file_at(int dir_fd, const std::string& path);
// The same, but a symbolic link at `path` is not followed: it fails with
// "Too many levels of symbolic links (os error 40)".
Result<std::string> read_file_no_follow(const fs::path& path);

// What tells one version of a file from another without reading it: its identity, size and times
// (nanoseconds). A file replaced by a rename gets a new identity; an appended one a new size.
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp_of(const struct stat& st);
// None when the file's metadata cannot be read (links followed).
std::optional<FileStamp> file_stamp(const fs::path& path);

// One entry of a folder listing: its name, its type as the listing gives it (DT_DIR, DT_LNK, ...;
// DT_UNKNOWN on file systems that do not say) and the folder's descriptor for calls relative to it.
struct DirEntry {
  std::string_view name;
  unsigned char type;
  int dir_fd;
};
// Calls `visit` for each entry of `dir` but "." and "..", in listing order. An entry the system fails
// to list is skipped and the listing goes on; only a folder that keeps failing ends it early. False
// when the folder cannot be opened.
bool for_each_dir_entry(const fs::path& dir, const std::function<void(const DirEntry&)>& visit);

}  // namespace qd
