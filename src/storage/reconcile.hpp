#pragma once
// Start-up repair of run records that a previous process left active, and the gate that readers of run
// records pass once it is done.
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace qd {

struct RunMeta;

// Running and idle runs become stopped ("Recovered after app restart"), pending runs failed ("Session
// never started"), each with `ended_at` now; other records are not rewritten. A pending run that has a
// conversation already (a fork waiting for its first message) stays pending, and such a fork an earlier
// start failed as never started is pending again (without an end or an error). Takes no meta lock: it runs
// before any reader or writer of a record passes the gate. Unreadable records and write failures are
// skipped. Only records new or changed since an earlier start are read: the stamps of records found
// holding no active status are kept in "run-stamps.jsonl" (storage/run_stamps.hpp).
void reconcile_active_runs();
// The error of a pending run a restart found never started: such a run took no time of its own.
inline constexpr std::string_view kNeverStartedError = "Session never started";

// Runs `reconcile_active_runs` on a thread of its own and closes the gate until it ends, so the start
// answers requests that read no run record at once; then, on the same thread, the sweep of the run
// folders' leftovers (`sweep_run_leftovers` with `own_pid` and `started_nanos`), which readers do not
// wait for, passing over the folders kept as clean; then the stamps are kept for the next start. Call
// once, before anything reads a record.
void start_run_reconciliation(uint64_t own_pid, uint64_t started_nanos);
// Ends the work `start_run_reconciliation` started before the process exits: the sweep stops before its
// next run folder (a later start sweeps the rest), the repair of records runs to its end, and the call
// returns once the thread has ended. Returns at once when none was started or it has ended.
void finish_run_reconciliation();
// Blocks until the reconciliation started by `start_run_reconciliation` has ended; returns at once when
// none was started or it has ended. Every reader and writer of run records in storage calls it, so
// nothing sees or overwrites a record the repair has yet to reach.
void await_run_reconciliation();

// `read_run_meta` and `save_meta` (storage/runs.hpp) without the gate: the reconciliation's own reads
// and writes.
std::optional<RunMeta> read_run_meta_ungated(std::string_view run_id);
Status save_meta_ungated(const RunMeta& meta);

}  // namespace qd
