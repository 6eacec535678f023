#pragma once
// Files turned into message attachments: the files copied to the desktop clipboard, read back as
// Base64 (and as text on request) under a size limit by media type, and content the interface holds
// saved into a private temporary folder so that it can be passed on as a file reference.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// The largest image read or attachment saved: image types have no attachment limit of their own, but
// each is read and encoded whole in memory.
inline constexpr uint64_t kAttachmentFileLimit = 100ull * 1024 * 1024;

// The media type of a lower-cased extension without its dot, by the attachment table (narrower than the
// previews' table: htm is unknown here); "application/octet-stream" when unlisted.
std::string_view mime_type_for_extension(std::string_view extension);
// The extension of `path` lower-cased with full Unicode mapping, without its dot; empty when there is
// none or it is not valid UTF-8.
std::string lowercase_extension(const std::filesystem::path& path);

struct ClipboardFile {
  std::string path;
  std::string name;
  uint64_t size = 0;
  std::string mime_type;
};
OJson clipboard_file_to_json(const ClipboardFile& file);
// How many of the files the clipboard named lately stay readable through `read_clipboard_file`.
inline constexpr size_t kClipboardNamedFilesLimit = 256;
// The record of one listed path (trimmed); none when it is missing or not a regular file. A file
// listed here becomes readable through `read_clipboard_file`.
std::optional<ClipboardFile> clipboard_file_at(std::string_view path);

struct ClipboardFileContent {
  std::string content_base64;
  std::optional<std::string> content_text;
};
OJson clipboard_file_content_to_json(const ClipboardFileContent& content);
// The whole file as Base64, and as text when asked and valid UTF-8. Only files the clipboard named
// (through `clipboard_file_at`) with attachment extensions are read, under `attachment_size_limit`
// (images under kAttachmentFileLimit); the files that hold the application's secrets are refused.
Result<ClipboardFileContent> read_clipboard_file(std::string_view path, bool as_text);
// Whether the desktop's clipboard named the path lately: the only files `read_clipboard_file` reads.
bool clipboard_named(const std::filesystem::path& path);

// The private folder of saved attachments: "da-deva-attachments-{uid}" in TMPDIR (or /tmp), mode 0700,
// owned by this user.
std::filesystem::path attachment_folder();
// Writes the decoded content atomically to a new file "{8 hex}_{name}" in the attachment folder and
// returns its path. A name holding "/" or ".." is refused, as is content over kAttachmentFileLimit.
Result<std::string> save_temp_attachment(std::string_view name, std::string_view content_base64);

}  // namespace qd
