#pragma once
// The Claude tool's usage on this machine: a scan of its transcripts under `.claude/projects`, priced per
// day and model, with a per-file disk cache (only changed transcripts are read again), a 120-second
// snapshot in memory, and the tool's own daily counts from `stats-cache.json`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "usage/usage_overview.hpp"
#include "util/fs.hpp"
#include "util/result.hpp"

namespace qd {

// Usage of one model on one day.
struct ClaudeTokenCounts {
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t cache_read = 0;
  uint64_t cache_create = 0;
  double cost_usd = 0;
  bool has_unpriced_usage = false;
  bool operator==(const ClaudeTokenCounts&) const = default;
};

using ClaudeDailyTokens = std::map<std::string, std::map<std::string, ClaudeTokenCounts>>;

// One assistant message known by `message.id` + `requestId` (`key` is a hash of the two): its date
// (its first line's), model and priced usage (its last line's).
struct ClaudeKeyedMessage {
  uint64_t key = 0;
  std::string date;
  std::string model;
  ClaudeTokenCounts counts;
  bool operator==(const ClaudeKeyedMessage&) const = default;
};

// What one transcript contributed: tokens per date and model, messages per date. The same message can
// also stand in another transcript (a resumed session's copy), so the keys of its keyed messages are
// kept, and the details of those (`messages`, sorted by key) the merge needs to count one copy only.
struct ClaudeFileData {
  ClaudeDailyTokens daily_tokens;
  std::map<std::string, uint32_t> daily_messages;
  std::vector<uint64_t> message_keys;  // sorted
  std::vector<ClaudeKeyedMessage> messages;
  // False for a cached entry written without `message_keys`: it is read again.
  bool has_message_keys = true;
  bool operator==(const ClaudeFileData&) const = default;
};

// (modification time in nanoseconds, size) of a transcript.
using ClaudeFileStamp = std::pair<uint64_t, uint64_t>;

inline constexpr uint32_t kClaudeUsageCacheVersion = 4;

// Where an entry's text stands in a cache file's text.
struct ClaudeCacheTextPlace {
  size_t offset = 0;
  size_t length = 0;
};

struct ClaudeDiskCache {
  uint32_t version = kClaudeUsageCacheVersion;
  std::map<std::string, ClaudeFileStamp> manifest;
  std::map<std::string, ClaudeFileData> per_file;
  // The text of the cache file as this process last wrote it and each entry's place in it, by key: the
  // next write copies an entry that kept its place instead of writing it out again, so whoever changes
  // an entry drops its place.
  std::string written_text;
  std::unordered_map<std::string, ClaudeCacheTextPlace> written_places;
};

struct ClaudeDayActivity {
  uint32_t messages = 0;
  uint32_t sessions = 0;
  uint32_t tool_calls = 0;
};

struct ClaudeStatsCache {
  std::map<std::string, ClaudeDayActivity> activity;
  uint32_t total_sessions = 0;
};

struct ClaudeUsageSnapshot {
  std::chrono::steady_clock::time_point taken_at{};
  ClaudeDailyTokens tokens_by_day;
  std::map<std::string, ClaudeDayActivity> scan_activity;  // messages and sessions; no tool calls
  std::map<std::string, ClaudeDayActivity> stats_activity;
  uint32_t total_sessions = 0;
};

// Reads one transcript. An assistant message the CLI wrote over several lines (one per content block,
// each repeating `message.id`, `requestId` and the usage) counts once, on the date of its first line.
// The result carries the details of every keyed message; the scan keeps only the shared ones.
ClaudeFileData scan_claude_transcript(const std::filesystem::path& path);

// Sums the transcripts' results; a keyed message found in several transcripts counts once, on the
// earliest date of its copies (the copy in the first path by byte order on a tie). `messages` must
// hold the details of every key another transcript shares. Sessions count per transcript and day.
// `shared`: the keys shared_claude_message_keys gives, when the caller has them already. The sums are
// taken in path order, so they do not depend on how the transcripts were read.
void merge_claude_file_data(const std::map<std::string, ClaudeFileData>& per_file, ClaudeUsageSnapshot& into,
                            const std::vector<uint64_t>* shared = nullptr);
// The keys found in more than one transcript, sorted.
std::vector<uint64_t> shared_claude_message_keys(const std::map<std::string, ClaudeFileData>& per_file);

// The cache file's text and its reader (none for anything unusable: another version, a missing or
// repeated key, a wrong type). Loading and saving log under "[claude_usage]".
std::string serialize_claude_disk_cache(const ClaudeDiskCache& cache);
// The same, kept as the cache's `written_text` with each entry's place in it: the next one copies the
// entries that did not change instead of writing them out again. `texts`, when given, holds entries'
// texts written beforehand (on other threads), in the order of `per_file`; an empty one is written here.
const std::string& serialize_and_keep_claude_disk_cache(ClaudeDiskCache& cache,
                                                        const std::vector<std::string>* texts = nullptr);
std::optional<ClaudeDiskCache> parse_claude_disk_cache(std::string_view text, std::string* error = nullptr);
std::optional<ClaudeDiskCache> load_claude_usage_disk_cache(const std::filesystem::path& cache_path);
// Owner-only, through a unique temporary name, replacing the file whole; failures are only logged.
// Whether it was written.
bool save_claude_usage_disk_cache(const std::filesystem::path& cache_path, const ClaudeDiskCache& cache);
// Writes the text serialize_and_keep_claude_disk_cache left in `cache` (serializing it first).
bool save_and_keep_claude_usage_disk_cache(const std::filesystem::path& cache_path, ClaudeDiskCache& cache,
                                           const std::vector<std::string>* texts = nullptr);
ClaudeStatsCache read_claude_stats_cache(const std::filesystem::path& claude_dir);

// Cuts the overview for `days` out of a snapshot; `scan_mode` is left for the scan to set.
UsageOverview build_claude_usage_overview(const ClaudeUsageSnapshot& snapshot, std::optional<uint32_t> days,
                                          CalendarDate today);

// Where the scan looks and what time it is; tests replace any of them.
struct ClaudeUsageEnv {
  std::function<std::optional<std::filesystem::path>()> home;
  std::function<std::filesystem::path()> cache_path;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] { return std::chrono::steady_clock::now(); };
  std::function<CalendarDate()> today = [] { return local_date_of(std::chrono::system_clock::now()); };
  // Transcripts read at once by a scan that reads more than one.
  unsigned readers = 8;
};

// The process-wide scanner: one scan at a time (the compute lock), a snapshot reused for 120 seconds.
class ClaudeUsageScanner {
 public:
  explicit ClaudeUsageScanner(ClaudeUsageEnv env) : env_(std::move(env)) {}
  // Blocking; `scanMode` tells "memory", "disk", "incremental" or "full".
  Result<UsageOverview> scan(std::optional<uint32_t> days);
  // Drops the snapshot and deletes the disk cache, so the next scan is a full one.
  void clear();

 private:
  std::optional<ClaudeDiskCache> load_disk_cache(const std::filesystem::path& cache_path);

  ClaudeUsageEnv env_;
  std::mutex compute_;
  std::mutex cache_lock_;
  std::optional<ClaudeUsageSnapshot> snapshot_;
  // The disk cache as the last scan wrote it, with the file's identity then (under the cache lock):
  // while the file is still that one, the next scan starts from this copy instead of parsing the file.
  std::optional<ClaudeDiskCache> written_;
  std::optional<FileStamp> written_stamp_;
};

}  // namespace qd
