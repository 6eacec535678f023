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
#include "storage/event_log_io.hpp"

namespace qd {


Result<uint64_t> repair_event_tail(const std::filesystem::path& path) {
  using namespace event_log;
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
  using namespace event_log;
  std::optional<uint64_t> best;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    auto line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty()) continue;
    if (auto seq = parse_stored_line(line, false).seq; seq && (!best || *seq > *best)) best = seq;
  }
  return best;
}

uint64_t next_seq_from_log(std::string_view run_id) {
  using namespace event_log;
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
  char buffer[kReadBufferBytes];
  LineReader reader(file.fd, buffer);
  LineReader::Line line;
  std::optional<uint64_t> best;
  for (;;) {
    auto more = reader.next(line);
    if (!more || !*more) break;
    if (auto seq = max_seq_in_lines(lossy_utf8(line.text)); seq && (!best || *seq > *best)) best = seq;
  }
  return best ? *best + 1 : 1;
}

UserMessageCounts count_user_messages(std::string_view run_id) {
  using namespace event_log;
  UserMessageCounts counts;
  if (!is_valid_run_id(run_id)) return counts;
  Fd file(::open(events_path(run_id).c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return counts;
  char buffer[kReadBufferBytes];
  LineReader reader(file.fd, buffer);
  LineReader::Line raw;
  size_t skipped = 0;
  for (;;) {
    auto more = reader.next(raw);
    if (!more || !*more) break;
    auto line = trim(raw.text);
    if (line.empty() || line.find("\"user_message\"") == std::string_view::npos) continue;
    // Any line whose event is a user message counts, whatever its "_bus" says.
    auto count = [&counts](const auto& obj) {
      if (!obj.is_object()) return;
      auto event = stored_event(obj);
      if (!event) return;
      if (simd::view_text(*event, "type") != "user_message") return;
      ++counts.total;
      std::string_view text = simd::view_text(*event, "text").value_or(std::string_view{});
      while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
      if (text.empty() || text.front() != '/') ++counts.not_slash;
    };
    if (!visit_parsed_line(parse_stored_line(line, false), count)) ++skipped;
  }
  if (skipped > 0) LOG_DEBUG(kLog, "[events] count_user_messages: skipped {} unparseable lines", skipped);
  return counts;
}

namespace {

constexpr size_t kRunEventScanBlockBytes = 1 << 18;

// The number of the line that starts at `offset` (counted from 1), read again from the file: only a
// warning needs it.
uint64_t line_number_at(int fd, uint64_t offset) {
  using namespace event_log;
  uint64_t lines = 1;
  char chunk[kReadBufferBytes];
  for (uint64_t at = 0; at < offset;) {
    ssize_t n = ::pread(fd, chunk, static_cast<size_t>(std::min<uint64_t>(sizeof chunk, offset - at)),
                        static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines += static_cast<uint64_t>(std::count(chunk, chunk + n, '\n'));
    at += static_cast<uint64_t>(n);
  }
  return lines;
}

// Calls `visit(start, end)` for each line of `text` (whole lines, each ending in "\n") that holds a
// \u or a quoted "task_id": the marks without which may_be_run_event_line is false. Each byte is
// searched once for each mark.
template <class Visit>
void for_each_marked_line(std::string_view text, Visit&& visit) {
  constexpr std::string_view kEscape = "\\u", kKey = R"("task_id")";
  auto next_of = [&](std::string_view mark, size_t from) {
    const void* hit = ::memmem(text.data() + from, text.size() - from, mark.data(), mark.size());
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
  };
  size_t escape = next_of(kEscape, 0), key = next_of(kKey, 0);
  size_t line_start = 0;
  for (;;) {
    const size_t hit = std::min(escape, key);
    if (hit >= text.size()) return;
    size_t start = line_start;
    if (auto* nl = static_cast<const char*>(::memrchr(text.data() + start, '\n', hit - start)))
      start = static_cast<size_t>(nl - text.data()) + 1;
    const size_t end = text.find('\n', hit);  // the text ends with one
    visit(start, end);
    line_start = end + 1;
    if (line_start >= text.size()) return;
    if (escape < line_start) escape = next_of(kEscape, line_start);
    if (key < line_start) key = next_of(kKey, line_start);
  }
}

// Whether a log line can be a RunEvent line at all, decided on its text: such a line has the keys
// "task_id", "payload" and "timestamp", written plainly unless a \u escape spells them (no other escape
// gives a letter or "_"). Bus lines, nearly all of a log, are passed over without a parse.
bool may_be_run_event_line(std::string_view line) {
  if (line.find("\\u") != std::string_view::npos) return true;
  return line.find(R"("task_id")") != std::string_view::npos && line.find(R"("payload")") != std::string_view::npos &&
         line.find(R"("timestamp")") != std::string_view::npos;
}

}  // namespace

std::vector<RunEvent> list_run_events(std::string_view run_id, uint64_t since_seq) {
  using namespace event_log;
  std::vector<RunEvent> out;
  if (!is_valid_run_id(run_id)) return out;
  auto path = events_path(run_id);
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return out;
  // A line the tell keeps, parsed; `start` is its offset in the file, for the warning's line number.
  auto take = [&](std::string_view raw, uint64_t start) {
    auto line = trim(raw);
    if (line.empty() || !may_be_run_event_line(line)) return;
    auto event = parse_run_event(line);
    if (!event) {
      if (json_text_deeper_than(line, kMaxJsonDepth))
        log_if_too_deep(line, path, fmt::format("line={}", line_number_at(file.fd, start)));
      return;
    }
    if (event->seq > since_seq) out.push_back(std::move(*event));
  };
  // Nearly every line of a long log is a bus line without either mark of a possible RunEvent line,
  // so the blocks are searched for the marks and only the lines that hold one are looked at.
  std::string buf;
  uint64_t buf_at = 0;  // file offset of buf[0], always the start of a line
  for (;;) {
    const size_t kept = buf.size();
    buf.resize(kept + kRunEventScanBlockBytes);
    ssize_t n;
    do n = ::pread(file.fd, buf.data() + kept, kRunEventScanBlockBytes, static_cast<off_t>(buf_at + kept));
    while (n < 0 && errno == EINTR);
    buf.resize(kept + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) {
      // The last line, without its newline (or nothing after a failed read: a reader stops there).
      if (n == 0 && !buf.empty()) take(buf, buf_at);
      break;
    }
    const char* fresh = buf.data() + kept;
    auto* last_nl = static_cast<const char*>(::memrchr(fresh, '\n', static_cast<size_t>(n)));
    if (!last_nl) continue;
    const std::string_view whole(buf.data(), static_cast<size_t>(last_nl - buf.data()) + 1);
    for_each_marked_line(whole, [&](size_t start, size_t end) { take(whole.substr(start, end - start), buf_at + start); });
    buf.erase(0, whole.size());
    buf_at += whole.size();
  }
  return out;
}

// ---- The sequence index ----

namespace event_log {

namespace {

constexpr size_t kSeqIndexScanBlockBytes = size_t{1} << 18;

void take_seq_index_line(SeqIndexScan& scan, std::optional<uint64_t> seq, uint64_t start, bool recordable) {
  if (!seq) return;
  if (recordable && *seq > scan.max_seq && *seq % kSeqIndexStride == 0) {
    const uint64_t slot = *seq / kSeqIndexStride;
    if (slot <= scan.last_slot + kSeqIndexMaxSlotJump) {
      scan.records.emplace_back(slot, SeqIndexRecord{start, *seq});
      scan.last_slot = slot;
    }
  }
  scan.max_seq = std::max(scan.max_seq, *seq);
}

}  // namespace

std::filesystem::path seq_index_path(std::string_view run_id) { return run_dir(run_id) / kSeqIndexName; }

std::string seq_index_header() {
  std::string out(kSeqIndexMagic);
  out.append(reinterpret_cast<const char*>(&kSeqIndexStride), sizeof kSeqIndexStride);
  return out;
}

std::string seq_index_record_bytes(const SeqIndexRecord& record) {
  std::string out(kSeqIndexRecordBytes, '\0');
  std::memcpy(out.data(), &record.offset, 8);
  std::memcpy(out.data() + 8, &record.seq, 8);
  return out;
}

SeqIndexRecord seq_index_record_from(const char* bytes) {
  SeqIndexRecord record;
  std::memcpy(&record.offset, bytes, 8);
  std::memcpy(&record.seq, bytes + 8, 8);
  return record;
}

Status scan_seq_index(int fd, uint64_t limit, SeqIndexScan& scan) {
  std::string buf;      // from scan.end: the start of a line
  bool too_long = false;  // the line being read is over the probe's limit: only its tail is kept
  uint64_t dropped = 0;   // bytes of that line let go
  std::string slow;
  uint64_t pos = scan.end;
  while (pos < limit) {
    const size_t kept = buf.size();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kSeqIndexScanBlockBytes, limit - pos));
    buf.resize(kept + want);
    ssize_t n;
    do n = ::pread(fd, buf.data() + kept, want, static_cast<off_t>(pos));
    while (n < 0 && errno == EINTR);
    if (n < 0) return Err{os_error_text(errno)};
    buf.resize(kept + static_cast<size_t>(n));
    if (n == 0) break;
    pos += static_cast<uint64_t>(n);
    std::string_view rest(buf);
    size_t at = 0;
    for (;;) {
      auto* nl = static_cast<const char*>(std::memchr(rest.data() + at, '\n', rest.size() - at));
      if (!nl) break;
      const auto line = rest.substr(at, static_cast<size_t>(nl - rest.data()) - at);
      if (too_long) {
        // Its number still counts (a later line numbered below it is not recorded), but a reader never
        // starts at a line it cannot read whole.
        take_seq_index_line(scan, scan_last_stored_seq(line.substr(line.size() - std::min(line.size(), kSeqScanWindowBytes))),
                            scan.end, false);
        too_long = false;
      } else {
        std::optional<uint64_t> seq;
        if (auto frame = read_stored_bus_frame(line)) {
          seq = frame->seq;
        } else {
          slow.assign(line);
          seq = line_seq(slow);
        }
        take_seq_index_line(scan, seq, scan.end, true);
      }
      scan.end += dropped + line.size() + 1;
      dropped = 0;
      at += line.size() + 1;
    }
    buf.erase(0, at);
    if (buf.size() > kProbeMaxLineBytes) {
      too_long = true;
      dropped += buf.size() - kSeqScanWindowBytes;
      buf.erase(0, buf.size() - kSeqScanWindowBytes);
    }
  }
  return {};
}

bool seq_index_record_holds(int fd, const SeqIndexRecord& record) {
  auto line = probe_line(fd, record.offset, UINT64_MAX);
  return line && *line && (*line)->start == record.offset && (*line)->seq == record.seq;
}

}  // namespace event_log

}  // namespace qd
