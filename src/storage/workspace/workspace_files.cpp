#include "storage/workspace/workspace_files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucasemap.h>

#include "storage/dirs.hpp"
#include "storage/workspace/file_guard.hpp"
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

// Reads the whole file when it is at most `limit` bytes; `too_large` receives its size otherwise.
Result<std::string> read_limited(const fs::path& path, uint64_t limit, uint64_t* too_large) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err{errno_message(errno)};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err{errno_message(errno)};
  if (S_ISDIR(st.st_mode)) return Err{errno_message(EISDIR)};
  if (static_cast<uint64_t>(st.st_size) > limit) {
    *too_large = static_cast<uint64_t>(st.st_size);
    return Err{""};
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  // A file that grew since the size was read is read no further than the limit.
  char extra[65536];
  while (in.read(extra, sizeof extra) || in.gcount() > 0) {
    bytes.append(extra, static_cast<size_t>(in.gcount()));
    if (bytes.size() > limit) {
      *too_large = bytes.size();
      return Err{""};
    }
  }
  return bytes;
}

std::string too_large_text(uint64_t size, uint64_t limit, std::string_view path) {
  return fmt::format("File too large ({} MB, max {} MB): {}", size / (1024 * 1024), limit / (1024 * 1024), path);
}

}  // namespace

Result<std::string> read_text_file(std::string_view path, const std::optional<std::string>& cwd) {
  LOG_DEBUG(kLog, "[files] read_text_file: path={}, cwd={}", path, debug_cwd(cwd));
  auto resolved = validate_file_path(path, cwd);
  if (!resolved) return resolved.err();
  uint64_t too_large = 0;
  auto bytes = read_limited(*resolved, kTextFileReadLimit, &too_large);
  if (too_large) return Err{too_large_text(too_large, kTextFileReadLimit, path)};
  if (!bytes) return errf("Failed to read {}: {}", resolved->string(), bytes.error());
  if (!is_valid_utf8(*bytes))
    return errf("Failed to read {}: stream did not contain valid UTF-8", resolved->string());
  return std::move(*bytes);
}

Result<uint64_t> stat_text_file(std::string_view path, const std::optional<std::string>& cwd) {
  LOG_DEBUG(kLog, "[files] stat_text_file: path={}, cwd={}", path, debug_cwd(cwd));
  auto resolved = validate_file_path(path, cwd);
  if (!resolved) return resolved.err();
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) return errf("Failed to stat {}: {}", resolved->string(), errno_message(errno));
  LOG_DEBUG(kLog, "[files] stat_text_file: result path={} size={}", resolved->string(), st.st_size);
  return static_cast<uint64_t>(st.st_size);
}

Status write_text_file(std::string_view path, std::string_view content, const std::optional<std::string>& cwd) {
  LOG_DEBUG(kLog, "[files] write_text_file: path={}, content_len={}, cwd={}", path, content.size(), debug_cwd(cwd));
  auto resolved = validate_file_path(path, cwd);
  if (!resolved) return resolved.err();
  // The data folder is readable for its logs and artifacts, but its records (runs, indexes, settings)
  // are only ever written by their own stores, which keep them consistent.
  if (path_within(*resolved, canonicalize_best_effort(data_dir()))) {
    LOG_WARN(kLog, "[files] access denied: path '{}' is an application record", path);
    return errf("Access denied: path '{}' is an application record", path);
  }
  std::error_code ec;
  fs::create_directories(resolved->parent_path(), ec);
  if (ec) return errf("Failed to create dir: {} (os error {})", ec.message(), ec.value());
  // A new file gets the mode a plain create would give it; a replaced one keeps its own.
  unsigned mode = 0666;
  struct stat st {};
  if (::stat(resolved->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return errf("Failed to write {}: {}", resolved->string(), errno_message(EISDIR));
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  AtomicWriteOptions options;
  options.mode = mode;
  if (auto failed = write_file_replacing(*resolved, unique_tmp_path(*resolved), content, options))
    return errf("Failed to write {}: {}", resolved->string(), failed->text);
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

Result<DirListing> list_directory(std::string_view path, bool show_hidden) {
  LOG_DEBUG(kLog, "[fs] list_directory: path={}, show_hidden={}", path, show_hidden);
  const fs::path folder{std::string(path)};
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return errf("Path does not exist: {}", path);
  std::error_code ec;
  auto canonical = fs::canonical(folder, ec);
  if (ec || !is_browsable_path(canonical)) {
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

bool check_is_directory(std::string_view path) {
  std::error_code ec;
  const fs::path p{std::string(path)};
  bool result = fs::is_directory(p, ec) && !ec;
  if (result) {
    auto canonical = fs::canonical(p, ec);
    result = !ec && is_browsable_path(canonical);
  }
  LOG_DEBUG(kLog, "[fs] check_is_directory: path={}, result={}", path, result);
  return result;
}

Result<std::pair<std::string, std::string>> read_file_base64(std::string_view path, const std::optional<std::string>& cwd) {
  LOG_DEBUG(kLog, "[fs] read_file_base64: path={}, cwd={}", path, debug_cwd(cwd));
  auto resolved = validate_file_path(path, cwd);
  if (!resolved) return resolved.err();
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) return errf("Cannot stat {}: {}", path, errno_message(errno));
  uint64_t too_large = 0;
  if (static_cast<uint64_t>(st.st_size) > kBase64ReadLimit) too_large = static_cast<uint64_t>(st.st_size);
  auto bytes = too_large ? Result<std::string>(Err{""}) : read_limited(*resolved, kBase64ReadLimit, &too_large);
  if (too_large) return Err{too_large_text(too_large, kBase64ReadLimit, path)};
  const std::string mime(media_type_for_name(resolved->filename().string()));
  if (!bytes) return errf("Failed to read {}: {}", path, bytes.error());
  LOG_DEBUG(kLog, "[fs] read_file_base64: done path={}, mime={}, size={}", path, mime, bytes->size());
  return std::pair{encode_base64(*bytes), mime};
}

}  // namespace qd
