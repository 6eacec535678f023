#pragma once
// Reading a built history: pages by cursor, long contents in chunks, and sub-agent pages. Readers take
// no lock: they read published generations only, which never change, after retaining them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/entry.hpp"
#include "history/layout.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {
class EventWriter;
}

namespace qd::history {

inline constexpr uint64_t kMaxChunkBytes = 0x40000;

struct HistoryPage {
  std::string run_id;
  std::string generation_id;
  std::string entries_json;  // the page file as stored (a JSON array)
  std::vector<HistoryEntry> entries;
  std::string page_cursor;
  std::optional<std::string> previous_cursor;
  bool has_more = false;
  uint64_t first_seq = 0;
  uint64_t last_seq = 0;
};

struct HistoryContentChunk {
  std::string run_id;
  std::string generation_id;
  std::string content_id;
  uint64_t offset = 0;
  uint64_t next_offset = 0;
  uint64_t total_bytes = 0;
  bool eof = false;
  std::string data;  // raw bytes; Base64 in replies
};

struct SubHistoryPage {
  std::string run_id;
  std::string generation_id;
  std::string sub_history_id;
  std::string entries_json;
  std::vector<HistoryEntry> entries;
  std::string page_cursor;
  std::optional<std::string> previous_cursor;
  bool has_more = false;
};

// Without a cursor: the newest page of the given generation, or of the current one (built if needed).
// A damaged generation is rebuilt through `writer`, the process's event writer.
Result<HistoryPage> read_history_page(EventWriter& writer, std::string_view run_id,
                                      std::optional<std::string> generation_id,
                                      std::optional<std::string> before_cursor);
Result<HistoryContentChunk> read_history_content_chunk(EventWriter& writer, std::string_view run_id,
                                                       std::string_view generation_id, std::string_view content_id,
                                                       uint64_t offset, uint64_t max_bytes);
Result<SubHistoryPage> read_subhistory_page(EventWriter& writer, std::string_view run_id,
                                            std::string_view generation_id, std::string_view sub_history_id,
                                            std::optional<std::string> before_cursor);

// Reply forms: the web view's records in declared order, and the browsers' values.
OJson history_page_to_ojson(const HistoryPage& page);
Json history_page_to_value(const HistoryPage& page);
OJson history_content_chunk_to_ojson(const HistoryContentChunk& chunk);
Json history_content_chunk_to_value(const HistoryContentChunk& chunk);
OJson subhistory_page_to_ojson(const SubHistoryPage& page);
Json subhistory_page_to_value(const SubHistoryPage& page);

}  // namespace qd::history
