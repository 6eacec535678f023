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
#include "storage/runs.hpp"
#include "util/fs.hpp"
#include "util/json_simd.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "storage::events";

// Beyond this many cached runs, states that no writer holds are dropped and rebuilt from the file.
constexpr size_t kMaxCachedRuns = 50;
constexpr size_t kTailScanBytes = 4096;
constexpr size_t kRepairPieceBytes = 65536;
constexpr size_t kReadBufferBytes = 8192;

constexpr size_t kPageMaxItems = 100;
constexpr uint64_t kPageBudgetBytes = 0x100000;
constexpr uint64_t kPageMaxItemBytes = 0xFFFFE;
constexpr size_t kPageMaxLineBytes = 0x200000;
constexpr size_t kOverlongPrefixBytes = 65536;
constexpr size_t kSeqScanWindowBytes = 128;

struct Fd {
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
  int fd;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Reads up to `len` bytes at `offset` (fewer only at the end of the file).
Result<std::string> read_at(int fd, uint64_t offset, size_t len) {
  std::string out(len, '\0');
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{os_error_text(errno)};
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Reads a file line by line from `start` up to `limit` bytes through a small buffer; lines come without
// their "\n". Memory stays at one line however long the file is.
class LineReader {
 public:
  LineReader(int fd, uint64_t start = 0, uint64_t limit = UINT64_MAX) : fd_(fd), pos_(start), limit_(limit) {}

  // False at the end; an error text when a read fails.
  Result<bool> next(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
      if (at_ == len_) {
        if (pos_ >= limit_) return any;
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf_, limit_ - pos_));
        ssize_t n = ::pread(fd_, buf_, want, static_cast<off_t>(pos_));
        if (n < 0) {
          if (errno == EINTR) continue;
          return Err{os_error_text(errno)};
        }
        if (n == 0) return any;
        pos_ += static_cast<uint64_t>(n);
        at_ = 0;
        len_ = static_cast<size_t>(n);
      }
      any = true;
      const char* begin = buf_ + at_;
      const char* nl = static_cast<const char*>(std::memchr(begin, '\n', len_ - at_));
      if (nl) {
        line.append(begin, nl);
        at_ = static_cast<size_t>(nl - buf_) + 1;
        return true;
      }
      line.append(begin, len_ - at_);
      at_ = len_;
    }
  }

 private:
  int fd_;
  uint64_t pos_;
  uint64_t limit_;
  char buf_[kReadBufferBytes];
  size_t at_ = 0;
  size_t len_ = 0;
};

// Creates the run folder only when it is missing, so that an append costs no extra system calls.
Status ensure_run_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return ensure_dir(dir);
}

std::optional<uint64_t> seq_of(const Json& obj) {
  auto it = obj.find("seq");
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

// The number after the last `"seq":` in `bytes` (digits only, after optional white space). A bus line
// lists "seq" after "event", and a key inside a JSON string would have its quotes escaped, so the last
// occurrence is the line's own number even when the event's data holds a "seq" of its own.
std::optional<uint64_t> scan_last_seq_field(std::string_view bytes) {
  constexpr std::string_view key = "\"seq\":";
  size_t at = bytes.rfind(key);
  while (at != std::string_view::npos) {
    size_t i = at + key.size();
    while (i < bytes.size() && is_space(bytes[i])) ++i;
    size_t digits = i;
    while (digits < bytes.size() && bytes[digits] >= '0' && bytes[digits] <= '9') ++digits;
    if (digits > i) {
      uint64_t value = 0;
      auto res = std::from_chars(bytes.data() + i, bytes.data() + digits, value);
      if (res.ec != std::errc{}) return std::nullopt;
      return value;
    }
    if (at == 0) break;
    at = bytes.rfind(key, at - 1);
  }
  return std::nullopt;
}

const std::unordered_set<std::string_view>& served_types() {
  static const std::unordered_set<std::string_view> types = {
      "session_init",       "message_delta",
      "thinking_delta",     "tool_input_delta",
      "message_complete",   "user_message",
      "tool_start",         "tool_end",
      "run_state",          "usage_update",
      "permission_denied",  "permission_prompt",
      "compact_boundary",   "system_status",
      "auth_status",        "hook_started",
      "hook_response",      "control_cancelled",
      "interaction_response_started",
      "interaction_response_failed",
      "interaction_resolved",
      "task_notification",  "tool_progress",
      "tool_use_summary",   "command_output",
      "files_persisted",    "hook_progress",
      "hook_callback",      "elicitation_prompt",
      "rate_limit_event",   "codex_hook_run",
      "codex_agent_info",
  };
  return types;
}

// A stored line nested too deep to read is passed over like a damaged one, but not in silence: it is
// an event that no reader will ever show. `where` names the line ("line=3", "offset=120").
void log_if_too_deep(std::string_view line, const std::filesystem::path& path, std::string_view where) {
  if (!json_text_deeper_than(line, kMaxJsonDepth)) return;
  LOG_WARN(kLog, "[storage/events] skipped event line nested deeper than {} levels: path={}, {}", kMaxJsonDepth,
           path.string(), where);
}

// The events a fork keeps: the conversation's content, not the old run's life cycle.
bool is_fork_content_type(std::string_view type) {
  return type == "message_delta" || type == "message_complete" || type == "tool_start" || type == "tool_end" ||
         type == "user_message";
}

// The catch-up item of a parsed bus line, or none.
std::optional<Json> bus_item(Json&& line, uint64_t since_seq) {
  if (!line.is_object()) return std::nullopt;
  auto bus = line.find("_bus");
  if (bus == line.end() || !bus->is_boolean() || !bus->get<bool>()) return std::nullopt;
  auto seq = seq_of(line);
  if (!seq || *seq <= since_seq) return std::nullopt;
  auto event = line.find("event");
  if (event == line.end() || !event->is_object()) return std::nullopt;
  auto type = event->find("type");
  if (type == event->end() || !type->is_string() || !is_served_bus_type(type->get_ref<const std::string&>()))
    return std::nullopt;
  Json item = std::move(*event);
  if (auto ts = line.find("ts"); ts != line.end()) item["ts"] = std::move(*ts);
  item["_seq"] = *seq;
  return item;
}

}  // namespace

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
  auto parsed = parse_json_record(line);
  if (!parsed) return std::nullopt;
  auto reader = RecordReader::open(*parsed, "RunEvent");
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

// ---------------------------------------------------------------------------------------------------
// Writer

struct EventWriter::RunWriterState {
  ~RunWriterState() { close_log(); }
  void close_log() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  std::mutex mutex;
  uint64_t next_seq = 1;
  // False until the log's tail was repaired and next_seq read from it, and again after a failed write.
  bool initialised = false;
  // The log opened for appending, or -1; guarded by `mutex`.
  int fd = -1;
  // Steady-clock time of the last lookup, for forgetting idle runs least recently used first.
  std::atomic<int64_t> last_used{0};
};

namespace {

// Under the run's lock: repair the tail and recount once, before the first append of this state.
Status init_run_seq(uint64_t& next_seq, bool& initialised, std::string_view run_id) {
  if (initialised) return {};
  auto repaired = repair_event_tail(events_path(run_id));
  if (!repaired) return repaired.err();
  next_seq = next_seq_from_log(run_id);
  initialised = true;
  return {};
}

int64_t steady_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Whether the open log is no longer the file at its path: removed, or replaced by a rename. Lines
// written to it would reach no reader.
bool log_was_unlinked(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) != 0 || st.st_nlink == 0;
}

void append_decimal(std::string& out, uint64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

}  // namespace

EventWriter::EventWriter() = default;
EventWriter::~EventWriter() = default;

std::shared_ptr<EventWriter> EventWriter::shared() {
  static const std::shared_ptr<EventWriter> writer = std::make_shared<EventWriter>();
  return writer;
}

size_t EventWriter::cached_runs() const {
  std::shared_lock lock(map_mutex_);
  return states_.size();
}

std::shared_ptr<EventWriter::RunWriterState> EventWriter::run_state(std::string_view run_id) {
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

template <class Finish>
Result<uint64_t> EventWriter::append_line(std::string_view run_id, bool plain_errors,
                                          const std::function<void(uint64_t)>& stored, std::string line,
                                          Finish&& finish) {
  if (!is_valid_run_id(run_id)) return errf("Run {} not found", run_id);
  auto state = run_state(run_id);
  std::lock_guard lock(state->mutex);
  if (auto st = init_run_seq(state->next_seq, state->initialised, run_id); !st) return st.err();
  uint64_t seq = state->next_seq;
  finish(seq, line);
  line += '\n';
  if (state->fd >= 0 && log_was_unlinked(state->fd)) state->close_log();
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
  }
  // One write for the text and its newline: a concurrent reader never sees a line without its end
  // unless the disk fails in the middle, and then the next append repairs the tail first.
  if (int err = write_all(state->fd, line); err != 0) {
    state->initialised = false;
    state->close_log();
    auto text = os_error_text(err);
    return plain_errors ? Err{text} : errf("write to {} failed: {}", events_path(run_id).string(), text);
  }
  state->next_seq = seq + 1;
  if (stored) stored(seq);
  return seq;
}

Result<uint64_t> EventWriter::write_bus_text_with_ts(std::string_view run_id, std::string_view event_text,
                                                     std::string_view ts,
                                                     const std::function<void(uint64_t)>& stored) {
  LOG_TRACE(kLog, "[storage/events] write_bus_event_with_ts: run_id={}, ts={}", run_id, ts);
  // The members of a bus line in their sorted order; only the number is added under the run's lock.
  std::string line;
  line.reserve(event_text.size() + ts.size() + 64);
  line += R"({"_bus":true,"event":)";
  line += event_text;
  line += R"(,"seq":)";
  // The rest goes straight into the line (reserved above): no second string per append.
  return append_line(run_id, false, stored, std::move(line), [ts](uint64_t seq, std::string& out) {
    append_decimal(out, seq);
    out += R"(,"ts":)";
    append_json_string(out, ts);
    out += '}';
  });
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

Result<uint64_t> repair_event_tail(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  if (auto st = ensure_run_dir(dir); !st)
    return errf("create event log directory {} failed: {}", dir.string(), st.error());
  Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (file.fd < 0) return errf("open {} failed: {}", path.string(), os_error_text(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Err{os_error_text(errno)};
  auto length = static_cast<uint64_t>(st.st_size);
  if (length == 0) return uint64_t{0};
  auto last = read_at(file.fd, length - 1, 1);
  if (!last) return last.err();
  if (last->size() == 1 && (*last)[0] == '\n') return length;

  // Find the last newline, reading backwards piece by piece.
  uint64_t cut = 0;
  for (uint64_t end = length; end > 0;) {
    uint64_t start = end > kRepairPieceBytes ? end - kRepairPieceBytes : 0;
    auto piece = read_at(file.fd, start, static_cast<size_t>(end - start));
    if (!piece) return piece.err();
    if (auto nl = piece->rfind('\n'); nl != std::string::npos) {
      cut = start + nl + 1;
      break;
    }
    end = start;
  }
  auto tail = read_at(file.fd, cut, static_cast<size_t>(length - cut));
  if (!tail) return tail.err();
  if (Json::accept(*tail)) {
    if (::lseek(file.fd, 0, SEEK_END) < 0) return Err{os_error_text(errno)};
    if (int err = write_all(file.fd, "\n"); err != 0)
      return errf("commit final event newline in {} failed: {}", path.string(), os_error_text(err));
    LOG_DEBUG(kLog, "[storage/events] normalized complete final event: path={}", path.string());
    return length + 1;
  }
  if (::ftruncate(file.fd, static_cast<off_t>(cut)) != 0)
    return errf("truncate incomplete event tail in {} failed: {}", path.string(), os_error_text(errno));
  LOG_WARN(kLog, "[storage/events] repaired incomplete tail: path={}, removed_bytes={}", path.string(), length - cut);
  return cut;
}

std::optional<uint64_t> max_seq_in_lines(std::string_view text) {
  std::optional<uint64_t> best;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    auto line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty()) continue;
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) continue;
    if (auto seq = seq_of(*parsed); seq && (!best || *seq > *best)) best = seq;
  }
  return best;
}

uint64_t next_seq_from_log(std::string_view run_id) {
  if (!is_valid_run_id(run_id)) return 1;
  auto path = events_path(run_id);
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return 1;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || st.st_size == 0) return 1;
  auto length = static_cast<uint64_t>(st.st_size);
  uint64_t start = length > kTailScanBytes ? length - kTailScanBytes : 0;
  if (auto tail = read_at(file.fd, start, static_cast<size_t>(length - start))) {
    std::string_view text = *tail;
    // The first line of a partial tail may be cut anywhere; only what follows a newline is whole.
    if (start > 0) {
      auto nl = text.find('\n');
      text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    }
    if (auto seq = max_seq_in_lines(lossy_utf8(text))) return *seq + 1;
  }
  // No numbered line in the tail (one very long last line): scan the whole file, line by line.
  LineReader reader(file.fd);
  std::string line;
  std::optional<uint64_t> best;
  for (;;) {
    auto more = reader.next(line);
    if (!more || !*more) break;
    if (auto seq = max_seq_in_lines(lossy_utf8(line)); seq && (!best || *seq > *best)) best = seq;
  }
  return best ? *best + 1 : 1;
}

UserMessageCounts count_user_messages(std::string_view run_id) {
  UserMessageCounts counts;
  if (!is_valid_run_id(run_id)) return counts;
  Fd file(::open(events_path(run_id).c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return counts;
  LineReader reader(file.fd);
  std::string raw;
  size_t skipped = 0;
  for (;;) {
    auto more = reader.next(raw);
    if (!more || !*more) break;
    auto line = trim(raw);
    if (line.empty() || line.find("\"user_message\"") == std::string_view::npos) continue;
    auto parsed = parse_json(line);
    if (!parsed) {
      ++skipped;
      continue;
    }
    if (!parsed->is_object()) continue;
    auto event = parsed->find("event");
    if (event == parsed->end() || !event->is_object()) continue;
    auto type = event->find("type");
    if (type == event->end() || !type->is_string() || type->get_ref<const std::string&>() != "user_message") continue;
    ++counts.total;
    std::string_view text;
    if (auto t = event->find("text"); t != event->end() && t->is_string()) text = t->get_ref<const std::string&>();
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    if (text.empty() || text.front() != '/') ++counts.not_slash;
  }
  if (skipped > 0) LOG_DEBUG(kLog, "[events] count_user_messages: skipped {} unparseable lines", skipped);
  return counts;
}

std::vector<RunEvent> list_run_events(std::string_view run_id, uint64_t since_seq) {
  std::vector<RunEvent> out;
  if (!is_valid_run_id(run_id)) return out;
  auto path = events_path(run_id);
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return out;
  LineReader reader(file.fd);
  std::string raw;
  uint64_t line_no = 0;
  for (;;) {
    auto more = reader.next(raw);
    if (!more || !*more) break;
    ++line_no;
    auto line = trim(raw);
    if (line.empty()) continue;
    auto event = parse_run_event(line);
    if (!event) {
      log_if_too_deep(line, path, fmt::format("line={}", line_no));
      continue;
    }
    if (event->seq > since_seq) out.push_back(std::move(*event));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Catch-up reads

std::string history_projection_error(std::string_view message) {
  return fmt::format("{}: {}", kHistoryProjectionRequired, message);
}

bool is_served_bus_type(std::string_view type) { return served_types().contains(type); }

std::optional<Json> parse_bus_line(std::string_view line, uint64_t since_seq) {
  auto parsed = parse_json(line);
  if (!parsed) return std::nullopt;
  return bus_item(std::move(*parsed), since_seq);
}

std::vector<Json> list_bus_events(std::string_view run_id, std::optional<uint64_t> since_seq) {
  uint64_t since = since_seq.value_or(0);
  LOG_DEBUG(kLog, "[storage/events] list_bus_events: run_id={}, since_seq={}", run_id, since);
  std::vector<Json> items;
  if (!is_valid_run_id(run_id)) return items;
  auto path = events_path(run_id);
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return items;
  LineReader reader(file.fd);
  std::string raw;
  uint64_t line_no = 0;
  for (;;) {
    auto more = reader.next(raw);
    if (!more || !*more) break;
    ++line_no;
    // A damaged line must not hide the events stored after it.
    if (!is_valid_utf8(raw)) {
      LOG_WARN(kLog, "[storage/events] skipped bus event line with invalid UTF-8: path={}, line={}", path.string(),
               line_no);
      continue;
    }
    auto line = trim(raw);
    if (line.empty()) continue;
    auto parsed = parse_json(line);
    if (!parsed) {
      log_if_too_deep(line, path, fmt::format("line={}", line_no));
      continue;
    }
    if (auto item = bus_item(std::move(*parsed), since)) items.push_back(std::move(*item));
  }
  return items;
}

namespace {

// The reply of a page whose items are already made.
template <class Page>
OJson page_reply(OJson events, const Page& page) {
  OJson out = OJson::object();
  out["events"] = std::move(events);
  out["lastSeq"] = page.last_seq;
  out["hasMore"] = page.has_more;
  out["nextOffset"] = page.next_offset;
  return out;
}

}  // namespace

OJson bus_events_page_to_json(const BusEventsPage& page) {
  OJson events = OJson::array();
  for (const auto& item : page.events) events.push_back(OJson(item));
  return page_reply(std::move(events), page);
}

namespace {

constexpr size_t kPageReadBytes = 32768;
constexpr size_t kFirstPageReadBytes = 8192;
// Below this many bytes between the bounds the search for a start stops, and the page reader passes
// over the rest line by line.
constexpr uint64_t kSeekSpanBytes = 16384;
constexpr size_t kProbeReadBytes = 4096;
// A line longer than this tells the search nothing (its number is not looked for).
constexpr size_t kProbeMaxLineBytes = size_t{1} << 20;

// A byte buffer with simdjson's padding readable after its end.
class PaddedBuffer {
 public:
  explicit PaddedBuffer(size_t size) : bytes_(size + simdjson::SIMDJSON_PADDING, '\0'), size_(size) {}
  char* data() { return bytes_.data(); }
  size_t size() const { return size_; }

 private:
  std::string bytes_;
  size_t size_;
};

// Makes `text` safe to hand to simdjson without a copy.
std::string_view padded(std::string& text) {
  text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  return text;
}

// The number of a stored line (bus or RunEvent line), or none when it holds no readable one.
std::optional<uint64_t> line_seq(std::string& raw) {
  auto line = trim(padded(raw));
  if (line.empty()) return std::nullopt;
  if (auto doc = simd::parse_padded(simd::thread_parser(), line)) {
    auto seq = simd::member(*doc, "seq");
    return seq ? simd::as_u64(*seq) : std::nullopt;
  }
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return seq_of(*parsed);
}

struct ProbedLine {
  uint64_t start = 0;
  uint64_t end = 0;  // after its newline, or the end of the file
  std::optional<uint64_t> seq;
};

// The first line that starts at or after `pos` (and before `limit`), with its number.
Result<std::optional<ProbedLine>> probe_line(int fd, uint64_t pos, uint64_t limit) {
  uint64_t start = pos;
  if (pos > 0) {
    // A line starts where the byte before it is a newline.
    uint64_t at = pos - 1;
    for (;;) {
      if (at >= limit) return std::optional<ProbedLine>();
      auto chunk = read_at(fd, at, kProbeReadBytes);
      if (!chunk) return chunk.err();
      if (chunk->empty()) return std::optional<ProbedLine>();
      auto nl = chunk->find('\n');
      if (nl != std::string::npos) {
        start = at + nl + 1;
        break;
      }
      at += chunk->size();
    }
  }
  if (start >= limit) return std::optional<ProbedLine>();
  ProbedLine line;
  line.start = start;
  std::string text;
  uint64_t at = start;
  bool too_long = false;
  for (;;) {
    auto chunk = read_at(fd, at, kProbeReadBytes);
    if (!chunk) return chunk.err();
    if (chunk->empty()) break;
    auto nl = chunk->find('\n');
    size_t take = nl == std::string::npos ? chunk->size() : nl;
    if (!too_long) {
      text.append(*chunk, 0, take);
      if (text.size() > kProbeMaxLineBytes) {
        too_long = true;
        std::string().swap(text);
      }
    }
    at += take;
    if (nl != std::string::npos) {
      at += 1;
      break;
    }
  }
  line.end = at;
  if (!too_long) line.seq = line_seq(text);
  return std::optional<ProbedLine>(std::move(line));
}

// Where a page after `since_seq` can start reading without skipping anything it would serve: the end
// of a line numbered at or below `since_seq`, found by halving the file, as numbers rise through it.
// Lines without a number tell nothing and are stepped over.
Result<uint64_t> seek_after_seq(int fd, uint64_t size, uint64_t since_seq) {
  uint64_t lo = 0, hi = size;
  while (hi - lo > kSeekSpanBytes) {
    const uint64_t mid = lo + (hi - lo) / 2;
    std::optional<ProbedLine> found;
    for (uint64_t at = mid; at < hi;) {
      auto probe = probe_line(fd, at, hi);
      if (!probe) return probe.err();
      if (!*probe) break;
      if ((*probe)->seq) {
        found = std::move(*probe);
        break;
      }
      at = (*probe)->end;
    }
    if (found && *found->seq <= since_seq) {
      // The line may end past `hi`: everything up to its end is held by the reader all the same.
      lo = found->end;
      hi = std::max(hi, lo);
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Writes `object` (compact text of an object) with members inserted at offsets within it (each the
// start of a member's key, or the closing brace), in increasing order. `out` starts empty.
void write_with_members(std::string& out, std::string_view object,
                        std::span<const std::pair<size_t, std::string_view>> inserts) {
  size_t from = 0;
  for (const auto& [at, member] : inserts) {
    out.append(object.substr(from, at - from));
    if (at == object.size() - 1) {
      if (out.back() != '{') out += ',';
      out.append(member);
    } else {
      out.append(member);
      out += ',';
    }
    from = at;
  }
  out.append(object.substr(from));
}

constexpr std::string_view kStoredHead = R"({"_bus":true,"event":)";

// The item written from the parts of a stored line in the writer's frame: `event` (in the writer's
// form, its top-level members starting at `keys`, offsets counted from `base`), the number's digits and
// the time stamp's text. E with "_seq" (and "ts") added in key order is what writing the parsed item
// would give. False, and `out` untouched, when the event holds a member the item replaces.
bool write_stored_item(std::string_view event, std::span<const std::pair<std::string_view, size_t>> keys,
                       size_t base, std::string_view seq_digits, std::optional<std::string_view> ts_text,
                       std::string& out) {
  const bool has_ts = ts_text.has_value();
  size_t seq_at = event.size() - 1, ts_at = event.size() - 1;
  // Keys in the writer's form rise and never repeat: each new member goes before the first key above
  // its own, and a key equal to it (a member the item replaces, left to the general writer) comes
  // before that one.
  size_t k = 0;
  for (; k < keys.size(); ++k) {
    const int order = keys[k].first.compare("_seq");
    if (order == 0) return false;
    if (order > 0) {
      seq_at = keys[k].second - base;
      break;
    }
  }
  // "ts" sorts after "_seq": its place lies at or after the one found.
  for (; has_ts && k < keys.size(); ++k) {
    const int order = keys[k].first.compare("ts");
    if (order == 0) return false;
    if (order > 0) {
      ts_at = keys[k].second - base;
      break;
    }
  }
  thread_local std::string seq_member, ts_member;
  seq_member.assign(R"("_seq":)").append(seq_digits);
  std::array<std::pair<size_t, std::string_view>, 2> inserts;
  size_t count = 0;
  inserts[count++] = {seq_at, seq_member};
  if (has_ts) {
    ts_member.assign(R"("ts":)").append(*ts_text);
    inserts[count++] = {ts_at, ts_member};
  }
  out.reserve(event.size() + seq_member.size() + (has_ts ? ts_member.size() : 0) + 2);
  write_with_members(out, event, std::span(inserts.data(), count));
  return true;
}

// Events nested deeper than this take the parser's road, which knows where the nesting cap lies.
constexpr size_t kStoredScanDepth = 256;

enum class StoredLine { general, skipped, item };

// A line read without a parser, when it is exactly as the writer writes it,
// {"_bus":true,"event":E,"seq":N} (with ,"ts":T before the brace) with E in the writer's form, and
// the scan proves it JSON: `skipped` for a line the page does not serve (numbered at or below
// `since_seq`, or of a type not served), `item` with its number and text, as element_item would give.
// Anything else is `general`, and goes through the parser.
StoredLine stored_line_item(std::string_view line, uint64_t since_seq, uint64_t& seq, std::string& out) {
  constexpr std::string_view head = kStoredHead;
  if (!line.starts_with(head) || line.size() < head.size() + 2 || line[head.size()] != '{') return StoredLine::general;
  thread_local std::vector<std::pair<std::string_view, size_t>> keys;
  keys.clear();
  auto event_end = simd::checked_canonical_value_end(line, head.size(), kStoredScanDepth, &keys);
  if (!event_end) return StoredLine::general;
  size_t i = *event_end;
  constexpr std::string_view seq_key = R"(,"seq":)";
  if (line.substr(i, seq_key.size()) != seq_key) return StoredLine::general;
  i += seq_key.size();
  // The number as the writer writes it: digits, no leading zero, within 64 bits.
  size_t digits_end = i;
  while (digits_end < line.size() && line[digits_end] >= '0' && line[digits_end] <= '9') ++digits_end;
  const std::string_view seq_digits = line.substr(i, digits_end - i);
  if (seq_digits.empty() || (seq_digits.size() > 1 && seq_digits.front() == '0')) return StoredLine::general;
  auto parsed = std::from_chars(seq_digits.data(), seq_digits.data() + seq_digits.size(), seq);
  if (parsed.ec != std::errc{} || parsed.ptr != seq_digits.data() + seq_digits.size()) return StoredLine::general;
  i = digits_end;
  std::optional<std::string_view> ts_text;
  constexpr std::string_view ts_key = R"(,"ts":)";
  if (line.substr(i, ts_key.size()) == ts_key) {
    auto ts_end = simd::checked_canonical_value_end(line, i + ts_key.size(), kStoredScanDepth);
    if (!ts_end) return StoredLine::general;
    ts_text = line.substr(i + ts_key.size(), *ts_end - i - ts_key.size());
    i = *ts_end;
  }
  if (i + 1 != line.size() || line[i] != '}') return StoredLine::general;
  // From here the line is JSON whose values are the ones read above.
  if (seq <= since_seq) return StoredLine::skipped;
  const std::string_view event = line.substr(head.size(), *event_end - head.size());
  // Keys are in increasing order and none repeats: "type" is found at most once.
  std::optional<size_t> type_at;
  for (const auto& [key, at] : keys)
    if (key == "type") type_at = at + 7 - head.size();  // past "type":
  if (!type_at || event[*type_at] != '"') return StoredLine::skipped;
  const size_t type_end = event.find('"', *type_at + 1);
  const std::string_view type = event.substr(*type_at + 1, type_end - *type_at - 1);
  // An escaped type is read by the parser (served types are plain words, but the parser decides).
  if (type.find('\\') != std::string_view::npos) return StoredLine::general;
  // Pages run long on one type: the last one found served needs no look-up.
  thread_local std::string last_served;
  if (last_served.empty() || type != last_served) {
    if (!is_served_bus_type(type)) return StoredLine::skipped;
    last_served.assign(type);
  }
  if (!write_stored_item(event, keys, head.size(), seq_digits, ts_text, out)) return StoredLine::general;
  return StoredLine::item;
}

// The catch-up item text of a bus line parsed by simdjson, or none (as bus_item decides).
std::optional<std::pair<uint64_t, std::string>> element_item(simd::Element line, uint64_t since_seq) {
  if (line.type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
  std::optional<simd::Element> bus, seq_value, event, ts;
  const simdjson::dom::object members = line.get_object().value_unsafe();
  for (auto field : members) {
    if (field.key == "_bus") bus = field.value;
    else if (field.key == "seq") seq_value = field.value;
    else if (field.key == "event") event = field.value;
    else if (field.key == "ts") ts = field.value;
  }
  if (!bus || bus->type() != simdjson::dom::element_type::BOOL || !bus->get_bool().value_unsafe()) return std::nullopt;
  auto seq = seq_value ? simd::as_u64(*seq_value) : std::nullopt;
  if (!seq || *seq <= since_seq) return std::nullopt;
  if (!event || event->type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
  auto type = simd::member(*event, "type");
  if (!type || type->type() != simdjson::dom::element_type::STRING ||
      !is_served_bus_type(type->get_string().value_unsafe()))
    return std::nullopt;
  char digits[24];
  auto digits_end = std::to_chars(digits, digits + sizeof digits, *seq).ptr;
  const std::string_view seq_digits(digits, static_cast<size_t>(digits_end - digits));
  std::string text;
  thread_local std::string ts_text;
  ts_text.clear();
  if (ts) simd::append_canonical(ts_text, *ts);
  std::array<simd::ExtraMember, 2> extra;
  size_t extras = 0;
  if (ts) extra[extras++] = {"ts", ts_text};
  extra[extras++] = {"_seq", seq_digits};
  text.reserve(256);
  simd::append_canonical_object(text, *event, std::span(extra.data(), extras));
  return std::make_pair(*seq, std::move(text));
}

}  // namespace

Result<BusEventsPageText> list_bus_events_page_text(std::string_view run_id, uint64_t since_seq,
                                                    std::optional<uint64_t> offset_arg) {
  LOG_DEBUG(kLog, "[storage/events] list_bus_events_page: run_id={}, since_seq={}", run_id, since_seq);
  BusEventsPageText page;
  page.last_seq = since_seq;
  page.next_offset = offset_arg.value_or(0);
  if (!is_valid_run_id(run_id)) return page;
  auto path = events_path(run_id);
  struct stat st {};
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) {
    // A log that is not there (or cannot be looked at) has nothing to give yet; one that is there and
    // will not open is an error.
    const int open_error = errno;
    if (::stat(path.c_str(), &st) != 0) return page;
    return errf("open {}: {}", path.string(), os_error_text(open_error));
  }
  // The log's size matters to a search, and to an offset that finds nothing to read (it may lie past
  // the end): looked up only then.
  auto log_size = [&]() -> Result<uint64_t> {
    if (::fstat(file.fd, &st) != 0) return Err{os_error_text(errno)};
    return static_cast<uint64_t>(st.st_size);
  };
  uint64_t offset = offset_arg.value_or(0);
  // A reader that knows only the last number it holds: every line before the found offset is one it
  // holds already, so starting there gives the page that reading from the start would.
  if (!offset_arg && since_seq > 0) {
    auto size = log_size();
    if (!size) return size.err();
    auto start = seek_after_seq(file.fd, *size, since_seq);
    if (!start) return errf("read bus event page: {}", start.error());
    offset = *start;
  }

  thread_local PaddedBuffer buffer(kPageReadBytes);
  char* const buf = buffer.data();
  size_t at = 0, len = 0;
  uint64_t read_pos = offset;
  uint64_t consumed = 0;
  // Reads sized to what the page still needs, judged by the bytes its items took so far (a page
  // ends after its first line past the limit, so it reads a little beyond).
  auto read_size = [&]() -> size_t {
    if (read_pos == offset) return kFirstPageReadBytes;
    if (page.events.empty()) return buffer.size();
    const uint64_t per_item = consumed / page.events.size() + 1;
    const uint64_t left = kPageMaxItems - std::min(kPageMaxItems, page.events.size()) + 1;
    return static_cast<size_t>(std::clamp<uint64_t>(per_item * left + per_item / 4 + 256, 4096, buffer.size()));
  };
  uint64_t total = 2;
  page.events.reserve(kPageMaxItems);
  page.seqs.reserve(kPageMaxItems);
  std::string content, prefix, window;
  for (;;) {
    const uint64_t line_start = consumed;
    content.clear();
    prefix.clear();
    window.clear();
    bool over_long = false, terminated = false, any = false, in_buffer = false;
    std::string_view whole;  // the line, when it lies in the buffer
    std::optional<uint64_t> scanned;
    for (;;) {
      if (at == len) {
        ssize_t n = ::pread(file.fd, buf, read_size(), static_cast<off_t>(read_pos));
        if (n < 0) {
          if (errno == EINTR) continue;
          return errf("read bus event page: {}", os_error_text(errno));
        }
        if (n == 0) {
          if (read_pos == offset && offset > 0) {
            // Nothing at the offset: the end of the log, or past it.
            auto size = log_size();
            if (!size) return size.err();
            if (*size < offset) return Err{history_projection_error("bus event offset is outside the current event log")};
          }
          break;
        }
        read_pos += static_cast<uint64_t>(n);
        at = 0;
        len = static_cast<size_t>(n);
      }
      const char* begin = buf + at;
      const char* nl = static_cast<const char*>(std::memchr(begin, '\n', len - at));
      std::string_view piece(begin, nl ? static_cast<size_t>(nl - begin) : len - at);
      at += piece.size() + (nl ? 1 : 0);
      consumed += piece.size() + (nl ? 1 : 0);
      if (!any && nl) {
        // The whole line is in the buffer (the usual case): read where it lies.
        any = true;
        whole = piece;
        in_buffer = true;
        terminated = true;
        break;
      }
      any = true;
      if (prefix.size() < kOverlongPrefixBytes)
        prefix.append(piece.substr(0, std::min(piece.size(), kOverlongPrefixBytes - prefix.size())));
      if (!over_long && content.size() + piece.size() > kPageMaxLineBytes) {
        // From here on only a sliding window is kept, enough to find the line's "seq" near its end.
        over_long = true;
        window.assign(std::string_view(content).substr(content.size() - std::min(content.size(), kSeqScanWindowBytes)));
        std::string().swap(content);
      }
      if (over_long) {
        window.append(piece);
        if (auto seq = scan_last_seq_field(window)) scanned = seq;
        if (window.size() > kSeqScanWindowBytes) window.erase(0, window.size() - kSeqScanWindowBytes);
      } else {
        content.append(piece);
      }
      if (nl) {
        terminated = true;
        break;
      }
    }
    if (!any) break;  // end of the log
    // The last line may still be being written: leave it for the next page unless it is already whole.
    if (!terminated && (over_long || !Json::accept(content))) {
      consumed = line_start;
      break;
    }
    if (over_long) {
      auto seq = scanned ? scanned : scan_last_seq_field(prefix);
      if (!seq || *seq > since_seq)
        return Err{history_projection_error("bus event exceeds bounded catch-up line limit")};
      continue;
    }
    if (!in_buffer) whole = padded(content);
    auto line = trim(whole);
    if (line.empty()) continue;
    std::optional<std::pair<uint64_t, std::string>> item;
    uint64_t stored_seq = 0;
    std::string stored_text;
    // The writer's own lines are read by a scan that also proves them JSON; the parser reads the rest.
    const StoredLine stored = stored_line_item(line, since_seq, stored_seq, stored_text);
    if (stored == StoredLine::skipped) continue;
    if (stored == StoredLine::item) {
      item.emplace(stored_seq, std::move(stored_text));
    } else if (auto doc = simd::parse_padded(simd::thread_parser(), line)) {
      item = element_item(*doc, since_seq);
    } else {
      // What simdjson refuses goes the nlohmann road, which words the outcome: damaged and empty lines
      // are passed over, since ending the page at them would hide the events after them.
      if (!is_valid_utf8(whole)) {
        LOG_WARN(kLog, "[storage/events] skipped bus event line with invalid UTF-8: path={}, offset={}",
                 path.string(), offset + line_start);
        continue;
      }
      auto parsed = parse_json(line);
      if (!parsed) {
        log_if_too_deep(line, path, fmt::format("offset={}", offset + line_start));
        continue;
      }
      if (auto value = bus_item(std::move(*parsed), since_seq)) {
        uint64_t seq = (*value)["_seq"].get<uint64_t>();
        item.emplace(seq, dump_compact(*value));
      }
    }
    if (!item) continue;
    const uint64_t seq = item->first;
    const uint64_t item_len = item->second.size();
    if (item_len > kPageMaxItemBytes)
      return Err{history_projection_error(fmt::format("bus event {} exceeds catch-up page limit: {} bytes", seq, item_len))};
    if (!page.events.empty() && (page.events.size() >= kPageMaxItems || total + item_len + 1 > kPageBudgetBytes)) {
      consumed = line_start;
      page.has_more = true;
      break;
    }
    total += item_len + 1;
    page.last_seq = seq;
    page.seqs.push_back(seq);
    page.events.push_back(std::move(item->second));
  }
  page.next_offset = offset + consumed;
  LOG_DEBUG(kLog, "[storage/events] list_bus_events_page complete: run_id={}, events={}, last_seq={}, has_more={}",
            run_id, page.events.size(), page.last_seq, page.has_more);
  return page;
}

Result<BusEventsPage> list_bus_events_page(std::string_view run_id, uint64_t since_seq,
                                           std::optional<uint64_t> offset) {
  auto text = list_bus_events_page_text(run_id, since_seq, offset);
  if (!text) return text.err();
  BusEventsPage page;
  page.last_seq = text->last_seq;
  page.has_more = text->has_more;
  page.next_offset = text->next_offset;
  page.events.reserve(text->events.size());
  for (const auto& item : text->events) {
    auto value = simd::parse_json(item);
    if (!value) return value.err();
    page.events.push_back(std::move(*value));
  }
  return page;
}

OJson bus_events_page_text_to_json(const BusEventsPageText& page) {
  OJson events = OJson::array();
  for (const auto& item : page.events) events.push_back(raw_json(item));
  return page_reply(std::move(events), page);
}

// ---------------------------------------------------------------------------------------------------
// Snapshot and fork copy

Result<EventLogSnapshot> open_event_log_snapshot(EventWriter& writer, std::string_view run_id) {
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
  explicit BufferedWriter(int fd) : fd_(fd) { buf_.reserve(kReadBufferBytes); }
  int write(std::string_view bytes) {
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
  if (!is_valid_run_id(target_run_id)) return errf("Run {} not found", target_run_id);
  auto source = open_event_log_snapshot(writer, source_run_id);
  if (!source) return source.err();
  auto state = writer.run_state(target_run_id);
  std::lock_guard lock(state->mutex);
  state->initialised = false;
  // The copy replaces the file: appends after it go to the new one.
  state->close_log();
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
  LineReader reader(source->fd, 0, source->length);
  std::string raw;
  uint64_t copied = 0, skipped = 0, line_no = 0;
  for (;;) {
    auto more = reader.next(raw);
    if (!more) return fail(errf("read source events failed: {}", more.error()));
    if (!*more) break;
    ++line_no;
    if (!is_valid_utf8(raw)) return fail(Err{"read source events failed: stream did not contain valid UTF-8"});
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim(line).empty()) continue;
    auto parsed = parse_json(line);
    if (!parsed) log_if_too_deep(line, events_path(source_run_id), fmt::format("line={}", line_no));
    if (!parsed || !parsed->is_object()) continue;
    auto bus = parsed->find("_bus");
    if (bus == parsed->end() || !bus->is_boolean() || !bus->get<bool>()) continue;
    auto event = parsed->find("event");
    const Json* type = nullptr;
    if (event != parsed->end() && event->is_object())
      if (auto t = event->find("type"); t != event->end() && t->is_string()) type = &*t;
    if (!type || !is_fork_content_type(type->get_ref<const std::string&>())) {
      ++skipped;
      continue;
    }
    (*event)["run_id"] = target_run_id;
    (*parsed)["seq"] = copied + 1;
    std::string text = dump_compact(*parsed);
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
  LOG_DEBUG(kLog, "[storage/events] copy_bus_events: {} → {} (copied {} content events, skipped {} lifecycle, new max_seq={})",
            source_run_id, target_run_id, copied, skipped, copied);
  return {};
}

}  // namespace qd
