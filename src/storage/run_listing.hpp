#pragma once
// Runs as the interface lists them: `RunSummary`, its two encodings, and the listing of the runs folder,
// whose summaries are kept between listings and read again only where a run's files changed.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/run_tally.hpp"
#include "storage/runs.hpp"
#include "util/json.hpp"

namespace qd {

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
  // The mode a permission answer switched the session to, which its next process starts in: the page
  // shows it when the run is opened again, before the CLI reports its mode.
  std::optional<std::string> permission_mode;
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

// Every visible run of the runs folder, newest start first (blocking; the listing's worker). Each run's
// summary is kept between listings and read again only when its record or log changed (a log that
// only grew is read from where the last listing stopped).
std::vector<RunSummary> list_runs_worker();
// The message count, last activity and preview of a run's log by the listing's own rule, read whole
// (blocking): what `get_run` shows, so that the run's page and the run list agree.
RunTally tally_run_log(std::string_view run_id);
// The same listing as the command's reply: compact JSON text (the kept summaries' texts joined, as
// bytes that raw_json() takes over without a copy) and the number of runs in it.
struct RunListReply {
  std::vector<uint8_t> bytes;
  size_t count = 0;
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};
RunListReply list_runs_reply_worker();
// Forgets the kept summaries: the next listing reads every run folder whole.
void forget_run_listing();
// How long after its last change a file's size and times are trusted to tell whether it changed
// (2 s: file times advance in ticks, and two versions written within one could look alike). Tests
// that change files on purpose between listings shorten it.
void set_listing_settle_delay(std::chrono::nanoseconds delay);

}  // namespace qd
