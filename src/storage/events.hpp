#pragma once
// The per-run event log `events.jsonl`: numbered appends of bus lines and of the older RunEvent lines,
// repair of a torn tail after a crash, and the bounded catch-up reads that the interface and browsers
// page through.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/bus_event.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// Kinds of the older RunEvent lines, in their declared order.
enum class RunEventType { System, Stdout, Stderr, Command, User, Assistant };
// "system", "stdout", "stderr", "command", "user", "assistant".
std::string_view run_event_type_name(RunEventType type);
std::optional<RunEventType> run_event_type_from_name(std::string_view name);

// One RunEvent line: raw output of one-process-per-message runs and of the chat command.
struct RunEvent {
  std::string id;       // first 12 characters of a fresh v4 UUID
  std::string task_id;  // the run id
  uint64_t seq = 0;
  RunEventType type = RunEventType::System;
  Json payload;
  std::string timestamp;
};
// {id, task_id, seq, type, payload, timestamp} in that order: the log line and the command reply.
OJson run_event_to_json(const RunEvent& event);
// A RunEvent from one log line; none unless all six keys are present and valid (bus lines never match).
std::optional<RunEvent> parse_run_event(std::string_view line);

// The run's `events.jsonl`; the caller has checked that the id is a single path component.
std::filesystem::path events_path(std::string_view run_id);

// Counts of user_message bus events; a resumed session numbers its turns from these.
struct UserMessageCounts {
  uint32_t total = 0;
  uint32_t not_slash = 0;  // text empty, or not beginning with "/" after leading white space
};

// An open read-only handle on a run's log with its length and modification time at opening; the length
// always ends on a complete line, so a reader that stops there never sees a half-written event.
struct EventLogSnapshot {
  EventLogSnapshot() = default;
  EventLogSnapshot(EventLogSnapshot&& other) noexcept;
  EventLogSnapshot& operator=(EventLogSnapshot&& other) noexcept;
  EventLogSnapshot(const EventLogSnapshot&) = delete;
  EventLogSnapshot& operator=(const EventLogSnapshot&) = delete;
  ~EventLogSnapshot();

  int fd = -1;
  uint64_t length = 0;
  std::chrono::system_clock::time_point modified;
};

// The process's appender (AppState makes it): hands out each run's sequence numbers from 1 without gaps
// (bus and RunEvent lines share one counter) and appends one line at a time per run. Safe from any thread.
//
// A run that is being written keeps its log open for appending (one write per line, no file sync); the
// file is opened again after a failed write, after a fork copy replaced it, and when it was removed
// or replaced behind the writer's back. Beyond 50 runs, the runs no writer is using are forgotten
// least recently used first (closing their files) until 50 are left; a forgotten run is read again
// from its file on its next append.
class EventWriter {
 public:
  EventWriter();
  ~EventWriter();
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // Appends the event as a bus line (storage/stored_line.hpp) numbered n, stamped `ts`, and returns n.
  // Blocking (one write).
  Result<uint64_t> write_bus_event_with_ts(std::string_view run_id, const BusEvent& event, std::string_view ts);
  // The same for an event already rendered as a JSON value (keys sorted). `stored`, when given, runs with
  // the new seq once the line is written and before the run is released, so whatever it publishes comes
  // out in seq order per run.
  Result<uint64_t> write_bus_value_with_ts(std::string_view run_id, const Json& event_value, std::string_view ts,
                                           const std::function<void(uint64_t)>& stored = {});
  // The same for an event already rendered as compact text with sorted keys (bus_event_value_text).
  Result<uint64_t> write_bus_text_with_ts(std::string_view run_id, std::string_view event_text, std::string_view ts,
                                          const std::function<void(uint64_t)>& stored = {});
  // Appends one RunEvent line stamped now and returns the whole record for forwarding.
  Result<RunEvent> append_event(std::string_view run_id, RunEventType type, Json payload);

  // While the returned handle lives, the run counts as in use: its numbering and open log are never
  // forgotten (a live session holds one for its run). Null for an id that names no run.
  std::shared_ptr<const void> hold(std::string_view run_id);

  // Number of runs whose numbering state is cached (idle ones are dropped beyond 50).
  size_t cached_runs() const;

  // Brings the run's sequence index (beside its log; see event_log_io.hpp) up to the log's end: from its
  // last record that the log still shows, or, with `rebuild` or when there is none, from the start. The
  // scan runs outside the run's lock but its last stretch, so appends wait only for that. Does nothing
  // while another refresh of the run runs, when the writer keeps the index up itself (unless
  // `rebuild`), or when the log has not changed since the last refresh of this kind. Blocking; what
  // fails is logged and leaves readers to search the log.
  void refresh_seq_index(std::string_view run_id, bool rebuild);

 private:
  struct RunWriterState;
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::shared_ptr<RunWriterState> run_state(std::string_view run_id);
  static void keep_up_seq_index(RunWriterState& state, std::string_view run_id);
  // Appends the line that `finish(seq, line)` completes under the run's lock; `line` arrives holding
  // what was built before the lock. `stored` runs with the seq once the line is written, before the run
  // is released. RunEvent errors are plain OS texts, bus line errors carry their step's prefix.
  template <class Finish>
  Result<uint64_t> append_line(std::string_view run_id, bool plain_errors, const std::function<void(uint64_t)>& stored,
                               std::string line, Finish&& finish);

  friend Result<EventLogSnapshot> open_event_log_snapshot(EventWriter& writer, std::string_view run_id);
  friend Status copy_bus_events(EventWriter& writer, std::string_view source_run_id, std::string_view target_run_id);

  mutable std::shared_mutex map_mutex_;
  std::unordered_map<std::string, std::shared_ptr<RunWriterState>, KeyHash, std::equal_to<>> states_;
};

// Makes the log end with a complete line: a complete JSON value without "\n" gets one, an incomplete
// tail is cut back to the last newline (and logged). Creates the folder and an empty file if missing.
// Returns the new length.
Result<uint64_t> repair_event_tail(const std::filesystem::path& path);
// 1 + the largest seq in the run's log (normally read from its last 4 KiB only); 1 for no log.
uint64_t next_seq_from_log(std::string_view run_id);
// Largest non-negative integer `seq` among the JSON object lines of `text`.
std::optional<uint64_t> max_seq_in_lines(std::string_view text);

// (0, 0) when the log cannot be read.
UserMessageCounts count_user_messages(std::string_view run_id);
// RunEvent lines with seq > since_seq in file order; empty for a missing or unreadable log.
std::vector<RunEvent> list_run_events(std::string_view run_id, uint64_t since_seq);

// The code that sends a catch-up reader to the history store instead.
inline constexpr std::string_view kHistoryProjectionRequired = "HISTORY_PROJECTION_REQUIRED";
// "HISTORY_PROJECTION_REQUIRED: {message}".
std::string history_projection_error(std::string_view message);

// Whether a bus event of this type is ever returned by a catch-up read (32 of the 40 types).
bool is_served_bus_type(std::string_view type);
// The catch-up item of one bus line: its event plus "ts" (when present) and "_seq"; none for any other
// line, a seq at or below since_seq, or an unserved type.
std::optional<Json> parse_bus_line(std::string_view line, uint64_t since_seq);

// Every catch-up item after since_seq, unbounded; never fails (a missing log gives an empty list).
std::vector<Json> list_bus_events(std::string_view run_id, std::optional<uint64_t> since_seq);
// The same list as the compact text of a JSON array, each item written from its stored line (as the
// pages write them) straight into the one buffer, without building a value: a whole log of many
// megabytes costs about its size once.
std::vector<uint8_t> list_bus_events_text(std::string_view run_id, std::optional<uint64_t> since_seq);

// One bounded page of catch-up items read from a byte offset of the log.
struct BusEventsPage {
  std::vector<Json> events;
  uint64_t last_seq = 0;     // "_seq" of the last item, or since_seq when empty
  bool has_more = false;     // stopped at a limit rather than at the end of the log
  uint64_t next_offset = 0;  // where the next page starts
};
// {events, lastSeq, hasMore, nextOffset} in that order, for the web view.
OJson bus_events_page_to_json(const BusEventsPage& page);
// At most 100 items and about 1 MiB per page; fails with the projection error when the offset lies past
// the end, or a line or an item is over the page limits for an event the reader has not seen. Without
// an offset, a page after since_seq > 0 finds where to start by halving the log (numbers rise through
// it) instead of reading it from the start. A page that finds the run's sequence index missing or
// wrong has `index_keeper` (the writer of the run's log) mend it once the page is read; without one
// the index stays as it is and later pages search the log.
Result<BusEventsPage> list_bus_events_page(std::string_view run_id, uint64_t since_seq,
                                           std::optional<uint64_t> offset, EventWriter* index_keeper = nullptr);

// The same page with each item as its compact text, written from the stored line without building a
// value: what the command reply and the browsers' catch-up send.
struct BusEventsPageText {
  std::vector<std::string> events;
  std::vector<uint64_t> seqs;  // each item's "_seq"
  uint64_t last_seq = 0;
  bool has_more = false;
  uint64_t next_offset = 0;
};
Result<BusEventsPageText> list_bus_events_page_text(std::string_view run_id, uint64_t since_seq,
                                                    std::optional<uint64_t> offset,
                                                    EventWriter* index_keeper = nullptr);
// bus_events_page_to_json of the same page as one raw text (append_bus_events_page_reply): no value
// is built per item.
OJson bus_events_page_text_to_json(const BusEventsPageText& page);
// The same page when it can be read quickly (on a thread that must not wait long): from the offset given
// or the sequence index's record, reading at most `max_bytes` of the log; none when it would take a
// search of the log, a repair of its index or more reading.
// What a page answered on a thread that must not wait long reads at most.
inline constexpr uint64_t kQuickPageBytes = 256 << 10;
std::optional<Result<BusEventsPageText>> quick_bus_events_page_text(std::string_view run_id, uint64_t since_seq,
                                                                    std::optional<uint64_t> offset,
                                                                    uint64_t max_bytes);
// A page's reply appended to `out` (a text or a byte vector), the item texts spliced as they are: the
// command's {"events":[…],"lastSeq":…,"hasMore":…,"nextOffset":…} (bus_events_page_to_json's order),
// or with `byte_order` the browser's, its members in byte order like every value the web dispatcher
// builds: {"events":[…],"hasMore":…,"lastSeq":…,"nextOffset":…}.
template <class Bytes>
void append_bus_events_page_reply(Bytes& out, const BusEventsPageText& page, bool byte_order) {
  auto put = [&out](std::string_view text) { out.insert(out.end(), text.begin(), text.end()); };
  size_t bytes = 96;
  for (const auto& item : page.events) bytes += item.size() + 1;
  out.reserve(out.size() + bytes);
  put(R"({"events":[)");
  for (size_t i = 0; i < page.events.size(); ++i) {
    if (i) out.push_back(',');
    put(page.events[i]);
  }
  const std::string_view has_more = page.has_more ? "true" : "false";
  if (byte_order) {
    put(R"(],"hasMore":)");
    put(has_more);
    put(R"(,"lastSeq":)");
    put(std::to_string(page.last_seq));
  } else {
    put(R"(],"lastSeq":)");
    put(std::to_string(page.last_seq));
    put(R"(,"hasMore":)");
    put(has_more);
  }
  put(R"(,"nextOffset":)");
  put(std::to_string(page.next_offset));
  out.push_back('}');
}
// The browser's reply (append_bus_events_page_reply in byte order).
template <class Bytes>
void append_bus_events_page_browser_reply(Bytes& out, const BusEventsPageText& page) {
  append_bus_events_page_reply(out, page, true);
}

// Opens the run's log under the writer's lock after repairing its tail (history builder, fork copy).
Result<EventLogSnapshot> open_event_log_snapshot(EventWriter& writer, std::string_view run_id);
// Writes the content events of the source run's log as the target run's whole log, with the target's
// run id and seq renumbered from 1; the target's next event continues after them.
Status copy_bus_events(EventWriter& writer, std::string_view source_run_id, std::string_view target_run_id);

}  // namespace qd
