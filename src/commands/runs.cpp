/*
 * Creates, reads, lists, renames, soft-deletes and stops agent runs. Each operation has a command
 * handler over AppState and a web method over WsParams, both thin layers over the functions in
 * `cmd`, except that the web stop calls stop_run_impl. Starting a run settles its execution path
 * and host and ends with a saved record. Rename and delete read and save records while holding the
 * run's metadata lock, whereas stop first ends the live work and then marks the record. Opening a
 * run tallies its whole log, and that tally is remembered by path and file version.
 */
#include "commands/runs.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "agent/process/process_map.hpp"
#include "agent/session/session_handle.hpp"
#include "commands/app_state.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "commands/web_methods.hpp"
#include "storage/dirs.hpp"
#include "storage/events.hpp"
#include "storage/settings.hpp"
#include "storage/uploads.hpp"
#include "util/file_memo.hpp"
#include "util/fs.hpp"
#include "util/json_simd.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"
#include "util/random.hpp"
#include "util/spare_bytes.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::runs";

}  // namespace

namespace cmd {

namespace {

// An explicit path wins for whichever agent is named. Without one, claude gets the session actor,
// and codex gets it only if the settings do not say "exec" and the probe answers yes. The probe
// may be empty, which counts as no.
Result<ExecutionPath> choose_execution_path(const StartRunArgs& args, CodexAppServerProbe probe) {
  if (args.execution_path) return parse_execution_path(*args.execution_path);
  if (args.agent == "claude") return ExecutionPath::SessionActor;
  // An unknown agent gets a path here only for the moment; start_run refuses it right afterwards.
  if (args.agent != "codex") return ExecutionPath::PipeExec;
  auto settings = load_settings();
  // Tested before the probe, so a user who chose "exec" never triggers it.
  if (settings.user.codex_transport && *settings.user.codex_transport == "exec") return ExecutionPath::PipeExec;
  return probe && probe() ? ExecutionPath::SessionActor : ExecutionPath::PipeExec;
}

}  // namespace

Result<RunSummary> start_run(const StartRunArgs& args, CodexAppServerProbe probe) {
  LOG_DEBUG(kLog, "[runs] start_run: agent={}, model={}, remote={}, platform={}, path={}, prompt_len={}, cwd={}",
            args.agent, debug_optional(args.model), debug_optional(args.remote_host_name),
            debug_optional(args.platform_id), debug_optional(args.execution_path), args.prompt.size(), args.cwd);
  // Everything that can be refused is checked before create_run, so a refused request leaves no
  // record behind. A bad execution path is reported ahead of an unknown agent.
  auto path = choose_execution_path(args, probe);
  if (!path) return path.err();
  if (args.agent != "claude" && args.agent != "codex")
    return errf("unknown agent '{}': supported agents are 'claude' and 'codex'", args.agent);

  std::optional<std::string> remote_cwd;
  std::optional<RemoteHost> snapshot;
  // Refused before the run exists: a Codex run on a host would start Codex here, in the host's folder.
  if (args.remote_host_name && args.agent == "codex") return Err{std::string(kCodexRemoteRefusal)};
  if (args.remote_host_name) {
    auto settings = load_settings();
    const auto& hosts = settings.user.remote_hosts;
    auto host = std::find_if(hosts.begin(), hosts.end(),
                             [&](const RemoteHost& h) { return h.name == *args.remote_host_name; });
    if (host == hosts.end()) return errf("Remote host '{}' not found in settings", *args.remote_host_name);
    // An empty folder or "/" counts as no choice and falls back to the host's own folder, which
    // may be unset too. For example "/srv/app" is used as given, while "/" yields
    // host->remote_cwd.
    remote_cwd = (args.cwd.empty() || args.cwd == "/") ? host->remote_cwd : std::optional<std::string>(args.cwd);
    // `host` points into settings that end with this block, so what the run needs from it is
    // copied out here.
    snapshot = clone_remote_host(*host);
  }

  auto id = uuid_v4();
  auto created = create_run(id, args.prompt, args.cwd, args.agent, args.model, std::nullopt, args.remote_host_name,
                            remote_cwd, snapshot, args.platform_id);
  if (!created) return created.err();
  RunMeta meta = std::move(*created);
  // create_run takes no execution path, so it is added to the new record, which is then saved a
  // second time.
  meta.execution_path = *path;
  if (auto saved = save_meta(meta); !saved) return saved.err();
  LOG_DEBUG(kLog, "[runs] start_run: created id={}", meta.id);
  // A new run has no last activity, message count or preview to show yet.
  return run_summary_from_meta(meta, std::nullopt, std::nullopt, std::nullopt);
}

namespace {

// The tally of a log as it was when last read whole: the read goes through every line of the log
// (tens of megabytes for a long run), and a finished run's log does not change between opens.
FileMemo<RunTally>& tally_memo() {
  // One memo serves the whole process, built on first use; forget_run_tallies empties this same
  // object.
  static FileMemo<RunTally> tallies(256);
  return tallies;
}

RunTally cached_tally(std::string_view id) {
  auto& tallies = tally_memo();
  const auto path = events_path(id);
  // The version is taken before the log is read. If the log grows meanwhile, the tally is filed
  // under the older version and the next call reads again; taken afterwards, it could pin an
  // outdated tally to the newer version.
  auto version = file_version(path);
  // Without a version there is nothing to file the tally under, so it is computed and not
  // remembered.
  if (!version) return tally_run_log(id);
  if (auto known = tallies.find(path.native(), *version)) return *known;
  auto tally = tally_run_log(id);
  tallies.remember(path.native(), *version, tally);
  return tally;
}

}  // namespace

void forget_run_tallies() { tally_memo().clear(); }

Result<RunSummary> get_run(std::string_view id) {
  LOG_DEBUG(kLog, "[runs] get_run: id={}", id);
  // The qualifier is needed: inside `cmd`, a plain get_run would name this function itself instead
  // of the storage one.
  auto meta = qd::get_run(id);
  if (!meta) return errf("Run {} not found", id);
  auto tally = cached_tally(id);
  return run_summary_from_meta(*meta, std::move(tally.last_activity), tally.count, std::move(tally.preview));
}

Task<Result<std::vector<RunSummary>>> list_runs(Runtime& rt) {
  std::optional<Result<std::vector<RunSummary>>> result;
  try {
    result.emplace(co_await run_blocking(rt, [] { return list_runs_worker(); }));
  } catch (const std::exception& e) {
    // An exception thrown in the worker comes out at the co_await and is turned into an ordinary
    // error Result, so callers have one kind of failure to handle.
    result.emplace(errf("list_runs task failed: {}", e.what()));
  }
  if (*result) LOG_DEBUG(kLog, "[runs] list_runs: count={}", (*result)->size());
  co_return std::move(*result);
}

// Unlike list_runs, this gets the listing as finished JSON bytes instead of a vector of summaries;
// the count travels beside them for the log line.
Task<Result<OJson>> list_runs_reply(Runtime& rt) {
  std::optional<Result<RunListReply>> result;
  try {
    result.emplace(co_await run_blocking(rt, [] { return list_runs_reply_worker(); }));
  } catch (const std::exception& e) {
    result.emplace(errf("list_runs task failed: {}", e.what()));
  }
  if (!*result) co_return (*result).err();
  LOG_DEBUG(kLog, "[runs] list_runs: count={}", (*result)->count);
  co_return raw_json(std::move((*result)->bytes));
}

Status rename_run(std::string_view id, std::string_view name) {
  LOG_DEBUG(kLog, "[runs] rename_run: id={}, name={}", id, name);
  LOG_DEBUG("storage::runs", "[storage/runs] rename_run: id={}, name={}", id, name);
  // The id is checked before the lock is asked for, so a malformed one never reaches the lock
  // table.
  if (!is_valid_run_id(id)) return errf("Run {} not found", id);
  auto guard = RunMetaLock::lock(run_meta_lock(id));
  if (!guard) return guard.err();
  // The record is read only once the lock is held, and the lock is kept through the save; a change
  // made by another holder in between cannot be overwritten with old data.
  auto meta = qd::get_run(id);
  if (!meta) return errf("Run {} not found", id);
  // An empty name clears the stored one instead of saving an empty text.
  meta->name = name.empty() ? std::nullopt : std::optional<std::string>(name);
  return save_meta(*meta);
}

Status update_run_model(std::string_view id, std::string_view model) {
  LOG_DEBUG(kLog, "[runs] update_run_model: id={}, model={}", id, model);
  return qd::update_run_model(id, model);
}

// Marks runs as deleted, all or none as far as the rollback succeeds, and returns how many were
// newly marked. For the ids a, b, a with b already deleted, `unique` is a, b, `kept` holds only a,
// and the result is 1.
Result<uint32_t> soft_delete_runs(const std::vector<std::string>& ids) {
  LOG_DEBUG(kLog, "[cmd/runs] soft_delete_runs: ids={}", debug_list(ids));
  // These views point into `ids`, which must stay unchanged during the call. Dropping repeats
  // matters because each run's lock is taken once and held; the order of first appearance is kept
  // for the checks.
  std::vector<std::string_view> unique;
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids)
    if (seen.insert(id).second) unique.push_back(id);

  // The checks, in list order; the first failure ends the command before anything is written.
  auto check = [&](std::vector<RunMeta>* kept) -> Status {
    for (auto id : unique) {
      auto meta = read_run_meta(id);
      if (!meta) return errf("Run {} not found", id);
      // A run already deleted is passed over without an error, so repeating a delete succeeds.
      if (meta->deleted_at) continue;
      // A run whose record could not take its end is not active, whatever the file still says.
      apply_unsaved_status(*meta);
      if (is_active(meta->status)) return errf("Cannot delete: run {} is still active", id);
      if (kept) kept->push_back(std::move(*meta));
    }
    return {};
  };
  // A first pass without locks: a list that fails (ids that name no run among them) takes no lock at
  // all, so no caller can fill the lock table with ids of its own making.
  if (auto st = check(nullptr); !st) return st.err();

  // Every run lock is taken before the checks that count and in sorted order, so two overlapping
  // calls queue behind each other instead of each holding a lock the other waits for.
  std::vector<std::string_view> lock_order(unique);
  std::sort(lock_order.begin(), lock_order.end());
  // The guards are held until the function returns, through the saves, a rollback and the removal
  // of uploads. If one lock fails, the early return releases those already taken.
  std::vector<RunMetaLock::Guard> guards;
  for (auto id : lock_order) {
    auto guard = RunMetaLock::lock(run_meta_lock(id));
    if (!guard) return guard.err();
    guards.push_back(std::move(*guard));
  }

  // The same checks run again, because a run may have become active or been deleted before its
  // lock was held. Only the records read in this pass are changed and saved.
  std::vector<RunMeta> kept;
  if (auto st = check(&kept); !st) return st.err();

  // One time stamp is shared by all runs of the call. Uploads are removed only after this loop has
  // saved every record, since a rollback could not bring files back.
  const auto deleted_at = now_rfc3339();
  for (size_t i = 0; i < kept.size(); ++i) {
    // The mark goes on a copy, so kept[i] still holds the original record for a rollback.
    RunMeta marked = kept[i];
    marked.deleted_at = deleted_at;
    auto saved = save_meta(marked);
    if (saved) continue;
    // The failing record is written back too, as its save may have taken effect in part. If the
    // second of three fails (i = 1), records 0 and 1 are restored and record 2 was never touched.
    // Results are ignored, hence "attempted" in the message.
    for (size_t k = 0; k <= i; ++k) (void)save_meta(kept[k]);
    return errf("Failed to delete run {}: {}. Rollback attempted.", kept[i].id, saved.error());
  }
  // Files attached to a deleted run's messages go with it.
  for (const auto& meta : kept)
    if (auto removed = remove_run_uploads(meta.id); !removed)
      LOG_WARN(kLog, "[cmd/runs] failed to remove uploads of run {}: {}", meta.id, removed.error());
  LOG_DEBUG("storage::runs", "[storage/runs] soft_delete_runs: deleted {} runs", kept.size());
  return static_cast<uint32_t>(kept.size());
}

// Ends the live work first and only then touches the record. True means the stop went through,
// also for a run that had already ended or has no visible record.
Task<Result<bool>> stop_run(Runtime& rt, std::string_view id, SessionMap& sessions, ProcessMap& processes) {
  // The coroutine keeps its own copy of the id, as the awaits and the marking below use it after
  // suspensions.
  std::string run_id(id);
  LOG_DEBUG(kLog, "[runs] stop_run: id={}", run_id);
  auto stopped = co_await stop_existing_actor(sessions, run_id);
  if (stopped && *stopped) {
    LOG_DEBUG(kLog, "[runs] stop_run: stopped actor session for id={}", run_id);
  } else {
    // Reached both when there was no actor session to stop and when stopping it failed. The
    // outcome is not examined; the record is marked either way.
    co_await stop_process(processes, run_id);
  }
  // Marks an active run stopped; a run that has already ended keeps its record.
  auto mark = [&run_id](RunMeta& meta) {
    // The run may have ended by itself while the stop was under way; its real outcome must not be
    // replaced by "stopped".
    if (!is_active(meta.status)) {
      LOG_DEBUG(kLog, "[runs] stop_run: id={} already {}, status kept", run_id, run_status_text(meta.status));
      return false;
    }
    meta.status = RunStatus::Stopped;
    meta.ended_at = now_rfc3339();
    // Cleared so that no result or exit code from before stands beside the stopped status.
    meta.result_subtype.reset();
    meta.exit_code.reset();
    meta.error_message = "Stopped by user";
    return true;
  };
  // `mark` refers to run_id by reference, which holds because run_id lives in this coroutine until
  // the await is over.
  auto outcome = co_await change_run_async(rt, run_id, std::move(mark));
  // A run without a visible record has nothing to mark: the stop itself succeeded.
  if (outcome && *outcome == RunChangeOutcome::NotFound) {
    LOG_WARN(kLog, "[runs] stop_run: failed to update status: Run {} not found", run_id);
    co_return true;
  }
  if (!outcome) {
    LOG_WARN(kLog, "[runs] stop_run: failed to update status: {}", outcome.error());
    // By now the stop has been carried out; this error concerns only the record.
    co_return outcome.err();
  }
  co_return true;
}

}  // namespace cmd

namespace {

Result<OJson> start_run_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<cmd::StartRunArgs>(args);
  if (!a) return a.err();
  // Runs directly in the caller, with no pool in between, so the settings read, a possible probe
  // and the saves finish before the reply.
  auto summary = cmd::start_run(*a, state.codex_app_server_probe);
  if (!summary) return summary.err();
  return run_summary_to_json(*summary);
}

// Reads the run's whole log, so it runs on the blocking pool rather than on the shell's thread.
Task<Result<OJson>> get_run_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<RunRefArgs>(args);
  if (!a) co_return a.err();
  // The job owns the id, so it depends on neither the arguments nor this coroutine's locals.
  auto work = [id = std::move(a->id)]() -> Result<OJson> {
    auto summary = cmd::get_run(id);
    if (!summary) return summary.err();
    return run_summary_to_json(*summary);
  };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> list_runs_command(AppState& state, const CommandArgs&) {
  co_return co_await cmd::list_runs_reply(state.runtime);
}

Result<OJson> rename_run_command(AppState&, const CommandArgs& args) {
  auto a = read_args<cmd::RenameRunArgs>(args);
  if (!a) return a.err();
  if (auto st = cmd::rename_run(a->id, a->name); !st) return st.err();
  // Success has nothing to report, so the reply is null.
  return OJson(nullptr);
}

Result<OJson> update_run_model_command(AppState&, const CommandArgs& args) {
  auto a = read_args<cmd::UpdateRunModelArgs>(args);
  if (!a) return a.err();
  if (auto st = cmd::update_run_model(a->id, a->model); !st) return st.err();
  return OJson(nullptr);
}

Result<OJson> soft_delete_runs_command(AppState&, const CommandArgs& args) {
  auto a = read_args<cmd::SoftDeleteRunsArgs>(args);
  if (!a) return a.err();
  auto count = cmd::soft_delete_runs(a->ids);
  if (!count) return count.err();
  return OJson(*count);
}

Task<Result<OJson>> stop_run_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<RunRefArgs>(args);
  if (!a) co_return a.err();
  // The id is passed as a view into `a`, which stays alive in this coroutine until the stop has
  // finished.
  auto stopped = co_await cmd::stop_run(state.runtime, a->id, state.sessions, state.processes);
  if (!stopped) co_return stopped.err();
  co_return OJson(*stopped);
}

// The listing's kept texts spliced as one text, as the web view gets them: no value per run.
Task<Result<Json>> list_runs_method(const WsParams&, WebAppState& app) {
  auto reply = co_await cmd::list_runs_reply(*app.context.runtime);
  if (!reply) co_return reply.err();
  // The value must be built before the next line, which gives the reply's bytes back for reuse.
  Json value(*reply);
  run_list_spare_bytes().take_back(*reply);
  co_return value;
}

Task<Result<Json>> get_run_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RunRefArgs>(params);
  if (!a) co_return a.err();
  auto work = [id = std::move(a->id)]() -> Result<Json> {
    auto summary = cmd::get_run(id);
    if (!summary) return summary.err();
    return run_summary_to_value(*summary);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> start_run_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::StartRunArgs>(params);
  if (!a) co_return a.err();
  // The job takes the arguments and its own copy of the probe, then does on the pool what
  // start_run_command does directly.
  auto work = [args = std::move(*a), probe = app.context.codex_app_server_probe]() -> Result<Json> {
    auto summary = cmd::start_run(args, probe);
    if (!summary) return summary.err();
    return run_summary_to_value(*summary);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> rename_run_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::RenameRunArgs>(params);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)] { return true_or_error(cmd::rename_run(req.id, req.name)); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> update_run_model_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::UpdateRunModelArgs>(params);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)] { return true_or_error(cmd::update_run_model(req.id, req.model)); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> stop_run_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RunRefArgs>(params);
  if (!a) co_return a.err();
  // Nothing that stop_run_impl returns is used here; the reply is true once it has finished.
  co_await stop_run_impl(a->id, app);
  co_return Json(true);
}

Task<Result<Json>> soft_delete_runs_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::SoftDeleteRunsArgs>(params);
  if (!a) co_return a.err();
  // The list moves into the job and lives as long as it does, which soft_delete_runs needs for its
  // views into the ids.
  auto work = [ids = std::move(a->ids)]() -> Result<Json> {
    auto count = cmd::soft_delete_runs(ids);
    if (!count) return count.err();
    return Json(*count);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

// The kind of row follows the command handler: at_once_command for those that return a Result
// directly, task_command for those that return a Task. The web methods are tasks in every row. The
// template argument is the record both handlers read, and list_runs has none.
constexpr CommandSpec kRunsCommands[] = {
    at_once_command<cmd::StartRunArgs>("start_run", start_run_command, start_run_method),
    task_command<RunRefArgs>("get_run", get_run_command, get_run_method),
    task_command("list_runs", list_runs_command, list_runs_method),
    at_once_command<cmd::RenameRunArgs>("rename_run", rename_run_command, rename_run_method),
    at_once_command<cmd::UpdateRunModelArgs>("update_run_model", update_run_model_command, update_run_model_method),
    at_once_command<cmd::SoftDeleteRunsArgs>("soft_delete_runs", soft_delete_runs_command, soft_delete_runs_method),
    task_command<RunRefArgs>("stop_run", stop_run_command, stop_run_method),
};

}  // namespace

std::span<const CommandSpec> runs_commands() { return kRunsCommands; }

}  // namespace qd
