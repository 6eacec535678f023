/*
 * Shared groundwork for importing command-line agent sessions into runs: reading line-based logs
 * from a byte offset, storing events exactly once, and finding which sessions already have a run.
 * An import takes the lock of its key, loads the source keys recorded earlier, and passes each
 * source line's events to `store_line_events`, which writes them to the run and records their keys
 * in the index that `load_import_keys` reads. The writer must be opened before it is appended to,
 * and flushed before its entries are read back. The map of imported sessions is cached for the
 * whole process behind a mutex.
 */
#include "storage/cli_import/import_common.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/dirs.hpp"
#include "storage/events.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "quillmoor_desktop_lib::storage::cli_sessions";
// The cached session map is reused for less than this long, so a change made without
// `invalidate_imported_index` can stay unseen for up to 30 seconds.
constexpr auto kIndexAge = std::chrono::seconds(30);

OJson opt_text(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }

bool contains_quoted(std::string_view line, std::string_view word) {
  std::string quoted = "\"";
  quoted += word;
  quoted += '"';
  return line.find(quoted) != std::string_view::npos;
}

// The bus event of a log line: its "event" member when that is an object, else the line itself.
const Json* event_of_line(const Json& line) {
  if (!line.is_object()) return nullptr;
  auto it = line.find("event");
  // The returned pointer looks into `line`, so it must not outlive the parsed value.
  if (it != line.end() && it->is_object()) return &*it;
  return &line;
}

// Calls `on_event` for each log event of the given type, starting at byte offset `from`, which
// must be the start of a line. Unreadable lines are passed over, and a failed read ends the walk
// without an error, so a missing log simply yields no events.
template <class F>
void for_each_log_event(std::string_view run_id, std::string_view type, uint64_t from, F&& on_event) {
  auto path = events_path(run_id);
  (void)read_complete_lines(path, from, [&](std::string_view line, uint64_t) {
    // A plain text search rejects most unrelated lines before the costlier parse. A hit proves
    // little, since the quoted word may stand in any string of the line, so the parsed "type"
    // member is compared again below.
    if (!contains_quoted(line, type) || !is_valid_utf8(line)) return true;
    auto parsed = parse_json(line);
    if (!parsed) return true;
    const Json* ev = event_of_line(*parsed);
    if (ev && json_string_or(*ev, "type", "") == type) on_event(*ev);
    return true;
  });
}

// `mutex` guards both other members. `built` means something only while `map` is set, which is why
// readers test `map` first.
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

// Optional texts are written as null when absent, so those members are present in every session;
// `rolloutPaths` is left out altogether when empty.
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
    o["model"] = opt_text(s.model);
    o["cliVersion"] = opt_text(s.cli_version);
    o["fileSize"] = s.file_size;
    o["filePath"] = s.file_path;
    if (!s.rollout_paths.empty()) o["rolloutPaths"] = s.rollout_paths;
    o["hasSubagents"] = s.has_subagents;
    o["alreadyImported"] = s.already_imported;
    o["existingRunId"] = opt_text(s.existing_run_id);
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

// A sync without a new watermark leaves `newWatermark` out instead of writing null, and
// `newRollouts` is likewise left out when empty.
OJson sync_result_to_json(const SyncResult& r) {
  OJson out = OJson::object();
  out["newEvents"] = r.new_events;
  if (r.new_watermark) {
    OJson w = OJson::object();
    w["offset"] = r.new_watermark->offset;
    w["mtimeNs"] = r.new_watermark->mtime_ns;
    w["fileSize"] = r.new_watermark->file_size;
    w["lastUuid"] = opt_text(r.new_watermark->last_uuid);
    out["newWatermark"] = std::move(w);
  }
  if (!r.new_rollouts.empty()) out["newRollouts"] = r.new_rollouts;
  out["usageIncomplete"] = r.usage_incomplete;
  return out;
}

// Keeps 12 hex digits, which is 48 bits of the digest: enough for a label, but not a guarantee
// that two texts differ.
std::string short_hash(std::string_view text) { return sha256_hex(text).substr(0, 12); }

std::string truncate_preview(std::string_view text) {
  if (text.size() <= kPromptPreviewBytes) return std::string(text);
  // The cut is made first and the dots added after it, so the dots do not count towards
  // `kPromptPreviewBytes`.
  std::string out(utf8_prefix(text, kPromptPreviewBytes));
  out += "...";
  return out;
}

// Returns 0 when the file cannot be examined, leaving `*size` as it was. A time before 1970 also
// gives 0, but by then the size has been set. For example, 2 seconds and 5 nanoseconds give
// 2000000005.
uint64_t mtime_ns_of_path(const std::filesystem::path& p, uint64_t* size) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  if (size) *size = static_cast<uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

// Finds the first occurrence of `needle` at or after `from`, like `string_view::find`, but tests
// 16 start positions at a time by comparing two bytes of the needle and checks the whole needle
// only where both agree.
size_t find_in_line(std::string_view text, size_t from, std::string_view needle) {
  // The test of `from` must come before the subtraction, which would wrap around for an offset
  // past the end.
  if (needle.size() < 2 || from > text.size() || text.size() - from < needle.size()) return text.find(needle, from);
  using Bytes = char __attribute__((vector_size(16)));
  // Quotes are frequent in JSON text and make poor probes, so the first and last other bytes are
  // used. For `"type"` these are `t` at 1 and `e` at 4. A needle with fewer than two such
  // positions, such as `"a"`, falls back to its two end bytes.
  size_t a = needle.find_first_not_of('"'), b = needle.find_last_not_of('"');
  if (a == std::string_view::npos || a == b) {
    a = 0;
    b = needle.size() - 1;
  }
  // The number of positions where the needle still fits: 95 for a text of 100 bytes and a needle
  // of 6.
  const size_t starts = text.size() - needle.size() + 1;
  const Bytes want_a = Bytes{} + needle[a], want_b = Bytes{} + needle[b];
  size_t i = from;
  // This bound also keeps both 16-byte loads inside the text: `b` is at most the needle size less
  // one, so `i + b + 16` never exceeds the text size.
  for (; i + 16 <= starts; i += 16) {
    Bytes x, y;
    std::memcpy(&x, text.data() + i + a, 16);
    std::memcpy(&y, text.data() + i + b, 16);
    const Bytes hits = (x == want_a) & (y == want_b);
    uint64_t words[2];
    std::memcpy(words, &hits, 16);
    if ((words[0] | words[1]) == 0) continue;
    // Positions are tried in rising order, so the leftmost match wins.
    for (size_t k = 0; k < 16; ++k)
      if (hits[k] && std::memcmp(text.data() + i + k, needle.data(), needle.size()) == 0) return i + k;
  }
  // Fewer than 16 start positions remain here, too few for a full block, so they are tested one at
  // a time.
  for (; i < starts; ++i)
    if (std::memcmp(text.data() + i, needle.data(), needle.size()) == 0) return i;
  return std::string_view::npos;
}

// Runs `work` once for each index below `count` and returns when all are done. The calls may
// overlap and come in no fixed order, so `work` must synchronise whatever it shares beyond its own
// index.
void parallel_for(size_t count, const std::function<void(size_t)>& work) {
  // `hardware_concurrency` may return 0 when the number is unknown, hence the floor of one. A
  // count of 0 gives no threads and ends in the plain loop, which then does nothing.
  size_t threads = std::min<size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
  if (threads <= 1) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      // The atomic increment hands each index to one thread only, and a slow item does not hold
      // back the others.
      for (size_t i = next++; i < count; i = next++) work(i);
    });
  for (auto& th : pool) th.join();
}

// Sorts newest first and cuts the list to the limit; true means that some files were dropped.
// Files with equal times keep their incoming order, so the cut does not vary between runs over the
// same list.
bool keep_newest_candidates(std::vector<SessionFileCandidate>& files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.mtime_ns > b.mtime_ns; });
  if (files.size() <= kDiscoveryCandidateLimit) return false;
  files.resize(kDiscoveryCandidateLimit);
  return true;
}

// Hands each newline-terminated line to `on_line` with its file offset and returns the offset just
// after the last line handed over. An unfinished last line is not reported, so a later call from
// the returned offset reads it whole once its newline is there. `start` must be the beginning of a
// line, and the view is valid only during the callback.
Result<uint64_t> read_complete_lines(const std::filesystem::path& path, uint64_t start,
                                     const std::function<bool(std::string_view, uint64_t)>& on_line, size_t chunk_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errf("open: {}", os_error_text(errno));
  // Not zeroed: the reads fill what is used, and most reads of discovery take a few lines of one chunk.
  std::unique_ptr<char[]> buffer(new char[chunk_size]);
  std::string partial;
  uint64_t pos = start;       // file position of the next byte read
  uint64_t line_start = start;
  bool stopped = false;
  while (!stopped) {
    ssize_t n = ::pread(fd, buffer.get(), chunk_size, static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // `close` may change `errno`, so it is saved first.
      int e = errno;
      ::close(fd);
      return errf("read: {}", os_error_text(e));
    }
    if (n == 0) break;
    std::string_view chunk(buffer.get(), static_cast<size_t>(n));
    size_t from = 0;
    for (size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n', from)) {
      std::string_view line;
      // A line lying within one chunk is passed without copying; only one that crosses a chunk
      // border is put together in `partial`.
      if (partial.empty()) {
        line = chunk.substr(from, nl - from);
      } else {
        partial.append(chunk.substr(from, nl - from));
        line = partial;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      uint64_t this_start = line_start;
      // With a start of 100 and a first chunk `ab\ncd`, the newline at 2 moves the line start to
      // 103 and `cd` is kept. The next chunk begins at 105, and `e\n` completes `cde`, reported at
      // 103, with the next line at 107. A removed carriage return does not affect these offsets.
      line_start = pos + nl + 1;
      bool go_on = on_line(line, this_start);
      // Cleared only after the callback, because `line` may be a view of `partial`.
      partial.clear();
      from = nl + 1;
      if (!go_on) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
    partial.append(chunk.substr(from));
    pos += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return line_start;
}

ImportIndexWriter::~ImportIndexWriter() {
  if (file_) std::fclose(file_);
}

std::filesystem::path import_index_path(std::string_view run_id) { return run_dir(run_id) / "import-index.jsonl"; }

Status ImportIndexWriter::open(std::string_view run_id) {
  auto path = import_index_path(run_id);
  // Append mode keeps earlier entries, the mode gives a new file to its owner alone, and a
  // symbolic link in place of the index makes the open fail.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errf("open index: {}", os_error_text(errno));
  // On success the stream owns the descriptor and the destructor closes both; on failure it must
  // still be closed here.
  file_ = ::fdopen(fd, "a");
  if (!file_) {
    int e = errno;
    ::close(fd);
    return errf("open index: {}", os_error_text(e));
  }
  return {};
}

// Adds one JSON line, such as `{"imported_seq":7,"source_key":"v1:k#t#0"}`. The stream buffers it,
// so success here does not mean that it has reached the file; `flush` reports a late failure.
Status ImportIndexWriter::append(uint64_t seq, std::string_view key, const std::optional<std::string>& source_file) {
  std::string line = "{\"imported_seq\":" + std::to_string(seq);
  if (source_file) {
    line += ",\"source_file\":";
    append_json_string(line, *source_file);
  }
  line += ",\"source_key\":";
  append_json_string(line, key);
  line += "}\n";
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) return errf("write index: {}", os_error_text(errno));
  return {};
}

Status ImportIndexWriter::flush() {
  if (std::fflush(file_) != 0) return errf("flush index: {}", os_error_text(errno));
  return {};
}

// Blank or damaged lines are skipped, and an index that cannot be opened gives an empty set, so a
// first import needs no special case.
std::unordered_set<std::string> load_import_keys(std::string_view run_id, uint64_t from) {
  std::unordered_set<std::string> keys;
  (void)read_complete_lines(import_index_path(run_id), from, [&](std::string_view line, uint64_t) {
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
  for_each_log_event(run_id, "usage_update", from, [&](const Json& ev) {
    auto t = json_u64_member(ev, "turn_index");
    if (!t) return;
    StoredTurnUsage u;
    u.input = json_u64_member(ev, "input_tokens").value_or(0);
    u.output = json_u64_member(ev, "output_tokens").value_or(0);
    u.cache_read = json_u64_member(ev, "cache_read_tokens").value_or(0);
    u.cache_write = json_u64_member(ev, "cache_write_tokens").value_or(0);
    if (const Json* cost = json_member(ev, "total_cost_usd"); cost && cost->is_number()) u.cost = cost->get<double>();
    // Several events of one turn add up: inputs of 100 and 50 give 150. Missing token counts add
    // 0, and events without a turn index were left out above.
    add_stored_usage(turns[*t], u);
  });
  LOG_DEBUG(kLog, "[cli_sessions] loaded {} known usage turns for run {}", turns.size(), run_id);
  return turns;
}

bool is_stored_event_type(std::string_view type) { return is_served_bus_type(type); }

// Writes the events of one source line, skipping those whose key is already in `existing_keys`. It
// stops at the first write error, with earlier events left stored and counted.
Status store_line_events(EventWriter& writer, const std::string& run_id, std::vector<BusEvent>& events,
                         const std::string& line_key, std::string_view ts, ImportIndexWriter& index,
                         const std::unordered_set<std::string>* existing_keys, StoreCounters counters,
                         const std::optional<std::string>& source_file,
                         const std::function<std::optional<std::string>(const BusEvent&)>& filter) {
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
    // The ordinal advances even for an event that is then found to be stored, so a repeated import
    // gives the same keys. Two events of type `t` on line `k` become `v1:k#t#0` and `v1:k#t#1`,
    // whether or not the first exists. Skipped events take no ordinal, so `filter` must decide the
    // same way each time.
    uint64_t ordinal = ordinals[type]++;
    std::string key = fmt::format("v1:{}#{}#{}", line_key, type, ordinal);
    if (existing_keys && existing_keys->count(key)) continue;
    // The event is written before its index entry because the entry needs the sequence number.
    auto seq = writer.write_bus_event_with_ts(run_id, ev, ts);
    if (!seq) return seq.err();
    if (auto st = index.append(*seq, key, source_file); !st) return st;
    ++*counters.events_imported;
  }
  return {};
}

// The zero bytes keep the parts apart: without them, `ab` with `c` and `a` with `bc` would give
// the same key.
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
    // Codex sessions are keyed with an empty folder, so a lookup must build its key in the same
    // way. When two runs share a key, the one listed later replaces the earlier.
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
  // The scan reads the metadata of each run, so it is done without the mutex, and other callers
  // are not held up by it.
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
  slot.map.reset();
  LOG_DEBUG(kLog, "[cli_sessions] imported-index cache invalidated");
}

// Returns once the caller holds the mutex of `key`, so work under one key runs one at a time while
// other keys proceed. The registry holds weak pointers only; the returned value keeps the mutex
// alive.
ImportKeyLock lock_import_key(const std::string& key) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[key];
    m = slot.lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      slot = m;
    }
    // Drops entries that nobody holds or waits for. The entry just used survives because `m` still
    // owns its mutex.
    if (registry.size() > 256) std::erase_if(registry, [](const auto& kv) { return kv.second.expired(); });
  }
  // Waiting happens after the registry mutex is released; otherwise one busy key would block
  // callers of all the others.
  ImportKeyLock out{m, std::unique_lock<std::mutex>(*m)};
  return out;
}

Result<std::filesystem::path> validate_session_file(const std::filesystem::path& path,
                                                    const std::optional<std::filesystem::path>& root,
                                                    std::string_view outside) {
  std::error_code ec;
  // Both paths are resolved before they are compared, so symbolic links and `..` cannot hide where
  // the file really lies.
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return errf("canonicalize failed: {}", ec.message());
  if (!root) return Err{"cannot determine home dir"};
  auto canonical_root = std::filesystem::canonical(*root, ec);
  if (ec) return errf("canonicalize failed: {}", ec.message());
  // Comparing by path components matters: `/r/ab/x.jsonl` is not inside `/r/a`, though the text
  // begins alike. Its relative path starts with `..` and is refused.
  auto rel = canonical.lexically_relative(canonical_root);
  if (rel.empty() || *rel.begin() == "..")
    return errf("path {} is outside {}", lossy_utf8(canonical.string()), outside);
  // The extension tested is that of the resolved file, not of a link leading to it.
  if (canonical.extension() != ".jsonl") return Err{"file is not .jsonl"};
  return canonical;
}

std::string elapsed_text(std::chrono::steady_clock::time_point t0) {
  return fmt::format("{:.3f}ms",
                     std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
}

// Deletes the run's folder with all its contents; a failure is ignored, so callers cannot tell
// whether anything remains.
void remove_run_folder(std::string_view run_id) {
  std::error_code ec;
  std::filesystem::remove_all(run_dir(run_id), ec);
}

}  // namespace qd
