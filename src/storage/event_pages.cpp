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


namespace {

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

}  // namespace

std::string history_projection_error(std::string_view message) {
  return fmt::format("{}: {}", kHistoryProjectionRequired, message);
}

bool is_served_bus_type(std::string_view type) { return served_types().contains(type); }

std::optional<Json> parse_bus_line(std::string_view line, uint64_t since_seq) {
  using namespace event_log;
  return bus_item(parse_stored_value(line), since_seq);
}

std::vector<Json> list_bus_events(std::string_view run_id, std::optional<uint64_t> since_seq) {
  using namespace event_log;
  uint64_t since = since_seq.value_or(0);
  LOG_DEBUG(kLog, "[storage/events] list_bus_events: run_id={}, since_seq={}", run_id, since);
  std::vector<Json> items;
  if (!is_valid_run_id(run_id)) return items;
  auto path = events_path(run_id);
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return items;
  char buffer[kReadBufferBytes];
  LineReader reader(file.fd, buffer);
  LineReader::Line raw;
  uint64_t line_no = 0;
  for (;;) {
    auto more = reader.next(raw);
    if (!more || !*more) break;
    ++line_no;
    // A damaged line must not hide the events stored after it.
    if (!is_valid_utf8(raw.text)) {
      LOG_WARN(kLog, "[storage/events] skipped bus event line with invalid UTF-8: path={}, line={}", path.string(),
               line_no);
      continue;
    }
    auto line = trim(raw.text);
    if (line.empty()) continue;
    StoredLine stored = parse_stored_value(line);
    if (stored.unreadable()) {
      log_if_too_deep(line, path, fmt::format("line={}", line_no));
      continue;
    }
    if (auto item = bus_item(std::move(stored), since)) items.push_back(std::move(*item));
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

// Where a page after `since_seq` can start reading without skipping anything it would serve: the end
// of a line numbered at or below `since_seq`, found by halving the file, as numbers rise through it.
// Lines without a number tell nothing and are stepped over.
// Lines before `lo` hold only numbers at or below `since_seq`; the start lies at or before `hi`.
Result<uint64_t> seek_after_seq(int fd, uint64_t lo, uint64_t hi, uint64_t since_seq) {
  using namespace event_log;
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

enum class IndexRepair { none, extend, rebuild };

// A page read that must stay quick: it gives up (`gave_up`) rather than search the log, repair its
// index or read more than `max_bytes`.
struct QuickRead {
  uint64_t max_bytes = 0;
  bool gave_up = false;
};


// Where a page after `since_seq` starts: from the sequence index's record of the stride that holds it,
// searched only between that record and the next when they lie far apart; from a search of the whole
// log when the index has no usable record. `repair` says what the index needs. With `quick`, none
// when the start would take more than reading the page from the record.
Result<std::optional<uint64_t>> page_start_after_seq(int fd, std::string_view run_id, uint64_t since_seq,
                                                     const std::function<Result<uint64_t>()>& log_size,
                                                     IndexRepair& repair, bool quick) {
  using namespace event_log;
  const uint64_t slot = since_seq / kSeqIndexStride;
  // This stride's record and the next one's, in one read.
  char bytes[2 * kSeqIndexRecordBytes];
  ssize_t got = -1;
  Fd index(::open(seq_index_path(run_id).c_str(), O_RDONLY | O_CLOEXEC));
  if (index.fd >= 0) {
    const uint64_t first = std::max<uint64_t>(slot, 1);
    do got = ::pread(index.fd, bytes, sizeof bytes, static_cast<off_t>(seq_index_slot_offset(first)));
    while (got < 0 && errno == EINTR);
  }
  // The numbers below the first stride need no record: they start at the top of the log.
  bool known = slot == 0;
  uint64_t lo = 0;
  if (index.fd < 0 || (slot > 0 && got < static_cast<ssize_t>(kSeqIndexRecordBytes))) {
    repair = IndexRepair::extend;
  } else if (slot > 0) {
    const auto record = seq_index_record_from(bytes);
    if (record.seq == slot * kSeqIndexStride && seq_index_record_holds(fd, record)) {
      known = true;
      lo = record.offset;
    } else if (record.seq != 0 || record.offset != 0) {
      // A slot left empty is a line the build could not record; anything else is wrong.
      repair = IndexRepair::rebuild;
    }
  }
  std::optional<uint64_t> hi;
  if (known) {
    const size_t next_at = slot > 0 ? kSeqIndexRecordBytes : 0;
    if (got >= static_cast<ssize_t>(next_at + kSeqIndexRecordBytes)) {
      const auto next = seq_index_record_from(bytes + next_at);
      if (next.seq == (slot + 1) * kSeqIndexStride && next.offset > lo) hi = next.offset;
    }
  } else if (quick) {
    return std::optional<uint64_t>();
  }
  if (!hi) {
    auto size = log_size();
    if (!size) return size.err();
    hi = std::max(*size, lo);
  }
  if (quick && *hi - lo > kSeekSpanBytes) return std::optional<uint64_t>();
  auto start = seek_after_seq(fd, lo, *hi, since_seq);
  if (!start) return start.err();
  return std::optional<uint64_t>(*start);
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

// The item written from the parts of a stored line in the writer's frame: `event` (in the writer's
// form, its top-level members starting at `keys`), the number's digits and the time stamp's text. E
// with "_seq" (and "ts") added in key order is what writing the parsed item would give. False, and
// `out` untouched, when the event holds a member the item replaces.
bool write_stored_item(std::string_view event, std::span<const std::pair<std::string_view, size_t>> keys,
                       std::string_view seq_digits, std::optional<std::string_view> ts_text, std::string& out) {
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
      seq_at = keys[k].second;
      break;
    }
  }
  // "ts" sorts after "_seq": its place lies at or after the one found.
  for (; has_ts && k < keys.size(); ++k) {
    const int order = keys[k].first.compare("ts");
    if (order == 0) return false;
    if (order > 0) {
      ts_at = keys[k].second;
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

enum class PageLine { general, skipped, item };

// A line read without a parser, when check_stored_bus_line proves it JSON in the writer's form:
// `skipped` for a line the page does not serve (numbered at or below `since_seq`, or of a type not
// served), `item` with its number and text, as element_item would give. Anything else is `general`,
// and goes through the parser.
PageLine stored_line_item(std::string_view line, uint64_t since_seq, uint64_t& seq, std::string& out) {
  thread_local CheckedBusLine checked;
  if (!check_stored_bus_line(line, kStoredScanDepth, checked)) return PageLine::general;
  const StoredLine& stored = checked.line;
  seq = *stored.seq;
  if (seq <= since_seq) return PageLine::skipped;
  const std::string_view event = stored.event;
  // Keys are in increasing order and none repeats: "type" is found at most once.
  std::optional<size_t> type_at;
  for (const auto& [key, at] : checked.keys)
    if (key == "type") type_at = at + 7;  // past "type":
  if (!type_at || event[*type_at] != '"') return PageLine::skipped;
  const size_t type_end = event.find('"', *type_at + 1);
  const std::string_view type = event.substr(*type_at + 1, type_end - *type_at - 1);
  // An escaped type is read by the parser (served types are plain words, but the parser decides).
  if (type.find('\\') != std::string_view::npos) return PageLine::general;
  // Pages run long on one type: the last one found served needs no look-up.
  thread_local std::string last_served;
  if (last_served.empty() || type != last_served) {
    if (!is_served_bus_type(type)) return PageLine::skipped;
    last_served.assign(type);
  }
  if (!write_stored_item(event, checked.keys, stored.seq_digits, stored.ts, out)) return PageLine::general;
  return PageLine::item;
}

// The catch-up item text of a line parsed by simdjson (its `parsed`), or none (as bus_item decides).
std::optional<std::pair<uint64_t, std::string>> element_item(const StoredLine& line, uint64_t since_seq) {
  const auto& seq = line.seq;
  if (!line.bus || !seq || *seq <= since_seq) return std::nullopt;
  auto [event, ts] = simd::members<2>(*line.parsed, {kStoredEventKey, kStoredTsKey});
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

// The catch-up item of one non-empty line of the log (`whole`: the line untrimmed, `line_offset`: where
// it starts), read by the cheapest reader that can; none for a line that gives none.
std::optional<std::pair<uint64_t, std::string>> page_line_item(std::string_view line, std::string_view whole,
                                                               uint64_t since_seq, const std::filesystem::path& path,
                                                               uint64_t line_offset) {
  using namespace event_log;
  std::optional<std::pair<uint64_t, std::string>> item;
  uint64_t stored_seq = 0;
  std::string stored_text;
  // The writer's own lines are read by a scan that also proves them JSON; the parser reads the rest.
  const PageLine stored = stored_line_item(line, since_seq, stored_seq, stored_text);
  if (stored == PageLine::skipped) return std::nullopt;
  if (stored == PageLine::item) {
    item.emplace(stored_seq, std::move(stored_text));
    return item;
  }
  StoredLine parsed = parse_stored_line(line, true);
  if (parsed.parsed) {
    item = element_item(parsed, since_seq);
  } else {
    // What simdjson refuses goes the nlohmann road, which words the outcome: damaged and empty lines
    // are passed over, since ending the page at them would hide the events after them.
    if (!is_valid_utf8(whole)) {
      LOG_WARN(kLog, "[storage/events] skipped bus event line with invalid UTF-8: path={}, offset={}",
               path.string(), line_offset);
      return std::nullopt;
    }
    if (!parsed.value) {
      log_if_too_deep(line, path, fmt::format("offset={}", line_offset));
      return std::nullopt;
    }
    if (auto value = bus_item(std::move(parsed), since_seq)) {
      uint64_t seq = (*value)["_seq"].get<uint64_t>();
      item.emplace(seq, dump_compact(*value));
    }
  }
  return item;
}

// The run's log opened for a page: an empty descriptor when there is no log (yet).
Result<Fd> open_page_log(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd >= 0) return file;
  // A log that is not there (or cannot be looked at) has nothing to give yet; one that is there and
  // will not open is an error.
  const int open_error = errno;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fd();
  return errf("open {}: {}", path.string(), os_error_text(open_error));
}

// The log's size matters to a search, and to an offset that finds nothing to read (it may lie past
// the end): looked up only then.
Result<uint64_t> log_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err{os_error_text(errno)};
  return static_cast<uint64_t>(st.st_size);
}

// Where the page starts reading: the offset asked for, or else the end of a line the reader holds;
// none when a quick read would have to search for it.
Result<std::optional<uint64_t>> page_start_offset(int fd, std::string_view run_id, uint64_t since_seq,
                                                  std::optional<uint64_t> offset_arg, IndexRepair& repair,
                                                  bool quick) {
  if (offset_arg || since_seq == 0) return std::optional<uint64_t>(offset_arg.value_or(0));
  // A reader that knows only the last number it holds: every line before the found offset is one it
  // holds already, so starting there gives the page that reading from the start would.
  auto start = page_start_after_seq(fd, run_id, since_seq, [fd] { return log_size(fd); }, repair, quick);
  if (!start) return errf("read bus event page: {}", start.error());
  return *start;
}

// What a page keeps of a line over the length it reads: its first bytes, and a sliding window of its
// last ones, enough to find the line's "seq" near its end.
struct OverLongLine {
  std::string prefix;
  std::string window;
  std::optional<uint64_t> scanned;

  Status take(std::string_view piece, bool first) {
    using namespace event_log;
    if (first) {
      prefix.clear();
      scanned.reset();
    }
    if (prefix.size() < kOverlongPrefixBytes)
      prefix.append(piece.substr(0, std::min(piece.size(), kOverlongPrefixBytes - prefix.size())));
    if (first) {
      window.assign(piece.substr(piece.size() - std::min(piece.size(), kSeqScanWindowBytes)));
      return {};
    }
    window.append(piece);
    if (auto seq = scan_last_stored_seq(window)) scanned = seq;
    if (window.size() > kSeqScanWindowBytes) window.erase(0, window.size() - kSeqScanWindowBytes);
    return {};
  }

  // An over-long line is served by no page: passing over it is right only when the reader holds it.
  Status check_held(uint64_t since_seq) const {
    using namespace event_log;
    auto seq = scanned ? scanned : scan_last_stored_seq(prefix);
    if (!seq || *seq > since_seq) return Err{history_projection_error("bus event exceeds bounded catch-up line limit")};
    return {};
  }
};

// Reads sized to what the page still needs, judged by the bytes its items took so far (a page ends
// after its first line past the limit, so it reads a little beyond).
size_t page_read_size(uint64_t bytes_read, size_t items, size_t buffer_bytes) {
  using namespace event_log;
  if (bytes_read == 0) return kFirstPageReadBytes;
  if (items == 0) return buffer_bytes;
  const uint64_t per_item = bytes_read / items + 1;
  const uint64_t left = kPageMaxItems - std::min(kPageMaxItems, items) + 1;
  return static_cast<size_t>(std::clamp<uint64_t>(per_item * left + per_item / 4 + 256, 4096, buffer_bytes));
}

// The page's items with the bytes they take in the reply.
struct PageItems {
  BusEventsPageText& page;
  uint64_t total = 2;

  // False when the page is full without it (the item is left for the next page).
  Result<bool> add(std::pair<uint64_t, std::string>&& item) {
    using namespace event_log;
    const uint64_t seq = item.first;
    const uint64_t item_len = item.second.size();
    if (item_len > kPageMaxItemBytes)
      return Err{history_projection_error(fmt::format("bus event {} exceeds catch-up page limit: {} bytes", seq, item_len))};
    if (!page.events.empty() && (page.events.size() >= kPageMaxItems || total + item_len + 1 > kPageBudgetBytes))
      return false;
    total += item_len + 1;
    page.last_seq = seq;
    page.seqs.push_back(seq);
    page.events.push_back(std::move(item.second));
    return true;
  }
};

// Fills `page` from the lines of the log from `offset` on, and sets where the next page starts.
Status read_page_lines(BusEventsPageText& page, int fd, uint64_t offset, uint64_t since_seq,
                       const std::filesystem::path& path, QuickRead* quick) {
  using namespace event_log;
  thread_local PaddedBuffer buffer(kPageReadBytes);
  OverLongLine over_long;
  PageItems items{page};
  LineReader::Options options;
  options.padding = simdjson::SIMDJSON_PADDING;
  options.max_line = kPageMaxLineBytes;
  options.over_long = [&over_long](std::string_view piece, bool first) { return over_long.take(piece, first); };
  options.read_size = [&page](uint64_t bytes_read) {
    return page_read_size(bytes_read, page.events.size(), buffer.size());
  };
  LineReader reader(fd, std::span(buffer.data(), buffer.size()), offset, UINT64_MAX, std::move(options));
  page.events.reserve(kPageMaxItems);
  page.seqs.reserve(kPageMaxItems);
  page.next_offset = offset;
  LineReader::Line line;
  for (;;) {
    if (quick && reader.bytes_read() > quick->max_bytes) {
      quick->gave_up = true;
      return {};
    }
    auto more = reader.next(line);
    if (!more) return errf("read bus event page: {}", more.error());
    if (!*more) break;
    // The last line may still be being written: leave it for the next page unless it is already whole.
    if (!line.terminated && (line.over_long || !Json::accept(line.text))) break;
    const uint64_t line_end = line.start + line.size;
    if (line.over_long) {
      if (auto held = over_long.check_held(since_seq); !held) return held;
      page.next_offset = line_end;
      continue;
    }
    auto trimmed = trim(line.text);
    std::optional<std::pair<uint64_t, std::string>> item;
    if (!trimmed.empty()) item = page_line_item(trimmed, line.text, since_seq, path, line.start);
    if (item) {
      auto added = items.add(std::move(*item));
      if (!added) return added.err();
      if (!*added) {
        page.has_more = true;
        break;
      }
    }
    page.next_offset = line_end;
  }
  if (reader.bytes_read() == 0 && offset > 0) {
    // Nothing at the offset: the end of the log, or past it.
    auto size = log_size(fd);
    if (!size) return size.err();
    if (*size < offset) return Err{history_projection_error("bus event offset is outside the current event log")};
  }
  return {};
}

Result<BusEventsPageText> read_bus_events_page(std::string_view run_id, uint64_t since_seq,
                                               std::optional<uint64_t> offset_arg, QuickRead* quick,
                                               EventWriter* index_keeper) {
  using namespace event_log;
  LOG_DEBUG(kLog, "[storage/events] list_bus_events_page: run_id={}, since_seq={}", run_id, since_seq);
  BusEventsPageText page;
  page.last_seq = since_seq;
  page.next_offset = offset_arg.value_or(0);
  if (!is_valid_run_id(run_id)) return page;
  auto path = events_path(run_id);
  auto file = open_page_log(path);
  if (!file) return file.err();
  if (file->fd < 0) return page;
  IndexRepair repair = IndexRepair::none;
  auto offset = page_start_offset(file->fd, run_id, since_seq, offset_arg, repair, quick != nullptr);
  if (!offset) return offset.err();
  if (!*offset) {
    quick->gave_up = true;
    return page;
  }
  if (auto read = read_page_lines(page, file->fd, **offset, since_seq, path, quick); !read) return read.err();
  if (quick && quick->gave_up) return page;
  LOG_DEBUG(kLog, "[storage/events] list_bus_events_page complete: run_id={}, events={}, last_seq={}, has_more={}",
            run_id, page.events.size(), page.last_seq, page.has_more);
  // The index is mended once the page is read, and never by a quick read.
  if (repair != IndexRepair::none && !quick && index_keeper)
    index_keeper->refresh_seq_index(run_id, repair == IndexRepair::rebuild);
  return page;
}

}  // namespace

Result<BusEventsPageText> list_bus_events_page_text(std::string_view run_id, uint64_t since_seq,
                                                    std::optional<uint64_t> offset, EventWriter* index_keeper) {
  return read_bus_events_page(run_id, since_seq, offset, nullptr, index_keeper);
}

std::vector<uint8_t> list_bus_events_text(std::string_view run_id, std::optional<uint64_t> since_seq) {
  using namespace event_log;
  const uint64_t since = since_seq.value_or(0);
  LOG_DEBUG(kLog, "[storage/events] list_bus_events_text: run_id={}, since_seq={}", run_id, since);
  std::vector<uint8_t> out{'['};
  auto close = [&out] {
    out.push_back(']');
    return std::move(out);
  };
  if (!is_valid_run_id(run_id)) return close();
  const auto path = events_path(run_id);
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return close();
  // The items are about as long as their lines: one block for the whole reply, pages of it untouched
  // when fewer are served.
  if (auto size = log_size(file.fd)) out.reserve(static_cast<size_t>(*size) + 2);
  PaddedBuffer buffer(kPageReadBytes);
  LineReader::Options options;
  options.padding = simdjson::SIMDJSON_PADDING;
  LineReader reader(file.fd, std::span(buffer.data(), buffer.size()), 0, UINT64_MAX, std::move(options));
  LineReader::Line line;
  for (;;) {
    auto more = reader.next(line);
    if (!more || !*more) break;
    const auto trimmed = trim(line.text);
    if (trimmed.empty()) continue;
    auto item = page_line_item(trimmed, line.text, since, path, line.start);
    if (!item) continue;
    if (out.size() > 1) out.push_back(',');
    out.insert(out.end(), item->second.begin(), item->second.end());
  }
  return close();
}

std::optional<Result<BusEventsPageText>> quick_bus_events_page_text(std::string_view run_id, uint64_t since_seq,
                                                                    std::optional<uint64_t> offset,
                                                                    uint64_t max_bytes) {
  QuickRead quick{max_bytes};
  auto page = read_bus_events_page(run_id, since_seq, offset, &quick, nullptr);
  if (quick.gave_up) return std::nullopt;
  return page;
}

Result<BusEventsPage> list_bus_events_page(std::string_view run_id, uint64_t since_seq,
                                           std::optional<uint64_t> offset, EventWriter* index_keeper) {
  auto text = list_bus_events_page_text(run_id, since_seq, offset, index_keeper);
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
  std::vector<uint8_t> text;
  append_bus_events_page_reply(text, page, false);
  return raw_json(std::move(text));
}

}  // namespace qd
