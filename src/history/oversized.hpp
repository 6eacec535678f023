#pragma once
// Event lines too long to hold in memory: a streaming scanner that reads a spilled line through a
// small buffer, returns its metadata and copies single large values into spools, and the projection
// of such a line into history entries.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "history/content.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qd::history {

struct HistoryBuildState;

// The envelope's "seq" and "ts" and the event's small keys, as one flat object with sorted keys.
Result<Json> scan_oversized_event_metadata(const std::filesystem::path& path);
// The raw JSON text of the value of `key` directly inside the envelope's "event" object, copied into a
// spool at `spool_path`; none when the key does not occur there.
Result<std::optional<HistorySpool>> extract_oversized_event_value(const std::filesystem::path& path,
                                                                  std::string_view key,
                                                                  const std::filesystem::path& spool_path);
// The decoded text of the string value of `key` directly inside "event"; none when absent or not a
// string.
Result<std::optional<HistorySpool>> extract_oversized_event_string(const std::filesystem::path& path,
                                                                   std::string_view key,
                                                                   const std::filesystem::path& spool_path);

// Projects the spilled line `line_no` of `length` bytes.
Status project_oversized_line(HistoryBuildState& state, const std::filesystem::path& spill, uint64_t length,
                              uint64_t line_no);

}  // namespace qd::history
