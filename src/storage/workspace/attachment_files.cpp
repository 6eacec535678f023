/*
 * Describes and reads files that the desktop's clipboard named, and saves attachments that arrive
 * as Base64. `clipboard_file_at` must have accepted a path before `read_clipboard_file` will read
 * it: the first records the path in a list shared by the whole process behind a mutex, the second
 * refuses what is not in it. `save_temp_attachment` does not use that list; it decodes the data
 * and writes it under a new name into a folder private to the user.
 */
#include "storage/workspace/attachment_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <span>

#include <sys/stat.h>
#include <unistd.h>

#include "storage/boundary/file_guard.hpp"
#include "storage/workspace/workspace_files.hpp"
#include "util/base64.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/media_types.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::clipboard";

// The files the desktop's clipboard named lately (canonical), newest last: the only ones
// `read_clipboard_file` reads, so a caller cannot turn it into a reader of any file with a listed
// extension.
struct NamedFiles {
  std::mutex mutex;
  std::deque<fs::path> paths;
};

// Built on the first call, which the language makes safe between threads, and kept until the
// process ends.
NamedFiles& named_files() {
  static NamedFiles named;
  return named;
}

// A path as listed and as it resolves, so that a file gone since it was listed is still answered as
// missing rather than refused.
std::vector<fs::path> names_of(const fs::path& path) {
  // `lexically_normal` only rewrites the text, "/a/./b/../c" to "/a/c", and works for a file that
  // is gone. `canonical` needs the file to exist, so a missing file yields one name. A link "/a/l"
  // to "/b/f" yields both paths.
  std::vector<fs::path> names{path.lexically_normal()};
  std::error_code ec;
  if (auto canonical = fs::canonical(path, ec); !ec && canonical != names.front()) names.push_back(canonical);
  return names;
}

void remember_named(const fs::path& path) {
  auto& named = named_files();
  std::lock_guard lock(named.mutex);
  for (auto& name : names_of(path)) {
    // Erasing before adding keeps each name once and moves a file named again to the newest end,
    // so it is dropped last. A file reached through a link takes two places of the limit.
    std::erase(named.paths, name);
    named.paths.push_back(std::move(name));
  }
  while (named.paths.size() > kClipboardNamedFilesLimit) named.paths.pop_front();
}

bool was_named(const fs::path& path) {
  const auto names = names_of(path);
  auto& named = named_files();
  std::lock_guard lock(named.mutex);
  // Every name must be listed, not just one. If a listed link is later pointed at another file,
  // its text still matches but its new target does not, and the read is refused unless that target
  // was named too.
  return std::all_of(names.begin(), names.end(), [&](const fs::path& name) {
    return std::find(named.paths.begin(), named.paths.end(), name) != named.paths.end();
  });
}

using Row = std::pair<std::string_view, std::string_view>;
// Searched before the plain text list, so an extension found here keeps its own type. Keys are
// lower case without the dot, the form `lowercase_extension` returns.
constexpr Row kMediaTypes[] = {
    {"png", "image/png"},        {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"}, {"webp", "image/webp"},
    {"gif", "image/gif"},        {"pdf", "application/pdf"}, {"json", "application/json"},
    {"html", "text/html"},       {"css", "text/css"},        {"csv", "text/csv"},    {"xml", "text/xml"},
    {"svg", "image/svg+xml"},
};
constexpr std::string_view kPlainText[] = {
    "c",    "h",    "md",   "ts",   "js",   "py",    "rs",     "sh",     "go",     "rb",     "kt",   "txt",
    "tsx",  "jsx",  "yml",  "sql",  "cpp",  "hpp",   "php",    "log",    "env",    "cfg",    "ini",  "vue",
    "scss", "yaml", "toml", "bash", "java", "conf",  "swift",  "astro",  "svelte", "prisma", "graphql",
};
// The extensions an attachment may have (svg is known to the media types but not read).
constexpr std::string_view kReadable[] = {
    "png", "jpg",  "jpeg", "webp", "gif", "pdf",  "txt",  "md",    "json", "ts",    "tsx",    "js",
    "jsx", "py",   "rs",   "svelte", "html", "css", "scss", "yaml", "yml",  "toml",  "xml",    "sh",
    "bash", "sql", "go",   "java", "c",   "cpp",  "h",    "hpp",   "rb",   "php",   "swift",  "kt",
    "csv", "log",  "env",  "cfg",  "ini", "conf", "vue",  "astro", "prisma", "graphql",
};

bool listed(std::span<const std::string_view> table, std::string_view key) {
  return std::find(table.begin(), table.end(), key) != table.end();
}

std::string os_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// The attachment folder, created private to this user; a folder of that name that another user made, or
// a link placed there, is refused rather than written through.
Result<fs::path> private_attachment_folder() {
  const fs::path folder = attachment_folder();
  std::error_code ec;
  // Only the parents are made this way. The folder itself is left to `mkdir`, so that it is closed
  // to other users from the moment it exists.
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return Err{os_text(ec)};
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Err{os_error_text(errno)};
  struct stat st {};
  // `lstat` looks at the entry itself, so a link placed here shows up as a link and fails the
  // folder test below, even when it leads to a folder of this user.
  if (::lstat(folder.c_str(), &st) != 0) return Err{os_error_text(errno)};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return errf("{} is not a private folder of this user", folder.string());
  // The mask keeps the bits of group and others: 0755 leaves 055 and the mode is tightened, 0700
  // leaves 0 and nothing is done. The owner was checked first, since a user cannot change the mode
  // of another's folder.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return Err{os_error_text(errno)};
  return folder;
}

}  // namespace

std::string_view mime_type_for_extension(std::string_view extension) {
  for (const auto& [ext, type] : kMediaTypes)
    if (ext == extension) return type;
  if (listed(kPlainText, extension)) return "text/plain";
  return "application/octet-stream";
}

std::string lowercase_extension(const fs::path& path) {
  // "Photo.PNG" gives "png". A name that is only a dot and a word, such as ".env", has no
  // extension by the library's rules and gives empty text, while "prod.env" gives "env".
  std::string ext = path.extension().string();
  if (ext.empty() || !is_valid_utf8(ext)) return {};
  return unicode_lowercase(std::string_view(ext).substr(1));
}

OJson clipboard_file_to_json(const ClipboardFile& file) {
  OJson out = OJson::object();
  out["path"] = file.path;
  out["name"] = file.name;
  out["size"] = file.size;
  out["mime_type"] = file.mime_type;
  return out;
}

std::optional<ClipboardFile> clipboard_file_at(std::string_view listed_path) {
  const std::string path(trim(listed_path));
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) {
    LOG_DEBUG(kLog, "[clipboard] skipping {}: not a regular file", path);
    return std::nullopt;
  }
  ClipboardFile file;
  file.path = path;
  std::string name = fs::path(path).filename().string();
  file.name = name.empty() || !is_valid_utf8(name) ? "unknown" : std::move(name);
  const auto size = fs::file_size(path, ec);
  // A size that cannot be read is reported as 0 and does not drop the file.
  file.size = ec ? 0 : static_cast<uint64_t>(size);
  file.mime_type = std::string(mime_type_for_extension(lowercase_extension(path)));
  // Reached only after the regular file test, so a path that was skipped does not become readable.
  // The trimmed path is remembered, the same text that `file.path` gives the caller.
  remember_named(path);
  LOG_DEBUG(kLog, "[clipboard] file: {} ({}, {} bytes)", file.name, file.mime_type, file.size);
  return file;
}

OJson clipboard_file_content_to_json(const ClipboardFileContent& content) {
  OJson out = OJson::object();
  out["content_base64"] = content.content_base64;
  // The key is present in either case, with null when there is no text.
  out["content_text"] = content.content_text ? OJson(*content.content_text) : OJson(nullptr);
  return out;
}

bool clipboard_named(const fs::path& path) { return was_named(path); }

Result<ClipboardFileContent> read_clipboard_file(std::string_view path_text, bool as_text) {
  LOG_DEBUG(kLog, "[clipboard] reading file: {} (as_text={})", path_text, as_text);
  // A system call would end the path at the NUL while the path object keeps the rest, so the file
  // checked and the file opened could differ.
  if (has_nul_byte(path_text)) return Err{"file not found"};
  const fs::path path(path_text);
  // Comes before any question about the file, so the answer for an unnamed path does not tell
  // whether it exists.
  if (!was_named(path)) {
    LOG_WARN(kLog, "[clipboard] access denied: {} was not named by the clipboard", path_text);
    return errf("Access denied: path '{}' was not named by the clipboard", path_text);
  }
  struct stat st {};
  // `stat` follows links, so the type and size below are those of the file that will be read.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Err{"file not found"};
    return errf("metadata error: {}", os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return Err{"not a regular file"};
  // Any logged-in browser may name a path here: the application's own secrets stay out of reach.
  if (holds_secrets(canonicalize_best_effort(path))) return errf("Access denied: path '{}' holds secrets", path_text);
  const std::string ext = lowercase_extension(path);
  if (!listed(kReadable, ext)) return errf("unsupported extension: .{}", ext);
  const std::string_view mime = mime_type_for_extension(ext);
  // The stricter of the media type's limit and the general one applies. A file of exactly this
  // size passes, and the messages give it in units of 1048576 bytes.
  const uint64_t limit = std::min(attachment_size_limit(mime), kAttachmentFileLimit);
  if (static_cast<uint64_t>(st.st_size) > limit) return errf("file too large (>{}MB)", limit / 1048576);
  auto bytes = read_file(path);
  if (!bytes) return errf("read error: {}", bytes.error());
  // The file may have grown since it was measured.
  if (bytes->size() > limit) return errf("file too large (>{}MB)", limit / 1048576);
  ClipboardFileContent content;
  // Encoded before the bytes are moved into the text below. The Base64 form is filled in even when
  // text was asked for, so a caller can fall back on it when the file is not UTF-8.
  content.content_base64 = encode_base64(*bytes);
  if (as_text) {
    if (is_valid_utf8(*bytes))
      content.content_text = std::move(*bytes);
    else
      LOG_DEBUG(kLog, "[clipboard] file is not valid UTF-8, returning base64 only");
  }
  return content;
}

fs::path attachment_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The user's number in the folder name gives users who share
  // one temporary folder separate places.
  const fs::path base = tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp");
  return base / fmt::format("da-deva-attachments-{}", ::getuid());
}

Result<std::string> save_temp_attachment(std::string_view name, std::string_view content_base64) {
  // ".." is refused anywhere in the name, so "a..b.txt" is turned away as well.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos ||
      has_nul_byte(name))
    return errf("invalid attachment name '{}': it must not be empty or hold '/' or '..'", name);
  // Decoded first, so that bad input leaves no folder behind either.
  auto bytes = decode_base64(content_base64);
  if (!bytes) return errf("base64 decode: {}", bytes.error());
  if (bytes->size() > kAttachmentFileLimit) return errf("file too large (>{}MB)", kAttachmentFileLimit / 1048576);
  auto folder = private_attachment_folder();
  if (!folder) return errf("mkdir: {}", folder.error());
  // Eight random hex digits go in front, as in "3f2a91c0_a.png", so that two attachments of the
  // same name do not replace each other.
  const fs::path target = *folder / fmt::format("{}_{}", uuid_v4().substr(0, 8), name);
  AtomicWriteOptions options;
  options.refuse_symlink_target = true;
  if (auto failed = write_file_replacing(target, unique_tmp_path(target), *bytes, options))
    return errf("write: {}", failed->text);
  LOG_INFO(kLog, "[clipboard] saved temp attachment: {} ({} bytes) → {}", name, bytes->size(), target.string());
  return lossy_utf8(target.string());
}

}  // namespace qd
