#include "storage/reconcile.hpp"

#include <filesystem>

#include "storage/dirs.hpp"
#include "storage/runs.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace qd {

void reconcile_active_runs() {
  for_each_dir_entry(runs_dir(), [](const DirEntry& entry) {
    // Read through the run id, so that a folder whose record names another run is left alone rather
    // than saved over that other run's record.
    auto meta = read_run_meta(entry.name);
    if (!meta) return;
    switch (meta->status) {
      case RunStatus::Running:
      case RunStatus::Idle:
        meta->status = RunStatus::Stopped;
        meta->error_message = "Recovered after app restart";
        break;
      case RunStatus::Pending:
        meta->status = RunStatus::Failed;
        meta->error_message = "Session never started";
        LOG_DEBUG("storage::runs", "[storage/runs] reconcile: pending orphan {} -> failed", meta->id);
        break;
      case RunStatus::Completed:
      case RunStatus::Failed:
      case RunStatus::Stopped: return;
    }
    meta->ended_at = now_rfc3339();
    // A record that cannot be written stays as it was; the start goes on.
    (void)save_meta(*meta);
  });
}

}  // namespace qd
