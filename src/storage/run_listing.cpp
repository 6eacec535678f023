#include "storage/run_listing.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "storage/dirs.hpp"
#include "storage/events.hpp"
#include "storage/reconcile.hpp"
#include "storage/run_tally.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/json_simd.hpp"
#include "util/parallel.hpp"
#include "util/spare_bytes.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace qd {

namespace {

constexpr auto kStaleEmptyRunAge = std::chrono::seconds(7200);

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

bool is_folder_entry(const DirEntry& entry) {
  if (entry.type == DT_DIR) return true;
  if (entry.type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(entry.dir_fd, std::string(entry.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode);
}

}  // namespace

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
  s.permission_mode = meta.permission_mode;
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
  put_opt("permission_mode", s.permission_mode);
  return out;
}

}  // namespace

OJson run_summary_to_json(const RunSummary& s) { return summary_object<OJson>(s); }
Json run_summary_to_value(const RunSummary& s) { return summary_object<Json>(s); }

namespace {

// ---- The listing's memory of each run folder ----
// A run's summary is kept between listings with the identity, size and times of its two files; while
// they are unchanged the summary and its reply text are reused, and a log that only grew is read from
// where the last reading stopped. Only whether a run is a stale empty one depends on the time, and is
// decided again at every listing.

// File times come from a clock that advances in ticks of a few milliseconds: two versions of a file
// written within one tick can carry the same stamp. A file changed this recently (the listing's
// `settle_ns`) is read again at every listing; one changed longer ago cannot be rewritten with its old
// stamp.
bool is_settled(const FileStamp& stamp, int64_t now_ns, int64_t settle_ns) {
  return now_ns - std::max(stamp.mtime_ns, stamp.ctime_ns) > settle_ns;
}

constexpr size_t kTailLines = 5;

// The activity of the last non-blank lines of `text`, oldest first, appended to `out` (which keeps at
// most kTailLines).
void add_tail_activity(std::string_view text, std::vector<LineActivity>& out) {
  auto lines = last_nonblank_lines(text, kTailLines);
  if (lines.size() >= kTailLines) out.clear();
  for (auto line : lines) out.push_back(stored_line_activity(line));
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

// Everything the process keeps of the listing: each folder's entry, and how long after its last change a
// file's stamp is trusted.
struct ListingCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<RunListing>> runs;
  uint64_t generation = 0;
  std::atomic<int64_t> settle_ns{2'000'000'000};
};

ListingCache& listing_cache() {
  static ListingCache cache;
  return cache;
}

// Counts whole lines of the log into `reading`.
void take_whole_lines(LogReading& reading, std::string_view whole) {
  reading.whole_count += count_message_lines(whole);
  reading.whole_valid = reading.whole_valid && is_valid_utf8(whole);
  add_tail_activity(whole, reading.whole_tail);
}

// What the log says with its last line, after the whole lines of `reading`.
void take_partial_line(const LogReading& reading, std::string_view partial, uint32_t& count, bool& valid,
                       std::vector<LineActivity>& tail) {
  valid = reading.whole_valid && is_valid_utf8(partial);
  count = reading.whole_count + count_message_lines(partial);
  tail = reading.whole_tail;
  add_tail_activity(partial, tail);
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
    take_whole_lines(*reading, whole);
  }
  // The line after the last newline may still be growing: it counts now and is read again next time.
  take_partial_line(*reading, partial, count, valid, tail);
  return true;
}

// What the summary shows of a log as `refresh_log` read it: nothing of a log that does not read or is
// not valid UTF-8 (a count of 0), else the message count and the tail's last activity and preview.
RunTally log_tally(bool readable, bool valid, uint32_t count, std::vector<LineActivity>&& tail) {
  RunTally tally;
  if (!readable || !valid) return tally;
  for (auto& line : tail) tally.take(std::move(line));
  tally.count = count;
  return tally;
}

void render_reply(RunListing& run) {
  run.reply.clear();
  if (run.summary) run.reply = dump_compact(run_summary_to_json(*run.summary));
}

// The entry of one run folder as the listing needs it now, reading only what changed.
std::shared_ptr<RunListing> refresh_run(int runs_fd, const std::string& name, std::shared_ptr<RunListing> cached,
                                        int64_t now_ns, int64_t settle_ns, bool& watchable) {
  const std::string meta_rel = name + "/meta.json";
  const std::string events_rel = name + "/events.jsonl";
  struct stat meta_st {};
  struct stat events_st {};
  watchable = false;
  // A link in place of the record is never followed, and what is not a plain file is not kept.
  if (::fstatat(runs_fd, meta_rel.c_str(), &meta_st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(meta_st.st_mode))
    return nullptr;
  // A log that is no plain file reads as none, like one that cannot be read. A link is followed.
  bool events_found = ::fstatat(runs_fd, events_rel.c_str(), &events_st, AT_SYMLINK_NOFOLLOW) == 0;
  const bool events_link = events_found && S_ISLNK(events_st.st_mode);
  if (events_link) events_found = ::fstatat(runs_fd, events_rel.c_str(), &events_st, 0) == 0;
  const bool has_events = events_found && S_ISREG(events_st.st_mode);
  // The folder's watch sees changes made through its own entries only: not those through another
  // link to the same file, nor those to a file a link points to.
  watchable = meta_st.st_nlink == 1 && !events_link && (!has_events || events_st.st_nlink == 1);
  const FileStamp meta_stamp = file_stamp_of(meta_st);
  const FileStamp events_stamp = has_events ? file_stamp_of(events_st) : FileStamp{};
  const bool meta_same = cached && cached->meta_stamp == meta_stamp && is_settled(meta_stamp, now_ns, settle_ns);
  const bool events_same = cached && (cached->log ? has_events && cached->log->stamp == events_stamp : !has_events);
  if (meta_same && events_same && (!has_events || is_settled(events_stamp, now_ns, settle_ns))) return cached;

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
    auto tally = log_tally(readable, valid, count, std::move(tail));
    s.message_count = tally.count;
    s.last_activity_at = std::move(tally.last_activity);
    s.last_message_preview = std::move(tally.preview);
  }
  render_reply(*run);
  return run;
}

bool stale_empty(const RunListing& run, std::chrono::system_clock::time_point now) {
  const auto& s = *run.summary;
  if (s.message_count.value_or(0) != 0 || is_active(s.status) || !run.started) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *run.started) >= kStaleEmptyRunAge;
}

// ---- Watching the runs folder ----
// A listing that stats every run's two files costs 20,000 path lookups at 10,000 runs, most of the
// warm listing's time. Where the kernel reports changes (inotify on a local file system), the runs
// folder and each run folder are watched, and a run whose folder reported nothing since its files were
// last read, and whose stamps were settled then, is taken as it was without a look at its files; the
// folder is read again only when an entry was added, removed or renamed in it. Every other case
// (no watch, a lost event queue, a folder replaced) falls back to the stamps.

// File systems whose changes all pass through this kernel, so that a watch sees every one.
bool reports_every_change(int fd) {
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) return false;
  switch (static_cast<unsigned long>(st.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

constexpr uint32_t kRootMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kRunMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

struct FolderWatch {
  int wd = -1;
  bool unchanged = false;  // nothing reported since the files were read, and their stamps were settled
};

class RunsFolderWatch {
 public:
  ~RunsFolderWatch() { reset(); }

  // Watching `root` (started when it is not yet); false when its changes cannot be watched.
  bool watch(const std::string& root) {
    if (notify_fd_ >= 0 && root == root_) {
      // The same folder still at that path (a folder above it may have been renamed).
      struct stat at_path {};
      if (::stat(root.c_str(), &at_path) == 0 && at_path.st_dev == root_dev_ && at_path.st_ino == root_ino_) return true;
    }
    reset();
    root_fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (root_fd_ < 0 || ::fstat(root_fd_, &st) != 0 || !reports_every_change(root_fd_)) return fail();
    notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_fd_ < 0) return fail();
    root_wd_ = ::inotify_add_watch(notify_fd_, root.c_str(), kRootMask);
    if (root_wd_ < 0) return fail();
    root_ = root;
    root_dev_ = st.st_dev;
    root_ino_ = st.st_ino;
    return true;
  }

  // Takes in what the kernel reported since the last listing; false when the watch was lost (the
  // folder itself removed or moved): then nothing is kept.
  bool take_reports() {
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(notify_fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buffer + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          forget_all_unchanged();
          continue;
        }
        if (ev->wd == root_wd_) {
          if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            reset();
            return false;
          }
          read_folder_ = true;
          // The entry may now be another folder: its watch no longer tells.
          if (ev->len > 0) drop(std::string(ev->name));
          continue;
        }
        auto it = names_.find(ev->wd);
        if (it == names_.end()) continue;
        auto& folder = folders_[it->second];
        folder.unchanged = false;
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(notify_fd_, ev->wd);
          folder.wd = -1;
          names_.erase(it);
        }
      }
    }
  }

  // The folder's entries must be read (the first listing, or one was added, removed or renamed).
  bool must_read_folder() const { return read_folder_; }
  // The run folders in listing order, as last read.
  const std::vector<std::string>& order() const { return order_; }
  // Takes the folder's entries as just read: the watches of folders gone are removed.
  void set_order(std::vector<std::string> order) {
    std::unordered_map<std::string, FolderWatch> kept;
    for (const auto& name : order) {
      auto it = folders_.find(name);
      kept.emplace(name, it == folders_.end() ? FolderWatch{} : it->second);
    }
    for (auto& [name, folder] : folders_)
      if (!kept.count(name) && folder.wd >= 0) {
        ::inotify_rm_watch(notify_fd_, folder.wd);
        names_.erase(folder.wd);
      }
    folders_ = std::move(kept);
    order_ = std::move(order);
    read_folder_ = false;
  }

  bool unchanged(const std::string& name) const {
    auto it = folders_.find(name);
    return it != folders_.end() && it->second.wd >= 0 && it->second.unchanged;
  }
  bool watched(const std::string& name) const {
    auto it = folders_.find(name);
    return it != folders_.end() && it->second.wd >= 0;
  }
  // Starts the watch of a run folder, before its files are read (any thread); -1 when refused.
  int add_watch(const std::string& name) const {
    return ::inotify_add_watch(notify_fd_, (root_ + "/" + name).c_str(), kRunMask);
  }
  // After a listing read the folder's files: whether they may be taken as they are next time.
  void note_read(const std::string& name, int new_wd, bool unchanged) {
    auto it = folders_.find(name);
    if (it == folders_.end()) return;
    if (new_wd >= 0) {
      it->second.wd = new_wd;
      names_[new_wd] = name;
    }
    it->second.unchanged = unchanged && it->second.wd >= 0;
  }
  int root_fd() const { return root_fd_; }

  void reset() {
    if (notify_fd_ >= 0) ::close(notify_fd_);
    if (root_fd_ >= 0) ::close(root_fd_);
    notify_fd_ = root_fd_ = root_wd_ = -1;
    root_.clear();
    folders_.clear();
    names_.clear();
    order_.clear();
    read_folder_ = true;
  }

 private:
  bool fail() {
    reset();
    return false;
  }
  void forget_all_unchanged() {
    read_folder_ = true;
    for (auto& [name, folder] : folders_) folder.unchanged = false;
  }
  void drop(const std::string& name) {
    auto it = folders_.find(name);
    if (it == folders_.end()) return;
    if (it->second.wd >= 0) {
      ::inotify_rm_watch(notify_fd_, it->second.wd);
      names_.erase(it->second.wd);
    }
    it->second = FolderWatch{};
  }

  std::string root_;
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  int root_fd_ = -1;
  int notify_fd_ = -1;
  int root_wd_ = -1;
  bool read_folder_ = true;
  std::unordered_map<std::string, FolderWatch> folders_;
  std::unordered_map<int, std::string> names_;
  std::vector<std::string> order_;
};

// A folder of the listing and what is kept of it; `fresh` is its entry as the listing needs it now.
struct PendingRun {
  std::string name;
  std::shared_ptr<RunListing> cached;
  std::shared_ptr<RunListing> fresh;
  bool refreshed = false;
  bool watchable = false;  // its files can be watched through its folder
  bool start_watch = false;
  int new_wd = -1;
};

// Refreshes every folder, on a few threads when there are many; each folder is refreshed on its own
// (its watch, when it needs one, started before its files are read).
void refresh_runs(int runs_fd, std::vector<PendingRun>& pending, int64_t now_ns, int64_t settle_ns,
                  const RunsFolderWatch* watch) {
  parallel_for_each_index(pending.size(), 512, 4, [&](size_t i) {
    auto& p = pending[i];
    if (p.refreshed) return;
    if (p.start_watch && watch) p.new_wd = watch->add_watch(p.name);
    p.fresh = refresh_run(runs_fd, p.name, p.cached, now_ns, settle_ns, p.watchable);
  });
}

// The watch of the runs folder, under the listing cache's lock.
RunsFolderWatch& runs_folder_watch() {
  static RunsFolderWatch watch;
  return watch;
}

// The run as listed: the kept entry says what its files say, and a status its record could not take is
// shown over it (never kept, since it is nowhere in the files the entry is checked against).
std::shared_ptr<const RunListing> with_unsaved_status(
    const std::shared_ptr<RunListing>& run, const std::vector<std::pair<std::string, UnsavedStatus>>& unsaved) {
  for (const auto& [id, status] : unsaved) {
    if (id != run->summary->id) continue;
    auto shown = std::make_shared<RunListing>(*run);
    overlay_unsaved_status(*shown->summary, status);
    render_reply(*shown);
    return shown;
  }
  return run;
}

bool log_settled(const RunListing& run, int64_t now_ns, int64_t settle_ns) {
  return !run.log || is_settled(run.log->stamp, now_ns, settle_ns);
}

// Every visible run, newest start first, from the runs folder and the kept summaries.
std::vector<std::shared_ptr<const RunListing>> visible_runs() {
  await_run_reconciliation();
  std::vector<std::shared_ptr<const RunListing>> out;
  const auto root = runs_dir();
  const auto now = std::chrono::system_clock::now();
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  auto& cache = listing_cache();
  std::lock_guard lock(cache.mutex);
  const uint64_t generation = ++cache.generation;
  const int64_t settle_ns = cache.settle_ns.load(std::memory_order_relaxed);
  auto& watch = runs_folder_watch();
  // Started before the folder is read, so that nothing changed after the reading goes unreported.
  bool watching_now = watch.watch(root.string());
  // A watch lost with its folder is started again on the folder now at that path.
  if (watching_now && !watch.take_reports()) watching_now = watch.watch(root.string());
  std::vector<PendingRun> pending;
  auto add_pending = [&](std::string name) {
    auto it = cache.runs.find(name);
    PendingRun p{std::move(name), it == cache.runs.end() ? nullptr : it->second, nullptr};
    if (watching_now && p.cached && watch.unchanged(p.name)) {
      p.fresh = p.cached;
      p.refreshed = true;
      p.watchable = true;
    }
    // Watched from its second listing on: a first listing of thousands of runs, which reads them all,
    // does not also pay for thousands of watches.
    p.start_watch = watching_now && p.cached && !p.refreshed && !watch.watched(p.name);
    pending.push_back(std::move(p));
  };
  int runs_fd = -1;
  if (watching_now && !watch.must_read_folder()) {
    for (const auto& name : watch.order()) add_pending(name);
    runs_fd = ::fcntl(watch.root_fd(), F_DUPFD_CLOEXEC, 0);
  } else {
    std::vector<std::string> order;
    for_each_dir_entry(root, [&](const DirEntry& entry) {
      if (!is_folder_entry(entry)) return;
      // The listing's own handle on the folder, which outlives the listing of its entries.
      if (runs_fd < 0) runs_fd = ::fcntl(entry.dir_fd, F_DUPFD_CLOEXEC, 0);
      if (watching_now) order.emplace_back(entry.name);
      add_pending(std::string(entry.name));
      if (runs_fd < 0) {
        // Without a handle of its own (no descriptor to spare), each folder is read while it is listed.
        auto& p = pending.back();
        if (p.refreshed) return;
        p.start_watch = false;
        p.fresh = refresh_run(entry.dir_fd, p.name, p.cached, now_ns, settle_ns, p.watchable);
        p.refreshed = true;
      }
    });
    if (watching_now) watch.set_order(std::move(order));
  }
  if (runs_fd >= 0) refresh_runs(runs_fd, pending, now_ns, settle_ns, watching_now ? &watch : nullptr);
  if (runs_fd >= 0) ::close(runs_fd);
  const auto unsaved = unsaved_run_statuses();
  // Applied in listing order, as the runs were found.
  for (auto& p : pending) {
    if (watching_now)
      watch.note_read(p.name, p.new_wd,
                      p.fresh && p.watchable && p.fresh->meta_stamp && is_settled(*p.fresh->meta_stamp, now_ns, settle_ns) &&
                          log_settled(*p.fresh, now_ns, settle_ns));
    auto it = cache.runs.find(p.name);
    if (!p.fresh) {
      if (it != cache.runs.end()) cache.runs.erase(it);
      continue;
    }
    p.fresh->seen = generation;
    if (it == cache.runs.end()) cache.runs.emplace(std::move(p.name), p.fresh);
    else it->second = p.fresh;
    if (!p.fresh->summary) continue;
    auto shown = with_unsaved_status(p.fresh, unsaved);
    if (!stale_empty(*shown, now)) out.push_back(std::move(shown));
  }
  std::erase_if(cache.runs, [generation](const auto& kv) { return kv.second->seen != generation; });
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a->summary->started_at > b->summary->started_at;
  });
  return out;
}

}  // namespace

RunTally tally_run_log(std::string_view run_id) {
  // Like the listing: a link is followed, and what is not a plain file reads as no log.
  Fd file(::open(events_path(run_id).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Read in blocks, whole lines taken as the listing takes a log that grew: a long log (tens of
  // megabytes) read into one buffer costs more in fresh memory than in reading.
  constexpr size_t kBlock = 256 * 1024;
  LogReading reading;
  std::string text;
  for (;;) {
    const size_t kept = text.size();
    text.resize(kept + kBlock);
    ssize_t n = ::read(file.fd, text.data() + kept, kBlock);
    if (n < 0 && errno == EINTR) {
      text.resize(kept);
      continue;
    }
    if (n < 0) return {};
    text.resize(kept + static_cast<size_t>(n));
    if (n == 0) break;
    const size_t last_nl = text.rfind('\n');
    if (last_nl == std::string::npos || last_nl < kept) continue;
    take_whole_lines(reading, std::string_view(text).substr(0, last_nl + 1));
    text.erase(0, last_nl + 1);
  }
  uint32_t count = 0;
  bool valid = false;
  std::vector<LineActivity> tail;
  take_partial_line(reading, text, count, valid, tail);
  return log_tally(true, valid, count, std::move(tail));
}

std::vector<RunSummary> list_runs_worker() {
  std::vector<RunSummary> out;
  auto runs = visible_runs();
  out.reserve(runs.size());
  for (const auto& run : runs) out.push_back(*run->summary);
  return out;
}

namespace {

// The thread that joins every listing's reply. A reply of 10,000 runs is megabytes, and memory a thread
// takes from its own heap for the first time costs a page fault every 4 KiB, which on a virtual machine
// costs more than the whole listing: had each of the blocking pool's threads built the reply, each
// would have paid that once, and a process's first listings were two to four times slower than the
// rest. One thread keeps reusing the same memory.
class ListingThread {
 public:
  void run(const std::function<void()>& job) {
    std::lock_guard one_at_a_time(callers_);
    std::unique_lock lock(mutex_);
    if (!started_) {
      try {
        std::thread([this] { serve(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        lock.unlock();
        return job();  // no thread to spare: built here
      }
    }
    job_ = &job;
    wake_.notify_one();
    done_.wait(lock, [this] { return job_ == nullptr; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return job_ != nullptr; });
      const auto* job = job_;
      lock.unlock();
      std::exception_ptr failure;
      try {
        (*job)();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      failure_ = failure;
      job_ = nullptr;
      done_.notify_one();
    }
  }

  std::mutex callers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void()>* job_ = nullptr;
  std::exception_ptr failure_;
  bool started_ = false;
};

ListingThread& listing_thread() {
  // Kept for the life of the process, its thread waiting for the next listing.
  static auto* thread = new ListingThread;
  return *thread;
}

RunListReply join_reply() {
  auto runs = visible_runs();
  size_t bytes = 2;
  for (const auto& run : runs) bytes += run->reply.size() + 1;
  RunListReply out;
  out.count = runs.size();
  out.bytes = run_list_spare_bytes().lend(bytes);
  out.bytes.push_back('[');
  for (size_t i = 0; i < runs.size(); ++i) {
    if (i) out.bytes.push_back(',');
    // As bytes, so that each text goes over with one memmove.
    const auto* text = reinterpret_cast<const uint8_t*>(runs[i]->reply.data());
    out.bytes.insert(out.bytes.end(), text, text + runs[i]->reply.size());
  }
  out.bytes.push_back(']');
  return out;
}

}  // namespace

RunListReply list_runs_reply_worker() {
  RunListReply out;
  listing_thread().run([&out] { out = join_reply(); });
  return out;
}

void set_listing_settle_delay(std::chrono::nanoseconds delay) { listing_cache().settle_ns.store(delay.count()); }

void forget_run_listing() {
  auto& cache = listing_cache();
  std::lock_guard lock(cache.mutex);
  cache.runs.clear();
  runs_folder_watch().reset();
}

}  // namespace qd
