#pragma once
// The index of every message text of every run, rebuilt incrementally behind a fingerprint manifest
// and served from memory for 120 s; also the file and manifest helpers that the run index shares.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

using u128 = unsigned __int128;

// One indexed message: a user message or a finished top-level assistant message of a run.
struct PromptEntry {
  std::string run_id;
  uint64_t seq = 0;  // position among the run's indexed messages, from 1
  std::string ts;
  std::string text;  // at most 500 bytes plus "…"
  std::optional<std::string> event_id;
  bool operator==(const PromptEntry&) const = default;
};

// The stored line: compact JSON, keys in declared order, `event_id` left out when absent.
std::string prompt_entry_line(const PromptEntry& e);
// Reads one stored line; a missing or repeated key or a wrong type refuses it.
Result<PromptEntry> prompt_entry_from_line(std::string_view line);
// The index in index order (runs in folder-listing order, each run's messages in log order).
Result<std::vector<PromptEntry>> load_prompt_index();
// The entries of one run's event log, numbered from 1; none when the log cannot be opened.
std::vector<PromptEntry> prompt_entries_of_log(std::string_view run_id, const std::filesystem::path& events);

// ---- Shared by both indexes --------------------------------------------------------------------------

// Modification time (nanoseconds since 1970, following links) and size of a file.
struct FileFingerprint {
  u128 mtime_ns = 0;
  uint64_t size = 0;
  bool operator==(const FileFingerprint&) const = default;
};
// None when the metadata cannot be read or the time lies before 1970.
std::optional<FileFingerprint> file_fingerprint(const std::filesystem::path& path);

// Replaces `path` with `bytes` through a temporary file whose extension is "tmp", mode 0600.
// Errors: "write tmp: {}" and "rename: {}".
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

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
// A manifest in the shared pretty layout: "version" 3, then "runs" with one number per line.
std::string manifest_text(const std::map<std::string, std::vector<u128>>& runs);
// A manifest file's runs; empty when missing or malformed, and when its version is not 3 (logged through
// `on_version` with the version found).
std::map<std::string, std::vector<u128>> load_manifest(const std::filesystem::path& path, size_t width,
                                                       const std::function<void(uint64_t)>& on_version);

// The longest prefix of at most `max_bytes` that does not split a character, plus `ellipsis` when cut.
std::string shorten_utf8(std::string_view text, size_t max_bytes, std::string_view ellipsis);
bool is_valid_utf8(std::string_view text);
// Calls `line` for each trimmed, non-empty line of the file, read through an 8 KiB buffer. A line is
// handed over only when `wanted` accepts its bytes and it is valid UTF-8. False when the file cannot
// be opened; a read error ends the scan.
bool scan_log_lines(const std::filesystem::path& path, const std::function<bool(std::string_view)>& wanted,
                    const std::function<void(std::string_view)>& line);
// Whether `line` contains one of `names` enclosed in double quotes ("\"tool_start\"").
bool contains_quoted(std::string_view line, std::initializer_list<std::string_view> names);
// A duration in the short debug form: "48.2ms", "1.5s", "730µs", "12ns".
std::string debug_duration(std::chrono::nanoseconds d);
// The names of the runs folder's items in listing order (names that are not UTF-8 left out).
std::vector<std::string> list_run_folder_names(const std::filesystem::path& runs);

// ---- Observation hooks (tests and benchmarks) ----------------------------------------------------------

// Files opened by prompt-index rebuilds since the process started.
struct IndexReadCounts {
  uint64_t event_logs = 0;
  uint64_t run_records = 0;
};
IndexReadCounts prompt_index_read_counts();
// Makes the next load rebuild (as if the cached list had expired).
void expire_prompt_index_cache();

}  // namespace qd
