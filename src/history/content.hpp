#pragma once
// Long texts and JSON values of history entries: a bounded preview in the entry, the full bytes in a
// blob named by a content id; and spools, in which streamed text gathers during a build, in memory up
// to 64 KiB and in a file beyond.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "history/entry.hpp"
#include "util/result.hpp"

namespace qd::history {

namespace fs = std::filesystem;

inline constexpr uint64_t kInlineContentBytes = 0x10000;
inline constexpr size_t kPreviewHeadBytes = 24576;
inline constexpr size_t kPreviewTailBytes = 8192;

class FileQueue;

// Where the contents of one build go: ids are derived from the run and the generation.
struct ContentScope {
  std::string run_id;
  std::string generation_id;
  fs::path blobs_dir;
  FileQueue* files = nullptr;  // writes blobs in the background when set
};

// Creates or truncates `path` and writes `bytes` into it, flushed to disk first when `sync` is set.
Status write_whole_file(const fs::path& path, std::string_view bytes, bool sync = false);

// SHA-256 hex of "{run}:{generation}:{key}".
std::string content_id(std::string_view run_id, std::string_view generation_id, std::string_view key);
fs::path blob_path(const ContentScope& scope, std::string_view id);
// The first at most 24,576 bytes, cut back to a character boundary.
std::string_view preview_head(std::string_view text);
// Inline up to 64 KiB; beyond, a blob and a head-and-tail preview.
Result<HistoryContent> text_content(const ContentScope& scope, std::string_view key, std::string_view text);
// A JSON value (compact text) to keep in an entry, and its content when it went into a blob.
struct JsonContent {
  std::string value;
  std::optional<HistoryContent> content;
};
Result<JsonContent> json_content(const ContentScope& scope, std::string_view key, std::string compact);
// {"_truncated":true,"preview":…}
std::string truncation_marker(std::string_view preview);

class HistorySpool {
 public:
  HistorySpool() = default;
  explicit HistorySpool(fs::path path) : path_(std::move(path)) {}
  HistorySpool(HistorySpool&& other) noexcept;
  HistorySpool& operator=(HistorySpool&& other) noexcept;
  HistorySpool(const HistorySpool&) = delete;
  HistorySpool& operator=(const HistorySpool&) = delete;
  ~HistorySpool();

  Status append(std::string_view bytes);
  uint64_t total() const { return total_; }
  bool in_file() const { return fd_ >= 0; }
  const std::string& buffer() const { return buffer_; }
  const fs::path& path() const { return path_; }
  // Consumes the spool: inline text content, or its file synced and renamed into a blob.
  Result<HistoryContent> publish(const ContentScope& scope, std::string_view key);
  // Empties the spool and deletes its file ("remove history spool: {}").
  Status reset();

 private:
  void close_file();
  std::string buffer_;
  fs::path path_;
  int fd_ = -1;
  uint64_t total_ = 0;
};

// The preview of a blob of `total` bytes, read from its head and tail only.
Result<std::string> file_preview(const fs::path& blob, uint64_t total);

}  // namespace qd::history
