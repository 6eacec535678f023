#pragma once
// The `history-v1` folder of a run: generations published by rename, the pointer to the current one,
// manifests, summaries, page files and cursors, and the retain-and-sweep rule that keeps what readers
// of this process still use.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd::history {

namespace fs = std::filesystem;

inline constexpr uint64_t kMaxSummaryBytes = 0x40000;
inline constexpr uint64_t kMaxPageBytes = 0x100000;
inline constexpr size_t kMaxPageEntries = 100;
inline constexpr uint64_t kMaxEntryBytes = 0x40000;
inline constexpr uint64_t kMaxLineInMemory = 0x200000;
inline constexpr uint64_t kMaxStateEventBytes = 0x10000;
inline constexpr size_t kMaxOpenTools = 256;
inline constexpr size_t kMaxPendingInteractions = 64;
inline constexpr size_t kMaxPendingUserInputs = 64;
inline constexpr size_t kMaxOpenSubhistories = 64;
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr uint32_t kBuilderVersion = 9;

// Ids of 32 (generation) or 64 (content, subhistory) hexadecimal digits, either case.
bool is_hex_id(std::string_view id, size_t length);
// Ids are compared and used in file names in lower case, so that one id never names two folders.
std::string lower_id(std::string_view id);

fs::path history_root_dir(std::string_view run_id);
fs::path generations_dir(std::string_view run_id);
fs::path generation_dir(std::string_view run_id, std::string_view generation_id);
// "00000012.json" for page 12.
std::string page_file_name(uint64_t page);

// A fresh v4 UUID as 32 lowercase hexadecimal digits.
std::string new_generation_id();
// This process's retain token, drawn on first use.
const std::string& retain_token();

// "{generation}:{page}".
std::string format_history_cursor(std::string_view generation_id, uint64_t page);
struct HistoryCursor {
  std::string generation_id;  // lower case
  uint64_t page = 0;
};
// "invalid history cursor" / "invalid history cursor generation" / "invalid history cursor page".
Result<HistoryCursor> parse_history_cursor(std::string_view cursor);

struct HistoryManifest {
  uint32_t format_version = kFormatVersion;
  uint32_t builder_version = kBuilderVersion;
  std::string generation_id;
  uint64_t source_size = 0;
  uint64_t source_mtime_ns = 0;
  std::string source_prefix_hash;
  uint64_t last_seq = 0;
  uint64_t page_count = 0;
  uint64_t total_entries = 0;
  uint64_t total_turns = 0;
  bool complete = true;
};
std::string write_history_manifest_json(const HistoryManifest& m);
Result<HistoryManifest> parse_history_manifest(std::string_view bytes);

struct HistorySummary {
  std::string run_id;
  std::string generation_id;
  uint64_t page_count = 0;
  uint64_t total_entries = 0;
  uint64_t total_turns = 0;
  uint64_t last_seq = 0;
  uint64_t source_size = 0;
  uint64_t source_mtime_ns = 0;
  std::optional<std::string> latest_cursor;
  std::vector<std::string> state_events;  // compact JSON objects, ordered by "_seq"
};
std::string write_history_summary_json(const HistorySummary& s);
Result<HistorySummary> parse_history_summary(std::string_view bytes);
// The reply forms: the web view's (declared order, state events spliced) and the browsers' value.
OJson history_summary_to_ojson(const HistorySummary& s);
Json history_summary_to_value(const HistorySummary& s);

std::string write_current_pointer_json(std::string_view generation_id);

// Reads a whole file after checking its size: a file over `limit` bytes fails with `over_limit`
// without being read.
Result<std::string> read_file_within(const fs::path& path, uint64_t limit, std::string_view over_limit);

// No pointer file: none. An unreadable or unparsable one: its error text.
Result<std::optional<std::string>> read_current_pointer(std::string_view run_id);
// The summary of a generation, after proving that its newest page is present and readable.
Result<HistorySummary> read_history_summary(std::string_view run_id, std::string_view generation_id);
// The generation's manifest ("invalid history generation identifier", "read {}: {}", parse errors).
Result<HistoryManifest> load_history_generation(std::string_view run_id, std::string_view generation_id);
// Marks the generation as in use by this process ("retain history generation: {}").
Status retain_history_generation(std::string_view run_id, std::string_view generation_id);
// The same for a generation folder whose path the caller already holds.
Status retain_history_generation_dir(const fs::path& dir);
// Forgets that this process retained the generation in `dir`, whose folder was replaced.
void forget_retained_generation(const fs::path& dir);
// Removes ".build" folders and generations neither current nor retained by this process.
Status sweep_history_generations(std::string_view run_id);

}  // namespace qd::history
