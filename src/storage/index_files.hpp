#pragma once
// What the prompt index and the run index share: the list kept in memory for 120 s with one rebuild at
// a time, the fingerprint manifest, writing the index files, and reading event logs line by line.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/log.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace qd {

using u128 = unsigned __int128;

// Files opened by an index's rebuilds since the process started.
struct IndexReadCounts {
  uint64_t event_logs = 0;
  uint64_t run_records = 0;
};

// An index's last built list, served from memory for 120 whole seconds, and the lock that lets only
// one caller rebuild at a time. `name` tags the log lines ("[name] cache hit (3 entries)").
template <class Entry>
class IndexCache {
 public:
  using List = std::vector<Entry>;
  IndexCache(std::string_view module, std::string_view name) : module_(module), name_(name) {}

  // A copy of the fresh list, or what `rebuild` returns (it stores its own result).
  Result<List> load(const std::function<Result<List>()>& rebuild) {
    return load_through<List>(rebuild, [](const std::shared_ptr<const List>& list) { return *list; });
  }
  // The fresh list itself, shared and never changed, or what `rebuild` returns (it stores its own
  // result).
  Result<std::shared_ptr<const List>> load_shared(const std::function<Result<std::shared_ptr<const List>>()>& rebuild) {
    return load_through<std::shared_ptr<const List>>(rebuild, [](const std::shared_ptr<const List>& list) { return list; });
  }
  void store(List list) { store_shared(std::make_shared<const List>(std::move(list))); }
  // The same list the caller keeps for its next build, held without a copy.
  void store_shared(std::shared_ptr<const List> list) {
    std::lock_guard lock(mutex_);
    list_ = std::move(list);
    stored_at_ = std::chrono::steady_clock::now();
  }
  // Makes the next load rebuild.
  void expire() {
    std::lock_guard lock(mutex_);
    list_.reset();
  }

  void count_log_read() { logs_read_.fetch_add(1, std::memory_order_relaxed); }
  void count_record_read() { records_read_.fetch_add(1, std::memory_order_relaxed); }
  IndexReadCounts read_counts() const {
    return {logs_read_.load(std::memory_order_relaxed), records_read_.load(std::memory_order_relaxed)};
  }

 private:
  // The caller holds `mutex_`.
  std::shared_ptr<const List> fresh() const {
    if (!list_) return nullptr;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - stored_at_);
    if (age >= std::chrono::seconds(120)) return nullptr;
    return list_;
  }
  // A fresh list handed out through `take` (the list is never changed, so it is taken outside the
  // lock), or what `rebuild` returns.
  template <class Out, class Take>
  Result<Out> load_through(const std::function<Result<Out>()>& rebuild, const Take& take) {
    std::shared_ptr<const List> hit;
    {
      std::lock_guard lock(mutex_);
      hit = fresh();
    }
    if (hit) {
      LOG_DEBUG(module_, "[{}] cache hit ({} entries)", name_, hit->size());
      return take(hit);
    }
    std::lock_guard building(build_lock_);
    {
      // Whoever held the build lock before us may have just stored a fresh list.
      std::lock_guard lock(mutex_);
      hit = fresh();
    }
    if (hit) return take(hit);
    return rebuild();
  }

  std::string_view module_;
  std::string_view name_;
  std::mutex mutex_;
  std::shared_ptr<const List> list_;
  std::chrono::steady_clock::time_point stored_at_;
  std::mutex build_lock_;
  std::atomic<uint64_t> logs_read_{0};
  std::atomic<uint64_t> records_read_{0};
};

// Modification time (nanoseconds since 1970, following links) and size of a file.
struct FileFingerprint {
  u128 mtime_ns = 0;
  uint64_t size = 0;
  bool operator==(const FileFingerprint&) const = default;
};
// None when the metadata cannot be read or the time lies before 1970.
std::optional<FileFingerprint> file_fingerprint(const std::filesystem::path& path);

// Replaces `path` with `bytes` through a temporary file whose extension is "tmp", mode 0600, without a
// file sync: the index files are rebuilt from the logs, and one cut short by a crash reads as damaged.
// Errors: "write tmp: {}" and "rename: {}".
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// What is left of writing `path` when its content would stay the same: the temporary file is made and
// removed again, so that a data folder that could not take the file is reported all the same (with
// write_file_atomic's "write tmp: {}").
Status check_index_writable(const std::filesystem::path& path);

// Parses JSON text keeping integers beyond 64 bits exact (read them with `json_u128`); an object at the
// top level that names a key twice is refused, and anything after the value is an error.
Result<Json> parse_json_wide(std::string_view text);
// A non-negative JSON integer up to 2^128 - 1 read from `parse_json_wide` output (or any Json).
std::optional<u128> json_u128(const Json& v);
std::string u128_to_string(u128 v);

// Run id to (time, size) of the prompt index's manifest and the usage scan's disk cache: each value an
// array of exactly two integers (the first up to 2^128 - 1, the second up to 2^64 - 1); a key given
// twice keeps its later value.
using FingerprintMap = std::map<std::string, std::pair<u128, uint64_t>>;
Result<FingerprintMap> read_fingerprint_map(const Json& value);
// Run id to fingerprint numbers, alternating 128-bit times and 64-bit sizes; `width` numbers each.
Result<std::map<std::string, std::vector<u128>>> read_fingerprint_arrays(const Json& value, size_t width);
// The manifest version of the prompt index, and of the run index before its entries counted a reply
// under a reused message id in a later turn with another text (those entries are built again). The run
// index's entries are built again too since they take the model the agent named, drop an error that
// later turns made good and time the turns of an agent that reports no durations, and since the turns
// an import stored make an error good and are timed from their prompt to their reply.
inline constexpr uint64_t kIndexManifestVersion = 3;
inline constexpr uint64_t kRunIndexManifestVersion = 8;
// A manifest in the shared pretty layout: "version", then "runs" with one number per line.
std::string manifest_text(const std::map<std::string, std::vector<u128>>& runs, uint64_t version);
// A manifest file's runs; empty when missing or malformed, and when its version is not `version` (logged
// through `on_version` with the version found).
std::map<std::string, std::vector<u128>> load_manifest(const std::filesystem::path& path, size_t width, uint64_t version,
                                                       const std::function<void(uint64_t)>& on_version);

// Calls `line` for each trimmed, non-empty line of the file, read through a 64 KiB buffer. A line is
// handed over only when `wanted` accepts its bytes and it is valid UTF-8, and with at least
// kScanPaddingBytes readable bytes after it (simdjson's padding). False when the file cannot be opened;
// a read error ends the scan.
inline constexpr size_t kScanPaddingBytes = 64;
bool scan_log_lines(const std::filesystem::path& path, const std::function<bool(std::string_view)>& wanted,
                    const std::function<void(std::string_view)>& line);
// Whether `line` contains one of `names` enclosed in double quotes ("\"tool_start\"").
bool contains_quoted(std::string_view line, std::initializer_list<std::string_view> names);
// A duration in the short debug form: "48.2ms", "1.5s", "730µs", "12ns".
std::string debug_duration(std::chrono::nanoseconds d);
// The names of the runs folder's items in listing order (names that are not UTF-8 left out).
std::vector<std::string> list_run_folder_names(const std::filesystem::path& runs);

// The runs folder held open while a build looks at every run's files: each look is made from it
// rather than walking the whole path again.
class OpenRunsFolder {
 public:
  explicit OpenRunsFolder(std::filesystem::path runs);
  ~OpenRunsFolder();
  OpenRunsFolder(const OpenRunsFolder&) = delete;
  OpenRunsFolder& operator=(const OpenRunsFolder&) = delete;
  // The folder's descriptor, or -1 when it could not be opened (each look then takes the path).
  int fd() const { return fd_; }
  // stat of `file` in the folder of run `run_id`; false when it cannot be looked at.
  bool stat_in_run(const std::string& run_id, std::string_view file, struct stat& out) const;

 private:
  std::filesystem::path runs_;
  int fd_ = -1;
};

// Calls `line` for each trimmed, non-empty line of `text` (lines end at "\n").
void for_each_trimmed_line(std::string_view text, const std::function<void(std::string_view)>& line);
// Brings an index and its manifest on disk in step with a build. A file the build left as it was (no
// `index_body`, no `manifest`) is not written again; only whether it could be is checked. A changed one
// is replaced atomically, the data folder made first; `index_body` gives the index lines only then.
Status write_changed_index_files(const std::filesystem::path& data, const std::filesystem::path& index_path,
                                 const std::function<std::string()>& index_body,
                                 const std::filesystem::path& manifest_path,
                                 const std::map<std::string, std::vector<u128>>* manifest, uint64_t version);

}  // namespace qd
