#pragma once
// The Codex tool's usage on this machine: the per-turn token counts of its rollout files under
// `sessions`, summed per day, provider and model and priced, with a per-file disk cache.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "usage/usage_overview.hpp"
#include "util/fs.hpp"
#include "util/result.hpp"

namespace qd {

struct CodexTokenCounts {
  uint64_t input = 0;
  uint64_t output = 0;  // reasoning included
  uint64_t cache_read = 0;
  bool operator==(const CodexTokenCounts&) const = default;
};

// What one rollout contributed: per date, per "provider\x1fmodel" key.
struct CodexFileData {
  std::map<std::string, std::map<std::string, CodexTokenCounts>> daily;
  std::vector<std::string> dates;
  bool operator==(const CodexFileData&) const = default;
};

struct CodexCachedFile {
  uint64_t mtime_ns = 0;
  uint64_t size = 0;
  CodexFileData data;
};

inline constexpr uint32_t kCodexUsageCacheVersion = 2;

struct CodexDiskCache {
  uint32_t version = kCodexUsageCacheVersion;
  std::map<std::string, CodexCachedFile> manifest;
};

// Reads one rollout. Each turn's usage (`last_token_usage`) counts once; a file that is not UTF-8
// throughout contributes nothing.
CodexFileData scan_codex_rollout(const std::filesystem::path& path);

std::string serialize_codex_disk_cache(const CodexDiskCache& cache);
std::optional<CodexDiskCache> parse_codex_disk_cache(std::string_view text);

struct CodexUsageEnv {
  // The tool's home folder (CODEX_HOME or ~/.codex); none or an error leaves the overview empty.
  std::function<Result<std::filesystem::path>()> codex_home;
  std::function<std::filesystem::path()> cache_path;
  std::function<CalendarDate()> today = [] { return local_date_of(std::chrono::system_clock::now()); };
  // Rollouts read at once by a scan that reads more than one.
  unsigned readers = 8;
};

// One scan at a time: two would race on the cache file.
class CodexUsageScanner {
 public:
  explicit CodexUsageScanner(CodexUsageEnv env) : env_(std::move(env)) {}
  // Blocking; `scanMode` is "codex". Failures inside are absorbed: what cannot be read counts nothing.
  Result<UsageOverview> scan(std::optional<uint32_t> days);
  // Rollouts read by the last scan (the others came from the cache).
  size_t last_files_read() const { return last_files_read_; }

 private:
  CodexUsageEnv env_;
  std::mutex lock_;
  size_t last_files_read_ = 0;
  // The cache as the last scan wrote it and the file's identity then: while the file is unchanged the
  // next scan starts from this copy instead of parsing it.
  std::optional<CodexDiskCache> written_;
  std::optional<FileStamp> written_stamp_;
};

}  // namespace qd
