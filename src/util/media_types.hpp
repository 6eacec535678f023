#pragma once
// Limits and names that depend on a file's media type, shared by every path that takes attachments.
#include <cstdint>
#include <limits>
#include <string_view>

namespace qd {

inline constexpr uint64_t kNoAttachmentLimit = std::numeric_limits<uint64_t>::max();

// The largest accepted attachment in bytes: none (kNoAttachmentLimit) for PNG, JPEG, WebP and GIF
// images (the type begins with theirs), 20 MiB for exactly "application/pdf", 10 MiB for anything else.
inline uint64_t attachment_size_limit(std::string_view media_type) {
  for (std::string_view image : {"image/png", "image/jpeg", "image/webp", "image/gif"})
    if (media_type.starts_with(image)) return kNoAttachmentLimit;
  if (media_type == "application/pdf") return 20ull * 1024 * 1024;
  return 10ull * 1024 * 1024;
}

}  // namespace qd
