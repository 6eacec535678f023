#include "extensions/skill_writes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/fs.hpp"

namespace qd {

namespace {

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// Writes the bytes to a fresh temporary file beside `target` and links it in under the target's name:
// the link fails when the name is taken, so nothing is overwritten, and a reader never sees half a file.
std::optional<NewFileError> link_new_file(const fs::path& target, std::string_view bytes) {
  fs::path tmp = unique_tmp_path(target);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return NewFileError{NewFileError::Step::Write, os_error(errno)};
  size_t done = 0;
  int failure = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  ::close(fd);
  if (failure == 0 && ::link(tmp.c_str(), target.c_str()) != 0) failure = errno;
  ::unlink(tmp.c_str());
  if (failure == EEXIST) return NewFileError{NewFileError::Step::Exists, os_error(failure)};
  if (failure != 0) return NewFileError{NewFileError::Step::Write, os_error(failure)};
  return std::nullopt;
}

}  // namespace

std::optional<NewFileError> write_new_file(const fs::path& folder, std::string_view name, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return NewFileError{NewFileError::Step::CreateDir, ec.message()};
  return link_new_file(folder / name, bytes);
}

Status write_new_skill_file(const fs::path& folder, std::string_view bytes) {
  auto failed = write_new_file(folder, "SKILL.md", bytes);
  if (!failed) return {};
  if (failed->step == NewFileError::Step::CreateDir) return errf("Failed to create skill directory: {}", failed->text);
  return errf("Failed to write SKILL.md: {}", failed->text);
}

Status replace_owned_file(const fs::path& file, std::string_view bytes) {
  AtomicWriteOptions options;
  options.mode = 0644;
  if (auto failed = write_file_replacing(file, unique_tmp_path(file), bytes, options)) return Err{failed->text};
  return {};
}

}  // namespace qd
