#pragma once
// A summary of every run (where, which agent, tools, files, cost, tokens, errors), rebuilt incrementally
// from the runs' records and event logs and served from memory for 120 s, or until a run's record or log
// changes through this program; and the per-run usage totals that the usage statistics add up.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/index_files.hpp"
#include "storage/runs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// One indexed run.
struct RunIndexEntry {
  std::string run_id;
  std::string cwd;
  std::string agent = "claude";
  std::optional<std::string> model;
  RunStatus status = RunStatus::Completed;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> name;
  std::string prompt_preview;  // at most 100 bytes plus "..."
  std::vector<std::string> tools_used;
  uint32_t tool_call_count = 0;
  std::vector<std::string> files_touched;
  double total_cost_usd = 0;
  bool cost_available = true;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t duration_ms = 0;
  uint64_t num_turns = 0;
  std::optional<std::string> error_summary;  // at most 200 bytes plus "..."
  bool has_errors = false;
  uint32_t permission_denied_count = 0;
  bool operator==(const RunIndexEntry&) const = default;
};

// The stored line form: every key, in declared order, absent values as null.
OJson run_index_entry_to_json(const RunIndexEntry& e);
// Reads one stored line; a missing required key, a repeated key or a wrong type refuses it.
Result<RunIndexEntry> run_index_entry_from_line(std::string_view line);
// Every indexed run in folder-listing order; an error text only when the index files cannot be written.
Result<std::vector<RunIndexEntry>> load_run_index();
// Summarises one run from its parsed record (any JSON value) and its event log; never fails.
RunIndexEntry build_run_index_entry(std::string_view run_id, const std::filesystem::path& events,
                                    const Json& meta);
// Whether the run's usage events each report one turn (imported sessions, one-process-per-message
// Codex runs) rather than a running total for the session.
bool uses_per_turn_usage(const Json& meta);

// Usage of one model within a run.
struct ModelUsageTotals {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cache_read_tokens = 0;
  uint64_t cache_write_tokens = 0;
  double cost_usd = 0;
  bool operator==(const ModelUsageTotals&) const = default;
};

// The added-up usage events of one run.
struct RunUsage {
  std::map<std::string, ModelUsageTotals> model_usage;  // from the last event that carried a breakdown
  double total_cost_usd = 0;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cache_read_tokens = 0;
  uint64_t cache_write_tokens = 0;
  uint64_t duration_ms = 0;
  uint64_t num_turns = 0;
  bool cost_complete = true;
};

// None when the run has no readable event log or no usage event in the current line format.
std::optional<RunUsage> extract_run_usage(std::string_view run_id);

// Called by whatever writes a run's record or log: the list in memory no longer holds, and the next
// load reads that run again, whatever its files' sizes and times say (a record rewritten within one tick
// of the clock may keep both).
void mark_run_index_stale(std::string_view run_id);
// How many times a rebuild took the runs marked stale. A writer that marked its run when the count was
// N need not mark it again while the count is still N: the mark is still there, and no list was built
// since (two locks per appended line that 64 appending runs contend for).
uint64_t run_index_marks_taken();

// ---- Observation hooks (tests and benchmarks) ----------------------------------------------------------

// Files opened by run-index rebuilds since the process started.
IndexReadCounts run_index_read_counts();
// Makes the next load rebuild (as if the cached list had expired).
void expire_run_index_cache();

}  // namespace qd
