#include "util/fs.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "util/fd.hpp"
#include "util/folder_listing.hpp"
#include "util/time.hpp"

namespace qd {

namespace {

// Makes `path` with mode 0700 after its missing parents, nearest to the root first.
int make_folders(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  auto parent = path.parent_path();
  if (!parent.empty() && parent != path)
    if (int err = make_folders(parent); err != 0) return err;
  // Another process may create it meanwhile; that counts as created.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace

Status ensure_dir(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Err{os_error_text(ENOTDIR)};
  } else if (int err = make_folders(path.lexically_normal()); err != 0) {
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Err{os_error_text(err)};
  }
  ::chmod(path.c_str(), 0700);
  return {};
}

fs::path unique_tmp_path(const fs::path& target) {
  auto name = target.filename().string();
  return target.parent_path() / fmt::format("{}.{}.{}.tmp", name, ::getpid(), unix_nanos_now());
}

bool is_unique_tmp_name(std::string_view name, std::string_view target) {
  if (!name.starts_with(target) || !name.ends_with(".tmp")) return false;
  name = name.substr(target.size(), name.size() - target.size() - 4);
  // ".{pid}.{nanos}": two runs of digits, each after a dot.
  for (int part = 0; part < 2; ++part) {
    if (name.empty() || name.front() != '.') return false;
    name.remove_prefix(1);
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0) return false;
    name.remove_prefix(digits);
  }
  return name.empty();
}

int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

std::optional<AtomicWriteError> write_file_replacing(const fs::path& target, const fs::path& tmp,
                                                      std::string_view bytes, const AtomicWriteOptions& options) {
  return write_file_replacing_at(AT_FDCWD, target, tmp, bytes, options);
}

std::optional<AtomicWriteError> write_file_replacing_at(int dir_fd, const fs::path& target, const fs::path& tmp,
                                                         std::string_view bytes, const AtomicWriteOptions& options) {
  if (has_nul_byte(target.native()) || has_nul_byte(tmp.native()))
    return AtomicWriteError{AtomicWriteError::Step::Write, std::string(kNulInPathError)};
  if (options.refuse_symlink_target) {
    struct stat st {};
    if (::fstatat(dir_fd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return AtomicWriteError{AtomicWriteError::Step::SymlinkTarget, "target is a symbolic link"};
  }
  // Created with the final mode (or stricter, through the umask), so the bytes are never readable by more
  // people than the finished file allows, even before the fchmod below.
  int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, options.mode & 0777);
  if (fd < 0) return AtomicWriteError{AtomicWriteError::Step::Write, os_error_text(errno)};
  int err = write_all(fd, bytes);
  // The data must be on disk before the rename makes it the file's content; otherwise a crash right
  // after the rename could leave an empty file where the old one was.
  if (err == 0 && options.sync && ::fsync(fd) != 0) err = errno;
  if (::fchmod(fd, options.mode) != 0 && options.on_chmod_error) options.on_chmod_error(os_error_text(errno));
  ::close(fd);
  if (err != 0) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return AtomicWriteError{AtomicWriteError::Step::Write, os_error_text(err)};
  }
  // A rename over an existing file makes ext4 write the new data out at once, its guard for writers that
  // skip the flush (several milliseconds for a cache of a few hundred KB). A file that goes without the
  // flush swaps names with the old one instead, as atomically, and the old one is dropped.
  struct stat target_st {};
  if (!options.sync && ::fstatat(dir_fd, target.c_str(), &target_st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(target_st.st_mode) &&
      ::renameat2(dir_fd, tmp.c_str(), dir_fd, target.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return std::nullopt;
  }
  for (int attempt = 0;; ++attempt) {
    if (::renameat(dir_fd, tmp.c_str(), dir_fd, target.c_str()) == 0) return std::nullopt;
    int e = errno;
    if ((e == EACCES || e == EPERM) && attempt < options.permission_retries) {
      if (options.on_retry) options.on_retry(attempt + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return AtomicWriteError{AtomicWriteError::Step::Rename, os_error_text(e)};
  }
}

namespace {

// Cleared when the kernel turns out to lack openat2 (before 5.6, or hidden by a seccomp filter).
std::atomic<bool> openat2_usable{true};
std::atomic<bool> walk_only{false};

// One openat per component, none of them a link: intermediate ones as folders, the last with `flags`.
Fd open_walking(int dir_fd, const fs::path& relative, int flags, mode_t mode) {
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    // A step up could leave the folder, as RESOLVE_BENEATH would refuse it.
    if (name == ".." || name == "/") {
      errno = EXDEV;
      return Fd{};
    }
    parts.push_back(name);
  }
  if (parts.empty()) parts.emplace_back(".");
  Fd current;
  int at = dir_fd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return Fd{};
    current = std::move(next);
    at = current.fd;
  }
  return Fd(::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

}  // namespace

Fd open_beneath(int dir_fd, const fs::path& relative, int flags, mode_t mode) {
  if (has_nul_byte(relative.native())) {
    errno = EINVAL;
    return Fd{};
  }
  if (openat2_usable.load(std::memory_order_relaxed) && !walk_only.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const char* path = relative.empty() ? "." : relative.c_str();
    // EAGAIN: a rename elsewhere raced the lookup; it is safe to ask again.
    for (int attempt = 0; attempt < 8; ++attempt) {
      long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
      if (fd >= 0) return Fd(static_cast<int>(fd));
      if (errno == EAGAIN) continue;
      // A seccomp filter that does not know the call may answer EPERM; the walk is as safe.
      if (errno == EPERM) return open_walking(dir_fd, relative, flags, mode);
      if (errno != ENOSYS) return Fd{};
      openat2_usable.store(false, std::memory_order_relaxed);
      break;
    }
    if (openat2_usable.load(std::memory_order_relaxed)) {
      errno = EAGAIN;
      return Fd{};
    }
  }
  return open_walking(dir_fd, relative, flags, mode);
}

Fd open_folder_beneath(int dir_fd, const fs::path& relative, bool create) {
  Fd whole = open_beneath(dir_fd, relative, O_PATH | O_DIRECTORY);
  if (whole.fd >= 0 || errno != ENOENT || !create) return whole;
  Fd current(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (current.fd < 0) return current;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    Fd next = open_beneath(current.fd, part, O_PATH | O_DIRECTORY);
    if (next.fd < 0 && errno == ENOENT) {
      // Another process may create it meanwhile; that counts as created.
      if (::mkdirat(current.fd, part.c_str(), 0777) != 0 && errno != EEXIST) return Fd{};
      next = open_beneath(current.fd, part, O_PATH | O_DIRECTORY);
    }
    if (next.fd < 0) return next;
    current = std::move(next);
  }
  return current;
}

void use_open_beneath_walk(bool always) { walk_only.store(always, std::memory_order_relaxed); }

fs::path real_file_path(const fs::path& path) {
  std::error_code ec;
  auto target = fs::canonical(path, ec);
  return ec ? path : target;
}

namespace {

Result<std::string> read_whole_file(int dir_fd, const char* path, int extra_flags) {
  int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | extra_flags);
  if (fd < 0) return Err{os_error_text(errno)};
  auto fail = [fd](int e) -> Result<std::string> {
    ::close(fd);
    return Err{os_error_text(e)};
  };
  std::string out;
  // A regular file is read straight into a string of its size; whatever else, and whatever a file
  // grew by meanwhile, follows in pieces.
  struct stat st {};
  size_t expected = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
  out.resize(expected);
  size_t got = 0;
  while (got < expected) {
    ssize_t n = ::read(fd, out.data() + got, expected - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  if (got == expected) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Listing errors in a row after which a folder counts as unreadable from there on.
constexpr int kMaxListingFailures = 16;

}  // namespace

Result<std::string> read_file(const fs::path& path) { return read_whole_file(AT_FDCWD, path.c_str(), 0); }

Result<std::string> read_file_at(int dir_fd, const std::string& path) { return read_whole_file(dir_fd, path.c_str(), 0); }

FileStamp file_stamp_of(const struct stat& st) {
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_stamp_of(st);
}

Result<std::string> read_file_no_follow(const fs::path& path) {
  return read_whole_file(AT_FDCWD, path.c_str(), O_NOFOLLOW);
}

FolderListing::FolderListing(const fs::path& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (!stream) return;
  stream_ = stream;
  fd_ = ::dirfd(stream);
}

FolderListing::~FolderListing() {
  if (stream_) ::closedir(static_cast<DIR*>(stream_));
}

std::optional<DirEntry> FolderListing::next() {
  if (!stream_) return std::nullopt;
  for (int failures = 0; failures < kMaxListingFailures;) {
    errno = 0;
    const dirent* entry = ::readdir(static_cast<DIR*>(stream_));
    if (!entry) {
      if (errno == 0) return std::nullopt;
      // This entry could not be listed; the next one may well be.
      ++failures;
      continue;
    }
    failures = 0;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    return DirEntry{name, entry->d_type, fd_};
  }
  return std::nullopt;
}

bool for_each_dir_entry(const fs::path& dir, const std::function<void(const DirEntry&)>& visit) {
  FolderListing listing(dir);
  if (!listing.is_open()) return false;
  while (auto entry = listing.next()) visit(*entry);
  return true;
}

}  // namespace qd
