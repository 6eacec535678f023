#pragma once
// What the imports of both CLIs' own sessions share: the line reader that stops at the last complete
// line, source keys, the per-run import index, the imported-session index, and the locks that keep two
// imports of one session or two syncs of one run from running at once.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "storage/bus_event.hpp"
#include "storage/runs.hpp"
#include "util/json.hpp"
#include "util/keyed_mutex.hpp"
#include "util/result.hpp"

namespace qd {

class EventWriter;

// One discovered session, as the interface lists it.
struct CliSessionSummary {
  std::string agent;
  std::string session_id;
  std::string cwd;
  std::string first_prompt;
  std::string started_at;
  std::string last_activity_at;
  uint32_t message_count = 0;
  std::optional<std::string> model;
  std::optional<std::string> cli_version;
  uint64_t file_size = 0;
  std::string file_path;
  std::vector<std::string> rollout_paths;  // Codex only; the key is left out when empty
  bool has_subagents = false;
  bool already_imported = false;
  std::optional<std::string> existing_run_id;
  // The run this program started on the session, when it did: the CLI keeps its own record of every
  // session it ran for the program, which is never offered as a new one.
  std::optional<std::string> own_run_id;
};

struct CliSessionDiscovery {
  std::vector<CliSessionSummary> sessions;
  uint64_t total = 0;
  bool truncated = false;
};
OJson cli_discovery_to_json(const CliSessionDiscovery& d);

struct ImportResult {
  std::string run_id;
  std::string session_id;
  uint64_t events_imported = 0;
  uint64_t events_skipped = 0;
  bool usage_incomplete = false;
  std::map<std::string, uint64_t> skipped_subtypes;
};
OJson import_result_to_json(const ImportResult& r);

struct SyncResult {
  uint64_t new_events = 0;
  std::optional<ImportWatermark> new_watermark;  // Claude only
  std::vector<std::string> new_rollouts;          // Codex only
  bool usage_incomplete = false;
};
OJson sync_result_to_json(const SyncResult& r);

inline constexpr size_t kDiscoveryCandidateLimit = 500;
inline constexpr size_t kPromptPreviewBytes = 200;

// The text the user typed, from a prompt that this program sent with attached files: the note it adds
// after the text, naming where the files were saved, is left out.
std::string_view without_attachment_note(std::string_view text);

// First 6 bytes of the SHA-256 of `text`, as 12 lower-case hexadecimal digits.
std::string short_hash(std::string_view text);
// Unchanged up to 200 bytes; longer texts are cut at a character boundary and get "...".
std::string truncate_preview(std::string_view text);
// Modification time in nanoseconds since the epoch (0 before it).
uint64_t mtime_ns_of_path(const std::filesystem::path& p, uint64_t* size = nullptr);

// A file candidate of a discovery: its path, size and modification time.
struct SessionFileCandidate {
  std::filesystem::path path;
  uint64_t size = 0;
  uint64_t mtime_ns = 0;
};
// Newest first, stable; keeps at most the candidate limit. True when some were cut.
bool keep_newest_candidates(std::vector<SessionFileCandidate>& files);

// Reads `path` from byte `start` and calls `on_line(line, offset)` for each line that a "\n" ends
// (the "\n" and a "\r" before it removed; `offset` is the byte position of the line's start). A last
// line without "\n" is a line the CLI is still writing: it is left for the next read, and the returned
// position (just past the last "\n") never passes it. `on_line` returning false stops the read there.
// Reads go `chunk` bytes at a time. Errors: "open: {}", "read: {}".
Result<uint64_t> read_complete_lines(const std::filesystem::path& path, uint64_t start,
                                     const std::function<bool(std::string_view, uint64_t)>& on_line,
                                     size_t chunk = 64 * 1024);
// The same from an open file (left open); errors "read: {}".
Result<uint64_t> read_complete_lines(int fd, uint64_t start, const std::function<bool(std::string_view, uint64_t)>& on_line,
                                     size_t chunk = 64 * 1024);

// The run's `import-index.jsonl`: one line per stored event, written after the event. A pass that goes
// on with a run (a sync) writes each line before the next event, so a crash leaves at most the events
// written last without their lines; `open` with `adopt_unindexed` finds those at the end of the run's
// log, and `adopt` gives each its line when the pass comes to the same event again, in place of
// storing it twice. A fresh import keeps its lines in a buffer: its run does not exist before its
// record is saved.
class ImportIndexWriter {
 public:
  ImportIndexWriter() = default;
  ~ImportIndexWriter();
  ImportIndexWriter(const ImportIndexWriter&) = delete;
  ImportIndexWriter& operator=(const ImportIndexWriter&) = delete;
  // Opens (creating) the run's index for appending, first cutting a line a crash left half-written;
  // "open index: {}".
  Status open(std::string_view run_id, bool adopt_unindexed);
  // {"imported_seq","source_file"?,"source_key"}; "write index: {}".
  Status append(uint64_t seq, std::string_view key, const std::optional<std::string>& source_file = std::nullopt);
  // True when `event_text` is the next of the log's events that have no index line: its line is then
  // written under `key`. The first event that differs ends the adoption.
  Result<bool> adopt(std::string_view event_text, std::string_view key, const std::optional<std::string>& source_file);
  bool adopting() const { return !unindexed_.empty(); }
  // Writes the buffered lines; "write index: {}".
  Status flush();

 private:
  int fd_ = -1;
  bool buffered_ = false;
  std::string buffer_;
  // The seq and event text of each logged event after the index's last line, oldest first.
  std::deque<std::pair<uint64_t, std::string>> unindexed_;
};

std::filesystem::path import_index_path(std::string_view run_id);
// The imported_seq of the index's last complete line; none without one.
std::optional<uint64_t> last_indexed_seq(std::string_view run_id);
// The "source_key" texts of the run's import index from byte `from` on (a line start), read line by line;
// empty when unreadable.
std::unordered_set<std::string> load_import_keys(std::string_view run_id, uint64_t from = 0);
// What the run's log already holds as one turn's usage: the sum of its `usage_update` events.
struct StoredTurnUsage {
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t cache_read = 0;
  uint64_t cache_write = 0;
  double cost = 0;
};
// The usage stored per `turn_index` in the run's log from byte `from` on (a line start), read line by line.
// Events after the import index's last line count as not stored: a pass that goes on adopts them.
std::map<uint64_t, StoredTurnUsage> load_known_usage_turns(std::string_view run_id, uint64_t from = 0);
// Adds one stored usage to another.
void add_stored_usage(StoredTurnUsage& to, const StoredTurnUsage& more);

// The events of a run's log that carry an identity of their own: user messages by uuid, replies by
// message id, tool calls by tool use id. An event of the same type and identity is the same event,
// whichever wrote it first: the live session of the run, or an earlier pass.
class LoggedEvents {
 public:
  void add(std::string_view type, std::string_view id);
  bool holds(const BusEvent& ev) const;
  bool holds_user_message(std::string_view uuid) const;
  size_t size() const { return keys_.size(); }

 private:
  std::unordered_set<std::string> keys_;
};
// The identities of the events the run's log holds from byte `log_from` on (a line start) without an
// index line from byte `index_from` of the import index on: those no pass of the import stored, or a
// pass stored and stopped before their lines (such events are adopted before they are looked up here).
LoggedEvents load_logged_events(std::string_view run_id, uint64_t log_from = 0, uint64_t index_from = 0);

// Stored-event filter shared by both imports: events of the 32 served types are stored.
bool is_stored_event_type(std::string_view type);

// Stores `events` of one source line: skipped types are counted, known keys passed over, the rest
// appended with `ts` and indexed. `filter` may refuse an event under a name of its own; an event that
// `logged` holds is passed over too.
struct StoreCounters {
  std::map<std::string, uint64_t>* skipped_subtypes;
  uint64_t* events_imported;
  uint64_t* events_skipped;
  uint64_t* events_logged = nullptr;  // passed over as already in the log
};
Status store_line_events(EventWriter& writer, const std::string& run_id, std::vector<BusEvent>& events,
                         const std::string& line_key, std::string_view ts, ImportIndexWriter& index,
                         const std::unordered_set<std::string>* existing_keys, StoreCounters counters,
                         const std::optional<std::string>& source_file,
                         const std::function<std::optional<std::string>(const BusEvent&)>& filter = {},
                         const LoggedEvents* logged = nullptr);

// --- The imported-session index: which CLI sessions already became runs ---

// (agent, session id, cwd) -> the id of the run that imported the session; Codex keys have an empty cwd.
// Only imports count: a session this program ran is not imported, and the user may still import it
// (with what was done in a terminal since). Soft-deleted runs do not count.
using ImportedSessionIndex = std::map<std::string, std::string>;
std::string imported_index_key(std::string_view agent, std::string_view session_id, std::string_view cwd);
ImportedSessionIndex rebuild_imported_index();
// The stored index when younger than 30 seconds, else a fresh one (then stored).
ImportedSessionIndex load_imported_index();
void invalidate_imported_index();

// (agent, session or thread id, "") -> the run this program started on it, the newest when several did.
// Read afresh on every call, since runs start all the time and learn their session only once the CLI
// names it; a record whose file is unchanged since the last call is not read again. Imports and
// soft-deleted runs do not count.
using OwnSessionRuns = std::map<std::string, std::string>;
OwnSessionRuns load_own_session_runs();
// Sets `own_run_id` of each listed session that this program ran.
void mark_own_sessions(CliSessionDiscovery& found);
// The events of the run this program ran on the session (none when it ran none). An import of the
// session stores that run's turns without their usage: the run counts it already, and the import counts
// only what a terminal added. `run_id` is the run being filled: when it is that run itself, its own
// logged events already tell its turns, and its log is not read a second time.
LoggedEvents load_own_run_events(std::string_view agent, std::string_view session_id, std::string_view run_id = {});

// Blocks while another import of the same session, or sync of the same run, holds the same key.
using ImportKeyLock = KeyedMutexes::Guard;
ImportKeyLock lock_import_key(const std::string& key);

// The canonical path of a session file that must lie inside `root` and end in ".jsonl". Fails closed:
// a root that cannot be made canonical admits nothing. `outside` names the root in the refusal
// ("path {} is outside {}").
Result<std::filesystem::path> validate_session_file(const std::filesystem::path& path,
                                                    const std::optional<std::filesystem::path>& root,
                                                    std::string_view outside);
// Elapsed time since `t0` for log lines ("12.345ms").
std::string elapsed_text(std::chrono::steady_clock::time_point t0);

// Removes a half-made run folder after a failed import (failures ignored).
void remove_run_folder(std::string_view run_id);

}  // namespace qd
