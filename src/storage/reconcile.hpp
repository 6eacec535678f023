#pragma once
// Start-up repair of run records that a previous process left active.

namespace qd {

// Running and idle runs become stopped ("Recovered after app restart"), pending runs failed ("Session
// never started"), each with `ended_at` now; other records are not rewritten. Runs before any other
// task exists, so it takes no meta lock; unreadable records and write failures are skipped.
void reconcile_active_runs();

}  // namespace qd
