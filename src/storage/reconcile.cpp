#include "storage/reconcile.hpp"

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/dirs.hpp"
#include "storage/leftovers.hpp"
#include "storage/run_stamps.hpp"
#include "storage/runs.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"
#include "util/time.hpp"

namespace qd {

namespace {

// Whether a record's text can hold an active status, or be a fork an earlier start failed: the value is
// written plainly, or with \u escapes. Nearly every record at start-up has ended, and those are passed
// over unparsed.
bool may_be_active(std::string_view text) {
  for (std::string_view marker : {std::string_view(R"("running")"), std::string_view(R"("idle")"),
                                  std::string_view(R"("pending")"), std::string_view(R"(\u)"), kNeverStartedError})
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

// What reconciling one record found: whether it is left as it was (so it needs no look while its
// stamp stays), and its stamp as met before the read.
struct RecordLook {
  FileStamp stamp;
  bool quiet = false;
};

// A record whose stamp is kept as quiet is passed over unread: its bytes are those an earlier start
// found holding no active status.
RecordLook reconcile_run(int runs_fd, const std::string& name, const RunStampMap& kept) {
  RecordLook look;
  // On the stack: the pool's threads that look at the records then allocate nothing, and a thread's
  // first allocation costs it a heap of its own.
  constexpr std::string_view kRecord = "/meta.json";
  char path[NAME_MAX + kRecord.size() + 1];
  if (name.size() > NAME_MAX) return look;
  std::memcpy(path, name.data(), name.size());
  std::memcpy(path + name.size(), kRecord.data(), kRecord.size());
  path[name.size() + kRecord.size()] = '\0';
  struct stat st {};
  if (::fstatat(runs_fd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return look;
  look.stamp = file_stamp_of(st);
  if (auto it = kept.find(name); it != kept.end() && it->second.quiet_meta == look.stamp) {
    look.quiet = true;
    return look;
  }
  auto text = read_file_no_follow(runs_dir() / name / "meta.json");
  if (!text) return look;
  look.quiet = !may_be_active(*text);
  if (look.quiet) return look;
  // Read through the run id, so that a folder whose record names another run is left alone rather
  // than saved over that other run's record.
  auto meta = read_run_meta_ungated(name);
  if (!meta) return look;
  switch (meta->status) {
    case RunStatus::Running:
    case RunStatus::Idle:
      meta->status = RunStatus::Stopped;
      meta->error_message = "Recovered after app restart";
      break;
    case RunStatus::Pending:
      // A fork waits for its first message on a conversation that exists: it has not failed, and a
      // restart leaves it as it was, to be started whenever the user writes to it.
      if (meta->conversation_ref) {
        LOG_DEBUG("storage::runs", "[storage/runs] reconcile: pending {} waits on its conversation", meta->id);
        look.quiet = true;
        return look;
      }
      meta->status = RunStatus::Failed;
      meta->error_message = std::string(kNeverStartedError);
      LOG_DEBUG("storage::runs", "[storage/runs] reconcile: pending orphan {} -> failed", meta->id);
      break;
    case RunStatus::Failed:
      // A fork that waited for its first message, failed by a start before forks were left waiting:
      // its conversation is still there to be written to.
      if (meta->error_message == kNeverStartedError && meta->conversation_ref) {
        LOG_DEBUG("storage::runs", "[storage/runs] reconcile: fork {} waits on its conversation again", meta->id);
        meta->status = RunStatus::Pending;
        meta->error_message.reset();
        meta->ended_at.reset();
        (void)save_meta_ungated(*meta);
        return look;
      }
      look.quiet = true;
      return look;
    case RunStatus::Completed:
    case RunStatus::Stopped: look.quiet = true; return look;
  }
  meta->ended_at = now_rfc3339();
  // A record that cannot be written stays as it was; the start goes on. Either way its stamp is not
  // kept: a saved one has a new stamp, and the next start looks at it again.
  (void)save_meta_ungated(*meta);
  return look;
}

// The repair of records, from the stamps kept: only records that are new or changed since an earlier
// start are read. Folders gone drop out of `stamps`. Whether `stamps` changed.
bool reconcile_runs(RunStampMap& stamps) {
  std::vector<std::string> names;
  const Fd runs_fd(::open(runs_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (runs_fd.fd < 0) {
    const bool changed = !stamps.empty();
    stamps.clear();
    return changed;
  }
  for_each_dir_entry(runs_dir(), [&names](const DirEntry& entry) {
    // A name that is no run id names no record the repair could save.
    if (is_valid_run_id(entry.name)) names.emplace_back(entry.name);
  });
  const int64_t now_ns = static_cast<int64_t>(unix_nanos_now());
  std::vector<RecordLook> looks(names.size());
  // Each run's record is its own: the folders are looked at side by side, as readers of records wait.
  parallel_for_each_index(names.size(), 256, 8,
                          [&](size_t i) { looks[i] = reconcile_run(runs_fd.fd, names[i], stamps); });
  RunStampMap next;
  next.reserve(names.size());
  // Nothing changed only when every run kept before is met again with the same stamps, and no other
  // run gains one.
  bool changed = false;
  size_t met_before = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    KeptRunStamps kept;
    const auto it = stamps.find(names[i]);
    if (it != stamps.end()) kept.clean_folder = it->second.clean_folder;
    if (looks[i].quiet && stamp_settled(looks[i].stamp, now_ns)) kept.quiet_meta = looks[i].stamp;
    const bool none = !kept.quiet_meta && !kept.clean_folder;
    if (it != stamps.end()) {
      ++met_before;
      changed = changed || kept != it->second;
    } else {
      changed = changed || !none;
    }
    if (!none) next.insert_or_assign(std::move(names[i]), kept);
  }
  changed = changed || met_before != stamps.size();
  stamps = std::move(next);
  return changed;
}

}  // namespace

void reconcile_active_runs() {
  RunStampMap stamps = load_run_stamps();
  if (reconcile_runs(stamps)) save_run_stamps(stamps);
}

void start_run_reconciliation(uint64_t own_pid, uint64_t started_nanos) {
  Gate& g = gate();
  std::lock_guard worker_lock(g.worker_mutex);
  // A second call waits for the first one's thread rather than leave it unowned.
  if (g.worker.joinable()) g.worker.join();
  g.open.store(false, std::memory_order_release);
  g.worker = std::jthread([&g, own_pid, started_nanos](std::stop_token stop) {
    RunStampMap stamps = load_run_stamps();
    bool changed = false;
    try {
      changed = reconcile_runs(stamps);
    } catch (const std::exception& e) {
      LOG_WARN("storage::runs", "[storage/runs] reconcile stopped: {}", e.what());
      stamps.clear();
      changed = true;
    }
    {
      std::lock_guard lock(g.mutex);
      g.open.store(true, std::memory_order_release);
    }
    g.opened.notify_all();
    // Opening every run folder is the larger share of the work and nothing waits for it: after the
    // gate, so that readers of records never wait for it either.
    // At the lowest priority: nothing waits for it, and on a busy machine it must not slow the start
    // it runs beside.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    changed = sweep_run_leftovers(own_pid, started_nanos, stop, &stamps) || changed;
    if (changed) save_run_stamps(stamps);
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
