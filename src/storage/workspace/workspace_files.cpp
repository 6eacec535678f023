#include "storage/workspace/workspace_files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucasemap.h>

#include "storage/boundary/file_guard.hpp"
#include "storage/dirs.hpp"
#include "util/base64.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::files";

constexpr std::array<std::string_view, 9> kSkippedFolders = {
    "node_modules", ".git", "dist", "build", "target", "__pycache__", ".next", ".svelte-kit", ".turbo"};

std::string errno_message(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string debug_cwd(const std::optional<std::string>& cwd) {
  return cwd ? fmt::format("Some(\"{}\")", *cwd) : std::string("None");
}

// Reads the whole open file when it is at most `limit` bytes; `too_large` receives its size otherwise.
Result<std::string> read_limited(int fd, uint64_t limit, uint64_t* too_large) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err{errno_message(errno)};
  if (static_cast<uint64_t>(st.st_size) > limit) {
    *too_large = static_cast<uint64_t>(st.st_size);
    return Err{""};
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  // A file that grew since the size was read is read no further than the limit.
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{errno_message(errno)};
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > limit) {
      *too_large = bytes.size();
      return Err{""};
    }
  }
}

// What the file commands refuse to touch, whatever root holds it: anything but a regular file (a named
// pipe would block the reading thread until some other party writes to it, a device may do anything on
// open), and, to a browser, a file with a second name, which may be one outside every root. The
// window's user made or keeps such files (a package store's hard-linked `node_modules`, a `cp -al` tree,
// a CLAUDE.md that is also AGENTS.md) and is served them.
std::optional<std::string> refusal_of(const struct stat& st, std::string_view input, FileAsker asker) {
  if (S_ISDIR(st.st_mode)) return std::nullopt;  // the callers' own "Is a directory" answers
  if (!S_ISREG(st.st_mode)) {
    LOG_WARN(kLog, "[files] access denied: path '{}' is not a regular file", input);
    return fmt::format("Access denied: path '{}' is not a regular file", input);
  }
  if (asker == FileAsker::Browser && st.st_nlink > 1) {
    LOG_WARN(kLog, "[files] access denied: path '{}' has more than one hard link", input);
    return fmt::format("Access denied: path '{}' has more than one hard link; open it in the desktop app", input);
  }
  return std::nullopt;
}

// The guarded file opened for reading through its folder's descriptor. Its type is read before it is
// opened, and the open itself cannot block or follow a link; what was opened is checked once more. On
// failure `*refused` tells a refusal (the answer as it stands) from an OS error text (which the caller
// puts into its own words).
Result<Fd> open_guarded_regular_file(const GuardedPath& guarded, std::string_view input, FileAsker asker,
                                     bool* refused) {
  *refused = false;
  auto folder = open_guarded_folder(guarded, false);
  if (!folder) return folder.err();
  const std::string name = guarded.resolved.filename().string();
  const auto judge = [&](const struct stat& st) -> std::optional<Err> {
    if (S_ISDIR(st.st_mode)) return Err{errno_message(EISDIR)};
    auto refusal = refusal_of(st, input, asker);
    if (!refusal) return std::nullopt;
    *refused = true;
    return Err{*refusal};
  };
  struct stat before {};
  if (::fstatat(folder->fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return Err{errno_message(errno)};
  if (auto failed = judge(before)) return *failed;
  Fd file(::openat(folder->fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0) return Err{errno_message(errno)};
  struct stat after {};
  if (::fstat(file.fd, &after) != 0) return Err{errno_message(errno)};
  if (auto failed = judge(after)) return *failed;
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    *refused = true;
    return errf("Access denied: path '{}' changed while it was opened", input);
  }
  return file;
}

std::string too_large_text(uint64_t size, uint64_t limit, std::string_view path) {
  return fmt::format("File too large ({} MB, max {} MB): {}", size / (1024 * 1024), limit / (1024 * 1024), path);
}

}  // namespace

Result<std::string> read_text_file(std::string_view path, const std::optional<std::string>& cwd, FileAsker asker) {
  LOG_DEBUG(kLog, "[files] read_text_file: path={}, cwd={}", path, debug_cwd(cwd));
  auto guarded = guard_file_path(path, cwd, asker);
  if (!guarded) return guarded.err();
  return read_guarded_text_file(*guarded, path, asker);
}

Result<std::string> read_guarded_text_file(const GuardedPath& guarded, std::string_view path, FileAsker asker) {
  const std::string resolved = guarded.resolved.string();
  bool refused = false;
  auto file = open_guarded_regular_file(guarded, path, asker, &refused);
  if (!file) return refused ? file.err() : errf("Failed to read {}: {}", resolved, file.error());
  uint64_t too_large = 0;
  auto bytes = read_limited(file->fd, kTextFileReadLimit, &too_large);
  if (too_large) return Err{too_large_text(too_large, kTextFileReadLimit, path)};
  if (!bytes) return errf("Failed to read {}: {}", resolved, bytes.error());
  if (!is_valid_utf8(*bytes)) return errf("Failed to read {}: stream did not contain valid UTF-8", resolved);
  return std::move(*bytes);
}

Result<uint64_t> stat_text_file(std::string_view path, const std::optional<std::string>& cwd, FileAsker asker) {
  LOG_DEBUG(kLog, "[files] stat_text_file: path={}, cwd={}", path, debug_cwd(cwd));
  auto guarded = guard_file_path(path, cwd, asker);
  if (!guarded) return guarded.err();
  const fs::path& resolved = guarded->resolved;
  struct stat st {};
  if (resolved == guarded->root) {
    auto root = open_guarded_root(*guarded, false);
    if (!root) return errf("Failed to stat {}: {}", resolved.string(), root.error());
    if (::fstat(root->fd, &st) != 0) return errf("Failed to stat {}: {}", resolved.string(), errno_message(errno));
  } else {
    auto folder = open_guarded_folder(*guarded, false);
    if (!folder) return errf("Failed to stat {}: {}", resolved.string(), folder.error());
    if (::fstatat(folder->fd, resolved.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errf("Failed to stat {}: {}", resolved.string(), errno_message(errno));
  }
  LOG_DEBUG(kLog, "[files] stat_text_file: result path={} size={}", resolved.string(), st.st_size);
  return static_cast<uint64_t>(st.st_size);
}

Status write_text_file(std::string_view path, std::string_view content, const std::optional<std::string>& cwd,
                       FileAsker asker) {
  LOG_DEBUG(kLog, "[files] write_text_file: path={}, content_len={}, cwd={}", path, content.size(), debug_cwd(cwd));
  auto guarded = guard_file_path(path, cwd, asker);
  if (!guarded) return guarded.err();
  return write_guarded_text_file(*guarded, path, content, asker);
}

Status write_guarded_text_file(const GuardedPath& guarded, std::string_view path, std::string_view content,
                               FileAsker asker) {
  const fs::path& resolved = guarded.resolved;
  // The data folder is readable for its logs and artifacts, but its records (runs, indexes, settings)
  // are only ever written by their own stores, which keep them consistent.
  if (path_within(resolved, canonicalize_best_effort(data_dir()))) {
    LOG_WARN(kLog, "[files] access denied: path '{}' is an application record", path);
    return errf("Access denied: path '{}' is an application record", path);
  }
  if (resolved == guarded.root) return errf("Failed to write {}: {}", resolved.string(), errno_message(EISDIR));
  // The folder is opened once, below the root, and the temporary file is made and renamed inside that
  // descriptor: a folder swapped for a link meanwhile cannot take either of them elsewhere.
  auto folder = open_guarded_folder(guarded, true);
  if (!folder) return errf("Failed to create dir: {}", folder.error());
  const fs::path name = resolved.filename();
  // A new file gets the mode a plain create would give it; a replaced one keeps its own.
  unsigned mode = 0666;
  struct stat st {};
  if (::fstatat(folder->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return errf("Failed to write {}: {}", resolved.string(), errno_message(EISDIR));
    if (auto refused = refusal_of(st, path, asker)) return Err{*refused};
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  AtomicWriteOptions options;
  options.mode = mode;
  options.refuse_symlink_target = true;
  if (auto failed = write_file_replacing_at(folder->fd, name, unique_tmp_path(name), content, options))
    return errf("Failed to write {}: {}", resolved.string(), failed->text);
  return {};
}

Result<bool> agents_md_exists(std::string_view cwd) {
  LOG_DEBUG(kLog, "[files] agents_md_exists: cwd={}", cwd);
  if (cwd.empty()) return Err{"cwd is required"};
  if (cwd.find("..") != std::string_view::npos) return Err{"Path traversal not allowed in cwd"};
  if (!cwd.starts_with('/')) return Err{"cwd must be an absolute path"};
  struct stat st {};
  return ::stat((fs::path(std::string(cwd)) / "AGENTS.md").c_str(), &st) == 0;
}

std::string unicode_lowercase(std::string_view name) {
  const std::string text = is_valid_utf8(name) ? std::string(name) : lossy_utf8(name);
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status)) return ascii_lowercase(text);
  std::string out(text.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<size_t>(n));
    ucasemap_close(map);
    return out;
  }
  ucasemap_close(map);
  return ascii_lowercase(text);
}

void sort_dir_entries(std::vector<DirEntryInfo>& entries) {
  std::vector<std::pair<std::string, DirEntryInfo>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.emplace_back(unicode_lowercase(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    return a.first < b.first;
  });
  entries.clear();
  for (auto& [key, e] : keyed) entries.push_back(std::move(e));
}

OJson dir_listing_to_json(const DirListing& listing) {
  OJson entries = OJson::array();
  for (const auto& e : listing.entries) {
    OJson row;
    row["name"] = e.name;
    row["is_dir"] = e.is_dir;
    row["size"] = e.size;
    entries.push_back(std::move(row));
  }
  OJson out;
  out["path"] = listing.path;
  out["entries"] = std::move(entries);
  return out;
}

Result<DirListing> list_directory(std::string_view path, bool show_hidden, FileAsker asker) {
  LOG_DEBUG(kLog, "[fs] list_directory: path={}, show_hidden={}", path, show_hidden);
  // "~" is the home folder, where a browser's folder picker starts.
  if (path == "~")
    if (auto home = home_dir(); home && !home->empty()) return list_directory(home->string(), show_hidden, asker);
  const fs::path folder{std::string(path)};
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return errf("Path does not exist: {}", path);
  std::error_code ec;
  auto canonical = fs::canonical(folder, ec);
  if (ec || !is_browsable_path(canonical, asker)) {
    LOG_WARN(kLog, "[files] access denied: path '{}' is outside allowed directories", path);
    return errf("Access denied: path '{}' is outside allowed directories", path);
  }
  if (!S_ISDIR(st.st_mode)) return errf("Path is not a directory: {}", path);
  DirListing listing{std::string(path), {}};
  std::optional<std::string> failure;
  bool opened = for_each_dir_entry(folder, [&](const DirEntry& entry) {
    if (failure) return;
    std::string name = is_valid_utf8(entry.name) ? std::string(entry.name) : lossy_utf8(entry.name);
    if (!show_hidden && name.starts_with('.')) return;
    // A browser is not shown what it could not open.
    if (asker == FileAsker::Browser) {
      const fs::path listed = canonical / std::string(entry.name);
      if (holds_secrets(listed) || browser_reach_refusal(listed, listed.string())) return;
    }
    struct stat es {};
    if (::fstatat(entry.dir_fd, std::string(entry.name).c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0) {
      failure = errno_message(errno);
      return;
    }
    const bool is_dir = S_ISDIR(es.st_mode);
    if (is_dir && std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end()) return;
    listing.entries.push_back({std::move(name), is_dir, static_cast<uint64_t>(es.st_size)});
  });
  if (!opened) return Err{errno_message(errno ? errno : EACCES)};
  if (failure) return Err{*failure};
  sort_dir_entries(listing.entries);
  return listing;
}

bool check_is_directory(std::string_view path, FileAsker asker) {
  std::error_code ec;
  const fs::path p{std::string(path)};
  bool result = fs::is_directory(p, ec) && !ec;
  if (result) {
    auto canonical = fs::canonical(p, ec);
    result = !ec && is_browsable_path(canonical, asker);
  }
  LOG_DEBUG(kLog, "[fs] check_is_directory: path={}, result={}", path, result);
  return result;
}

Result<std::pair<std::string, std::string>> read_file_base64(std::string_view path, const std::optional<std::string>& cwd,
                                                             FileAsker asker) {
  LOG_DEBUG(kLog, "[fs] read_file_base64: path={}, cwd={}", path, debug_cwd(cwd));
  auto guarded = guard_file_path(path, cwd, asker);
  if (!guarded) return guarded.err();
  bool refused = false;
  auto file = open_guarded_regular_file(*guarded, path, asker, &refused);
  if (!file) return refused ? file.err() : errf("Cannot stat {}: {}", path, file.error());
  uint64_t too_large = 0;
  auto bytes = read_limited(file->fd, kBase64ReadLimit, &too_large);
  if (too_large) return Err{too_large_text(too_large, kBase64ReadLimit, path)};
  const std::string mime(media_type_for_name(guarded->resolved.filename().string()));
  if (!bytes) return errf("Failed to read {}: {}", path, bytes.error());
  LOG_DEBUG(kLog, "[fs] read_file_base64: done path={}, mime={}, size={}", path, mime, bytes->size());
  return std::pair{encode_base64(*bytes), mime};
}

}  // namespace qd
