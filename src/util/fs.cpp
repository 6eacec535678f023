#include "util/fs.hpp"

#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/time.hpp"

namespace qd {

Status ensure_dir(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Err{os_error_text(ENOTDIR)};
  } else {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
      // Another process may have created it meanwhile; that counts as created.
      if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Err{os_error_text(ec.value())};
    }
  }
  ::chmod(path.c_str(), 0700);
  return {};
}

fs::path unique_tmp_path(const fs::path& target) {
  auto name = target.filename().string();
  return target.parent_path() / fmt::format("{}.{}.{}.tmp", name, ::getpid(), unix_nanos_now());
}

namespace {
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
}  // namespace

std::optional<AtomicWriteError> write_file_replacing(const fs::path& target, const fs::path& tmp,
                                                      std::string_view bytes, const AtomicWriteOptions& options) {
  if (has_nul_byte(target.native()) || has_nul_byte(tmp.native()))
    return AtomicWriteError{AtomicWriteError::Step::Write, std::string(kNulInPathError)};
  if (options.refuse_symlink_target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return AtomicWriteError{AtomicWriteError::Step::SymlinkTarget, "target is a symbolic link"};
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return AtomicWriteError{AtomicWriteError::Step::Write, os_error_text(errno)};
  int err = write_all(fd, bytes);
  // The data must be on disk before the rename makes it the file's content; otherwise a crash right
  // after the rename could leave an empty file where the old one was.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::fchmod(fd, options.mode) != 0 && options.on_chmod_error) options.on_chmod_error(os_error_text(errno));
  ::close(fd);
  if (err != 0) {
    ::unlink(tmp.c_str());
    return AtomicWriteError{AtomicWriteError::Step::Write, os_error_text(err)};
  }
  for (int attempt = 0;; ++attempt) {
    if (::rename(tmp.c_str(), target.c_str()) == 0) return std::nullopt;
    int e = errno;
    if ((e == EACCES || e == EPERM) && attempt < options.permission_retries) {
      if (options.on_retry) options.on_retry(attempt + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    ::unlink(tmp.c_str());
    return AtomicWriteError{AtomicWriteError::Step::Rename, os_error_text(e)};
  }
}

fs::path real_file_path(const fs::path& path) {
  std::error_code ec;
  auto target = fs::canonical(path, ec);
  return ec ? path : target;
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{os_error_text(errno)};
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Err{os_error_text(e)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace qd
