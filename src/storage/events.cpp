#include "storage/events.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/bus_event.hpp"
#include "storage/run_index.hpp"
#include "storage/runs.hpp"
#include "util/fs.hpp"
#include "util/json_simd.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "storage/event_log_io.hpp"

namespace qd {


namespace {

int64_t steady_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

constexpr int64_t kLogRecheckNs =
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(event_log::kLogRecheckInterval).count();

// Whether the open log is no longer the file at its path: removed, or replaced by a rename. Lines
// written to it would reach no reader. `size` gets its length.
bool log_was_unlinked(int fd, uint64_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_nlink == 0) return true;
  size = static_cast<uint64_t>(st.st_size);
  return false;
}

uint64_t open_file_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

FileStamp stamp_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? file_stamp_of(st) : FileStamp{};
}

}  // namespace

// Under the run's lock, once the log is open for appending: takes up the run's sequence index when it
// holds the log's last numbered stride (or starts one for a log with no number yet), so that the
// writer's appends keep it up. Otherwise the index is left to readers, which refresh it.
void EventWriter::keep_up_seq_index(RunWriterState& state, std::string_view run_id) {
  using namespace event_log;
  state.index_tried = true;
  const auto path = seq_index_path(run_id);
  if (state.next_seq == 1) {
    AtomicWriteOptions options;
    options.sync = false;
    if (auto failed = write_file_replacing(path, unique_tmp_path(path), seq_index_header(), options)) {
      LOG_DEBUG(kLog, "[storage/events] seq index not started: path={}, {}", path.string(), failed->text);
      return;
    }
  } else {
    Fd index(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (index.fd < 0) return;
    char bytes[kSeqIndexHeaderBytes];
    if (::pread(index.fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes) ||
        std::string_view(bytes, sizeof bytes) != seq_index_header())
      return;
    if (const uint64_t last = (state.next_seq - 1) / kSeqIndexStride; last > 0) {
      char record[kSeqIndexRecordBytes];
      if (::pread(index.fd, record, sizeof record, static_cast<off_t>(seq_index_slot_offset(last))) !=
          static_cast<ssize_t>(sizeof record))
        return;
      const auto found = seq_index_record_from(record);
      Fd log(::open(events_path(run_id).c_str(), O_RDONLY | O_CLOEXEC));
      if (found.seq != last * kSeqIndexStride || log.fd < 0 || !seq_index_record_holds(log.fd, found)) return;
    }
  }
  state.index_fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  state.log_end = open_file_size(state.fd);
}

std::string_view run_event_type_name(RunEventType type) {
  switch (type) {
    case RunEventType::System: return "system";
    case RunEventType::Stdout: return "stdout";
    case RunEventType::Stderr: return "stderr";
    case RunEventType::Command: return "command";
    case RunEventType::User: return "user";
    case RunEventType::Assistant: return "assistant";
  }
  return "system";
}

std::optional<RunEventType> run_event_type_from_name(std::string_view name) {
  for (auto t : {RunEventType::System, RunEventType::Stdout, RunEventType::Stderr, RunEventType::Command,
                 RunEventType::User, RunEventType::Assistant})
    if (run_event_type_name(t) == name) return t;
  return std::nullopt;
}

OJson run_event_to_json(const RunEvent& event) {
  OJson out = OJson::object();
  out["id"] = event.id;
  out["task_id"] = event.task_id;
  out["seq"] = event.seq;
  out["type"] = run_event_type_name(event.type);
  out["payload"] = OJson(event.payload);
  out["timestamp"] = event.timestamp;
  return out;
}

std::optional<RunEvent> parse_run_event(std::string_view line) {
  StoredLine parsed = parse_stored_value(line, true);
  if (!parsed.value) return std::nullopt;
  auto reader = RecordReader::open(*parsed.value, "RunEvent");
  if (!reader) return std::nullopt;
  RunEvent event;
  std::string type;
  if (!reader->require("id", event.id) || !reader->require("task_id", event.task_id) ||
      !reader->require("seq", event.seq) || !reader->require("type", type) ||
      !reader->require("payload", event.payload) || !reader->require("timestamp", event.timestamp))
    return std::nullopt;
  auto kind = run_event_type_from_name(type);
  if (!kind) return std::nullopt;
  event.type = *kind;
  return event;
}

std::filesystem::path events_path(std::string_view run_id) { return run_dir(run_id) / "events.jsonl"; }

EventLogSnapshot::EventLogSnapshot(EventLogSnapshot&& other) noexcept
    : fd(std::exchange(other.fd, -1)), length(other.length), modified(other.modified) {}

EventLogSnapshot& EventLogSnapshot::operator=(EventLogSnapshot&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
    length = other.length;
    modified = other.modified;
  }
  return *this;
}

EventLogSnapshot::~EventLogSnapshot() {
  if (fd >= 0) ::close(fd);
}

Status event_log::init_run_seq(uint64_t& next_seq, bool& initialised, std::string_view run_id) {
  if (initialised) return {};
  auto repaired = repair_event_tail(events_path(run_id));
  if (!repaired) return repaired.err();
  next_seq = next_seq_from_log(run_id);
  initialised = true;
  return {};
}

EventWriter::EventWriter() = default;
EventWriter::~EventWriter() = default;

size_t EventWriter::cached_runs() const {
  std::shared_lock lock(map_mutex_);
  return states_.size();
}

std::shared_ptr<EventWriter::RunWriterState> EventWriter::run_state(std::string_view run_id) {
  using namespace event_log;
  {
    std::shared_lock lock(map_mutex_);
    if (auto it = states_.find(run_id); it != states_.end()) {
      it->second->last_used.store(steady_now(), std::memory_order_relaxed);
      return it->second;
    }
  }
  std::vector<std::shared_ptr<RunWriterState>> forgotten;
  std::shared_ptr<RunWriterState> state;
  {
    std::unique_lock lock(map_mutex_);
    auto [it, inserted] = states_.try_emplace(std::string(run_id));
    // The numbering is read from the file under the run's own lock before the first append
    // (init_run_seq), never here under the map's.
    if (inserted) it->second = std::make_shared<RunWriterState>();
    state = it->second;
    state->last_used.store(steady_now(), std::memory_order_relaxed);
    if (states_.size() > kMaxCachedRuns) {
      // A state held only by the map is idle; dropping it loses nothing, the file holds the numbering.
      std::vector<std::pair<int64_t, std::string_view>> idle;
      for (const auto& [key, s] : states_)
        if (s.use_count() == 1) idle.emplace_back(s->last_used.load(std::memory_order_relaxed), key);
      size_t excess = std::min(idle.size(), states_.size() - kMaxCachedRuns);
      std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(excess), idle.end());
      std::vector<std::string> keys;
      for (size_t i = 0; i < excess; ++i) keys.emplace_back(idle[i].second);
      for (const auto& key : keys) {
        auto victim = states_.find(key);
        forgotten.push_back(std::move(victim->second));
        states_.erase(victim);
      }
    }
  }
  // Their files are closed here, outside the map's lock.
  forgotten.clear();
  return state;
}

std::shared_ptr<const void> EventWriter::hold(std::string_view run_id) {
  if (!is_valid_run_id(run_id)) return nullptr;
  return run_state(run_id);
}

void EventWriter::refresh_seq_index(std::string_view run_id, bool rebuild) {
  using namespace event_log;
  if (!is_valid_run_id(run_id)) return;
  auto state = run_state(run_id);
  if (state->index_scanning.exchange(true)) return;
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{state->index_scanning};
  const auto log_path = events_path(run_id);
  const auto index_path = seq_index_path(run_id);
  Fd log(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (log.fd < 0) return;
  uint64_t size = open_file_size(log.fd);
  {
    std::lock_guard lock(state->mutex);
    if (!rebuild && state->index_fd >= 0) return;
    const RunWriterState::IndexFiles now{size, stamp_at(index_path)};
    if ((rebuild ? state->index_rebuilt : state->index_refreshed) == now) return;
  }
  SeqIndexScan scan;
  bool whole = true;
  if (!rebuild) {
    // Continued from the last record when the log still shows it there.
    Fd index(::open(index_path.c_str(), O_RDONLY | O_CLOEXEC));
    char bytes[kSeqIndexHeaderBytes];
    if (index.fd >= 0 && ::pread(index.fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes) &&
        std::string_view(bytes, sizeof bytes) == seq_index_header()) {
      const uint64_t slots = (open_file_size(index.fd) - kSeqIndexHeaderBytes) / kSeqIndexRecordBytes;
      char record[kSeqIndexRecordBytes];
      if (slots > 0 && ::pread(index.fd, record, sizeof record, static_cast<off_t>(seq_index_slot_offset(slots))) ==
                           static_cast<ssize_t>(sizeof record)) {
        const auto last = seq_index_record_from(record);
        if (last.seq == slots * kSeqIndexStride && seq_index_record_holds(log.fd, last)) {
          whole = false;
          scan.end = last.offset;
          scan.max_seq = last.seq - 1;
          scan.last_slot = slots - 1;
        }
      }
    }
  }
  const uint64_t first_slot = scan.last_slot + 1;
  auto failed = [&](std::string_view step, const std::string& text) {
    LOG_DEBUG(kLog, "[storage/events] seq index not refreshed: path={}, {}: {}", index_path.string(), step, text);
  };
  if (auto st = scan_seq_index(log.fd, size, scan); !st) return failed("read", st.error());
  std::lock_guard lock(state->mutex);
  // What was appended during the scan, read under the lock so that no append falls between.
  size = open_file_size(log.fd);
  if (auto st = scan_seq_index(log.fd, size, scan); !st) return failed("read", st.error());
  if (whole) {
    std::string bytes = seq_index_header();
    bytes.resize(kSeqIndexHeaderBytes + scan.last_slot * kSeqIndexRecordBytes, '\0');
    for (const auto& [slot, record] : scan.records)
      bytes.replace(seq_index_slot_offset(slot), kSeqIndexRecordBytes, seq_index_record_bytes(record));
    AtomicWriteOptions options;
    options.sync = false;
    if (auto error = write_file_replacing(index_path, unique_tmp_path(index_path), bytes, options))
      return failed("write", error->text);
    // A descriptor the writer holds is on the file just replaced.
    state->close_index();
    state->index_tried = false;
  } else {
    Fd index(::open(index_path.c_str(), O_WRONLY | O_CLOEXEC));
    if (index.fd < 0) return failed("open", os_error_text(errno));
    for (const auto& [slot, record] : scan.records) {
      if (slot < first_slot) continue;
      const auto bytes = seq_index_record_bytes(record);
      if (::pwrite(index.fd, bytes.data(), bytes.size(), static_cast<off_t>(seq_index_slot_offset(slot))) !=
          static_cast<ssize_t>(bytes.size()))
        return failed("write", os_error_text(errno));
    }
  }
  state->index_refreshed = RunWriterState::IndexFiles{size, stamp_at(index_path)};
  if (whole) state->index_rebuilt = state->index_refreshed;
  // A writer whose log ends where the scan did keeps the index up from here.
  if (state->initialised && state->fd >= 0 && scan.end == size && state->index_fd < 0) {
    state->index_fd = ::open(index_path.c_str(), O_WRONLY | O_CLOEXEC);
    state->log_end = size;
    state->index_tried = true;
  }
}

template <class Finish>
Result<uint64_t> EventWriter::append_line(std::string_view run_id, bool plain_errors,
                                          const std::function<void(uint64_t)>& stored, std::string line,
                                          Finish&& finish) {
  using namespace event_log;
  if (!is_valid_run_id(run_id)) return errf("Run {} not found", run_id);
  auto state = run_state(run_id);
  std::lock_guard lock(state->mutex);
  if (auto st = init_run_seq(state->next_seq, state->initialised, run_id); !st) return st.err();
  uint64_t seq = state->next_seq;
  finish(seq, line);
  line += '\n';
  // Whether the log was removed or replaced behind the writer is looked at once per interval, not per
  // line: on a virtual machine the fstat costs about as much as the write itself. Lines appended within
  // the interval after such a change still reach the old file.
  const int64_t now = steady_now();
  if (state->fd >= 0 && now - state->checked_at >= kLogRecheckNs) {
    uint64_t size = 0;
    if (log_was_unlinked(state->fd, size)) {
      state->close_log();
    } else {
      state->checked_at = now;
      // Written to by someone else: the index no longer knows where lines start.
      if (state->index_fd >= 0 && size != state->log_end) state->close_index();
    }
  }
  if (state->fd < 0) {
    auto dir = run_dir(run_id);
    auto path = dir / "events.jsonl";
    constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    int fd = ::open(path.c_str(), kAppendFlags, 0666);
    // The folder normally exists; only when the open says it is missing is it created (then open again).
    if (fd < 0 && errno == ENOENT) {
      if (auto st = ensure_dir(dir); !st) return plain_errors ? st.err() : errf("ensure_dir failed: {}", st.error());
      fd = ::open(path.c_str(), kAppendFlags, 0666);
    }
    if (fd < 0) {
      auto text = os_error_text(errno);
      return plain_errors ? Err{text} : errf("open {} failed: {}", path.string(), text);
    }
    state->fd = fd;
    state->checked_at = now;
    if (!state->index_tried) keep_up_seq_index(*state, run_id);
    else if (state->index_fd >= 0) state->log_end = open_file_size(fd);
  }
  // One write for the text and its newline: a concurrent reader never sees a line without its end
  // unless the disk fails in the middle, and then the next append repairs the tail first.
  if (int err = write_all(state->fd, line); err != 0) {
    state->initialised = false;
    state->close_log();
    state->close_index();
    state->index_tried = false;
    auto text = os_error_text(err);
    return plain_errors ? Err{text} : errf("write to {} failed: {}", events_path(run_id).string(), text);
  }
  state->next_seq = seq + 1;
  if (state->index_fd >= 0) {
    if (seq % kSeqIndexStride == 0) {
      const auto record = seq_index_record_bytes(SeqIndexRecord{state->log_end, seq});
      const auto at = static_cast<off_t>(seq_index_slot_offset(seq / kSeqIndexStride));
      if (::pwrite(state->index_fd, record.data(), record.size(), at) != static_cast<ssize_t>(record.size()))
        state->close_index();
    }
    state->log_end += line.size();
  }
  // Read before the mark: a rebuild that takes it in between raises the count, and the next line marks again.
  if (const uint64_t taken = run_index_marks_taken(); state->marked_stale_at != taken) {
    mark_run_index_stale(run_id);
    state->marked_stale_at = taken;
  }
  if (stored) stored(seq);
  return seq;
}

Result<uint64_t> EventWriter::write_bus_text_with_ts(std::string_view run_id, std::string_view event_text,
                                                     std::string_view ts,
                                                     const std::function<void(uint64_t)>& stored) {
  using namespace event_log;
  LOG_TRACE(kLog, "[storage/events] write_bus_event_with_ts: run_id={}, ts={}", run_id, ts);
  // The members of a bus line in their sorted order; only the number is added under the run's lock.
  std::string line;
  line.reserve(event_text.size() + ts.size() + 64);
  begin_stored_bus_line(line, event_text);
  // The rest goes straight into the line (reserved above): no second string per append.
  return append_line(run_id, false, stored, std::move(line),
                     [ts](uint64_t seq, std::string& out) { end_stored_bus_line(out, seq, ts); });
}

Result<uint64_t> EventWriter::write_bus_value_with_ts(std::string_view run_id, const Json& event_value,
                                                      std::string_view ts,
                                                      const std::function<void(uint64_t)>& stored) {
  return write_bus_text_with_ts(run_id, dump_compact(event_value), ts, stored);
}

Result<uint64_t> EventWriter::write_bus_event_with_ts(std::string_view run_id, const BusEvent& event,
                                                      std::string_view ts) {
  return write_bus_text_with_ts(run_id, bus_event_value_text(event), ts);
}

Result<RunEvent> EventWriter::append_event(std::string_view run_id, RunEventType type, Json payload) {
  using namespace event_log;
  LOG_TRACE(kLog, "[storage/events] append_event: run_id={}, type={}", run_id, run_event_type_name(type));
  RunEvent event;
  event.id = uuid_v4().substr(0, 12);
  event.task_id = std::string(run_id);
  event.type = type;
  event.payload = std::move(payload);
  // run_event_to_json's members in its order; the number and the time stamp are taken under the lock,
  // so that stamps rise with the numbers.
  std::string line = R"({"id":)";
  append_json_string(line, event.id);
  line += R"(,"task_id":)";
  append_json_string(line, event.task_id);
  line += R"(,"seq":)";
  std::string middle = R"(,"type":)";
  append_json_string(middle, run_event_type_name(type));
  middle += R"(,"payload":)";
  append_json_compact(middle, event.payload);
  middle += R"(,"timestamp":)";
  auto seq = append_line(run_id, true, {}, std::move(line), [&](uint64_t n, std::string& out) {
    event.seq = n;
    event.timestamp = now_rfc3339();
    append_decimal(out, n);
    out += middle;
    append_json_string(out, event.timestamp);
    out += '}';
  });
  if (!seq) return seq.err();
  return event;
}

// ---- Snapshot and fork copy ----

Result<EventLogSnapshot> open_event_log_snapshot(EventWriter& writer, std::string_view run_id) {
  using namespace event_log;
  if (!is_valid_run_id(run_id)) return errf("Run {} not found", run_id);
  auto state = writer.run_state(run_id);
  std::lock_guard lock(state->mutex);
  if (auto st = ensure_run_dir(run_dir(run_id)); !st) return errf("ensure_dir failed: {}", st.error());
  if (auto st = init_run_seq(state->next_seq, state->initialised, run_id); !st) return st.err();
  auto path = events_path(run_id);
  if (auto repaired = repair_event_tail(path); !repaired) return repaired.err();
  EventLogSnapshot snapshot;
  snapshot.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (snapshot.fd < 0) return errf("open {} failed: {}", path.string(), os_error_text(errno));
  struct stat st {};
  if (::fstat(snapshot.fd, &st) != 0) return Err{os_error_text(errno)};
  snapshot.length = static_cast<uint64_t>(st.st_size);
  snapshot.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return snapshot;
}

namespace {

// Buffers the fork's lines so that the copy costs one write per 8 KiB.
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd) : fd_(fd) { buf_.reserve(event_log::kReadBufferBytes); }
  int write(std::string_view bytes) {
    using namespace event_log;
    if (buf_.size() + bytes.size() > kReadBufferBytes)
      if (int err = flush(); err != 0) return err;
    if (bytes.size() >= kReadBufferBytes) return write_all(fd_, bytes);
    buf_.append(bytes);
    return 0;
  }
  int flush() {
    int err = write_all(fd_, buf_);
    buf_.clear();
    return err;
  }

 private:
  int fd_;
  std::string buf_;
};

}  // namespace

Status copy_bus_events(EventWriter& writer, std::string_view source_run_id, std::string_view target_run_id) {
  using namespace event_log;
  if (!is_valid_run_id(target_run_id)) return errf("Run {} not found", target_run_id);
  auto source = open_event_log_snapshot(writer, source_run_id);
  if (!source) return source.err();
  auto state = writer.run_state(target_run_id);
  std::lock_guard lock(state->mutex);
  state->initialised = false;
  // The copy replaces the file: appends after it go to the new one, and the old index is of no use.
  state->close_log();
  state->close_index();
  state->index_tried = false;
  ::unlink(seq_index_path(target_run_id).c_str());
  auto dir = run_dir(target_run_id);
  if (auto st = ensure_run_dir(dir); !st) return errf("ensure_dir failed: {}", st.error());

  // The copy becomes the target's log only once it is complete and on disk.
  auto target = dir / "events.jsonl";
  auto tmp = unique_tmp_path(target);
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.fd < 0) return errf("create fork events failed: {}", os_error_text(errno));
  auto fail = [&](Err e) -> Status {
    ::unlink(tmp.c_str());
    return e;
  };
  BufferedWriter sink(out.fd);
  char buffer[kReadBufferBytes];
  LineReader reader(source->fd, buffer, 0, source->length);
  LineReader::Line raw;
  uint64_t copied = 0, skipped = 0, line_no = 0;
  for (;;) {
    auto more = reader.next(raw);
    if (!more) return fail(errf("read source events failed: {}", more.error()));
    if (!*more) break;
    ++line_no;
    if (!is_valid_utf8(raw.text)) return fail(Err{"read source events failed: stream did not contain valid UTF-8"});
    std::string_view line = raw.text;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim(line).empty()) continue;
    StoredLine parsed = parse_stored_value(line);
    if (parsed.unreadable()) log_if_too_deep(line, events_path(source_run_id), fmt::format("line={}", line_no));
    if (!parsed.bus) continue;
    Json* event = stored_event(*parsed.value);
    const Json* type = nullptr;
    if (event)
      if (auto t = event->find("type"); t != event->end() && t->is_string()) type = &*t;
    // A turn the user stopped is marked by the state that ended it: the branch keeps that mark (and
    // nothing else of the state), so the stopped reply shows as interrupted there too.
    bool stop_mark = type && *type == "run_state" && event->contains("interrupted") &&
                     (*event)["interrupted"].is_boolean() && (*event)["interrupted"].get<bool>();
    if (!type || (!stop_mark && !is_fork_content_type(type->get_ref<const std::string&>()))) {
      ++skipped;
      continue;
    }
    if (stop_mark) {
      Json state = event->contains("state") ? (*event)["state"] : Json("stopped");
      *event = Json{{"type", "run_state"}, {"state", std::move(state)}, {"interrupted", true}};
    }
    (*event)["run_id"] = target_run_id;
    (*parsed.value)[kStoredSeqKey] = copied + 1;
    std::string text = dump_compact(*parsed.value);
    text += '\n';
    if (int err = sink.write(text); err != 0) return fail(errf("write fork events failed: {}", os_error_text(err)));
    ++copied;
  }
  if (int err = sink.flush(); err != 0) return fail(errf("write fork events failed: {}", os_error_text(err)));
  if (::fsync(out.fd) != 0) return fail(errf("write fork events failed: {}", os_error_text(errno)));
  ::close(out.release());
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return fail(errf("write fork events failed: {}", os_error_text(errno)));
  state->next_seq = copied + 1;
  state->initialised = true;
  mark_run_index_stale(target_run_id);
  LOG_DEBUG(kLog, "[storage/events] copy_bus_events: {} → {} (copied {} content events, skipped {} lifecycle, new max_seq={})",
            source_run_id, target_run_id, copied, skipped, copied);
  return {};
}

}  // namespace qd
