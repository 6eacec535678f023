#pragma once
// Files a browser sends ahead of a message: one POST to "/upload" each, kept on disk (in an unnamed file
// of the data folder, so nothing is left behind by a crash) until the message that names them takes
// them. A file too large to travel inside a WebSocket message (a PDF of 20 MB is 27 MB as Base64) goes
// this way; the message then carries only its upload id.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/time.hpp"
#include "web_server/http_server.hpp"

namespace qd {

// The path of the upload, and the largest body it takes: the Base64 of the largest file a message may
// name (a PDF of 100 MiB passed by its path), with room to spare.
inline constexpr std::string_view kUploadPath = "/upload";
inline constexpr size_t kUploadBodyLimit = 140 * 1024 * 1024;

class UploadTable {
 public:
  // Bytes kept at most, over all uploads, those still arriving included: a body counts from its start,
  // for its declared length (the largest an upload may be when it comes in chunks), until it is kept at
  // its real size or fails. An upload that would pass it is refused before its body is read.
  static constexpr uint64_t kMaxBytes = 512ull * 1024 * 1024;
  // Uploads kept or arriving at most (each holds a descriptor).
  static constexpr size_t kMaxUploads = 64;
  // An upload no message took within this time is dropped.
  static constexpr std::chrono::minutes kLifetime{15};

  // Files go to `folder`; the data folder when empty.
  explicit UploadTable(uint64_t max_bytes = kMaxBytes, std::filesystem::path folder = {})
      : max_bytes_(max_bytes), folder_(std::move(folder)) {}

  // An unnamed file for one upload's body, holding room in the table for `declared` bytes (none: for
  // kUploadBodyLimit) until the body is kept or dropped; or the refusal: the table has no room for them,
  // or no file could be made.
  Result<std::shared_ptr<SpooledBody>> open_spool(std::optional<uint64_t> declared, SystemTime now);
  // Keeps a body written through open_spool; its id (a version 4 UUID), or the refusal when the table is
  // full.
  Result<std::string> put(std::shared_ptr<SpooledBody> body, SystemTime now);
  // Keeps `body` the same way.
  Result<std::string> put(std::string_view body, SystemTime now);
  // Takes the upload out of the table and reads it back; none when the id is unknown or expired, or the
  // file cannot be read.
  std::optional<std::string> take(const std::string& id, SystemTime now);
  // Bytes of the uploads kept (not those still arriving).
  uint64_t bytes() const;

 private:
  // What the bodies still arriving hold; shared with them, since one may end after the table.
  struct InFlight {
    std::mutex mutex;
    uint64_t bytes = 0;
    size_t bodies = 0;
  };
  class Spool;
  struct Entry {
    std::shared_ptr<SpooledBody> body;
    SystemTime expires;
  };
  void drop_expired(SystemTime now);
  Status room_for(uint64_t size) const;
  // Guards the table as well.
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
  std::map<std::string, Entry> entries_;
  uint64_t bytes_ = 0;
  uint64_t max_bytes_;
  std::filesystem::path folder_;
};

}  // namespace qd
