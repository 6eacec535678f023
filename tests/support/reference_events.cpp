// The catch-up page reader as it was before it read lines with simdjson and sought its start: the
// reference that the differential tests hold the current reader to. Kept verbatim apart from its
// namespace.
#include "reference_paths.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/events.hpp"
#include "storage/runs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd::reference {

namespace {

constexpr const char* kLog = "storage::events";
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

// A stored line nested too deep to read is passed over like a damaged one, but not in silence: it is
// an event that no reader will ever show. `where` names the line ("line=3", "offset=120").
void log_if_too_deep(std::string_view line, const std::filesystem::path& path, std::string_view where) {
  if (!json_text_deeper_than(line, kMaxJsonDepth)) return;
  LOG_WARN(kLog, "[storage/events] skipped event line nested deeper than {} levels: path={}, {}", kMaxJsonDepth,
           path.string(), where);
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

Result<BusEventsPage> list_bus_events_page(std::string_view run_id, uint64_t since_seq,
                                           std::optional<uint64_t> offset_arg) {
  LOG_DEBUG(kLog, "[storage/events] list_bus_events_page: run_id={}, since_seq={}", run_id, since_seq);
  const uint64_t offset = offset_arg.value_or(0);
  BusEventsPage page;
  page.last_seq = since_seq;
  page.next_offset = offset;
  if (!is_valid_run_id(run_id)) return page;
  auto path = events_path(run_id);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return page;
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return errf("open {}: {}", path.string(), os_error_text(errno));
  if (::fstat(file.fd, &st) != 0) return Err{os_error_text(errno)};
  if (static_cast<uint64_t>(st.st_size) < offset)
    return Err{history_projection_error("bus event offset is outside the current event log")};

  char buf[kReadBufferBytes];
  size_t at = 0, len = 0;
  uint64_t read_pos = offset;
  uint64_t consumed = 0;
  uint64_t total = 2;
  std::string content, prefix, window;
  for (;;) {
    const uint64_t line_start = consumed;
    content.clear();
    prefix.clear();
    window.clear();
    bool over_long = false, terminated = false, any = false;
    std::optional<uint64_t> scanned;
    for (;;) {
      if (at == len) {
        ssize_t n = ::pread(file.fd, buf, sizeof buf, static_cast<off_t>(read_pos));
        if (n < 0) {
          if (errno == EINTR) continue;
          return errf("read bus event page: {}", os_error_text(errno));
        }
        if (n == 0) break;
        read_pos += static_cast<uint64_t>(n);
        at = 0;
        len = static_cast<size_t>(n);
      }
      any = true;
      const char* begin = buf + at;
      const char* nl = static_cast<const char*>(std::memchr(begin, '\n', len - at));
      std::string_view piece(begin, nl ? static_cast<size_t>(nl - begin) : len - at);
      at += piece.size() + (nl ? 1 : 0);
      consumed += piece.size() + (nl ? 1 : 0);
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
    // Empty and damaged lines are passed over; ending the page at them would hide the events after them.
    if (!is_valid_utf8(content)) {
      LOG_WARN(kLog, "[storage/events] skipped bus event line with invalid UTF-8: path={}, offset={}", path.string(),
               offset + line_start);
      continue;
    }
    auto line = trim(content);
    if (line.empty()) continue;
    auto parsed = parse_json(line);
    if (!parsed) {
      log_if_too_deep(line, path, fmt::format("offset={}", offset + line_start));
      continue;
    }
    auto item = bus_item(std::move(*parsed), since_seq);
    if (!item) continue;
    uint64_t seq = (*item)["_seq"].get<uint64_t>();
    uint64_t item_len = dump_compact(*item).size();
    if (item_len > kPageMaxItemBytes)
      return Err{history_projection_error(fmt::format("bus event {} exceeds catch-up page limit: {} bytes", seq, item_len))};
    if (!page.events.empty() && (page.events.size() >= kPageMaxItems || total + item_len + 1 > kPageBudgetBytes)) {
      consumed = line_start;
      page.has_more = true;
      break;
    }
    total += item_len + 1;
    page.last_seq = seq;
    page.events.push_back(std::move(*item));
  }
  page.next_offset = offset + consumed;
  LOG_DEBUG(kLog, "[storage/events] list_bus_events_page complete: run_id={}, events={}, last_seq={}, has_more={}",
            run_id, page.events.size(), page.last_seq, page.has_more);
  return page;
}

}  // namespace qd::reference
