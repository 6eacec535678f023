#pragma once
// Keeps a run's history store in step with its event log: reuses the current generation while the
// log still matches it, otherwise projects the log (a finished run's whole log, an active run's
// stable prefix) into a new generation and publishes it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "history/layout.hpp"
#include "util/result.hpp"

namespace qd {
class EventWriter;
}

namespace qd::history {

// `writer` is the process's event writer: a build reads the log under the run's append lock held there.

// The summary of the current generation, building one when needed; a summary that cannot be read is
// answered by one rebuild under the run's history lock.
Result<HistorySummary> history_build_task(EventWriter& writer, std::string_view run_id, bool refresh);
// The id of a generation that is current and retained by this process.
Result<std::string> load_or_build_history(EventWriter& writer, std::string_view run_id, bool refresh);
// Builds, publishes and retains a new generation (the caller holds the run's history lock).
Result<std::string> build_history_generation(EventWriter& writer, std::string_view run_id);

// Builds a published generation whose file failed its check (`damage`, its error text) once more under
// its own id from the same prefix of the log, so that the cursors and content ids clients hold stay
// valid: files written without a flush may come back short after a power loss, and a generation is
// derived data. `healthy` repeats the failed check under the run's history lock. Fails with `damage`
// when the log no longer holds that prefix, the generation was rebuilt once already by this process, or
// an earlier attempt failed and its wait (DamagedRebuildRetry) is not over.
Status rebuild_damaged_generation(EventWriter& writer, std::string_view run_id, std::string_view generation_id,
                                  std::string_view damage, const std::function<bool()>& healthy);

// When a rebuild of a damaged generation that failed is tried again: a failure may pass (a full disk,
// an I/O error, the log briefly unreadable), so a later request tries once more, after a wait that
// doubles with each failure so that a generation that cannot be rebuilt is not rebuilt on every request.
struct DamagedRebuildRetry {
  std::chrono::steady_clock::duration first_wait = std::chrono::seconds(10);
  std::chrono::steady_clock::duration longest_wait = std::chrono::minutes(10);
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};
// The process's rule (tests move its clock).
DamagedRebuildRetry& damaged_rebuild_retry();

// The end of the longest prefix of the log (up to `length` bytes of `fd`) after which no streamed
// message and no tool is open.
Result<uint64_t> find_stable_prefix(int fd, uint64_t length, const fs::path& spools_dir);
// SHA-256 hex of the first `length` bytes of `fd` ("hash event prefix: {}").
Result<std::string> hash_event_prefix(int fd, uint64_t length);
// True when the run's record says completed, failed or stopped.
bool run_is_finished(std::string_view run_id);

}  // namespace qd::history
