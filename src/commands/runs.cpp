#include "commands/runs.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "agent/process/process_map.hpp"
#include "agent/session/session_handle.hpp"
#include "commands/app_state.hpp"
#include "storage/dirs.hpp"
#include "storage/events.hpp"
#include "storage/settings.hpp"
#include "storage/uploads.hpp"
#include "util/fs.hpp"
#include "util/json_simd.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::runs";
constexpr size_t kPreviewChars = 100;
constexpr auto kStaleEmptyRunAge = std::chrono::seconds(7200);

std::atomic<CodexAppServerProbe> g_codex_probe{nullptr};

// The byte sequences that mark a counted message line: the bus lines of user_message and
// message_complete, and the legacy user and assistant lines. Matched on the raw text, quotes included.
constexpr std::string_view kMessageMarkers[] = {
    "\"user_message\"",
    "\"message_complete\"",
    "\"type\":\"user\"",
    "\"type\":\"assistant\"",
};

// Lines holding at least one marker. Each marker is searched through the text once; after a hit the
// rest of its line is skipped, so a line counts once however many markers it holds.
uint32_t count_message_lines(std::string_view text) {
  constexpr size_t kMarkers = std::size(kMessageMarkers);
  size_t next[kMarkers];
  auto find_from = [&](size_t marker, size_t pos) {
    auto m = kMessageMarkers[marker];
    if (pos >= text.size()) return std::string_view::npos;
    const void* hit = ::memmem(text.data() + pos, text.size() - pos, m.data(), m.size());
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
  };
  for (size_t m = 0; m < kMarkers; ++m) next[m] = find_from(m, 0);
  uint32_t count = 0;
  for (;;) {
    size_t first = *std::min_element(next, next + kMarkers);
    if (first == std::string_view::npos) return count;
    ++count;
    size_t line_end = text.find('\n', first);
    size_t resume = line_end == std::string_view::npos ? text.size() : line_end + 1;
    for (size_t m = 0; m < kMarkers; ++m)
      if (next[m] < resume) next[m] = find_from(m, resume);
  }
}

// The last `n` non-blank lines (trimmed), oldest first.
std::vector<std::string_view> last_nonblank_lines(std::string_view text, size_t n) {
  std::vector<std::string_view> lines;
  size_t end = text.size();
  while (lines.size() < n && end > 0) {
    size_t start = text.rfind('\n', end - 1);
    size_t begin = start == std::string_view::npos ? 0 : start + 1;
    auto line = trim(text.substr(begin, end - begin));
    if (!line.empty()) lines.push_back(line);
    if (start == std::string_view::npos) break;
    end = start;
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

struct LogActivity {
  std::optional<std::string> last_activity;
  std::optional<std::string> preview;
};

// Last activity and preview from the tail of a log; later lines override earlier ones.
LogActivity activity_from_tail(std::string_view text) {
  LogActivity out;
  for (auto line : last_nonblank_lines(text, 5)) {
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) continue;
    const Json& obj = *parsed;
    auto bus = obj.find("_bus");
    if (bus != obj.end() && bus->is_boolean() && bus->get<bool>()) {
      if (auto ts = json_string_member(obj, "ts")) out.last_activity = *ts;
      auto event = obj.find("event");
      if (event == obj.end() || !event->is_object()) continue;
      auto type = json_string_member(*event, "type");
      if (!type || (*type != "message_complete" && *type != "user_message")) continue;
      if (auto text_member = json_string_member(*event, "text")) out.preview = preview_text(*text_member);
      continue;
    }
    if (auto ts = json_string_member(obj, "timestamp")) out.last_activity = *ts;
    auto type = json_string_member(obj, "type");
    if (!type || (*type != "assistant" && *type != "user")) continue;
    auto payload = obj.find("payload");
    if (payload == obj.end() || !payload->is_object()) continue;
    if (auto text_member = json_string_member(*payload, "text")) out.preview = preview_text(*text_member);
  }
  return out;
}

bool is_stale_empty_run(const RunMeta& meta, uint32_t message_count, std::chrono::system_clock::time_point now) {
  if (message_count != 0 || is_active(meta.status)) return false;
  auto started = parse_rfc3339(meta.started_at);
  if (!started) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *started) >= kStaleEmptyRunAge;
}

bool is_folder_entry(const DirEntry& entry) {
  if (entry.type == DT_DIR) return true;
  if (entry.type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(entry.dir_fd, std::string(entry.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode);
}

}  // namespace

std::string preview_text(std::string_view text) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kPreviewChars) return std::string(text.substr(0, i)) + "...";
    ++chars;
  }
  return std::string(text);
}

RunSummary run_summary_from_meta(const RunMeta& meta, std::optional<std::string> last_activity,
                                 std::optional<uint32_t> message_count, std::optional<std::string> preview) {
  RunSummary s;
  s.id = meta.id;
  s.prompt = meta.prompt;
  s.cwd = meta.cwd;
  s.agent = meta.agent;
  s.auth_mode = meta.auth_mode;
  s.status = meta.status;
  s.started_at = meta.started_at;
  s.ended_at = meta.ended_at;
  s.exit_code = meta.exit_code;
  s.error_message = meta.error_message;
  s.last_activity_at = std::move(last_activity);
  s.message_count = message_count;
  s.last_message_preview = std::move(preview);
  s.session_id = meta.session_id;
  s.result_subtype = meta.result_subtype;
  s.model = meta.model;
  s.parent_run_id = meta.parent_run_id;
  s.name = meta.name;
  s.remote_host_name = meta.remote_host_name;
  s.remote_cwd = meta.remote_cwd;
  s.platform_id = meta.platform_id;
  s.platform_base_url = meta.platform_base_url;
  s.source = meta.source;
  s.cli_import_watermark = meta.cli_import_watermark;
  s.cli_session_path = meta.cli_session_path;
  s.cli_usage_incomplete = meta.cli_usage_incomplete;
  s.no_session_persistence = meta.no_session_persistence;
  s.execution_path = uses_pipe_exec(meta) ? ExecutionPath::PipeExec : ExecutionPath::SessionActor;
  s.conversation_ref = resume_conversation_ref(meta);
  return s;
}

OJson watermark_to_json(const std::optional<ImportWatermark>& w) {
  if (!w) return OJson(nullptr);
  OJson out = OJson::object();
  out["offset"] = w->offset;
  out["mtimeNs"] = w->mtime_ns;
  out["fileSize"] = w->file_size;
  out["lastUuid"] = w->last_uuid ? OJson(*w->last_uuid) : OJson(nullptr);
  return out;
}

namespace {

// Both encoders write the same members; only the container type (declared or sorted order) differs.
template <class J>
J summary_object(const RunSummary& s) {
  J out = J::object();
  auto put_opt = [&out](const char* key, const auto& v) {
    if (v) out[key] = *v;
  };
  out["id"] = s.id;
  out["prompt"] = s.prompt;
  out["cwd"] = s.cwd;
  out["agent"] = s.agent;
  out["auth_mode"] = s.auth_mode;
  out["status"] = std::string(run_status_text(s.status));
  out["started_at"] = s.started_at;
  put_opt("ended_at", s.ended_at);
  put_opt("exit_code", s.exit_code);
  put_opt("error_message", s.error_message);
  put_opt("last_activity_at", s.last_activity_at);
  put_opt("message_count", s.message_count);
  put_opt("last_message_preview", s.last_message_preview);
  put_opt("session_id", s.session_id);
  put_opt("result_subtype", s.result_subtype);
  put_opt("model", s.model);
  put_opt("parent_run_id", s.parent_run_id);
  put_opt("name", s.name);
  put_opt("remote_host_name", s.remote_host_name);
  put_opt("remote_cwd", s.remote_cwd);
  put_opt("platform_id", s.platform_id);
  put_opt("platform_base_url", s.platform_base_url);
  if (s.source) out["source"] = std::string(run_source_text(*s.source));
  if (s.cli_import_watermark) out["cli_import_watermark"] = J(watermark_to_json(s.cli_import_watermark));
  put_opt("cli_session_path", s.cli_session_path);
  put_opt("cli_usage_incomplete", s.cli_usage_incomplete);
  out["no_session_persistence"] = s.no_session_persistence;
  out["execution_path"] = std::string(execution_path_text(s.execution_path));
  if (s.conversation_ref) {
    J ref = J::object();
    ref["kind"] = std::string(conversation_kind_text(s.conversation_ref->kind));
    ref["id"] = s.conversation_ref->id;
    out["conversation_ref"] = std::move(ref);
  }
  return out;
}

}  // namespace

OJson run_summary_to_json(const RunSummary& s) { return summary_object<OJson>(s); }
Json run_summary_to_value(const RunSummary& s) { return summary_object<Json>(s); }

std::optional<RunSummary> summarize_run_folder(std::string_view meta_text, const std::string* events_text,
                                               std::chrono::system_clock::time_point now) {
  auto meta = parse_run_meta(meta_text);
  if (!meta || meta->deleted_at) return std::nullopt;
  uint32_t count = 0;
  LogActivity activity;
  if (events_text && is_valid_utf8(*events_text)) {
    count = count_message_lines(*events_text);
    activity = activity_from_tail(*events_text);
  }
  if (is_stale_empty_run(*meta, count, now)) return std::nullopt;
  return run_summary_from_meta(*meta, std::move(activity.last_activity), count, std::move(activity.preview));
}

namespace {

// ---- The listing's memory of each run folder ----
// A run's summary is kept between listings with the identity, size and times of its two files; while
// they are unchanged the summary and its reply text are reused, and a log that only grew is read from
// where the last reading stopped. Only whether a run is a stale empty one depends on the time, and is
// decided again at every listing.

// File times come from a clock that advances in ticks of a few milliseconds: two versions of a file
// written within one tick can carry the same stamp. A file changed this recently is read again at
// every listing; one changed longer ago cannot be rewritten with its old stamp.
std::atomic<int64_t> g_settle_ns{2'000'000'000};

bool is_settled(const FileStamp& stamp, int64_t now_ns) {
  return now_ns - std::max(stamp.mtime_ns, stamp.ctime_ns) > g_settle_ns.load(std::memory_order_relaxed);
}


// What the last lines of a log say for the listing (see activity_from_tail): each may give the time
// of the last activity and a preview; a later line overrides an earlier one.
struct LineActivity {
  std::optional<std::string> last_activity;
  std::optional<std::string> preview;
};

LineActivity line_activity(std::string_view line) {
  LineActivity out;
  auto parsed = simd::parse_json(line);
  if (!parsed || !parsed->is_object()) return out;
  const Json& obj = *parsed;
  auto bus = obj.find("_bus");
  if (bus != obj.end() && bus->is_boolean() && bus->get<bool>()) {
    if (auto ts = json_string_member(obj, "ts")) out.last_activity = *ts;
    auto event = obj.find("event");
    if (event == obj.end() || !event->is_object()) return out;
    auto type = json_string_member(*event, "type");
    if (!type || (*type != "message_complete" && *type != "user_message")) return out;
    if (auto text_member = json_string_member(*event, "text")) out.preview = preview_text(*text_member);
    return out;
  }
  if (auto ts = json_string_member(obj, "timestamp")) out.last_activity = *ts;
  auto type = json_string_member(obj, "type");
  if (!type || (*type != "assistant" && *type != "user")) return out;
  auto payload = obj.find("payload");
  if (payload == obj.end() || !payload->is_object()) return out;
  if (auto text_member = json_string_member(*payload, "text")) out.preview = preview_text(*text_member);
  return out;
}

constexpr size_t kTailLines = 5;

// The activity of the last non-blank lines of `text`, oldest first, appended to `out` (which keeps at
// most kTailLines).
void add_tail_activity(std::string_view text, std::vector<LineActivity>& out) {
  auto lines = last_nonblank_lines(text, kTailLines);
  if (lines.size() >= kTailLines) out.clear();
  for (auto line : lines) out.push_back(line_activity(line));
  if (out.size() > kTailLines) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kTailLines));
}

// Bytes kept from the end of the whole lines read, to notice a log rewritten in place rather than grown.
constexpr size_t kCheckBytes = 64;

// What has been read of one log: its whole lines up to `whole_end`.
struct LogReading {
  FileStamp stamp;
  uint64_t whole_end = 0;
  std::string last_bytes;  // the last kCheckBytes bytes before whole_end
  uint32_t whole_count = 0;
  bool whole_valid = true;
  std::vector<LineActivity> whole_tail;  // of the last kTailLines non-blank whole lines
};

struct RunListing {
  std::optional<FileStamp> meta_stamp;
  std::optional<RunSummary> summary;  // none: the record does not read, or the run is deleted
  std::optional<std::chrono::system_clock::time_point> started;
  std::optional<LogReading> log;  // none: no log, or one that cannot be read
  std::string reply;               // run_summary_to_json of the summary, written
  uint64_t seen = 0;               // the listing that last met the folder
};

struct ListingCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<RunListing>> runs;
  uint64_t generation = 0;
};

ListingCache& listing_cache() {
  static ListingCache cache;
  return cache;
}

// Brings `reading` up to the current log; false when the log cannot be read (then it counts as none).
// A log that is the same file and only grew is read from where the whole lines ended.
bool refresh_log(int fd, const FileStamp& stamp, std::optional<LogReading>& reading, uint32_t& count,
                 bool& valid, std::vector<LineActivity>& tail) {
  const bool grew = reading && reading->stamp.dev == stamp.dev && reading->stamp.ino == stamp.ino &&
                    stamp.size >= reading->whole_end;
  if (!grew) reading = LogReading{};
  reading->stamp = stamp;
  const uint64_t size = stamp.size;
  // Read from a little before where the whole lines ended, to see that they are still there.
  const uint64_t check_from = reading->whole_end - reading->last_bytes.size();
  std::string text(size - check_from, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(check_from + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      reading.reset();
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  if (std::string_view(text).substr(0, reading->last_bytes.size()) != reading->last_bytes) {
    // Rewritten rather than grown: read it whole.
    reading = LogReading{};
    return refresh_log(fd, stamp, reading, count, valid, tail);
  }
  std::string_view fresh = std::string_view(text).substr(reading->last_bytes.size());
  const size_t last_nl = fresh.rfind('\n');
  const std::string_view whole = last_nl == std::string_view::npos ? std::string_view{} : fresh.substr(0, last_nl + 1);
  const std::string_view partial = fresh.substr(whole.size());
  if (!whole.empty()) {
    reading->whole_end += whole.size();
    const std::string_view kept = std::string_view(text).substr(0, reading->last_bytes.size() + whole.size());
    reading->last_bytes.assign(kept.substr(kept.size() - std::min(kept.size(), kCheckBytes)));
    reading->whole_count += count_message_lines(whole);
    reading->whole_valid = reading->whole_valid && is_valid_utf8(whole);
    add_tail_activity(whole, reading->whole_tail);
  }
  // The line after the last newline may still be growing: it counts now and is read again next time.
  valid = reading->whole_valid && is_valid_utf8(partial);
  count = reading->whole_count + count_message_lines(partial);
  tail = reading->whole_tail;
  add_tail_activity(partial, tail);
  return true;
}

void render_reply(RunListing& run) {
  run.reply.clear();
  if (run.summary) run.reply = dump_compact(run_summary_to_json(*run.summary));
}

// The entry of one run folder as the listing needs it now, reading only what changed.
std::shared_ptr<RunListing> refresh_run(int runs_fd, const std::string& name, std::shared_ptr<RunListing> cached,
                                        int64_t now_ns) {
  const std::string meta_rel = name + "/meta.json";
  const std::string events_rel = name + "/events.jsonl";
  struct stat meta_st {};
  struct stat events_st {};
  // A link in place of the record is never followed, and what is not a plain file is not kept.
  if (::fstatat(runs_fd, meta_rel.c_str(), &meta_st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(meta_st.st_mode))
    return nullptr;
  // A log that is no plain file reads as none, like one that cannot be read.
  const bool has_events = ::fstatat(runs_fd, events_rel.c_str(), &events_st, 0) == 0 && S_ISREG(events_st.st_mode);
  const FileStamp meta_stamp = file_stamp_of(meta_st);
  const FileStamp events_stamp = has_events ? file_stamp_of(events_st) : FileStamp{};
  const bool meta_same = cached && cached->meta_stamp == meta_stamp && is_settled(meta_stamp, now_ns);
  const bool events_same = cached && (cached->log ? has_events && cached->log->stamp == events_stamp : !has_events);
  if (meta_same && events_same && (!has_events || is_settled(events_stamp, now_ns))) return cached;

  auto run = std::make_shared<RunListing>();
  if (cached) *run = *cached;
  const bool meta_changed = !meta_same;
  if (meta_changed) {
    int fd = ::openat(runs_fd, meta_rel.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    struct stat st {};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
      text.resize(static_cast<size_t>(st.st_size));
      size_t got = 0;
      while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = n == 0;
          break;
        }
        got += static_cast<size_t>(n);
      }
      text.resize(got);
    }
    ::close(fd);
    if (!ok) return nullptr;
    run->meta_stamp = file_stamp_of(st);
    auto meta = parse_run_meta(text);
    run->summary.reset();
    run->started.reset();
    if (meta && !meta->deleted_at) {
      run->summary = run_summary_from_meta(*meta, std::nullopt, std::nullopt, std::nullopt);
      run->started = parse_rfc3339(meta->started_at);
    }
  }
  uint32_t count = 0;
  bool valid = false;
  std::vector<LineActivity> tail;
  bool readable = false;
  if (has_events) {
    int fd = ::openat(runs_fd, events_rel.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
      readable = refresh_log(fd, file_stamp_of(st), run->log, count, valid, tail);
    if (fd >= 0) ::close(fd);
  }
  if (!readable) run->log.reset();
  if (run->summary) {
    auto& s = *run->summary;
    s.message_count = readable && valid ? count : 0;
    s.last_activity_at.reset();
    s.last_message_preview.reset();
    if (readable && valid) {
      for (auto& line : tail) {
        if (line.last_activity) s.last_activity_at = line.last_activity;
        if (line.preview) s.last_message_preview = line.preview;
      }
    }
  }
  render_reply(*run);
  return run;
}

bool stale_empty(const RunListing& run, std::chrono::system_clock::time_point now) {
  const auto& s = *run.summary;
  if (s.message_count.value_or(0) != 0 || is_active(s.status) || !run.started) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *run.started) >= kStaleEmptyRunAge;
}

// A folder of the listing and what is kept of it; `fresh` is its entry as the listing needs it now.
struct PendingRun {
  std::string name;
  std::shared_ptr<RunListing> cached;
  std::shared_ptr<RunListing> fresh;
  bool refreshed = false;
};

// Refreshes every folder, on a few threads when there are many; each folder is refreshed on its own.
void refresh_runs(int runs_fd, std::vector<PendingRun>& pending, int64_t now_ns) {
  parallel_for_each_index(pending.size(), 512, 4, [&](size_t i) {
    auto& p = pending[i];
    if (!p.refreshed) p.fresh = refresh_run(runs_fd, p.name, p.cached, now_ns);
  });
}

// Every visible run, newest start first, from the runs folder and the kept summaries.
std::vector<std::shared_ptr<const RunListing>> visible_runs() {
  std::vector<std::shared_ptr<const RunListing>> out;
  const auto root = runs_dir();
  const auto now = std::chrono::system_clock::now();
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  auto& cache = listing_cache();
  std::lock_guard lock(cache.mutex);
  const uint64_t generation = ++cache.generation;
  std::vector<PendingRun> pending;
  int runs_fd = -1;
  for_each_dir_entry(root, [&](const DirEntry& entry) {
    if (!is_folder_entry(entry)) return;
    // The listing's own handle on the folder, which outlives the listing of its entries.
    if (runs_fd < 0) runs_fd = ::fcntl(entry.dir_fd, F_DUPFD_CLOEXEC, 0);
    std::string name(entry.name);
    auto it = cache.runs.find(name);
    pending.push_back({std::move(name), it == cache.runs.end() ? nullptr : it->second, nullptr});
    if (runs_fd < 0) {
      // Without a handle of its own (no descriptor to spare), each folder is read while it is listed.
      auto& p = pending.back();
      p.fresh = refresh_run(entry.dir_fd, p.name, p.cached, now_ns);
      p.refreshed = true;
    }
  });
  if (runs_fd >= 0) refresh_runs(runs_fd, pending, now_ns);
  if (runs_fd >= 0) ::close(runs_fd);
  // Applied in listing order, as the runs were found.
  for (auto& p : pending) {
    auto it = cache.runs.find(p.name);
    if (!p.fresh) {
      if (it != cache.runs.end()) cache.runs.erase(it);
      continue;
    }
    p.fresh->seen = generation;
    if (it == cache.runs.end()) cache.runs.emplace(std::move(p.name), p.fresh);
    else it->second = p.fresh;
    if (p.fresh->summary && !stale_empty(*p.fresh, now)) out.push_back(p.fresh);
  }
  std::erase_if(cache.runs, [generation](const auto& kv) { return kv.second->seen != generation; });
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a->summary->started_at > b->summary->started_at;
  });
  return out;
}

}  // namespace

std::vector<RunSummary> list_runs_worker() {
  std::vector<RunSummary> out;
  auto runs = visible_runs();
  out.reserve(runs.size());
  for (const auto& run : runs) out.push_back(*run->summary);
  return out;
}

RunListReply list_runs_reply_worker() {
  auto runs = visible_runs();
  size_t bytes = 2;
  for (const auto& run : runs) bytes += run->reply.size() + 1;
  RunListReply out;
  out.count = runs.size();
  out.text.reserve(bytes);
  out.text += '[';
  for (size_t i = 0; i < runs.size(); ++i) {
    if (i) out.text += ',';
    out.text += runs[i]->reply;
  }
  out.text += ']';
  return out;
}

void set_listing_settle_delay(std::chrono::nanoseconds delay) { g_settle_ns.store(delay.count()); }

void forget_run_listing() {
  auto& cache = listing_cache();
  std::lock_guard lock(cache.mutex);
  cache.runs.clear();
}

void set_codex_app_server_probe(CodexAppServerProbe probe) { g_codex_probe.store(probe); }

namespace cmd {

namespace {

Result<ExecutionPath> choose_execution_path(const StartRunArgs& args) {
  if (args.execution_path) return parse_execution_path(*args.execution_path);
  if (args.agent == "claude") return ExecutionPath::SessionActor;
  if (args.agent != "codex") return ExecutionPath::PipeExec;
  auto settings = load_settings();
  if (settings.user.codex_transport && *settings.user.codex_transport == "exec") return ExecutionPath::PipeExec;
  auto probe = g_codex_probe.load();
  return probe && probe() ? ExecutionPath::SessionActor : ExecutionPath::PipeExec;
}

}  // namespace

Result<RunSummary> start_run(const StartRunArgs& args) {
  LOG_DEBUG(kLog, "[runs] start_run: agent={}, model={}, remote={}, platform={}, path={}, prompt_len={}, cwd={}",
            args.agent, debug_optional(args.model), debug_optional(args.remote_host_name),
            debug_optional(args.platform_id), debug_optional(args.execution_path), args.prompt.size(), args.cwd);
  auto path = choose_execution_path(args);
  if (!path) return path.err();
  if (args.agent != "claude" && args.agent != "codex")
    return errf("unknown agent '{}': supported agents are 'claude' and 'codex'", args.agent);

  std::optional<std::string> remote_cwd;
  std::optional<RemoteHost> snapshot;
  if (args.remote_host_name) {
    auto settings = load_settings();
    const auto& hosts = settings.user.remote_hosts;
    auto host = std::find_if(hosts.begin(), hosts.end(),
                             [&](const RemoteHost& h) { return h.name == *args.remote_host_name; });
    if (host == hosts.end()) return errf("Remote host '{}' not found in settings", *args.remote_host_name);
    remote_cwd = (args.cwd.empty() || args.cwd == "/") ? host->remote_cwd : std::optional<std::string>(args.cwd);
    snapshot = clone_remote_host(*host);
  }

  auto id = uuid_v4();
  auto created = create_run(id, args.prompt, args.cwd, args.agent, args.model, std::nullopt, args.remote_host_name,
                            remote_cwd, snapshot, args.platform_id);
  if (!created) return created.err();
  RunMeta meta = std::move(*created);
  meta.execution_path = *path;
  if (auto saved = save_meta(meta); !saved) return saved.err();
  LOG_DEBUG(kLog, "[runs] start_run: created id={}", meta.id);
  return run_summary_from_meta(meta, std::nullopt, std::nullopt, std::nullopt);
}

Result<RunSummary> get_run(std::string_view id) {
  LOG_DEBUG(kLog, "[runs] get_run: id={}", id);
  auto meta = qd::get_run(id);
  if (!meta) return errf("Run {} not found", id);
  std::optional<std::string> last_activity;
  std::optional<std::string> preview;
  uint32_t count = 0;
  for (const auto& event : list_run_events(id, 0)) {
    last_activity = event.timestamp;
    if (event.type != RunEventType::User && event.type != RunEventType::Assistant) continue;
    ++count;
    if (!event.payload.is_object()) continue;
    if (auto text = json_string_member(event.payload, "text")) preview = preview_text(*text);
  }
  return run_summary_from_meta(*meta, std::move(last_activity), count, std::move(preview));
}

Task<Result<std::vector<RunSummary>>> list_runs(Runtime& rt) {
  std::optional<Result<std::vector<RunSummary>>> result;
  try {
    result.emplace(co_await run_blocking(rt, [] { return list_runs_worker(); }));
  } catch (const std::exception& e) {
    result.emplace(errf("list_runs task failed: {}", e.what()));
  }
  if (*result) LOG_DEBUG(kLog, "[runs] list_runs: count={}", (*result)->size());
  co_return std::move(*result);
}

Task<Result<OJson>> list_runs_reply(Runtime& rt) {
  std::optional<Result<RunListReply>> result;
  try {
    result.emplace(co_await run_blocking(rt, [] { return list_runs_reply_worker(); }));
  } catch (const std::exception& e) {
    result.emplace(errf("list_runs task failed: {}", e.what()));
  }
  if (!*result) co_return (*result).err();
  LOG_DEBUG(kLog, "[runs] list_runs: count={}", (*result)->count);
  co_return raw_json((*result)->text);
}

Status rename_run(std::string_view id, std::string_view name) {
  LOG_DEBUG(kLog, "[runs] rename_run: id={}, name={}", id, name);
  LOG_DEBUG("storage::runs", "[storage/runs] rename_run: id={}, name={}", id, name);
  if (!is_valid_run_id(id)) return errf("Run {} not found", id);
  auto guard = RunMetaLock::lock(run_meta_lock(id));
  if (!guard) return guard.err();
  auto meta = qd::get_run(id);
  if (!meta) return errf("Run {} not found", id);
  meta->name = name.empty() ? std::nullopt : std::optional<std::string>(name);
  return save_meta(*meta);
}

Status update_run_model(std::string_view id, std::string_view model) {
  LOG_DEBUG(kLog, "[runs] update_run_model: id={}, model={}", id, model);
  return qd::update_run_model(id, model);
}

Result<uint32_t> soft_delete_runs(const std::vector<std::string>& ids) {
  LOG_DEBUG(kLog, "[cmd/runs] soft_delete_runs: ids={}", debug_list(ids));
  std::vector<std::string_view> unique;
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids)
    if (seen.insert(id).second) unique.push_back(id);

  // The checks, in list order; the first failure ends the command before anything is written.
  auto check = [&](std::vector<RunMeta>* kept) -> Status {
    for (auto id : unique) {
      auto meta = read_run_meta(id);
      if (!meta) return errf("Run {} not found", id);
      if (meta->deleted_at) continue;
      if (is_active(meta->status)) return errf("Cannot delete: run {} is still active", id);
      if (kept) kept->push_back(std::move(*meta));
    }
    return {};
  };
  // A first pass without locks: a list that fails (ids that name no run among them) takes no lock at
  // all, so no caller can fill the lock table with ids of its own making.
  if (auto st = check(nullptr); !st) return st.err();

  // Every run lock is taken before the checks that count and in sorted order, so two overlapping
  // calls queue behind each other instead of each holding a lock the other waits for.
  std::vector<std::string_view> lock_order(unique);
  std::sort(lock_order.begin(), lock_order.end());
  std::vector<RunMetaLock::Guard> guards;
  for (auto id : lock_order) {
    auto guard = RunMetaLock::lock(run_meta_lock(id));
    if (!guard) return guard.err();
    guards.push_back(std::move(*guard));
  }

  std::vector<RunMeta> kept;
  if (auto st = check(&kept); !st) return st.err();

  const auto deleted_at = now_rfc3339();
  for (size_t i = 0; i < kept.size(); ++i) {
    RunMeta marked = kept[i];
    marked.deleted_at = deleted_at;
    auto saved = save_meta(marked);
    if (saved) continue;
    for (size_t k = 0; k <= i; ++k) (void)save_meta(kept[k]);
    return errf("Failed to delete run {}: {}. Rollback attempted.", kept[i].id, saved.error());
  }
  // Files attached to a deleted run's messages go with it.
  for (const auto& meta : kept)
    if (auto removed = remove_run_uploads(meta.id); !removed)
      LOG_WARN(kLog, "[cmd/runs] failed to remove uploads of run {}: {}", meta.id, removed.error());
  LOG_DEBUG("storage::runs", "[storage/runs] soft_delete_runs: deleted {} runs", kept.size());
  return static_cast<uint32_t>(kept.size());
}

Task<Result<bool>> stop_run(Runtime& rt, std::string_view id, SessionMap& sessions, ProcessMap& processes) {
  std::string run_id(id);
  LOG_DEBUG(kLog, "[runs] stop_run: id={}", run_id);
  auto stopped = co_await stop_existing_actor(sessions, run_id);
  if (stopped && *stopped) {
    LOG_DEBUG(kLog, "[runs] stop_run: stopped actor session for id={}", run_id);
  } else {
    co_await stop_process(processes, run_id);
  }
  // Marks an active run stopped; a run that has already ended keeps its record.
  auto mark = [&run_id](RunMeta& meta) {
    if (!is_active(meta.status)) {
      LOG_DEBUG(kLog, "[runs] stop_run: id={} already {}, status kept", run_id, run_status_text(meta.status));
      return false;
    }
    meta.status = RunStatus::Stopped;
    meta.ended_at = now_rfc3339();
    meta.result_subtype.reset();
    meta.exit_code.reset();
    meta.error_message = "Stopped by user";
    return true;
  };
  auto outcome = co_await change_run_async(rt, run_id, std::move(mark));
  // A run without a visible record has nothing to mark: the stop itself succeeded.
  if (outcome && *outcome == RunChangeOutcome::NotFound) {
    LOG_WARN(kLog, "[runs] stop_run: failed to update status: Run {} not found", run_id);
    co_return true;
  }
  if (!outcome) {
    LOG_WARN(kLog, "[runs] stop_run: failed to update status: {}", outcome.error());
    co_return outcome.err();
  }
  co_return true;
}

}  // namespace cmd

namespace {

Result<OJson> start_run_command(AppState&, const CommandArgs& args) {
  cmd::StartRunArgs a;
  auto prompt = args.text("prompt");
  if (!prompt) return prompt.err();
  auto cwd = args.path("cwd");
  if (!cwd) return cwd.err();
  auto agent = args.text("agent");
  if (!agent) return agent.err();
  auto model = args.opt_text("model");
  if (!model) return model.err();
  auto remote = args.opt_text("remoteHostName");
  if (!remote) return remote.err();
  auto platform = args.opt_text("platformId");
  if (!platform) return platform.err();
  auto path = args.opt_text("executionPath");
  if (!path) return path.err();
  a.prompt = std::move(*prompt);
  a.cwd = std::move(*cwd);
  a.agent = std::move(*agent);
  a.model = std::move(*model);
  a.remote_host_name = std::move(*remote);
  a.platform_id = std::move(*platform);
  a.execution_path = std::move(*path);
  auto summary = cmd::start_run(a);
  if (!summary) return summary.err();
  return run_summary_to_json(*summary);
}

Result<OJson> get_run_command(AppState&, const CommandArgs& args) {
  auto id = args.text("id");
  if (!id) return id.err();
  auto summary = cmd::get_run(*id);
  if (!summary) return summary.err();
  return run_summary_to_json(*summary);
}

Task<Result<OJson>> list_runs_command(AppState& state, const CommandArgs&) {
  co_return co_await cmd::list_runs_reply(state.runtime);
}

Result<OJson> rename_run_command(AppState&, const CommandArgs& args) {
  auto id = args.text("id");
  if (!id) return id.err();
  auto name = args.text("name");
  if (!name) return name.err();
  if (auto st = cmd::rename_run(*id, *name); !st) return st.err();
  return OJson(nullptr);
}

Result<OJson> update_run_model_command(AppState&, const CommandArgs& args) {
  auto id = args.text("id");
  if (!id) return id.err();
  auto model = args.text("model");
  if (!model) return model.err();
  if (auto st = cmd::update_run_model(*id, *model); !st) return st.err();
  return OJson(nullptr);
}

Result<OJson> soft_delete_runs_command(AppState&, const CommandArgs& args) {
  auto ids = args.texts("ids");
  if (!ids) return ids.err();
  auto count = cmd::soft_delete_runs(*ids);
  if (!count) return count.err();
  return OJson(*count);
}

Task<Result<OJson>> stop_run_command(AppState& state, const CommandArgs& args) {
  auto id = args.text("id");
  if (!id) co_return id.err();
  auto stopped = co_await cmd::stop_run(state.runtime, *id, state.sessions, state.processes);
  if (!stopped) co_return stopped.err();
  co_return OJson(*stopped);
}

constexpr CommandSpec kRunsCommands[] = {
    {"start_run", start_run_command, nullptr},
    {"get_run", get_run_command, nullptr},
    {"list_runs", nullptr, list_runs_command},
    {"rename_run", rename_run_command, nullptr},
    {"update_run_model", update_run_model_command, nullptr},
    {"soft_delete_runs", soft_delete_runs_command, nullptr},
    {"stop_run", nullptr, stop_run_command},
};

}  // namespace

std::span<const CommandSpec> runs_commands() { return kRunsCommands; }

}  // namespace qd
