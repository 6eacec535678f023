/*
 * Lays out a run's history on disk and turns its small JSON files into structs and back. The path
 * helpers build on one another, from the run folder down to one generation. The read functions
 * pass their files through read_file_within, so a size limit applies before any bytes are parsed.
 * Retaining and sweeping work as a pair: retaining leaves this process's token in a generation
 * folder, and the sweep spares the folders that hold it, along with the current one. A
 * mutex-guarded set remembers what was already marked, so it has to be told when a folder is
 * replaced.
 */
#include "history/layout.hpp"

#include <cerrno>
#include <charconv>
#include <mutex>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "history/entry.hpp"
#include "storage/runs.hpp"
#include "util/fs.hpp"
#include "util/random.hpp"

namespace qd::history {

namespace {

// The key goes out unescaped, so it must be plain text that needs no JSON escaping. The comma
// follows the value, which means that whoever writes the last member has to close the object
// without one.
void append_u64(std::string& out, std::string_view key, uint64_t v, bool comma = true) {
  out += '"';
  out += key;
  out += "\":";
  out += std::to_string(v);
  if (comma) out += ',';
}

void append_text(std::string& out, std::string_view key, std::string_view v) {
  out += '"';
  out += key;
  out += "\":";
  append_json_string(out, v);
  out += ',';
}

// The reader opened here only checks that the value can be read as `record`. The value itself is
// returned, and callers build their own RecordReader over it, so it has to stay alive as long as
// that reader.
Result<Json> parse_record_object(std::string_view bytes, std::string_view record) {
  auto v = parse_json_record(bytes);
  if (!v) return v.err();
  auto reader = RecordReader::open(*v, record);
  if (!reader) return reader.err();
  return std::move(*v);
}

}  // namespace

bool is_hex_id(std::string_view id, size_t length) {
  if (id.size() != length) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Changes only ASCII letters and checks nothing: a string that is not an id comes back with its
// other bytes untouched.
std::string lower_id(std::string_view id) {
  std::string out(id);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

fs::path history_root_dir(std::string_view run_id) { return run_dir(run_id) / "history-v1"; }
fs::path generations_dir(std::string_view run_id) { return history_root_dir(run_id) / "generations"; }
fs::path generation_dir(std::string_view run_id, std::string_view generation_id) {
  // Joined as text: every page read makes this path, and joining paths splits them into parts each time.
  return fs::path(fmt::format("{}/{}", generations_dir(run_id).native(), generation_id));
}

// Eight digits is a minimum, not a limit: page 123456789 becomes "123456789.json". Names stay
// distinct beyond that width, but no longer sort as text in page order.
std::string page_file_name(uint64_t page) { return fmt::format("{:08}.json", page); }

// A UUID's text has 36 characters; without its four hyphens 32 remain, the length that the cursor
// parser, the manifest loader and the sweep require.
std::string new_generation_id() {
  std::string id = uuid_v4();
  std::erase(id, '-');
  return lower_id(id);
}

// The static is initialised once even when several threads arrive together, and keeps its value
// until the process ends. A marker left by an earlier process therefore holds another token and
// does not protect its folder from this process's sweep.
const std::string& retain_token() {
  static const std::string token = new_generation_id();
  return token;
}

std::string format_history_cursor(std::string_view generation_id, uint64_t page) {
  return fmt::format("{}:{}", generation_id, page);
}

// Splits at the first colon and checks the generation before the page. One leading plus sign is
// accepted, so "{id}:+12" gives page 12, the same as "{id}:12".
Result<HistoryCursor> parse_history_cursor(std::string_view cursor) {
  size_t colon = cursor.find(':');
  if (colon == std::string_view::npos) return Err{"invalid history cursor"};
  std::string_view gen = cursor.substr(0, colon);
  std::string_view page = cursor.substr(colon + 1);
  if (!is_hex_id(gen, 32)) return Err{"invalid history cursor generation"};
  if (page.starts_with('+')) page.remove_prefix(1);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(page.data(), page.data() + page.size(), n);
  // The whole text must be consumed, so "12x" fails because parsing stops at the "x", and a number
  // too large for 64 bits fails through `ec`. Page 0 is refused because pages count from 1. The
  // empty test comes first, which keeps page[0] from being read on an empty view.
  if (page.empty() || ec != std::errc() || end != page.data() + page.size() || n == 0 ||
      !(page[0] >= '0' && page[0] <= '9'))
    return Err{"invalid history cursor page"};
  return HistoryCursor{lower_id(gen), n};
}

std::string write_history_manifest_json(const HistoryManifest& m) {
  std::string out = "{";
  append_u64(out, "formatVersion", m.format_version);
  append_u64(out, "builderVersion", m.builder_version);
  append_text(out, "generationId", m.generation_id);
  append_u64(out, "sourceSize", m.source_size);
  append_u64(out, "sourceMtimeNs", m.source_mtime_ns);
  append_text(out, "sourcePrefixHash", m.source_prefix_hash);
  append_u64(out, "lastSeq", m.last_seq);
  append_u64(out, "pageCount", m.page_count);
  append_u64(out, "totalEntries", m.total_entries);
  append_u64(out, "totalTurns", m.total_turns);
  // Closes the object in the same step, because each member before it has left a trailing comma.
  out += m.complete ? "\"complete\":true}" : "\"complete\":false}";
  return out;
}

// Each member is required: the defaults in the struct never stand in for a missing one. The
// versions are only read here, not compared with the constants of this build, so a caller that
// cares must compare them.
Result<HistoryManifest> parse_history_manifest(std::string_view bytes) {
  auto v = parse_record_object(bytes, "HistoryManifest");
  if (!v) return v.err();
  RecordReader r(*v);
  HistoryManifest m;
  Status st;
  // The chain stops at the first member that fails, and `st` then holds that member's error.
  if (!(st = r.require("formatVersion", m.format_version)) || !(st = r.require("builderVersion", m.builder_version)) ||
      !(st = r.require("generationId", m.generation_id)) || !(st = r.require("sourceSize", m.source_size)) ||
      !(st = r.require("sourceMtimeNs", m.source_mtime_ns)) ||
      !(st = r.require("sourcePrefixHash", m.source_prefix_hash)) || !(st = r.require("lastSeq", m.last_seq)) ||
      !(st = r.require("pageCount", m.page_count)) || !(st = r.require("totalEntries", m.total_entries)) ||
      !(st = r.require("totalTurns", m.total_turns)) || !(st = r.require("complete", m.complete)))
    return st.err();
  return m;
}

std::string write_history_summary_json(const HistorySummary& s) {
  std::string out = "{";
  append_text(out, "runId", s.run_id);
  append_text(out, "generationId", s.generation_id);
  append_u64(out, "pageCount", s.page_count);
  append_u64(out, "totalEntries", s.total_entries);
  append_u64(out, "totalTurns", s.total_turns);
  append_u64(out, "lastSeq", s.last_seq);
  append_u64(out, "sourceSize", s.source_size);
  append_u64(out, "sourceMtimeNs", s.source_mtime_ns);
  // The member is written even without a cursor, as null, so the object has the same members in
  // either case.
  out += "\"latestCursor\":";
  if (s.latest_cursor) append_json_string(out, *s.latest_cursor);
  else out += "null";
  out += ",\"stateEvents\":[";
  for (size_t i = 0; i < s.state_events.size(); ++i) {
    if (i) out += ',';
    // Spliced in as it stands, neither escaped nor checked: each state event must already be one
    // complete JSON value, or the whole summary becomes unreadable.
    out += s.state_events[i];
  }
  out += "]}";
  return out;
}

Result<HistorySummary> parse_history_summary(std::string_view bytes) {
  auto v = parse_record_object(bytes, "HistorySummary");
  if (!v) return v.err();
  RecordReader r(*v);
  HistorySummary s;
  Status st;
  if (!(st = r.require("runId", s.run_id)) || !(st = r.require("generationId", s.generation_id)) ||
      !(st = r.require("pageCount", s.page_count)) || !(st = r.require("totalEntries", s.total_entries)) ||
      !(st = r.require("totalTurns", s.total_turns)) || !(st = r.require("lastSeq", s.last_seq)) ||
      !(st = r.require("sourceSize", s.source_size)) || !(st = r.require("sourceMtimeNs", s.source_mtime_ns)) ||
      !(st = r.optional("latestCursor", s.latest_cursor)))
    return st.err();
  // A missing or null list leaves state_events empty; another value that is not an array is an
  // error.
  if (const Json* events = r.find("stateEvents"); events && !events->is_null()) {
    if (!events->is_array()) return errf("invalid type: {}, expected a sequence", describe_json_value(*events));
    for (const Json& e : *events) {
      // The parsed events are const and stripping the markers changes the value, so it works on a
      // copy. It has to happen before the dump, or the markers would end up in the stored text.
      Json copy = e;
      strip_duplicate_markers(copy);
      s.state_events.push_back(dump_compact(copy));
    }
  }
  return s;
}

// Both reply forms start from the text of write_history_summary_json, so a member added there
// reaches both.
OJson history_summary_to_ojson(const HistorySummary& s) { return raw_json(write_history_summary_json(s)); }

Json history_summary_to_value(const HistorySummary& s) { return Json::parse(write_history_summary_json(s)); }

std::string write_current_pointer_json(std::string_view generation_id) {
  std::string out = "{\"generationId\":";
  append_json_string(out, generation_id);
  out += '}';
  return out;
}

Result<std::string> read_file_within(const fs::path& path, uint64_t limit, std::string_view over_limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{os_error_text(errno)};
  struct stat st {};
  // The size is asked of the open descriptor, not of the path: if a rename replaces the file
  // meanwhile, the check and the reads still concern the same file.
  if (::fstat(fd, &st) != 0) {
    // Saved before the close, which may itself change errno.
    int e = errno;
    ::close(fd);
    return Err{os_error_text(e)};
  }
  // Comes before the buffer is sized, so a huge file costs no memory. A file of exactly `limit`
  // bytes is accepted.
  if (uint64_t(st.st_size) > limit) {
    ::close(fd);
    return Err{std::string(over_limit)};
  }
  // The store's files are written whole before anyone reads them (published by a rename, never
  // appended to): the size taken when the file was opened is the whole of it.
  std::string out;
  out.resize(size_t(st.st_size));
  size_t got = 0;
  // One read may return fewer bytes than asked, so the loop continues from `got` until the buffer
  // is full. A read interrupted by a signal is simply repeated.
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Err{os_error_text(e)};
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  // Matters only when the file ended before its measured size: it cuts off the zero bytes that
  // resize had put there.
  out.resize(got);
  return out;
}

Result<std::optional<std::string>> read_current_pointer(std::string_view run_id) {
  fs::path path = history_root_dir(run_id) / "current.json";
  struct stat st {};
  // Asked first so that a run without a pointer gives an empty optional instead of the error that
  // opening the file would give.
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>{};
  auto bytes = read_file_within(path, kMaxSummaryBytes, "history current pointer exceeds hard limit");
  if (!bytes) return bytes.err();
  auto v = parse_record_object(*bytes, "CurrentPointer");
  if (!v) return v.err();
  std::string id;
  if (auto s = RecordReader(*v).require("generationId", id); !s) return s.err();
  return std::optional<std::string>(std::move(id));
}

Result<HistorySummary> read_history_summary(std::string_view run_id, std::string_view generation_id) {
  fs::path dir = generation_dir(run_id, generation_id);
  auto bytes = read_file_within(dir / "summary.json", kMaxSummaryBytes, "history summary exceeds hard limit");
  if (!bytes) return bytes.err();
  auto summary = parse_history_summary(*bytes);
  if (!summary) return summary.err();
  // A generation without pages has nothing to prove. Otherwise the page count is also the number
  // of the newest page: with 3 pages, pages/00000003.json is read and parsed and its entries are
  // dropped. Earlier pages are not looked at.
  if (summary->page_count != 0) {
    auto page = read_file_within(dir / "pages" / page_file_name(summary->page_count), kMaxPageBytes,
                                 "history page exceeds hard limit");
    if (!page) return page.err();
    auto entries = parse_history_entries(*page);
    if (!entries) return entries.err();
  }
  return summary;
}

Result<HistoryManifest> load_history_generation(std::string_view run_id, std::string_view generation_id) {
  // Checked before the path is built, so text with slashes or dots never becomes part of it.
  if (!is_hex_id(generation_id, 32)) return Err{"invalid history generation identifier"};
  fs::path path = generation_dir(run_id, lower_id(generation_id)) / "manifest.json";
  auto bytes = read_file_within(path, kMaxSummaryBytes, "history manifest exceeds hard limit");
  if (!bytes) return errf("read {}: {}", path.string(), bytes.error());
  return parse_history_manifest(*bytes);
}

namespace {
// Generations this process has marked: their markers stay until the process ends, since its own
// sweeps keep them.
std::mutex g_retained_mutex;
// Keyed by the text of the folder's path. Another spelling of the same folder is simply not found
// here, and the marker file is then consulted again.
std::unordered_set<std::string> g_retained;
}  // namespace

Status retain_history_generation(std::string_view run_id, std::string_view generation_id) {
  return retain_history_generation_dir(generation_dir(run_id, lower_id(generation_id)));
}

// Must be called when a folder is replaced. With the old entry still in the set, retaining would
// return early, the new folder would get no marker, and the sweep would treat it as unused.
void forget_retained_generation(const fs::path& dir) {
  std::lock_guard lock(g_retained_mutex);
  g_retained.erase(dir.native());
}

// Goes from cheap to costly: the set in memory, then the marker on disk, then a write. The mutex
// is not held during file work, so two threads may both write the marker, but they write the same
// token.
Status retain_history_generation_dir(const fs::path& dir) {
  {
    // Only this process removes or replaces its retained generations, and it forgets them then.
    std::lock_guard lock(g_retained_mutex);
    if (g_retained.contains(dir.native())) return {};
  }
  // Without a folder there is nothing to mark. A path that exists but is not a folder is reported
  // as missing too.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return errf("retain history generation: {}", os_error_text(ENOENT));
  fs::path target = dir / ".retain";
  // Readers retain the generation on every call: a marker that already holds this process's token
  // stays as it is.
  if (auto held = read_file_within(target, 64, "retain token exceeds hard limit"); held && *held == retain_token()) {
    std::lock_guard lock(g_retained_mutex);
    g_retained.insert(dir.string());
    return {};
  }
  AtomicWriteOptions options;
  options.mode = 0600;
  // A marker lost in a crash costs nothing, since the next process draws another token and would
  // not recognise it.
  options.sync = false;
  if (auto e = write_file_replacing(target, unique_tmp_path(target), retain_token(), options))
    return errf("retain history generation: {}", e->text);
  std::lock_guard lock(g_retained_mutex);
  g_retained.insert(dir.string());
  return {};
}

Status sweep_history_generations(std::string_view run_id) {
  fs::path gens = generations_dir(run_id);
  struct stat st {};
  if (::stat(gens.c_str(), &st) != 0) return {};
  std::string current;
  if (auto pointer = read_current_pointer(run_id); pointer && pointer->has_value() && (*pointer)->size() == 32)
    current = lower_id(**pointer);
  std::error_code ec;
  // Folders are gathered first and removed after the walk, so that the directory does not change
  // under its iterator.
  std::vector<fs::path> doomed;
  // An error while stepping ends the loop through `ec`, which is reported after it and before
  // anything is removed.
  for (fs::directory_iterator it(gens, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) {
      if (type_ec) return Err{type_ec.message()};
      continue;
    }
    std::string name = it->path().filename().string();
    // Goes without a look at its marker or at the current pointer.
    if (name.ends_with(".build")) {
      doomed.push_back(it->path());
      continue;
    }
    // Folders with other names are not generations and are left alone.
    if (!is_hex_id(name, 32)) continue;
    if (lower_id(name) == current) continue;
    // A missing or unreadable marker counts the same as another process's token: the folder is not
    // retained.
    auto token = read_file_within(it->path() / ".retain", 64, "retain token exceeds hard limit");
    if (token && *token == retain_token()) continue;
    doomed.push_back(it->path());
  }
  if (ec) return Err{os_error_text(ec.value())};
  // The first removal that fails ends the sweep; the remaining folders wait for a later one.
  for (const auto& path : doomed) {
    fs::remove_all(path, ec);
    if (ec) return Err{os_error_text(ec.value())};
  }
  return {};
}

}  // namespace qd::history
