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

using namespace event_log;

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

namespace {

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
    if (line.empty() || !may_be_run_event_line(line)) continue;
    auto event = parse_run_event(line);
    if (!event) {
      log_if_too_deep(line, path, fmt::format("line={}", line_no));
      continue;
    }
    if (event->seq > since_seq) out.push_back(std::move(*event));
  }
  return out;
}

}  // namespace qd
