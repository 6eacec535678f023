/*
 * Finds the user's home folder and, inside it, the folder for this program's data. `data_dir`
 * settles its choice once per process, and `runs_dir` builds on it. Nothing is created here.
 */
#include "storage/dirs.hpp"
#include "util/text.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qd {

namespace {

// Follows symbolic links; any error counts as no folder.
bool is_folder(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* override_home = std::getenv("QUILLMOOR_HOME"); override_home && *override_home) {
    // An override that is not an existing folder is passed over without a message.
    if (is_folder(override_home)) return std::filesystem::path(override_home);
  }
  struct passwd pw {};
  struct passwd* result = nullptr;
  // `pw_dir` points into this buffer, so it must live until the path is built.
  std::string buf(16384, '\0');
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
    return std::filesystem::path(lossy_utf8_shaped(result->pw_dir));
  const char* home = std::getenv("HOME");
  if (home && is_utf8_shaped(home)) return std::filesystem::path(home);
  return std::nullopt;
}

std::filesystem::path choose_data_dir(const std::filesystem::path& base, std::string_view preferred,
                                      std::string_view older) {
  auto join = [&](std::string_view name) {
    std::string b = base.string();
    if (!b.empty() && b.back() != '/') b += '/';
    return std::filesystem::path(b + std::string(name));
  };
  auto preferred_path = join(preferred);
  if (is_folder(preferred_path)) return preferred_path;
  auto older_path = join(older);
  if (is_folder(older_path)) return older_path;
  // With neither folder present, the preferred name is returned.
  return preferred_path;
}

std::filesystem::path data_dir() {
  static std::once_flag once;
  static std::filesystem::path dir;
  // Concurrent first callers wait for one result, and later environment changes have no effect.
  std::call_once(once, [] {
    auto home = home_dir();
    if (!home) {
      std::fputs("Could not determine home directory\n", stderr);
      std::_Exit(101);
    }
    dir = choose_data_dir(*home, ".da-deva-gui", ".vq-code-gui");
  });
  return dir;
}

std::filesystem::path runs_dir() { return data_dir() / "runs"; }

}  // namespace qd
