#pragma once
// Files a browser sends ahead of a message: one POST to "/upload" each, held in memory until the message
// that names them takes them. A file too large to travel inside a WebSocket message (a PDF of 20 MB is
// 27 MB as Base64) goes this way; the message then carries only its upload id.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qd {

// The path of the upload, and the largest body it takes: a 20 MB PDF as Base64 with room to spare.
inline constexpr std::string_view kUploadPath = "/upload";
inline constexpr size_t kUploadBodyLimit = 32 * 1024 * 1024;

class UploadTable {
 public:
  // Bytes held at most, over all uploads; an upload that would pass it is refused.
  static constexpr size_t kMaxBytes = 256 * 1024 * 1024;
  // An upload no message took within this time is dropped.
  static constexpr std::chrono::minutes kLifetime{15};

  explicit UploadTable(size_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}

  // Keeps `body`; its id (a version 4 UUID), or the refusal when the table is full.
  Result<std::string> put(std::string body, SystemTime now);
  // Takes the upload out of the table; none when the id is unknown or expired.
  std::optional<std::string> take(const std::string& id, SystemTime now);
  size_t bytes() const;

 private:
  struct Entry {
    std::string body;
    SystemTime expires;
  };
  void drop_expired(SystemTime now);
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  size_t bytes_ = 0;
  size_t max_bytes_;
};

}  // namespace qd
