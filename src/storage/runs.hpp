#pragma once
// The run record: `meta.json` in each run's folder, its status life cycle, the path rules for run ids,
// atomic saving, and the per-run meta lock that every read-modify-write of an existing record holds.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/remote_host.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

// A run's state; the first three are active, the last three terminal.
enum class RunStatus { Pending = 0, Running = 1, Idle = 2, Completed = 3, Failed = 4, Stopped = 5 };
// "pending", "running", ... as stored and replied.
std::string_view run_status_text(RunStatus s);
// "Pending", "Running", ... as log lines name it.
std::string_view run_status_log_name(RunStatus s);
std::optional<RunStatus> parse_run_status(std::string_view text);
bool is_active(RunStatus s);

// How messages reach the agent: one long-lived process, or one process per message.
enum class ExecutionPath { SessionActor = 0, PipeExec = 1 };
std::string_view execution_path_text(ExecutionPath p);
// Exactly "session_actor" or "pipe_exec"; any other text fails with
// "invalid execution_path '{}': expected 'session_actor' or 'pipe_exec'".
Result<ExecutionPath> parse_execution_path(std::string_view text);

// Where a run came from.
enum class RunSource { Native, CliImport };
std::string_view run_source_text(RunSource s);

// The handle by which the agent's conversation is resumed.
struct ConversationRef {
  enum class Kind { ClaudeSession, CodexThread };
  Kind kind = Kind::ClaudeSession;
  std::string id{};
  bool operator==(const ConversationRef&) const = default;
};
// "claude_session" or "codex_thread".
std::string_view conversation_kind_text(ConversationRef::Kind k);

// How far an imported Claude CLI transcript has been taken into the run.
struct ImportWatermark {
  uint64_t offset = 0;
  uint64_t mtime_ns = 0;  // "mtimeNs", a JSON number
  uint64_t file_size = 0;  // "fileSize"
  std::optional<std::string> last_uuid{};  // "lastUuid", written as null when absent
  bool operator==(const ImportWatermark&) const = default;
};

// One Codex rollout file absorbed into the run.
struct CodexImportedRollout {
  std::string path{};
  uint64_t size = 0;
  std::string mtime_ns{};  // "mtimeNs", nanoseconds as text
  std::optional<std::string> last_event_ts{};  // "lastEventTs", left out when absent
  bool operator==(const CodexImportedRollout&) const = default;
};

// The token totals a Codex thread had reported when the last message of a one-process-per-message run
// ended. A resumed thread reports its totals so far, so the next message counts only what it adds.
struct CodexThreadUsage {
  std::string thread_id{};
  uint64_t input_tokens = 0;
  uint64_t cached_input_tokens = 0;
  uint64_t output_tokens = 0;  // reasoning tokens included
  bool operator==(const CodexThreadUsage&) const = default;
};

// The content of `meta.json`, members in file order. Optional members are left out when absent.
struct RunMeta {
  std::string id{};
  std::string prompt{};
  std::string cwd{};
  std::string agent{};
  std::string auth_mode = "cli";
  RunStatus status = RunStatus::Pending;
  std::string started_at{};
  std::optional<std::string> ended_at{};
  std::optional<int32_t> exit_code{};
  std::optional<std::string> error_message{};
  std::optional<std::string> session_id{};
  std::optional<std::string> result_subtype{};
  std::optional<std::string> model{};
  std::optional<std::string> parent_run_id{};
  std::optional<std::string> name{};
  std::optional<std::string> remote_host_name{};
  std::optional<std::string> remote_cwd{};
  std::optional<RemoteHost> remote_host_snapshot{};
  std::optional<std::string> platform_id{};
  std::optional<std::string> platform_base_url{};
  std::optional<RunSource> source{};
  std::optional<ImportWatermark> cli_import_watermark{};
  std::optional<std::string> cli_session_path{};
  std::optional<bool> cli_usage_incomplete{};
  std::optional<std::string> deleted_at{};
  bool no_session_persistence = false;
  std::optional<ExecutionPath> execution_path{};
  std::optional<ConversationRef> conversation_ref{};
  std::optional<uint32_t> codex_process_seq{};
  std::optional<std::vector<CodexImportedRollout>> codex_imported_rollouts{};  // [] kept when empty
  std::optional<CodexThreadUsage> codex_thread_usage{};
  // The mode a permission answer switched the session to: the run's next process starts in it.
  std::optional<std::string> permission_mode{};
};

// --- Run ids and folders ---

// The one check every run-id-to-path conversion goes through: a single path component (not empty,
// not "." or "..", no "/" and no NUL). Ids failing it name no run.
bool is_valid_run_id(std::string_view run_id);
// The run's folder under the runs folder, or none for an id that names no run. Creates nothing.
std::optional<std::filesystem::path> checked_run_dir(std::string_view run_id);
// The run's folder for an id the caller has already looked up (get_run) or checked. An id that names
// no run gives a path under /dev/null, where nothing can be read or created, instead of a path that
// escapes the runs folder.
std::filesystem::path run_dir(std::string_view run_id);

// --- Reading and writing the record ---

// Reads one record by the stored-record rules; the reader's error text on failure.
Result<RunMeta> parse_run_meta(std::string_view bytes);
// The record in file order (pretty-printed by `serialize_run_meta`).
OJson run_meta_to_json(const RunMeta& meta);
// The exact bytes of `meta.json`: two-space indentation, no final newline.
std::string serialize_run_meta(const RunMeta& meta);
// The stored record of the run; none when the id names no run, or `meta.json` is missing, unreadable,
// unparsable or belongs to another id, and when the folder or the record is a symbolic link.
// Soft-deleted records are returned. Logs nothing.
std::optional<RunMeta> read_run_meta(std::string_view run_id);
// `read_run_meta`, but none also for a soft-deleted record: the lookup every command uses. A status that
// `update_status` could not save (a full disk) shows over the file's until a save of the record succeeds.
std::optional<RunMeta> get_run(std::string_view run_id);
// Every readable, not soft-deleted record under the runs folder, in listing order.
std::vector<RunMeta> list_run_metas();

// The last status a run reached that its record could not take (a full disk). Every reader of a run's
// status (its page, the run list, the checks for active runs) shows it over what the file still says,
// until a save of that record goes through.
struct UnsavedStatus {
  RunStatus status = RunStatus::Running;
  std::optional<int32_t> exit_code;
  std::optional<std::string> error_message;
  std::optional<std::string> ended_at;
};
// The unsaved statuses now, by run id (almost always none).
std::vector<std::pair<std::string, UnsavedStatus>> unsaved_run_statuses();
// Puts an unsaved status over a record, or over anything with the record's four status members.
template <class Record>
void overlay_unsaved_status(Record& r, const UnsavedStatus& u) {
  r.status = u.status;
  r.exit_code = u.exit_code;
  r.error_message = u.error_message;
  r.ended_at = u.ended_at;
}
// The run's unsaved status, if any, over `meta` (read with `read_run_meta`).
void apply_unsaved_status(RunMeta& meta);
// Replaces `meta.json` of the record's run atomically (mode 0600, permission-refused renames retried
// twice, 50 ms apart), creating the run folder. Takes no lock: callers changing an existing record
// hold its meta lock. Errors: the folder's OS text (a symbolic link in the folder's place gives
// "Too many levels of symbolic links (os error 40)"), "write tmp: {}", "rename: {}".
Status save_meta(const RunMeta& meta);

// Creates the run folder and the pending record of a new run: authentication mode and platform from
// the user settings, `no_session_persistence` from the agent's settings, `codex_process_seq` 0 for
// "codex". The caller has checked the agent and resolved the remote host. No lock: the record is new.
Result<RunMeta> create_run(std::string_view run_id, std::string_view prompt, std::string_view cwd,
                           std::string_view agent, std::optional<std::string> model,
                           std::optional<std::string> parent_run_id, std::optional<std::string> remote_host_name,
                           std::optional<std::string> remote_cwd, std::optional<RemoteHost> remote_host_snapshot,
                           std::optional<std::string> platform_id);

// --- The per-run meta lock ---

// The lock of one run, created on first use and kept while anyone holds or awaits it (a poisoned lock
// for the life of the process). It is not re-entrant. A holder that leaves by an exception poisons it; later lockers then get
// "meta lock: poisoned lock: another task failed inside".
//
// Only the thread that reads and writes the record holds it, and only for that: nothing holds it while it
// waits for another thread or task, so a thread blocked on it always sees it released. Tasks go through
// `change_run_async`, which takes it on the blocking pool around the whole change.
class RunMetaLock {
 public:
  // Releases the lock on destruction.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept;
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    void release();
    explicit operator bool() const { return lock_ != nullptr; }

   private:
    friend class RunMetaLock;
    explicit Guard(std::shared_ptr<RunMetaLock> lock);
    std::shared_ptr<RunMetaLock> lock_;
    int exceptions_at_lock_ = 0;
  };

  RunMetaLock();
  ~RunMetaLock();
  // Neither held, nor waited for, nor poisoned.
  bool is_idle_and_sound() const;
  // Blocks the calling thread until the lock is free (sync code, blocking pool; never a task).
  static Result<Guard> lock(const std::shared_ptr<RunMetaLock>& self);

 private:
  struct State;
  void unlock(bool poison);
  std::unique_ptr<State> state_{};
};

// The shared lock of the run (registry lookup only; never fails).
std::shared_ptr<RunMetaLock> run_meta_lock(std::string_view run_id);
// How many run locks the registry holds (it drops unused ones as it grows).
size_t run_meta_lock_count();

// --- Field updates (each holds the run's meta lock itself; never call them while holding it) ---

// Sets the status; a terminal status sets `ended_at` to now (and, unless failed, drops
// `result_subtype`), an active one removes it. `exit_code` and `error_message` are replaced, absent
// arguments removing them. Fails with "Run {} not found" when `get_run` gives none.
Status update_status(std::string_view run_id, RunStatus status, std::optional<int32_t> exit_code,
                     std::optional<std::string> error_message);
// Sets `model` (also to an empty text).
Status update_run_model(std::string_view run_id, std::string_view model);

// --- The same updates for tasks: the lock, the read and the save run together on the blocking pool, so
// the run time's threads never wait on the disk or on the lock ---

// What a guarded change of one record came to.
enum class RunChangeOutcome { Saved, Unchanged, NotFound };
// Reads the record under the run's meta lock, lets `change` edit it and saves it when `change` returns
// true. NotFound when `get_run` gives none (also for an id that names no run). Errors: the lock's
// ("meta lock: {}") and the save's.
Task<Result<RunChangeOutcome>> change_run_async(Runtime& rt, std::string run_id,
                                                std::function<bool(RunMeta&)> change);
// `update_status` for tasks, with its texts.
Task<Status> update_status_async(Runtime& rt, std::string run_id, RunStatus status, std::optional<int32_t> exit_code,
                                 std::optional<std::string> error_message);
// Replaces `error_message` and `result_subtype`; the status is left alone. Fails with "Run {} not found"
// when `get_run` gives none.
Task<Status> persist_result_error_async(Runtime& rt, std::string run_id, std::optional<std::string> error,
                                        std::optional<std::string> subtype);

// --- Rules read off a record ---

// True when the run's messages go through one process per message: the stored execution path, else
// every agent but "claude".
bool uses_pipe_exec(const RunMeta& meta);
// The stored conversation reference, else a Claude session of the stored session id, else none.
std::optional<ConversationRef> resume_conversation_ref(const RunMeta& meta);

// The "status" member with the status text, for replies built in declared order and as values.
void write_run_status_field(OJson& obj, RunStatus status);
void serialize_run_status_field(Json& obj, RunStatus status);

// Rust-style debug text of optional values for log lines: None, Some(3), Some("text").
std::string debug_optional(const std::optional<std::string>& v);
std::string debug_optional(const std::optional<int32_t>& v);

}  // namespace qd
