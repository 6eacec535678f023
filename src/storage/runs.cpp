/*
 * Reads, checks, edits and writes run records, one `meta.json` per run folder. An update takes the
 * run's lock from a process-wide table, reads the record through get_run, edits it in memory and
 * replaces the file. A status whose save failed goes into a second process-wide table; get_run and
 * list_run_metas lay it over the file's status, so the run's next saved update carries it to disk.
 * The task versions do the same work as one job on the blocking pool. The run lock is not
 * re-entrant, so a change callback must not start another update of its own run.
 */
#include "storage/runs.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <variant>

#include <sys/stat.h>

#include "storage/dirs.hpp"
#include "storage/provider_presets.hpp"
#include "storage/reconcile.hpp"
#include "storage/run_index.hpp"
#include "storage/settings.hpp"
#include "util/fs.hpp"
#include "util/json_simd.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace qd {

namespace {
constexpr const char* kModule = "storage::runs";
constexpr std::string_view kMetaFile = "meta.json";
}  // namespace

// ---- Enumerations ----

std::string_view run_status_text(RunStatus s) {
  switch (s) {
    case RunStatus::Pending: return "pending";
    case RunStatus::Running: return "running";
    case RunStatus::Idle: return "idle";
    case RunStatus::Completed: return "completed";
    case RunStatus::Failed: return "failed";
    case RunStatus::Stopped: return "stopped";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer; the
  // other text functions here fall back to a default text in the same way.
  return "pending";
}

std::string_view run_status_log_name(RunStatus s) {
  switch (s) {
    case RunStatus::Pending: return "Pending";
    case RunStatus::Running: return "Running";
    case RunStatus::Idle: return "Idle";
    case RunStatus::Completed: return "Completed";
    case RunStatus::Failed: return "Failed";
    case RunStatus::Stopped: return "Stopped";
  }
  return "Pending";
}

std::optional<RunStatus> parse_run_status(std::string_view text) {
  // Searches through run_status_text, so reading and writing cannot disagree on a spelling. A
  // status added to the enumeration must also join this list, or records storing it will fail to
  // parse. The match is exact: "running" is found, "Running" is not.
  for (auto s : {RunStatus::Pending, RunStatus::Running, RunStatus::Idle, RunStatus::Completed, RunStatus::Failed,
                 RunStatus::Stopped})
    if (run_status_text(s) == text) return s;
  return std::nullopt;
}

// Rests on the numeric order of the enumeration: Idle is 2 and counts as active, Completed is 3
// and does not. Reordering or inserting enumerators changes the answer here without a compile
// error.
bool is_active(RunStatus s) { return static_cast<int>(s) <= 2; }

std::string_view execution_path_text(ExecutionPath p) {
  switch (p) {
    case ExecutionPath::SessionActor: return "session_actor";
    case ExecutionPath::PipeExec: return "pipe_exec";
  }
  return "session_actor";
}

Result<ExecutionPath> parse_execution_path(std::string_view text) {
  // The match is exact and case-sensitive. parse_run_meta drops this function's error text and
  // reports a bad stored value as an unknown variant instead.
  if (text == "session_actor") return ExecutionPath::SessionActor;
  if (text == "pipe_exec") return ExecutionPath::PipeExec;
  return errf("invalid execution_path '{}': expected 'session_actor' or 'pipe_exec'", text);
}

std::string_view run_source_text(RunSource s) {
  switch (s) {
    case RunSource::Native: return "native";
    case RunSource::CliImport: return "cli_import";
  }
  return "native";
}

std::string_view conversation_kind_text(ConversationRef::Kind k) {
  switch (k) {
    case ConversationRef::Kind::ClaudeSession: return "claude_session";
    case ConversationRef::Kind::CodexThread: return "codex_thread";
  }
  return "claude_session";
}

// ---- Run ids and folders ----

bool is_valid_run_id(std::string_view run_id) {
  // "." and ".." hold no slash, so the search below would let them through although they name the
  // runs folder and its parent. Longer names such as "..." or "a..b" are ordinary components and
  // pass.
  if (run_id.empty() || run_id == "." || run_id == "..") return false;
  return run_id.find('/') == std::string_view::npos && run_id.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path> checked_run_dir(std::string_view run_id) {
  if (!is_valid_run_id(run_id)) return std::nullopt;
  // Joining an absolute path with `/` would discard runs_dir() altogether; the refusal of every id
  // containing a slash rules that out before this line.
  return runs_dir() / std::filesystem::path(std::string(run_id));
}

std::filesystem::path run_dir(std::string_view run_id) {
  if (auto dir = checked_run_dir(run_id)) return *dir;
  // The refused id is logged as a JSON string, so a line break or NUL inside it appears escaped
  // and cannot split the log line.
  LOG_DEBUG(kModule, "[storage/runs] run_dir: refused run id {}", dump_compact(Json(std::string(run_id))));
  // A file is never a folder: every open or create below this path fails with "Not a directory".
  return std::filesystem::path("/dev/null/invalid-run-id");
}

// ---- Reading ----

namespace {

Err unknown_variant(std::string_view text, std::string_view expected) {
  return errf("unknown variant `{}`, expected {}", text, expected);
}

// Reads an enumeration member stored as text.
template <class E, class Parse>
Status read_enum(const RecordReader& r, std::string_view key, std::optional<E>& out, Parse parse,
                 std::string_view expected, bool required) {
  // Both branches bring the text here, so the parsing below is written once. When an optional key
  // has no text, `out` keeps what it held and the read succeeds.
  std::optional<std::string> text;
  // With `required` set, success means `out` holds a value, because `text` is then filled and the
  // early return for missing text cannot happen. Callers rely on this when they dereference their
  // optional without a test.
  if (required) {
    std::string t;
    if (auto st = r.require(key, t); !st) return st;
    text = std::move(t);
  } else if (auto st = r.optional(key, text); !st) {
    return st;
  }
  if (!text) return {};
  auto value = parse(*text);
  // A stored status of "done" gives: unknown variant `done`, expected one of `pending`, `running`,
  // ... for key `status`.
  if (!value) return errf("{} for key `{}`", unknown_variant(*text, expected).message, key);
  out = *value;
  return {};
}

Result<ImportWatermark> watermark_from_json(const Json& v) {
  auto r = RecordReader::open(v, "ImportWatermark");
  if (!r) return r.err();
  ImportWatermark w;
  // A braced list is evaluated completely and from left to right before the loop starts. All the
  // reads therefore run even after one has failed, and the error returned is that of the first
  // failing key in list order. The other record readers here work the same way.
  for (auto st : {r->require("offset", w.offset), r->require("mtimeNs", w.mtime_ns),
                  r->require("fileSize", w.file_size), r->optional("lastUuid", w.last_uuid)})
    if (!st) return st.err();
  return w;
}

Result<CodexImportedRollout> rollout_from_json(const Json& v) {
  auto r = RecordReader::open(v, "CodexImportedRollout");
  if (!r) return r.err();
  CodexImportedRollout ro;
  // `mtimeNs` is read into a text member here, while the import watermark reads a key of the same
  // name into a number; the two forms are not interchangeable in a stored record.
  for (auto st : {r->require("path", ro.path), r->require("size", ro.size), r->require("mtimeNs", ro.mtime_ns),
                  r->optional("lastEventTs", ro.last_event_ts)})
    if (!st) return st.err();
  return ro;
}

Result<ConversationRef> conversation_ref_from_json(const Json& v) {
  auto r = RecordReader::open(v, "ConversationRef");
  if (!r) return r.err();
  ConversationRef ref;
  // read_enum fills an optional, so the kind passes through this local and is copied into the
  // plain member once the read has succeeded.
  std::optional<ConversationRef::Kind> kind;
  auto parse_kind = [](std::string_view t) -> std::optional<ConversationRef::Kind> {
    if (t == "claude_session") return ConversationRef::Kind::ClaudeSession;
    if (t == "codex_thread") return ConversationRef::Kind::CodexThread;
    return std::nullopt;
  };
  if (auto st = read_enum(*r, "kind", kind, parse_kind, "`claude_session`, `codex_thread`", true); !st)
    return st.err();
  if (auto st = r->require("id", ref.id); !st) return st.err();
  ref.kind = *kind;
  return ref;
}

Result<CodexThreadUsage> thread_usage_from_json(const Json& v) {
  auto r = RecordReader::open(v, "CodexThreadUsage");
  if (!r) return r.err();
  CodexThreadUsage u;
  for (auto st : {r->require("thread_id", u.thread_id), r->require("input_tokens", u.input_tokens),
                  r->require("cached_input_tokens", u.cached_input_tokens),
                  r->require("output_tokens", u.output_tokens)})
    if (!st) return st.err();
  return u;
}

// An optional nested record: absent or null stays absent; anything else must read.
template <class T, class Read>
Status read_nested(const RecordReader& r, std::string_view key, std::optional<T>& out, Read read) {
  // The key suffix is added at each level, so errors from nested records read from the inside out.
  // A bad kind ends in "for key `kind` for key `conversation_ref`".
  const Json* v = r.find(key);
  if (!v || v->is_null()) return {};
  auto value = read(*v);
  if (!value) return errf("{} for key `{}`", value.error(), key);
  out = std::move(*value);
  return {};
}

}  // namespace

Result<RunMeta> parse_run_meta(std::string_view bytes) {
  // Records are read on every listing and index build: through simdjson, with the same result.
  auto doc = simd::parse_json_record(bytes);
  // One member that does not read refuses the whole record; a half-filled RunMeta is never
  // returned.
  if (!doc) return doc.err();
  auto r = RecordReader::open(*doc, "RunMeta");
  if (!r) return r.err();
  RunMeta m;
  // Status and exit code are read into locals first: the status because read_enum needs an
  // optional, the exit code because it is read as 64 bits and range-checked before it is narrowed.
  std::optional<RunStatus> status;
  std::optional<int64_t> exit_code;
  for (auto st : {r->require("id", m.id), r->require("prompt", m.prompt), r->require("cwd", m.cwd),
                  r->require("agent", m.agent), r->defaulted("auth_mode", m.auth_mode),
                  read_enum(*r, "status", status, parse_run_status,
                            "one of `pending`, `running`, `idle`, `completed`, `failed`, `stopped`", true),
                  r->require("started_at", m.started_at), r->optional("ended_at", m.ended_at),
                  r->optional("exit_code", exit_code), r->optional("error_message", m.error_message),
                  r->optional("session_id", m.session_id), r->optional("result_subtype", m.result_subtype),
                  r->optional("model", m.model), r->optional("parent_run_id", m.parent_run_id),
                  r->optional("name", m.name), r->optional("remote_host_name", m.remote_host_name),
                  r->optional("remote_cwd", m.remote_cwd),
                  read_nested(*r, "remote_host_snapshot", m.remote_host_snapshot, remote_host_from_json),
                  r->optional("platform_id", m.platform_id), r->optional("platform_base_url", m.platform_base_url),
                  read_enum(
                      *r, "source", m.source,
                      [](std::string_view t) -> std::optional<RunSource> {
                        if (t == "native") return RunSource::Native;
                        if (t == "cli_import") return RunSource::CliImport;
                        return std::nullopt;
                      },
                      "`native`, `cli_import`", false),
                  read_nested(*r, "cli_import_watermark", m.cli_import_watermark, watermark_from_json),
                  r->optional("cli_session_path", m.cli_session_path),
                  r->optional("cli_usage_incomplete", m.cli_usage_incomplete), r->optional("deleted_at", m.deleted_at),
                  r->defaulted("no_session_persistence", m.no_session_persistence),
                  read_enum(
                      *r, "execution_path", m.execution_path,
                      [](std::string_view t) -> std::optional<ExecutionPath> {
                        auto p = parse_execution_path(t);
                        if (!p) return std::nullopt;
                        return *p;
                      },
                      "`session_actor`, `pipe_exec`", false),
                  read_nested(*r, "conversation_ref", m.conversation_ref, conversation_ref_from_json),
                  r->optional("codex_process_seq", m.codex_process_seq),
                  read_nested(*r, "codex_thread_usage", m.codex_thread_usage, thread_usage_from_json),
                  r->optional("permission_mode", m.permission_mode)})
    if (!st) return st.err();
  if (exit_code) {
    // Without this test the cast could turn an out-of-range number into a different, plausible
    // code: 2147483648 is one above the 32-bit maximum and would become -2147483648. Such a record
    // is refused instead.
    if (*exit_code < std::numeric_limits<int32_t>::min() || *exit_code > std::numeric_limits<int32_t>::max())
      return errf("invalid value: integer `{}`, expected i32 for key `exit_code`", *exit_code);
    m.exit_code = static_cast<int32_t>(*exit_code);
  }
  // Absent and null both leave the member without a value, while `[]` gives an empty list. The
  // writer keeps that difference, so a record survives a read and save unchanged in this respect.
  if (const Json* list = r->find("codex_imported_rollouts"); list && !list->is_null()) {
    if (!list->is_array())
      return errf("invalid type: {}, expected a sequence for key `codex_imported_rollouts`",
                  describe_json_value(*list));
    // Entries collect in a local and reach the record only when all of them have been read; the
    // first bad entry fails the whole record.
    std::vector<CodexImportedRollout> rollouts;
    for (const auto& e : *list) {
      auto ro = rollout_from_json(e);
      if (!ro) return errf("{} for key `codex_imported_rollouts`", ro.error());
      rollouts.push_back(std::move(*ro));
    }
    m.codex_imported_rollouts = std::move(rollouts);
  }
  // The dereference needs no test: the status was read as required, so getting past the loop above
  // means it has a value.
  m.status = *status;
  return m;
}

namespace {

// A run's folder and record are its own: a symbolic link in their place (to a folder or file outside
// the data folder) names no run, so nothing is read or written through it.
bool is_real_run_folder(const std::filesystem::path& dir) {
  // lstat describes the link itself, where stat would describe its target and accept a linked
  // folder. `dir` must not end in a slash, since that makes the system follow the link after all.
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the run folder when missing; a link in its place is refused like a link at a record.
Status ensure_run_folder(const std::filesystem::path& dir) {
  struct stat st {};
  // When nothing exists at the path lstat fails and control goes on to ensure_dir, which also
  // handles anything there that is not a link. ELOOP is the error that opening a link with
  // O_NOFOLLOW gives on Linux, hence the matching text.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Err{os_error_text(ELOOP)};
  return ensure_dir(dir);
}

}  // namespace

std::optional<RunMeta> read_run_meta(std::string_view run_id) {
  // Waits before touching the file. read_run_meta_ungated is the same read without this wait, for
  // callers that must not block on reconciliation.
  await_run_reconciliation();
  return read_run_meta_ungated(run_id);
}

std::optional<RunMeta> read_run_meta_ungated(std::string_view run_id) {
  auto dir = checked_run_dir(run_id);
  // The folder is checked before the file because refusing to follow a link at `meta.json` covers
  // only the last path component; a linked folder above it would still be followed. All failures
  // here end as none, so a caller cannot tell a missing record from a damaged one.
  if (!dir || !is_real_run_folder(*dir)) return std::nullopt;
  auto text = read_file_no_follow(*dir / kMetaFile);
  if (!text) return std::nullopt;
  auto meta = parse_run_meta(*text);
  if (!meta) return std::nullopt;
  // A record that names another run would be saved into that run's folder by the next update.
  if (meta->id != run_id) return std::nullopt;
  return std::move(*meta);
}

namespace {

// A run whose session ended "failed" is never shown "running" because its record could not take that.
struct UnsavedStatuses {
  // Guards `by_run`. The functions using it hold it only for a single table operation and do no
  // file work under it.
  std::mutex mutex;
  std::unordered_map<std::string, UnsavedStatus> by_run;
};
UnsavedStatuses& unsaved_statuses() {
  // A local static is created on first use and its initialization is thread-safe, so the table is
  // usable from any thread without an initialization order to keep.
  static UnsavedStatuses table;
  return table;
}

void remember_unsaved_status(std::string_view run_id, const RunMeta& m) {
  auto& table = unsaved_statuses();
  std::lock_guard lock(table.mutex);
  // A newer unsaved status replaces the older one, so a run has at most one entry, the last status
  // it failed to store.
  table.by_run.insert_or_assign(std::string(run_id), UnsavedStatus{m.status, m.exit_code, m.error_message, m.ended_at});
}

void forget_unsaved_status(std::string_view run_id) {
  auto& table = unsaved_statuses();
  std::lock_guard lock(table.mutex);
  // The test for an empty table avoids building a key string on each successful save, as the table
  // is normally empty.
  if (!table.by_run.empty()) table.by_run.erase(std::string(run_id));
}

}  // namespace

std::vector<std::pair<std::string, UnsavedStatus>> unsaved_run_statuses() {
  auto& table = unsaved_statuses();
  std::lock_guard lock(table.mutex);
  // Returns a copy made under the mutex, so the caller can walk it without holding anything; later
  // changes to the table do not show in it.
  return {table.by_run.begin(), table.by_run.end()};
}

void apply_unsaved_status(RunMeta& m) {
  auto& table = unsaved_statuses();
  std::lock_guard lock(table.mutex);
  // Looks up by the record's own id. That is the id the status was filed under, because
  // read_run_meta refuses a record whose id differs from its folder name.
  auto it = table.by_run.find(m.id);
  if (it != table.by_run.end()) overlay_unsaved_status(m, it->second);
}

std::optional<RunMeta> get_run(std::string_view run_id) {
  auto meta = read_run_meta(run_id);
  if (!meta) return std::nullopt;
  // The overlay also decides what the next update writes. Say the file says running and the table
  // says failed: a model update starts from failed here, saves the new model together with failed,
  // and then drops the table entry.
  apply_unsaved_status(*meta);
  if (meta->deleted_at) {
    LOG_DEBUG(kModule, "[storage/runs] get_run: id={} is soft-deleted", run_id);
    return std::nullopt;
  }
  return meta;
}

std::vector<RunMeta> list_run_metas() {
  std::vector<RunMeta> out;
  for_each_dir_entry(runs_dir(), [&](const DirEntry& entry) {
    // Each entry name is tried as a run id. Stray files, linked folders and folders without a
    // readable record give none and are skipped, so one damaged record does not stop the listing.
    auto meta = read_run_meta(entry.name);
    if (!meta || meta->deleted_at) return;
    apply_unsaved_status(*meta);
    out.push_back(std::move(*meta));
  });
  return out;
}

// ---- Writing ----

OJson run_meta_to_json(const RunMeta& m) {
  OJson o;
  // The order of these assignments is the member order in the file. Updates rewrite the file from
  // RunMeta alone, so a member needs a line both here and in parse_run_meta; if either is missing,
  // its value is lost at the next save.
  o["id"] = m.id;
  o["prompt"] = m.prompt;
  o["cwd"] = m.cwd;
  o["agent"] = m.agent;
  o["auth_mode"] = m.auth_mode;
  o["status"] = std::string(run_status_text(m.status));
  o["started_at"] = m.started_at;
  if (m.ended_at) o["ended_at"] = *m.ended_at;
  if (m.exit_code) o["exit_code"] = *m.exit_code;
  if (m.error_message) o["error_message"] = *m.error_message;
  if (m.session_id) o["session_id"] = *m.session_id;
  if (m.result_subtype) o["result_subtype"] = *m.result_subtype;
  if (m.model) o["model"] = *m.model;
  if (m.parent_run_id) o["parent_run_id"] = *m.parent_run_id;
  if (m.name) o["name"] = *m.name;
  if (m.remote_host_name) o["remote_host_name"] = *m.remote_host_name;
  if (m.remote_cwd) o["remote_cwd"] = *m.remote_cwd;
  if (m.remote_host_snapshot) o["remote_host_snapshot"] = remote_host_to_json(*m.remote_host_snapshot);
  if (m.platform_id) o["platform_id"] = *m.platform_id;
  if (m.platform_base_url) o["platform_base_url"] = *m.platform_base_url;
  if (m.source) o["source"] = std::string(run_source_text(*m.source));
  if (m.cli_import_watermark) {
    const auto& w = *m.cli_import_watermark;
    OJson wo;
    wo["offset"] = w.offset;
    wo["mtimeNs"] = w.mtime_ns;
    wo["fileSize"] = w.file_size;
    // Written as null when absent, unlike the other optional members, which are left out.
    wo["lastUuid"] = w.last_uuid ? OJson(*w.last_uuid) : OJson(nullptr);
    o["cli_import_watermark"] = std::move(wo);
  }
  if (m.cli_session_path) o["cli_session_path"] = *m.cli_session_path;
  if (m.cli_usage_incomplete) o["cli_usage_incomplete"] = *m.cli_usage_incomplete;
  if (m.deleted_at) o["deleted_at"] = *m.deleted_at;
  o["no_session_persistence"] = m.no_session_persistence;
  if (m.execution_path) o["execution_path"] = std::string(execution_path_text(*m.execution_path));
  if (m.conversation_ref) {
    OJson ref;
    ref["kind"] = std::string(conversation_kind_text(m.conversation_ref->kind));
    ref["id"] = m.conversation_ref->id;
    o["conversation_ref"] = std::move(ref);
  }
  if (m.codex_process_seq) o["codex_process_seq"] = *m.codex_process_seq;
  if (m.codex_imported_rollouts) {
    // Starting from an array makes an empty list come out as `[]`. The reader treats null as no
    // list at all, so the difference between "none" and "empty" would be lost otherwise.
    OJson list = OJson::array();
    for (const auto& ro : *m.codex_imported_rollouts) {
      OJson e;
      e["path"] = ro.path;
      e["size"] = ro.size;
      e["mtimeNs"] = ro.mtime_ns;
      if (ro.last_event_ts) e["lastEventTs"] = *ro.last_event_ts;
      list.push_back(std::move(e));
    }
    o["codex_imported_rollouts"] = std::move(list);
  }
  if (m.codex_thread_usage) {
    OJson u;
    u["thread_id"] = m.codex_thread_usage->thread_id;
    u["input_tokens"] = m.codex_thread_usage->input_tokens;
    u["cached_input_tokens"] = m.codex_thread_usage->cached_input_tokens;
    u["output_tokens"] = m.codex_thread_usage->output_tokens;
    o["codex_thread_usage"] = std::move(u);
  }
  if (m.permission_mode) o["permission_mode"] = *m.permission_mode;
  return o;
}

std::string serialize_run_meta(const RunMeta& meta) { return dump_pretty(run_meta_to_json(meta)); }

Status save_meta(const RunMeta& meta) {
  // The same wait as in read_run_meta; save_meta_ungated is the save without it.
  await_run_reconciliation();
  return save_meta_ungated(meta);
}

Status save_meta_ungated(const RunMeta& meta) {
  // The target folder comes from the record's own id, so changing `id` before a save would write
  // into another run's folder. An id that names no run is refused before anything is created.
  auto dir = checked_run_dir(meta.id);
  if (!dir) return errf("Run {} not found", meta.id);
  if (auto st = ensure_run_folder(*dir); !st) return st;
  auto target = *dir / kMetaFile;
  AtomicWriteOptions options;
  options.mode = 0600;
  options.permission_retries = 2;
  options.on_retry = [](int n) { LOG_DEBUG(kModule, "[storage/runs] save_meta rename PermissionDenied, retry {}", n); };
  // The result's sense is reversed from a Status: a value here means failure. The content goes to
  // a uniquely named temporary file first, so two writers do not share one, and readers see either
  // the old record or the new one, not a partial text.
  auto failure = write_file_replacing(target, unique_tmp_path(target), serialize_run_meta(meta), options);
  if (!failure) {
    // Marked only after the file has been replaced. Marking earlier would let an index refresh
    // read the old record and take it for current.
    mark_run_index_stale(meta.id);
    return {};
  }
  // Any failed step other than the rename is reported under the "write tmp" prefix.
  if (failure->step == AtomicWriteError::Step::Rename) return errf("rename: {}", failure->text);
  return errf("write tmp: {}", failure->text);
}

namespace {

// The platform id and base URL of a new run of a non-Codex agent.
void choose_platform(const UserSettings& user, std::optional<std::string> requested, RunMeta& m) {
  // A requested platform wins over the active one whenever it is present, even as an empty text;
  // only a missing request falls back to the settings.
  auto id = requested ? std::move(requested) : user.active_platform_id;
  // With no platform chosen, the record gets a base URL but no `platform_id`.
  if (!id) {
    m.platform_base_url = user.anthropic_base_url;
    return;
  }
  m.platform_id = id;
  // Only the first credential of the platform counts, even when its base URL is empty.
  auto cred = std::find_if(user.platform_credentials.begin(), user.platform_credentials.end(),
                           [&](const PlatformCredential& c) { return c.platform_id == *id; });
  // Sources are tried in the order credential, preset, user setting. If the platform has two
  // credentials and the first has an empty URL, the second is not consulted even if its URL is
  // set; the preset's URL comes next.
  if (cred != user.platform_credentials.end() && cred->base_url && !cred->base_url->empty()) {
    m.platform_base_url = cred->base_url;
    return;
  }
  if (auto preset = platform_preset_defaults(*id); preset && preset->base_url) {
    m.platform_base_url = preset->base_url;
    return;
  }
  // The platform id stays recorded although the URL comes from the general setting.
  m.platform_base_url = user.anthropic_base_url;
}

}  // namespace

Result<RunMeta> create_run(std::string_view run_id, std::string_view prompt, std::string_view cwd,
                           std::string_view agent, std::optional<std::string> model,
                           std::optional<std::string> parent_run_id, std::optional<std::string> remote_host_name,
                           std::optional<std::string> remote_cwd, std::optional<RemoteHost> remote_host_snapshot,
                           std::optional<std::string> platform_id) {
  LOG_DEBUG(kModule,
            "[storage/runs] create_run: id={}, agent={}, model={}, parent={}, remote={}, platform={}, prompt_len={}",
            run_id, agent, debug_optional(model), debug_optional(parent_run_id), debug_optional(remote_host_name),
            debug_optional(platform_id), prompt.size());
  auto dir = checked_run_dir(run_id);
  if (!dir) return errf("Run {} not found", run_id);
  // The folder exists from here on, even if a later step fails; without a `meta.json` in it,
  // readers find no run. The id must be a new one, since the save below replaces any record
  // already stored under it.
  if (auto st = ensure_run_folder(*dir); !st) return st.err();
  AllSettings settings = load_settings();
  // Refers into `settings`, which must therefore stay a named local for the rest of the function.
  const UserSettings& user = settings.user;

  RunMeta m;
  m.id = std::string(run_id);
  m.prompt = std::string(prompt);
  m.cwd = std::string(cwd);
  m.agent = std::string(agent);
  m.auth_mode = user.auth_mode;
  m.status = RunStatus::Pending;
  m.started_at = now_rfc3339();
  m.model = std::move(model);
  m.parent_run_id = std::move(parent_run_id);
  m.remote_host_name = std::move(remote_host_name);
  m.remote_cwd = std::move(remote_cwd);
  m.remote_host_snapshot = std::move(remote_host_snapshot);
  // For this agent the `platform_id` argument is ignored: the id comes from the configured
  // provider, or is "codex" without one, and no base URL is recorded.
  if (agent == "codex") {
    m.platform_id = user.codex_provider ? user.codex_provider->id : std::string("codex");
    m.codex_process_seq = 0;
  } else {
    choose_platform(user, std::move(platform_id), m);
  }
  // An agent setting that is absent counts as false, so the member always has a definite value in
  // the file.
  m.no_session_persistence = get_agent_settings(agent).no_session_persistence.value_or(false);
  if (auto st = save_meta(m); !st) return st.err();
  return m;
}

// ---- The per-run meta lock ----

namespace {
constexpr std::string_view kPoisoned = "meta lock: poisoned lock: another task failed inside";
}  // namespace

struct RunMetaLock::State {
  // Guards the members below and is held just long enough to read or change them. The run lock
  // itself is the `locked` flag: it stays set after lock() returns, and unlike a std::mutex it is
  // not tied to the thread that set it.
  std::mutex mutex;
  std::condition_variable cv;
  bool locked = false;
  bool poisoned = false;
  // Counts callers inside lock() that have not yet taken the lock, so that the table does not
  // mistake a lock being waited for as unused.
  size_t waiting = 0;
};

RunMetaLock::RunMetaLock() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete; a unique_ptr cannot destroy a type that is only declared,
// as it is in the header.
RunMetaLock::~RunMetaLock() = default;

RunMetaLock::Guard::Guard(std::shared_ptr<RunMetaLock> lock)
    : lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

// Moving empties the source, so exactly one guard unlocks. The exception count travels along, but
// it is a per-thread number, so a guard should be destroyed on the thread that took the lock.
RunMetaLock::Guard::Guard(Guard&& o) noexcept
    : lock_(std::move(o.lock_)), exceptions_at_lock_(o.exceptions_at_lock_) {}

RunMetaLock::Guard& RunMetaLock::Guard::operator=(Guard&& o) noexcept {
  // Without the self-assignment test, release() would give up the very lock that is being
  // assigned.
  if (this != &o) {
    release();
    lock_ = std::move(o.lock_);
    exceptions_at_lock_ = o.exceptions_at_lock_;
  }
  return *this;
}

RunMetaLock::Guard::~Guard() {
  if (!lock_) return;
  // Leaving by an exception means the record may be half changed: later holders are told so.
  bool unwinding = std::uncaught_exceptions() > exceptions_at_lock_;
  // Counts are compared because a guard may be created while another exception is already
  // unwinding. Going from 0 to 1 poisons; 1 at locking and 1 at leaving is a normal exit and does
  // not. The exchange clears the member while its temporary keeps the lock object alive until
  // unlock returns.
  std::exchange(lock_, nullptr)->unlock(unwinding);
}

void RunMetaLock::Guard::release() {
  // An explicit release never poisons, and a second call does nothing. The destructor then finds
  // no lock and returns at once.
  if (lock_) std::exchange(lock_, nullptr)->unlock(false);
}

void RunMetaLock::unlock(bool poison) {
  {
    std::lock_guard lock(state_->mutex);
    if (poison) state_->poisoned = true;
    state_->locked = false;
  }
  // Notifying after the mutex is free spares the woken thread from blocking on it straight away.
  // One wake-up is enough, because only one waiter can take the lock.
  state_->cv.notify_one();
}

Result<RunMetaLock::Guard> RunMetaLock::lock(const std::shared_ptr<RunMetaLock>& self) {
  State& s = *self->state_;
  std::unique_lock lock(s.mutex);
  ++s.waiting;
  // The predicate is tested before sleeping and after every wake-up, so a free lock is taken at
  // once and a spurious wake-up does no harm.
  s.cv.wait(lock, [&] { return !s.locked; });
  --s.waiting;
  s.locked = true;
  Guard guard(self);
  if (s.poisoned) {
    // unlock() takes the same mutex again, so it must be free before the guard is released, or
    // this thread would block on itself. The release also notifies the next waiter, so all callers
    // queued on a poisoned lock receive the error in turn.
    lock.unlock();
    guard.release();
    return Err{std::string(kPoisoned)};
  }
  return guard;
}

namespace {

// The process-wide table of run locks. A lock that only the table holds has neither holder nor
// waiter, so dropping it changes nothing: the next caller gets a fresh one. The table is swept of
// such locks whenever it has doubled since the last sweep, which keeps it as large as the locks in
// use (at least kMinSweepSize) at a constant cost per lookup. A poisoned lock is kept, so that its
// run stays refused.
struct LockTable {
  static constexpr size_t kMinSweepSize = 256;
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<RunMetaLock>> locks;
  // The table size at which the next sweep runs; recomputed after each sweep from what is left.
  size_t sweep_at = kMinSweepSize;
};

LockTable& lock_table() {
  static LockTable table;
  return table;
}

}  // namespace

bool RunMetaLock::is_idle_and_sound() const {
  // Called during a sweep with the table's mutex held, so the order is table first, then lock
  // state. Code holding the state mutex must not reach for the table, or the two could deadlock.
  std::lock_guard lock(state_->mutex);
  return !state_->locked && !state_->poisoned && state_->waiting == 0;
}

std::shared_ptr<RunMetaLock> run_meta_lock(std::string_view run_id) {
  LockTable& table = lock_table();
  std::lock_guard lock(table.mutex);
  if (table.locks.size() >= table.sweep_at) {
    // Only the table can hand out a further reference, and it is locked: a count of one stays one.
    std::erase_if(table.locks,
                  [](const auto& kv) { return kv.second.use_count() == 1 && kv.second->is_idle_and_sound(); });
    // If a sweep at 256 entries leaves 200, the next runs at 400; if it leaves 50, doubling gives
    // 100 and the minimum of 256 applies.
    table.sweep_at = std::max(LockTable::kMinSweepSize, 2 * table.locks.size());
  }
  // Inserts an empty pointer only when the run has no entry, so a lock object is allocated just
  // for new runs and existing callers keep sharing theirs.
  auto [it, inserted] = table.locks.try_emplace(std::string(run_id));
  if (inserted) it->second = std::make_shared<RunMetaLock>();
  return it->second;
}

size_t run_meta_lock_count() {
  LockTable& table = lock_table();
  std::lock_guard lock(table.mutex);
  // Includes locks that are no longer used but have not been swept yet.
  return table.locks.size();
}

// ---- Field updates ----

namespace {

// Holds the run's lock around read, change and save.
template <class Change>
Status change_run(std::string_view run_id, Change change) {
  // The guard lasts to the end of the function, so the save and the clearing of the unsaved status
  // both finish before the next holder reads the record.
  auto guard = RunMetaLock::lock(run_meta_lock(run_id));
  if (!guard) return guard.err();
  auto meta = get_run(run_id);
  if (!meta) return errf("Run {} not found", run_id);
  // An exception thrown by the change or the save leaves through the guard and poisons the lock:
  // later updates of this run then fail for the life of the process. Callbacks should not throw
  // for ordinary conditions.
  change(*meta);
  auto saved = save_meta(*meta);
  if (saved) forget_unsaved_status(run_id);
  return saved;
}

}  // namespace

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", debug_text(*v)) : "None";
}

std::string debug_optional(const std::optional<int32_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

namespace {

void apply_status(RunMeta& m, RunStatus status, std::optional<int32_t> exit_code,
                  std::optional<std::string> error_message) {
  m.status = status;
  // Failed with exit code 1 sets `ended_at` and keeps `result_subtype`; a following Running
  // removes `ended_at` and still keeps the subtype; a final Completed sets a new end time and
  // drops it.
  if (is_active(status)) {
    m.ended_at.reset();
  } else {
    m.ended_at = now_rfc3339();
    if (status != RunStatus::Failed) m.result_subtype.reset();
  }
  m.exit_code = exit_code;
  m.error_message = std::move(error_message);
}

void log_update_status(std::string_view run_id, RunStatus status, const std::optional<int32_t>& exit_code) {
  LOG_DEBUG(kModule, "[storage/runs] update_status: id={}, status={}, exit_code={}", run_id,
            run_status_log_name(status), debug_optional(exit_code));
}

void log_persist_result_error(std::string_view run_id, const std::optional<std::string>& error,
                              const std::optional<std::string>& subtype) {
  LOG_DEBUG(kModule, "[storage/runs] persist_result_error: id={}, error={}, subtype={}", run_id,
            debug_optional(error), debug_optional(subtype));
}

}  // namespace

Status update_status(std::string_view run_id, RunStatus status, std::optional<int32_t> exit_code,
                     std::optional<std::string> error_message) {
  log_update_status(run_id, status, exit_code);
  std::optional<RunMeta> changed;
  auto saved = change_run(run_id, [&](RunMeta& m) {
    // The message may be moved out because change_run calls this function at most once.
    apply_status(m, status, exit_code, std::move(error_message));
    // Copied before the save is tried, so if that fails the remembered status has the same end
    // time as the record that could not be written.
    changed = m;
  });
  // `changed` stays empty when the lock was poisoned or the run was not found. In those cases no
  // status was reached, and nothing is remembered.
  if (!saved && changed) remember_unsaved_status(run_id, *changed);
  return saved;
}

Status update_run_model(std::string_view run_id, std::string_view model) {
  LOG_DEBUG(kModule, "[storage/runs] update_run_model: id={}, model={}", run_id, model);
  return change_run(run_id, [&](RunMeta& m) { m.model = std::string(model); });
}


// ---- Field updates for tasks ----

Task<Result<RunChangeOutcome>> change_run_async(Runtime& rt, std::string run_id,
                                                std::function<bool(RunMeta&)> change) {
  if (!is_valid_run_id(run_id)) co_return RunChangeOutcome::NotFound;
  // The lock is taken on the pool thread that reads and writes the record, never by the task: a task
  // holding it while it waited for a pool thread could wait for ever, every thread being blocked on it.
  // The blocking pool hands back default-constructible values only.
  auto job = [run_id, change = std::move(change)]() -> std::variant<RunChangeOutcome, Err> {
    auto guard = RunMetaLock::lock(run_meta_lock(run_id));
    if (!guard) return guard.err();
    auto meta = get_run(run_id);
    if (!meta) return RunChangeOutcome::NotFound;
    // Returning false ends the job without a save; edits already made to the in-memory record are
    // dropped and an unsaved status stays in its table.
    if (!change(*meta)) return RunChangeOutcome::Unchanged;
    if (auto saved = save_meta(*meta); !saved) return saved.err();
    forget_unsaved_status(run_id);
    return RunChangeOutcome::Saved;
  };
  auto outcome = co_await run_blocking(rt, std::move(job));
  // Turns the pool job's variant back into a Result: an error alternative is a lock or save
  // failure, anything else is the outcome.
  if (auto* err = std::get_if<Err>(&outcome)) co_return std::move(*err);
  co_return std::get<RunChangeOutcome>(outcome);
}

namespace {

Task<Status> change_found_run_async(Runtime& rt, std::string run_id, std::function<void(RunMeta&)> change) {
  // Always answers true, so the outcome is never Unchanged and the caller below has just an error,
  // NotFound and success to tell apart.
  auto job = [change = std::move(change)](RunMeta& m) {
    change(m);
    return true;
  };
  // `run_id` is passed as a copy because the not-found text below still needs it.
  auto outcome = co_await change_run_async(rt, run_id, std::move(job));
  if (!outcome) co_return outcome.err();
  if (*outcome == RunChangeOutcome::NotFound) co_return errf("Run {} not found", run_id);
  co_return Status{};
}

}  // namespace

Task<Status> update_status_async(Runtime& rt, std::string run_id, RunStatus status, std::optional<int32_t> exit_code,
                                 std::optional<std::string> error_message) {
  log_update_status(run_id, status, exit_code);
  // The callback is stored in a std::function and runs inside a pool job, so a plain captured
  // value would be filled in the closure's own copy. The shared cell lets this coroutine read the
  // record after the await.
  auto changed = std::make_shared<std::optional<RunMeta>>();
  auto change = [status, exit_code, error_message, changed](RunMeta& m) {
    apply_status(m, status, exit_code, error_message);
    *changed = m;
  };
  auto saved = co_await change_found_run_async(rt, run_id, std::move(change));
  // As in update_status, an empty cell means that the change never ran, and there is no status to
  // keep.
  if (!saved && *changed) remember_unsaved_status(run_id, **changed);
  co_return saved;
}

Task<Status> persist_result_error_async(Runtime& rt, std::string run_id, std::optional<std::string> error,
                                        std::optional<std::string> subtype) {
  log_persist_result_error(run_id, error, subtype);
  // Only status updates are remembered after a failed save; if this one fails, the error is
  // returned and the two values are not kept.
  auto change = [error, subtype](RunMeta& m) {
    m.error_message = error;
    m.result_subtype = subtype;
  };
  co_return co_await change_found_run_async(rt, std::move(run_id), std::move(change));
}

// ---- Rules read off a record ----

bool uses_pipe_exec(const RunMeta& meta) {
  // A stored path decides whatever the agent: "codex" with session_actor gives false. Without one,
  // "codex" gives true and "claude" gives false.
  if (meta.execution_path) return *meta.execution_path == ExecutionPath::PipeExec;
  return meta.agent != "claude";
}

std::optional<ConversationRef> resume_conversation_ref(const RunMeta& meta) {
  // The stored reference comes first because it carries its own kind; a bare session id says
  // nothing of its kind and is taken as a Claude session.
  if (meta.conversation_ref) return meta.conversation_ref;
  if (meta.session_id) return ConversationRef{ConversationRef::Kind::ClaudeSession, *meta.session_id};
  return std::nullopt;
}

void write_run_status_field(OJson& obj, RunStatus status) { obj["status"] = std::string(run_status_text(status)); }

void serialize_run_status_field(Json& obj, RunStatus status) { obj["status"] = std::string(run_status_text(status)); }

}  // namespace qd
