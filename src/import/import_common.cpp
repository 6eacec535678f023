/*
 * Gives the imports of CLI session files their common machinery: reading a growing JSONL file up
 * to its last complete line, storing the events of a source line in a run's log, and recording in
 * the run's import index which source key became which event. In store_line_events an event must
 * pass the type check, the filter, the known keys, adoption and the logged identities before it is
 * written, first to the log and then to the index. A pass that breaks off between those two writes
 * leaves an event without an index line, which ImportIndexWriter finds when it is next opened for
 * adoption. The later functions link sessions to runs; of these lookups only the index of imports
 * is cached here, behind a mutex.
 */
#include "import/import_common.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/dirs.hpp"
#include "storage/run_listing.hpp"
#include "storage/events.hpp"
#include "storage/stored_line.hpp"
#include "util/fs.hpp"
#include "util/line_reader.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "storage::cli_sessions";
constexpr auto kIndexAge = std::chrono::seconds(30);

// An absent text becomes an explicit null, so the key is still present in the output.
OJson opt_text_json(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }

// A hit means only that the quoted word stands somewhere in the line, perhaps as the value of
// another member, so callers compare the parsed type afterwards. The quotes keep a word from
// matching inside a longer one.
bool contains_quoted(std::string_view line, std::string_view word) {
  std::string quoted = "\"";
  quoted += word;
  quoted += '"';
  return line.find(quoted) != std::string_view::npos;
}

// Each line of the run's log from byte `from` that `wanted` lets through (a cheap look at its bytes),
// parsed whole through the stored-line view: `on_event` gets the line's "seq" and a view of its event
// (the line's "event" member when that is an object, else the line itself).
template <class Wanted, class F>
void for_each_log_event(std::string_view run_id, uint64_t from, Wanted&& wanted, F&& on_event) {
  (void)read_complete_lines(events_path(run_id), from, [&](std::string_view line, uint64_t) {
    // A line passed over still returns true, because false would end the whole read and not just
    // skip the line.
    if (!wanted(line) || !is_valid_utf8(line)) return true;
    const StoredLine parsed = parse_stored_line(line, false);
    visit_parsed_line(parsed, [&](const auto& value) {
      if (!value.is_object()) return;
      auto event = value.member(kStoredEventKey);
      if (event && event->is_object()) on_event(parsed.seq, *event);
      else on_event(parsed.seq, value);
    });
    return true;
  });
}

// A member of an event that is a non-negative integer, through either view.
template <class View>
std::optional<uint64_t> u64_member(const View& v, std::string_view key) {
  auto m = v.member(key);
  return m ? m->u64() : std::nullopt;
}

// `built` means something only while `map` is set; both are read and written under `mutex`. The
// steady clock keeps the age right when the system time is changed.
struct IndexSlot {
  std::mutex mutex;
  std::optional<ImportedSessionIndex> map;
  std::chrono::steady_clock::time_point built{};
};
IndexSlot& index_slot() {
  static IndexSlot slot;
  return slot;
}

}  // namespace

OJson cli_discovery_to_json(const CliSessionDiscovery& d) {
  OJson sessions = OJson::array();
  for (const auto& s : d.sessions) {
    OJson o = OJson::object();
    o["agent"] = s.agent;
    o["sessionId"] = s.session_id;
    o["cwd"] = s.cwd;
    o["firstPrompt"] = s.first_prompt;
    o["startedAt"] = s.started_at;
    o["lastActivityAt"] = s.last_activity_at;
    o["messageCount"] = s.message_count;
    o["model"] = opt_text_json(s.model);
    o["cliVersion"] = opt_text_json(s.cli_version);
    o["fileSize"] = s.file_size;
    o["filePath"] = s.file_path;
    if (!s.rollout_paths.empty()) o["rolloutPaths"] = s.rollout_paths;
    o["hasSubagents"] = s.has_subagents;
    o["alreadyImported"] = s.already_imported;
    o["existingRunId"] = opt_text_json(s.existing_run_id);
    o["ownRunId"] = opt_text_json(s.own_run_id);
    sessions.push_back(std::move(o));
  }
  OJson out = OJson::object();
  out["sessions"] = std::move(sessions);
  out["total"] = d.total;
  out["truncated"] = d.truncated;
  return out;
}

OJson import_result_to_json(const ImportResult& r) {
  OJson out = OJson::object();
  out["runId"] = r.run_id;
  out["sessionId"] = r.session_id;
  out["eventsImported"] = r.events_imported;
  out["eventsSkipped"] = r.events_skipped;
  out["usageIncomplete"] = r.usage_incomplete;
  OJson skipped = OJson::object();
  for (const auto& [k, v] : r.skipped_subtypes) skipped[k] = v;
  out["skippedSubtypes"] = std::move(skipped);
  return out;
}

OJson sync_result_to_json(const SyncResult& r) {
  OJson out = OJson::object();
  out["newEvents"] = r.new_events;
  // Without a watermark the key is left out altogether, while a watermark without a last uuid has
  // "lastUuid" as null.
  if (r.new_watermark) {
    OJson w = OJson::object();
    w["offset"] = r.new_watermark->offset;
    w["mtimeNs"] = r.new_watermark->mtime_ns;
    w["fileSize"] = r.new_watermark->file_size;
    w["lastUuid"] = opt_text_json(r.new_watermark->last_uuid);
    out["newWatermark"] = std::move(w);
  }
  if (!r.new_rollouts.empty()) out["newRollouts"] = r.new_rollouts;
  out["usageIncomplete"] = r.usage_incomplete;
  return out;
}

// Cuts at the first place a note begins: "fix it\n\nAttached files:\n- a.txt" gives "fix it". The
// notes are tried in list order, so the first form decides when a text holds both. The result
// points into `text` and must not outlive it.
std::string_view without_attachment_note(std::string_view text) {
  // The notes that the Claude and the Codex sessions add (agent/session/session_turns.cpp).
  for (std::string_view note : {std::string_view("\n\n[Attached files saved at:\n- "), std::string_view("\n\nAttached files:\n- ")})
    if (auto at = text.find(note); at != std::string_view::npos) return text.substr(0, at);
  return text;
}

std::string short_hash(std::string_view text) { return sha256_hex(text).substr(0, 12); }

// The dots come on top of the limit, so a preview can reach 203 bytes.
std::string truncate_preview(std::string_view text) {
  if (text.size() <= kPromptPreviewBytes) return std::string(text);
  std::string out(utf8_prefix(text, kPromptPreviewBytes));
  out += "...";
  return out;
}

// A file that cannot be examined also gives 0, and `*size` is then left as it was. For a time
// before the epoch the size is still filled in.
uint64_t mtime_ns_of_path(const std::filesystem::path& p, uint64_t* size) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  if (size) *size = static_cast<uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

bool keep_newest_candidates(std::vector<SessionFileCandidate>& files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.mtime_ns > b.mtime_ns; });
  // Exactly 500 files are all kept and give false. The sort has to come first, since the cut
  // simply drops the tail, which by then holds the oldest.
  if (files.size() <= kDiscoveryCandidateLimit) return false;
  files.resize(kDiscoveryCandidateLimit);
  return true;
}

Result<uint64_t> read_complete_lines(const std::filesystem::path& path, uint64_t start,
                                     const std::function<bool(std::string_view, uint64_t)>& on_line, size_t chunk_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errf("open: {}", os_error_text(errno));
  // The callback runs while the descriptor is open; the result is held in `read` so that the file
  // is closed on success and on error alike.
  auto read = read_complete_lines(fd, start, on_line, chunk_size);
  ::close(fd);
  return read;
}

Result<uint64_t> read_complete_lines(int fd, uint64_t start, const std::function<bool(std::string_view, uint64_t)>& on_line,
                                     size_t chunk_size) {
  // Not zeroed: the reads fill what is used, and most reads of discovery take a few lines of one chunk.
  std::unique_ptr<char[]> buffer(new char[chunk_size]);
  LineReader::Options options;
  options.short_read_is_end = true;
  LineReader reader(fd, std::span(buffer.get(), chunk_size), start, UINT64_MAX, std::move(options));
  LineReader::Line raw;
  // With no complete line the start itself is returned, so the caller's next read begins at the
  // same place.
  uint64_t end = start;  // just past the last complete line handed over
  for (;;) {
    auto more = reader.next(raw);
    if (!more) return errf("read: {}", more.error());
    // A last line without its "\n" may still be being written: it is left for a later read.
    if (!*more || !raw.terminated) break;
    std::string_view line = raw.text;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Moved on before the callback runs, so a line on which the callback stops the read counts as
    // consumed. The raw size is used because `line` may have lost its "\r" and would give a
    // position that falls short.
    end = raw.start + raw.size;
    if (!on_line(line, raw.start)) break;
  }
  return end;
}

ImportIndexWriter::~ImportIndexWriter() {
  // Only closes the file: lines still in the buffer are not written here, so a buffered writer
  // needs flush() before it goes away.
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path import_index_path(std::string_view run_id) { return run_dir(run_id) / "import-index.jsonl"; }

namespace {

// Index lines are read back from the end this many bytes at a time.
constexpr uint64_t kTailStep = 8 * 1024;
// A fresh import writes its index lines in pieces of this size.
constexpr size_t kIndexBuffer = 64 * 1024;
// How far back from the end of the run's log events without index lines are looked for: a crash leaves
// only the last one, this is room for many.
constexpr uint64_t kUnindexedWindow = 1 << 20;

// The bytes of `fd` in [from, to); shorter when the file is.
std::string read_range(int fd, uint64_t from, uint64_t to) {
  // `to` must not be below `from`, as the unsigned difference would wrap around to a huge size.
  std::string out(static_cast<size_t>(to - from), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    // The end of the file and a read error end the loop alike; the caller gets the bytes read so
    // far.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Where the complete lines of the file end (just past its last "\n", 0 without one).
uint64_t complete_lines_end(int fd, uint64_t size) {
  // Steps back block by block until one holds a "\n". For a size of 20000 the blocks are [11808,
  // 20000), [3616, 11808) and [0, 3616); a last "\n" at index 100 of the first one gives 11808 +
  // 100 + 1 = 11909.
  for (uint64_t end = size; end > 0;) {
    uint64_t from = end > kTailStep ? end - kTailStep : 0;
    std::string bytes = read_range(fd, from, end);
    if (size_t nl = bytes.rfind('\n'); nl != std::string::npos) return from + nl + 1;
    end = from;
  }
  return 0;
}

// The unsigned number written after `name` in a line of our own writing, or none.
std::optional<uint64_t> number_after(std::string_view line, std::string_view name) {
  size_t at = line.find(name);
  if (at == std::string_view::npos) return std::nullopt;
  at += name.size();
  uint64_t v = 0;
  size_t digits = 0;
  // Nineteen digits are at most 10^19 - 1, which fits in 64 bits, so `v` cannot overflow.
  for (; at < line.size() && line[at] >= '0' && line[at] <= '9' && digits < 19; ++at, ++digits)
    v = v * 10 + static_cast<uint64_t>(line[at] - '0');
  if (digits == 0) return std::nullopt;
  return v;
}

// The imported_seq of the index's last complete line; none when it has none.
std::optional<uint64_t> last_indexed_seq(int fd, uint64_t end) {
  // `end` must be a value from complete_lines_end, so that the last byte read is the "\n" that is
  // dropped below.
  if (end == 0) return std::nullopt;
  uint64_t from = end > kTailStep ? end - kTailStep : 0;
  std::string bytes = read_range(fd, from, end);
  bytes.pop_back();  // its "\n"
  size_t nl = bytes.rfind('\n');
  // The last line begins before the block that was read, so its number is out of view; it counts
  // as none rather than being taken from the middle of a line.
  if (nl == std::string::npos && from > 0) return std::nullopt;
  return number_after(std::string_view(bytes).substr(nl == std::string::npos ? 0 : nl + 1), "{\"imported_seq\":");
}

// The events the log holds after seq `last`, when they follow it without a gap and lie within the last
// MiB of the log; each as its seq and its event text. Normally there are none, and only the log's last
// line is read.
std::deque<std::pair<uint64_t, std::string>> logged_events_after(std::string_view run_id, uint64_t last) {
  int fd = ::open(events_path(run_id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  std::deque<std::pair<uint64_t, std::string>> out;
  // The window grows from 4 KiB by a factor of 4 (16, 64, 256 KiB) up to 1 MiB, until it reaches
  // back to an event the index already knows. Each round starts over with an empty list, because
  // the wider window holds the same lines again.
  for (uint64_t window = 4096;; window *= 4) {
    out.clear();
    uint64_t from = size > window ? size - window : 0;
    std::string bytes = read_range(fd, from, size);
    std::string_view text(bytes);
    if (from > 0) {
      // The window may begin in the middle of a line, so everything up to the first "\n" is
      // dropped; a window without one yields no lines.
      size_t nl = text.find('\n');
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    bool reached = from == 0;  // a line at or before `last` seen, or the log read from its start
    for (size_t start = 0, nl = text.find('\n'); nl != std::string_view::npos;
         start = nl + 1, nl = text.find('\n', start)) {
      auto frame = read_stored_bus_frame(text.substr(start, nl - start));
      if (!frame) continue;
      // What was gathered before a line at or below `last` is thrown away, so only the events
      // behind the last such line remain.
      if (*frame->seq <= last) {
        reached = true;
        out.clear();
        continue;
      }
      // The event text is copied because `bytes` is gone after this round.
      out.emplace_back(*frame->seq, std::string(frame->event));
    }
    if (reached || window >= kUnindexedWindow) break;
  }
  ::close(fd);
  // The seqs must run on from `last` one by one: after 41, the list 42, 43 is accepted, while 43,
  // 44 or 42, 44 gives nothing. This also refuses a list whose beginning lay outside the largest
  // window.
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i].first != last + 1 + i) return {};
  return out;
}

}  // namespace

std::optional<uint64_t> last_indexed_seq(std::string_view run_id) {
  int fd = ::open(import_index_path(run_id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<uint64_t> last;
  // Going through complete_lines_end leaves out a last line that is only partly written, so the
  // file can be looked at without changing it.
  if (::fstat(fd, &st) == 0) last = last_indexed_seq(fd, complete_lines_end(fd, static_cast<uint64_t>(st.st_size)));
  ::close(fd);
  return last;
}

Status ImportIndexWriter::open(std::string_view run_id, bool adopt_unindexed) {
  auto path = import_index_path(run_id);
  // Opened for reading too, since the tail is read back below. O_APPEND puts each write at the end
  // of the file, even after the cut, and O_NOFOLLOW makes the open fail when the index path is a
  // symbolic link.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errf("open index: {}", os_error_text(errno));
  // Stored at once so that the destructor closes the file even when a later step fails. A writer
  // is meant to be opened once, as this replaces the descriptor it held.
  fd_ = fd;
  buffered_ = !adopt_unindexed;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return errf("open index: {}", os_error_text(errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t end = complete_lines_end(fd_, size);
  // A line the crash cut short names an event that is found again below, among those without lines.
  if (end < size && ::ftruncate(fd_, static_cast<off_t>(end)) != 0) return errf("open index: {}", os_error_text(errno));
  if (!adopt_unindexed) return {};
  // An index without a readable last line gives no seq to go on from, so nothing is up for
  // adoption.
  if (auto last = last_indexed_seq(fd_, end)) {
    unindexed_ = logged_events_after(run_id, *last);
    if (!unindexed_.empty())
      LOG_INFO(kLog, "[cli_sessions] run {} holds {} events without index lines", run_id, unindexed_.size());
  }
  return {};
}

// imported_seq has to stay the first member, with no spaces: last_indexed_seq and
// load_logged_events find the number by the literal text {"imported_seq": and do not parse the
// line. A line looks like {"imported_seq":42,"source_key":"v1:abc#tool_start#0"}.
Status ImportIndexWriter::append(uint64_t seq, std::string_view key, const std::optional<std::string>& source_file) {
  buffer_ += "{\"imported_seq\":";
  buffer_ += std::to_string(seq);
  if (source_file) {
    buffer_ += ",\"source_file\":";
    append_json_string(buffer_, *source_file);
  }
  buffer_ += ",\"source_key\":";
  append_json_string(buffer_, key);
  buffer_ += "}\n";
  // In buffered mode success may mean only that the line was accepted; it reaches the file once 64
  // KiB have gathered or flush() is called. Otherwise it is written before this returns, which
  // keeps the index at most one event behind the log.
  if (buffered_ && buffer_.size() < kIndexBuffer) return {};
  return flush();
}

Result<bool> ImportIndexWriter::adopt(std::string_view event_text, std::string_view key,
                                      const std::optional<std::string>& source_file) {
  if (unindexed_.empty()) return false;
  // The queue is in log order and the pass meets its events in that same order, so a difference at
  // the front means the two have parted. The whole queue is dropped, and the event goes on through
  // the normal path.
  if (unindexed_.front().second != event_text) {
    unindexed_.clear();
    return false;
  }
  // The seq is the one the event already has in the log; nothing is written to the log here, only
  // the index line it lacked.
  uint64_t seq = unindexed_.front().first;
  unindexed_.pop_front();
  if (auto st = append(seq, key, source_file); !st) return st.err();
  return true;
}

Status ImportIndexWriter::flush() {
  size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      // Drops just the bytes that did reach the file, so a later flush goes on from there instead
      // of writing them twice.
      buffer_.erase(0, done);
      return errf("write index: {}", os_error_text(e));
    }
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
  return {};
}

std::unordered_set<std::string> load_import_keys(std::string_view run_id, uint64_t from) {
  std::unordered_set<std::string> keys;
  (void)read_complete_lines(import_index_path(run_id), from, [&](std::string_view line, uint64_t) {
    // Lines that cannot be read as an object are passed over, so one damaged line does not cost
    // the keys after it.
    if (trim(line).empty() || !is_valid_utf8(line)) return true;
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) return true;
    if (const std::string* key = json_string_member(*parsed, "source_key")) keys.insert(*key);
    return true;
  });
  return keys;
}

void add_stored_usage(StoredTurnUsage& to, const StoredTurnUsage& more) {
  to.input += more.input;
  to.output += more.output;
  to.cache_read += more.cache_read;
  to.cache_write += more.cache_write;
  to.cost += more.cost;
}

std::map<uint64_t, StoredTurnUsage> load_known_usage_turns(std::string_view run_id, uint64_t from) {
  std::map<uint64_t, StoredTurnUsage> turns;
  // Without any index line the bound is the largest value, so every usage event in the log counts
  // as stored. With a last line of 41, events 42 and up are left out here.
  const uint64_t indexed = last_indexed_seq(run_id).value_or(UINT64_MAX);
  constexpr std::string_view type = "usage_update";
  auto wanted = [&](std::string_view line) { return contains_quoted(line, type); };
  for_each_log_event(run_id, from, wanted, [&](std::optional<uint64_t> seq, const auto& ev) {
    // The byte search also lets through lines that merely mention the type, so it is checked here
    // on the event itself. An event without a seq is treated as 0 and therefore counted.
    if (simd::view_text(ev, "type").value_or("") != type || seq.value_or(0) > indexed) return;
    auto t = u64_member(ev, "turn_index");
    if (!t) return;
    StoredTurnUsage u;
    u.input = u64_member(ev, "input_tokens").value_or(0);
    u.output = u64_member(ev, "output_tokens").value_or(0);
    u.cache_read = u64_member(ev, "cache_read_tokens").value_or(0);
    u.cache_write = u64_member(ev, "cache_write_tokens").value_or(0);
    if (auto cost = ev.member("total_cost_usd"); cost && cost->is_number()) u.cost = cost->number();
    // A turn seen for the first time starts at zero, and later events of the same turn add up:
    // inputs of 100 and 50 give 150.
    add_stored_usage(turns[*t], u);
  });
  LOG_DEBUG(kLog, "[cli_sessions] loaded {} known usage turns for run {}", turns.size(), run_id);
  return turns;
}

namespace {

// The zero byte marks where the type ends, so a type and id cannot run together into another pair.
// The type is part of the key because a tool's start and end carry the same id.
std::string logged_key(std::string_view type, std::string_view id) {
  std::string key(type);
  key += '\0';
  key += id;
  return key;
}

// The types whose events carry an identity, and the member that holds it.
constexpr std::pair<std::string_view, const char*> kIdentities[] = {
    {"user_message", "uuid"}, {"message_complete", "message_id"}, {"tool_start", "tool_use_id"}, {"tool_end", "tool_use_id"}};

}  // namespace

void LoggedEvents::add(std::string_view type, std::string_view id) { keys_.insert(logged_key(type, id)); }

// An event of another type, or one whose identity is absent or empty, is never held, so the caller
// stores it. The lookup relies on bus_event_type giving the same names as kIdentities, under which
// load_logged_events filed the ids.
bool LoggedEvents::holds(const BusEvent& ev) const {
  if (keys_.empty()) return false;
  const std::string* id = nullptr;
  if (const auto* user = std::get_if<bus::UserMessage>(&ev)) {
    id = user->uuid ? &*user->uuid : nullptr;
  } else if (const auto* reply = std::get_if<bus::MessageComplete>(&ev)) {
    id = &reply->message_id;
  } else if (const auto* start = std::get_if<bus::ToolStart>(&ev)) {
    id = &start->tool_use_id;
  } else if (const auto* end = std::get_if<bus::ToolEnd>(&ev)) {
    id = &end->tool_use_id;
  }
  return id && !id->empty() && keys_.contains(logged_key(bus_event_type(ev), *id));
}

bool LoggedEvents::holds_user_message(std::string_view uuid) const {
  return !uuid.empty() && keys_.contains(logged_key("user_message", uuid));
}

// The two positions must belong together: the index from `index_from` on has to cover the imported
// events in the log from `log_from` on. An imported event whose index line lies earlier would be
// taken for one that no pass had indexed.
LoggedEvents load_logged_events(std::string_view run_id, uint64_t log_from, uint64_t index_from) {
  std::unordered_set<uint64_t> indexed;
  (void)read_complete_lines(import_index_path(run_id), index_from, [&](std::string_view line, uint64_t) {
    if (auto seq = number_after(line, "{\"imported_seq\":")) indexed.insert(*seq);
    return true;
  });
  LoggedEvents logged;
  auto wanted = [](std::string_view line) {
    return std::any_of(std::begin(kIdentities), std::end(kIdentities),
                       [&](const auto& k) { return contains_quoted(line, k.first); });
  };
  for_each_log_event(run_id, log_from, wanted, [&](std::optional<uint64_t> seq, const auto& ev) {
    // An event without a seq cannot be matched to an index line, so it is kept.
    if (seq && indexed.contains(*seq)) return;
    const std::string_view type = simd::view_text(ev, "type").value_or("");
    for (const auto& [name, member] : kIdentities)
      if (type == name)
        if (auto id = simd::view_text(ev, member); id && !id->empty()) logged.add(name, *id);
  });
  LOG_DEBUG(kLog, "[cli_sessions] {} logged events with identities in run {} from byte {}", logged.size(), run_id, log_from);
  return logged;
}

bool is_stored_event_type(std::string_view type) { return is_served_bus_type(type); }

// `events` must be everything one source line yields, in a stable order, because the source keys
// are built from positions in it. The three required counters must not be null; `existing_keys`,
// `logged` and `events_logged` may be. An error stops at once, leaving the events already stored
// in place.
Status store_line_events(EventWriter& writer, const std::string& run_id, std::vector<BusEvent>& events,
                         const std::string& line_key, std::string_view ts, ImportIndexWriter& index,
                         const std::unordered_set<std::string>* existing_keys, StoreCounters counters,
                         const std::optional<std::string>& source_file,
                         const std::function<std::optional<std::string>(const BusEvent&)>& filter,
                         const LoggedEvents* logged) {
  std::map<std::string, uint64_t, std::less<>> ordinals;
  for (const auto& ev : events) {
    std::string type(bus_event_type(ev));
    if (!is_stored_event_type(type)) {
      ++*counters.events_skipped;
      ++(*counters.skipped_subtypes)[type];
      continue;
    }
    if (filter) {
      if (auto name = filter(ev)) {
        ++*counters.events_skipped;
        ++(*counters.skipped_subtypes)[*name];
        continue;
      }
    }
    // Counted per type and only for events that got this far: tool_start, message_complete,
    // tool_start become #0, #0, #1. Refused events take no number, so a change to the filter would
    // shift the keys of later events of that type. Known and adopted events do take one, which
    // keeps the keys equal from pass to pass.
    uint64_t ordinal = ordinals[type]++;
    // These keys are compared with the ones already in run indexes, so another format would make
    // stored events look new.
    std::string key = fmt::format("v1:{}#{}#{}", line_key, type, ordinal);
    // A known key raises no counter, neither imported nor skipped.
    if (existing_keys && existing_keys->count(key)) continue;
    if (index.adopting()) {
      auto adopted = index.adopt(bus_event_value_text(ev), key, source_file);
      if (!adopted) return adopted.err();
      if (*adopted) {
        ++*counters.events_imported;
        continue;
      }
    }
    // After the adoption: events a pass stored without their index lines are given them, not dropped.
    if (logged && logged->holds(ev)) {
      LOG_DEBUG(kLog, "[cli_sessions] {} already in run {}: not stored again", type, run_id);
      if (counters.events_logged) ++*counters.events_logged;
      continue;
    }
    // The event goes to the log before its index line. In the reverse order a crash between the
    // two would leave a key for an event that was never stored, and later passes would skip it for
    // good.
    auto seq = writer.write_bus_event_with_ts(run_id, ev, ts);
    if (!seq) return seq.err();
    if (auto st = index.append(*seq, key, source_file); !st) return st;
    ++*counters.events_imported;
  }
  return {};
}

// The zero bytes keep the three parts apart, so different triples cannot join into the same key.
// Lookups must build their key here with the same cwd rule as the map they search.
std::string imported_index_key(std::string_view agent, std::string_view session_id, std::string_view cwd) {
  std::string key(agent);
  key += '\0';
  key += session_id;
  key += '\0';
  key += cwd;
  return key;
}

ImportedSessionIndex rebuild_imported_index() {
  ImportedSessionIndex map;
  std::vector<std::string> ids;
  for_each_dir_entry(runs_dir(), [&](const DirEntry& e) { ids.emplace_back(e.name); });
  for (const auto& id : ids) {
    auto meta = read_run_meta(id);
    // A soft-deleted import no longer stands for its session: the user may import it again.
    if (!meta || meta->deleted_at || meta->source != RunSource::CliImport || !meta->session_id) continue;
    // Codex sessions are keyed without their cwd, so a lookup for one must pass an empty cwd too.
    // When several runs imported the same session, the one read last stands.
    map[imported_index_key(meta->agent, *meta->session_id, meta->agent == "codex" ? "" : meta->cwd)] = meta->id;
  }
  return map;
}

ImportedSessionIndex load_imported_index() {
  auto& slot = index_slot();
  {
    std::lock_guard lock(slot.mutex);
    auto age = std::chrono::steady_clock::now() - slot.built;
    if (slot.map && age < kIndexAge) {
      LOG_DEBUG(kLog, "[cli_sessions] imported-index cache hit ({} entries, age {}ms)", slot.map->size(),
                std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
      return *slot.map;
    }
  }
  LOG_DEBUG(kLog, "[cli_sessions] imported-index cache miss, rebuilding");
  // Rebuilt without holding the lock, so reading all the run records does not block other callers.
  // Two callers may therefore rebuild at the same time, and the one that finishes last leaves its
  // map in the slot.
  auto fresh = rebuild_imported_index();
  std::lock_guard lock(slot.mutex);
  slot.map = fresh;
  slot.built = std::chrono::steady_clock::now();
  LOG_DEBUG(kLog, "[cli_sessions] imported-index rebuilt ({} entries)", fresh.size());
  return fresh;
}

void invalidate_imported_index() {
  auto& slot = index_slot();
  std::lock_guard lock(slot.mutex);
  // Emptying the map is enough: the next load sees no map and rebuilds, whatever the age says.
  slot.map.reset();
  LOG_DEBUG(kLog, "[cli_sessions] imported-index cache invalidated");
}

namespace {

std::optional<std::string> own_session_key(const RunSummary& run) {
  if (run.source == RunSource::CliImport) return std::nullopt;
  // A Codex run names its thread only in its conversation handle; a Claude run in either.
  std::string_view id;
  // A conversation handle takes precedence over the session id, even when its own id is empty; the
  // run then has no key.
  if (run.conversation_ref) id = run.conversation_ref->id;
  else if (run.session_id) id = *run.session_id;
  if (id.empty()) return std::nullopt;
  return imported_index_key(run.agent, id, "");
}

}  // namespace

// The run listing keeps every visible run's summary between calls and reads a record again once it
// changed, so a run that learnt its session after it was created is seen at the next discovery.
OwnSessionRuns load_own_session_runs() {
  OwnSessionRuns runs;
  std::map<std::string, std::string> started;
  for (const auto& run : list_runs_worker()) {
    auto key = own_session_key(run);
    if (!key) continue;
    auto [at, fresh] = started.try_emplace(*key, run.started_at);
    // Start times are compared as text, so they need one format that sorts by time. On a tie the
    // run listed later wins.
    if (fresh || run.started_at >= at->second) {
      at->second = run.started_at;
      runs[*key] = run.id;
    }
  }
  LOG_DEBUG(kLog, "[cli_sessions] own runs: {} sessions", runs.size());
  return runs;
}

void mark_own_sessions(CliSessionDiscovery& found) {
  // With nothing to mark, the listing of all runs is saved.
  if (found.sessions.empty()) return;
  auto own = load_own_session_runs();
  for (auto& s : found.sessions)
    if (auto it = own.find(imported_index_key(s.agent, s.session_id, "")); it != own.end()) s.own_run_id = it->second;
}

LoggedEvents load_own_run_events(std::string_view agent, std::string_view session_id, std::string_view run_id) {
  auto own = load_own_session_runs();
  auto it = own.find(imported_index_key(agent, session_id, ""));
  // An empty result means there is nothing to compare against: either the session has no run of
  // its own, or that run is the one being filled.
  if (it == own.end() || it->second == run_id) return {};
  LOG_DEBUG(kLog, "[cli_sessions] session {} was run by this program as run {}", session_id, it->second);
  return load_logged_events(it->second);
}

ImportKeyLock lock_import_key(const std::string& key) {
  // One static set serves all callers in the process, so equal keys meet on the same mutex. The
  // lock lasts as long as the returned guard, which the caller must keep for the whole import or
  // sync.
  static KeyedMutexes keys;
  return keys.lock(key);
}

Result<std::filesystem::path> validate_session_file(const std::filesystem::path& path,
                                                    const std::optional<std::filesystem::path>& root,
                                                    std::string_view outside) {
  std::error_code ec;
  // Resolves symbolic links and fails for a missing file, so a link inside the root that leads
  // outside is judged by its target. Callers should go on with the returned path, since that is
  // the one that was checked.
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return errf("canonicalize failed: {}", ec.message());
  if (!root) return Err{"cannot determine home dir"};
  auto canonical_root = std::filesystem::canonical(*root, ec);
  if (ec) return errf("canonicalize failed: {}", ec.message());
  // Compares whole path components, not text prefixes. With the root /h/s, /h/s/a/b.jsonl becomes
  // a/b.jsonl and passes, while /h/sx/b.jsonl becomes ../sx/b.jsonl and is refused.
  auto rel = canonical.lexically_relative(canonical_root);
  if (rel.empty() || *rel.begin() == "..")
    return errf("path {} is outside {}", lossy_utf8(canonical.string()), outside);
  if (canonical.extension() != ".jsonl") return Err{"file is not .jsonl"};
  return canonical;
}

std::string elapsed_text(std::chrono::steady_clock::time_point t0) {
  return fmt::format("{:.3f}ms",
                     std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
}

void remove_run_folder(std::string_view run_id) {
  std::error_code ec;
  // The error code overload reports a failed removal through `ec` instead of throwing, so the
  // error that led here stays the one the caller sees.
  std::filesystem::remove_all(run_dir(run_id), ec);
}

}  // namespace qd
