#include "storage/reconcile.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/dirs.hpp"
#include "storage/leftovers.hpp"
#include "storage/runs.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"
#include "util/time.hpp"

namespace qd {

namespace {

// Whether a record's text can hold an active status: the value is written plainly, or with \u escapes.
// Nearly every record at start-up has ended, and those are passed over unparsed.
bool may_be_active(std::string_view text) {
  for (std::string_view marker : {R"("running")", R"("idle")", R"("pending")", R"(\u)"})
    if (text.find(marker) != std::string_view::npos) return true;
  return false;
}

// The gate: open unless a reconciliation runs. `open` is the fast path of every record read. The
// thread that repairs and sweeps belongs to it: destroying the gate (at the latest, among the statics of
// an exiting process, before the logger it was constructed after) stops the sweep and joins the thread.
struct Gate {
  // The worker reads the run folders on the shared worker pool. Made here, the pool is complete before
  // the gate is, so an exiting process destroys it after the gate has joined the worker; made on the
  // worker's first use, it was destroyed first, under the running worker's feet.
  Gate() { (void)worker_pool(); }

  std::atomic<bool> open{true};
  std::mutex mutex;
  std::condition_variable opened;
  std::mutex worker_mutex;
  std::jthread worker;
};

Gate& gate() {
  static Gate g;
  return g;
}

void reconcile_run(const std::string& name) {
  auto text = read_file_no_follow(runs_dir() / name / "meta.json");
  if (!text || !may_be_active(*text)) return;
  // Read through the run id, so that a folder whose record names another run is left alone rather
  // than saved over that other run's record.
  auto meta = read_run_meta_ungated(name);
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
  (void)save_meta_ungated(*meta);
}

}  // namespace

void reconcile_active_runs() {
  std::vector<std::string> names;
  for_each_dir_entry(runs_dir(), [&names](const DirEntry& entry) { names.emplace_back(entry.name); });
  // Each run's record is its own: the folders are read side by side, as readers of records wait on them.
  parallel_for_each_index(names.size(), 256, 8, [&names](size_t i) { reconcile_run(names[i]); });
}

void start_run_reconciliation(uint64_t own_pid, uint64_t started_nanos) {
  Gate& g = gate();
  std::lock_guard worker_lock(g.worker_mutex);
  // A second call waits for the first one's thread rather than leave it unowned.
  if (g.worker.joinable()) g.worker.join();
  g.open.store(false, std::memory_order_release);
  g.worker = std::jthread([&g, own_pid, started_nanos](std::stop_token stop) {
    try {
      reconcile_active_runs();
    } catch (const std::exception& e) {
      LOG_WARN("storage::runs", "[storage/runs] reconcile stopped: {}", e.what());
    }
    {
      std::lock_guard lock(g.mutex);
      g.open.store(true, std::memory_order_release);
    }
    g.opened.notify_all();
    // Opening every run folder is the larger share of the work and nothing waits for it: after the
    // gate, so that readers of records never wait for it either.
    sweep_run_leftovers(own_pid, started_nanos, stop);
  });
}

void finish_run_reconciliation() {
  Gate& g = gate();
  std::lock_guard worker_lock(g.worker_mutex);
  if (!g.worker.joinable()) return;
  g.worker.request_stop();
  g.worker.join();
}

void await_run_reconciliation() {
  Gate& g = gate();
  if (g.open.load(std::memory_order_acquire)) return;
  std::unique_lock lock(g.mutex);
  g.opened.wait(lock, [&g] { return g.open.load(std::memory_order_acquire); });
}

}  // namespace qd
