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
#include <utility>

#include "pricing/usage_overview.hpp"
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

// What one transcript contributed: tokens per date and model, messages per date.
struct ClaudeFileData {
  ClaudeDailyTokens daily_tokens;
  std::map<std::string, uint32_t> daily_messages;
  bool operator==(const ClaudeFileData&) const = default;
};

// (modification time in nanoseconds, size) of a transcript.
using ClaudeFileStamp = std::pair<uint64_t, uint64_t>;

inline constexpr uint32_t kClaudeUsageCacheVersion = 4;

struct ClaudeDiskCache {
  uint32_t version = kClaudeUsageCacheVersion;
  std::map<std::string, ClaudeFileStamp> manifest;
  std::map<std::string, ClaudeFileData> per_file;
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
ClaudeFileData scan_claude_transcript(const std::filesystem::path& path);

// The cache file's text and its reader (none for anything unusable: another version, a missing or
// repeated key, a wrong type). Loading and saving log under "[claude_usage]".
std::string serialize_claude_disk_cache(const ClaudeDiskCache& cache);
std::optional<ClaudeDiskCache> parse_claude_disk_cache(std::string_view text, std::string* error = nullptr);
std::optional<ClaudeDiskCache> load_claude_usage_disk_cache(const std::filesystem::path& cache_path);
// Owner-only, through a unique temporary name, replacing the file whole; failures are only logged.
void save_claude_usage_disk_cache(const std::filesystem::path& cache_path, const ClaudeDiskCache& cache);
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
  ClaudeUsageEnv env_;
  std::mutex compute_;
  std::mutex cache_lock_;
  std::optional<ClaudeUsageSnapshot> snapshot_;
};

}  // namespace qd
