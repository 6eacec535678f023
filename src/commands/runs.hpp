#pragma once
// The commands on whole runs: creating a run's record, its summary, the listing of all runs, renaming,
// changing the model, soft deletion and stopping, with `RunSummary`, the run as the interface shows it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "storage/runs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

struct SessionMap;
struct ProcessMap;

// The members of a run record that the interface shows, plus three computed from the event log.
struct RunSummary {
  std::string id;
  std::string prompt;
  std::string cwd;
  std::string agent;
  std::string auth_mode;
  RunStatus status = RunStatus::Pending;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<int32_t> exit_code;
  std::optional<std::string> error_message;
  std::optional<std::string> last_activity_at;
  std::optional<uint32_t> message_count;
  std::optional<std::string> last_message_preview;
  std::optional<std::string> session_id;
  std::optional<std::string> result_subtype;
  std::optional<std::string> model;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> name;
  std::optional<std::string> remote_host_name;
  std::optional<std::string> remote_cwd;
  std::optional<std::string> platform_id;
  std::optional<std::string> platform_base_url;
  std::optional<RunSource> source;
  std::optional<ImportWatermark> cli_import_watermark;
  std::optional<std::string> cli_session_path;
  std::optional<bool> cli_usage_incomplete;
  bool no_session_persistence = false;
  ExecutionPath execution_path = ExecutionPath::SessionActor;  // the effective path
  std::optional<ConversationRef> conversation_ref;             // the resume handle
};

// A summary of the record with the computed members given (each may be absent).
RunSummary run_summary_from_meta(const RunMeta& meta, std::optional<std::string> last_activity,
                                 std::optional<uint32_t> message_count, std::optional<std::string> preview);
// The web view's reply: keys in declared order, absent members left out (never null).
OJson run_summary_to_json(const RunSummary& s);
// The same members as an in-memory value for the web dispatcher (keys sorted like every such value).
Json run_summary_to_value(const RunSummary& s);
// An optional import watermark: null when absent, else {offset, mtimeNs, fileSize, lastUuid}.
OJson watermark_to_json(const std::optional<ImportWatermark>& w);
// At most 100 characters whole; a longer text is cut after 100 characters and "..." is appended.
std::string preview_text(std::string_view text);

// The summary of one run folder from its `meta.json` text and its `events.jsonl` text (none when the
// log is missing or unreadable): message count, last activity and preview read off the raw lines.
// None when the record does not parse, is soft-deleted, or is a stale empty run at `now`.
std::optional<RunSummary> summarize_run_folder(std::string_view meta_text, const std::string* events_text,
                                               std::chrono::system_clock::time_point now);
// Every visible run of the runs folder, newest start first (blocking; the listing's worker). Each run's
// summary is kept between listings and read again only when its record or log changed (a log that
// only grew is read from where the last listing stopped).
std::vector<RunSummary> list_runs_worker();
// The same listing as the command's reply: compact JSON text (the kept summaries' texts joined) and
// the number of runs in it.
struct RunListReply {
  std::string text;
  size_t count = 0;
};
RunListReply list_runs_reply_worker();
// Forgets the kept summaries: the next listing reads every run folder whole.
void forget_run_listing();
// How long after its last change a file's size and times are trusted to tell whether it changed
// (2 s: file times advance in ticks, and two versions written within one could look alike). Tests
// that change files on purpose between listings shorten it.
void set_listing_settle_delay(std::chrono::nanoseconds delay);

// Asks once per process whether the Codex CLI can be driven through its app server; registered by
// the agent layer. Until one is registered the answer is false (one process per message).
using CodexAppServerProbe = bool (*)();
void set_codex_app_server_probe(CodexAppServerProbe probe);

namespace cmd {

// The command bodies; each replies with a value or the exact error text the interface shows.
struct StartRunArgs {
  std::string prompt;
  std::string cwd;
  std::string agent;
  std::optional<std::string> model;
  std::optional<std::string> remote_host_name;
  std::optional<std::string> platform_id;
  std::optional<std::string> execution_path;
};
// Writes the new run's `meta.json` (status pending) with the chosen execution path.
Result<RunSummary> start_run(const StartRunArgs& args);
// The summary of a visible run, counted from its legacy event lines.
Result<RunSummary> get_run(std::string_view id);
// Every visible run, newest first, read on the blocking pool.
Task<Result<std::vector<RunSummary>>> list_runs(Runtime& rt);
// The same as the command replies it (the summaries' texts spliced), read on the blocking pool.
Task<Result<OJson>> list_runs_reply(Runtime& rt);
// Sets the display name; an empty name removes it.
Status rename_run(std::string_view id, std::string_view name);
Status update_run_model(std::string_view id, std::string_view model);
// Marks the listed ended runs deleted; the number newly marked. Nothing is written when any id is
// unknown or active; a failed save restores what this call changed.
Result<uint32_t> soft_delete_runs(const std::vector<std::string>& ids);
// Stops the run's live session actor or one-shot process and marks an active run stopped. A run that
// has already ended keeps its status; a record that exists but cannot be written is an error.
Task<Result<bool>> stop_run(Runtime& rt, std::string_view id, SessionMap& sessions, ProcessMap& processes);

}  // namespace cmd

// The run commands for the command registry.
std::span<const CommandSpec> runs_commands();

}  // namespace qd
