// Discovery of the Claude CLI's transcripts: the project folders listed and stated, each transcript's
// head and tail read for its summary (with a vectorised marking of its lines), in parallel over folders.
#include "import/claude_sessions.hpp"
#include "import/claude_sessions_detail.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "import/codex_sessions.hpp"
#include "storage/dirs.hpp"
#include "storage/events.hpp"
#include "storage/run_index.hpp"
#include "storage/workspace/memory_files.hpp"
#include "util/file_extension.hpp"
#include "util/fs.hpp"
#include "util/json_simd.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"
#include "util/text.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "storage::cli_sessions";
constexpr size_t kHeadLines = 20;
constexpr size_t kExtendedCwdLines = 100;
constexpr uint64_t kTailWindow = 8192;

using Clock = std::chrono::steady_clock;
using claude_sessions_detail::contains;
using claude_sessions_detail::text_at;
using claude_sessions_detail::parse_transcript_line;

// ---- discovery's reading of a transcript's head and tail ----------------------------------------------

// What the head lines of a transcript tell discovery.
struct DiscoveredFields {
  std::optional<std::string> cwd, started, last, prompt;
};

template <class View>
std::optional<std::string> text_member(const View& v, std::string_view key) {
  auto m = v.member(key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->str());
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> starts) {
  return std::any_of(starts.begin(), starts.end(), [&](std::string_view p) { return s.substr(0, p.size()) == p; });
}

constexpr std::string_view kTypePrefix = "\"type\":\"";
constexpr std::string_view kParentPrefix = "\"parent";

// Notes what follows one "type" or "parent" key at `at`; true once nothing more can be learnt.
bool note_mark(std::string_view raw, size_t at, bool& any_type, TranscriptLineMarks& m) {
  std::string_view rest = raw.substr(at);
  if (rest.starts_with(kTypePrefix)) {
    rest.remove_prefix(kTypePrefix.size());
    any_type = true;
    if (starts_with_any(rest, {"user\"", "assistant\""})) m.message = true;
    if (starts_with_any(rest, {"progress\"", "system\""})) m.maybe_init = true;
  } else if (rest.starts_with(kParentPrefix)) {
    rest.remove_prefix(kParentPrefix.size());
    if (starts_with_any(rest, {"ToolUseID\"", "_tool_use_id\""})) m.subagent = true;
  }
  return m.message && m.maybe_init && m.subagent;
}

// The plain search: every quote may start a key.
bool mark_line_plain(std::string_view raw, size_t from, bool& any_type, TranscriptLineMarks& m) {
  for (size_t i = from; i < raw.size(); ++i) {
    const void* quote = std::memchr(raw.data() + i, '"', raw.size() - i);
    if (!quote) return false;
    i = static_cast<size_t>(static_cast<const char*>(quote) - raw.data());
    if (note_mark(raw, i, any_type, m)) return true;
  }
  return false;
}

#if defined(__x86_64__)
__attribute__((target("avx2"), always_inline)) inline __m256i load_32(const char* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

__attribute__((target("avx2"), always_inline)) inline __m256i is(__m256i v, char c) {
  return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c));
}

// Bit i: a key may start at `at` + i.
__attribute__((target("avx2"), always_inline)) inline uint32_t key_starts_32(const char* at) {
  const __m256i b1 = load_32(at + 1), b2 = load_32(at + 2), b6 = load_32(at + 6);
  const __m256i type = _mm256_and_si256(_mm256_and_si256(is(b1, 't'), is(b2, 'y')), is(b6, ':'));
  const __m256i parent = _mm256_and_si256(_mm256_and_si256(is(b1, 'p'), is(b2, 'a')), is(b6, 't'));
  const __m256i hits = _mm256_and_si256(is(load_32(at), '"'), _mm256_or_si256(type, parent));
  return static_cast<uint32_t>(_mm256_movemask_epi8(hits));
}

// 64 positions at a time, told from the rest by four bytes of the two keys: a quote, then 't', 'y' and
// ':' at offsets 1, 2 and 6 ("type":"), or 'p', 'a' and 't' ("parent). The long lines of a transcript
// head are full of quotes and short keys, where a search per key (or per quote) crawls. Leaves the
// last positions, whose offset 6 lies past the line, to the plain search at `from`.
__attribute__((target("avx2"))) bool mark_line_avx2(std::string_view raw, size_t& from, bool& any_type,
                                                    TranscriptLineMarks& m) {
  const char* p = raw.data();
  size_t i = from;
  for (; i + 64 + 6 <= raw.size(); i += 64) {
    uint64_t hits = uint64_t{key_starts_32(p + i + 32)} << 32 | key_starts_32(p + i);
    for (; hits != 0; hits &= hits - 1)
      if (note_mark(raw, i + static_cast<size_t>(__builtin_ctzll(hits)), any_type, m)) return true;
  }
  from = i;
  return false;
}

const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

TranscriptLineMarks mark_transcript_line(std::string_view raw) {
  TranscriptLineMarks m;
  bool any_type = false;
  size_t from = 0;
  bool done = false;
#if defined(__x86_64__)
  if (kHasAvx2) done = mark_line_avx2(raw, from, any_type, m);
#endif
  if (!done) mark_line_plain(raw, from, any_type, m);
  if (!any_type) m.maybe_init = true;
  return m;
}

namespace {

template <class View>
void note_head_line(const View& line, DiscoveredFields& f, CliSessionSummary& s) {
  if (!line.is_object()) return;
  if (!f.cwd) f.cwd = text_member(line, "cwd");
  if (auto ts = text_member(line, "timestamp")) {
    if (!f.started) f.started = ts;
    f.last = ts;
  }
  std::string type = text_member(line, "type").value_or("");
  if (!f.prompt && type == "user") {
    auto msg = line.member("message");
    if (msg && msg->is_object()) {
      auto content = claude_sessions_detail::content_text(*msg);
      if (content && is_real_user_prompt(*content)) {
        auto typed = without_attachment_note(*content);
        if (!typed.empty()) f.prompt = truncate_preview(typed);
      }
    }
  }
  if (type == "progress") {
    auto data = line.member("data");
    if (data && data->is_object() && text_member(*data, "type") == "init") {
      if (auto m = text_member(*data, "model")) s.model = m;
      if (auto v = text_member(*data, "claude_code_version")) s.cli_version = v;
    }
  }
  if (type == "system" && text_member(line, "subtype") == "init") {
    if (!s.model) s.model = text_member(line, "model");
    if (!s.cli_version) s.cli_version = text_member(line, "claude_code_version");
    if (!f.cwd) f.cwd = text_member(line, "cwd");
  }
}

// Hands `use` the parsed line, which lies in a buffer with simdjson's padding after it: through
// simdjson, which reads the few members discovery needs without building the whole value; lines it
// refuses take the reader of the import (which logs invalid UTF-8).
template <class F>
void read_discovered_line(std::string_view raw, const fs::path& file, F&& use) {
  if (auto element = simd::parse_padded(simd::thread_parser(), raw)) {
    use(simd::ElementView(*element));
    return;
  }
  if (auto line = parse_transcript_line(raw, file)) use(simd::ValueView(*line));
}

// Bytes of one file read from some offset on, with simdjson's padding after them; one per thread and
// use, kept between files so that a discovery allocates once per thread.
class ReadBuffer {
 public:
  std::string_view bytes() const { return {data_.get(), size_}; }
  bool at_end() const { return at_end_; }
  // Forgets what was read.
  void clear() {
    size_ = 0;
    at_end_ = false;
  }
  // Reads up to `want` more bytes of `fd` at `offset` + what is held; a short read marks the end of the
  // file. False with errno on a read error.
  bool read_more(int fd, uint64_t offset, size_t want) {
    reserve(size_ + want);
    ssize_t n;
    do {
      n = ::pread(fd, data_.get() + size_, want, static_cast<off_t>(offset + size_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    size_ += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want) at_end_ = true;
    return true;
  }

 private:
  void reserve(size_t size) {
    if (size + simdjson::SIMDJSON_PADDING <= capacity_) return;
    size_t capacity = std::max(size + simdjson::SIMDJSON_PADDING, capacity_ * 2);
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t size_ = 0;
  bool at_end_ = false;
};

// A transcript's first 20 lines take a few KiB to a few hundred: the first read of the head covers most
// heads and reads at most 32 KiB past a short one; a longer head goes on in larger steps, which keep
// the reads few and read at most 64 KiB past the head.
constexpr size_t kFirstHeadRead = 32 * 1024;
constexpr size_t kHeadStep = 64 * 1024;
// The tail read asks for this much beyond the window, to learn in the same read that the file ends.
constexpr size_t kTailSlack = 4096;

// Reads `fd` from `offset` to its end into `buf`: in one read when the file has not grown since it was
// listed.
bool read_to_end(int fd, uint64_t offset, uint64_t listed_rest, ReadBuffer& buf) {
  buf.clear();
  if (!buf.read_more(fd, offset, static_cast<size_t>(listed_rest) + kTailSlack)) return false;
  while (!buf.at_end())
    if (!buf.read_more(fd, offset, 64 * 1024)) return false;
  return true;
}

// The complete lines of `text` from `from` on ("\n" ends a line; a "\r" before it is dropped).
void split_complete_lines(std::string_view text, size_t from, std::vector<std::string_view>& out) {
  out.clear();
  while (from < text.size()) {
    const void* nl = std::memchr(text.data() + from, '\n', text.size() - from);
    if (!nl) break;
    size_t end = static_cast<size_t>(static_cast<const char*>(nl) - text.data());
    std::string_view line = text.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    from = end + 1;
  }
}

// The last activity the tail's lines name: the "timestamp" of the last line that has one, found from
// the end. Lines before it are not parsed, but a line of invalid UTF-8 among them is still reported,
// as reading it would.
std::optional<std::string> last_tail_timestamp(const std::vector<std::string_view>& lines, const fs::path& file) {
  std::optional<std::string> last;
  size_t i = lines.size();
  while (i > 0 && !last) {
    std::string_view raw = lines[--i];
    read_discovered_line(raw, file, [&](const auto& line) {
      if (line.is_object()) last = text_member(line, "timestamp");
    });
  }
  // Lines of valid UTF-8 are the common case: one check over all of them first.
  if (i == 0) return last;
  const char* from = lines[0].data();
  const char* to = lines[i - 1].data() + lines[i - 1].size();
  if (simdjson::validate_utf8(from, static_cast<size_t>(to - from))) return last;
  for (size_t k = 0; k < i; ++k) {
    std::string_view raw = lines[k];
    if (!trim(raw).empty() && !simdjson::validate_utf8(raw.data(), raw.size()))
      LOG_WARN(kLog, "[cli_sessions] skipped a line with invalid UTF-8 in {}", lossy_utf8(file.string()));
  }
  return last;
}

// What one discovery thread keeps between files.
struct DiscoveryScratch {
  ReadBuffer head, tail;
  std::vector<std::string_view> tail_lines;
};
DiscoveryScratch& discovery_scratch() {
  thread_local DiscoveryScratch scratch;
  return scratch;
}

std::optional<SessionFileCandidate> candidate_of(fs::path path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  SessionFileCandidate c;
  c.path = std::move(path);
  c.size = static_cast<uint64_t>(st.st_size);
  c.mtime_ns = st.st_mtim.tv_sec < 0 ? 0
                                     : static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
                                           static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return c;
}

// The ".jsonl" files of one project folder that are regular files (links followed), in listing order.
std::vector<SessionFileCandidate> list_transcripts(const fs::path& dir) {
  std::vector<SessionFileCandidate> out;
  for_each_dir_entry(dir, [&](const DirEntry& e) {
    if (file_extension(e.name) != "jsonl") return;
    struct stat st {};
    if (::fstatat(e.dir_fd, e.name.data(), &st, 0) != 0) return;  // d_name ends in a NUL
    if (auto c = candidate_of(dir / std::string(e.name), st)) out.push_back(std::move(*c));
  });
  return out;
}

}  // namespace

std::optional<CliSessionSummary> scan_claude_session_file(const SessionFileCandidate& file, std::string_view cwd,
                                                          const ImportedSessionIndex& index) {
  CliSessionSummary s;
  s.agent = "claude";
  std::string stem = file.path.stem().string();
  s.session_id = is_valid_utf8(stem) ? stem : std::string();
  int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LOG_TRACE(kLog, "[cli_sessions] discover: error reading {}: open: {}", lossy_utf8(file.path.string()),
              os_error_text(errno));
    return std::nullopt;
  }
  DiscoveryScratch& scratch = discovery_scratch();
  // The tail first: a timestamp there is the last activity, and the head lines then need parsing only
  // while they can still give the working folder, the start, the prompt or an "init" record. A read
  // error there keeps the lines read before it.
  const uint64_t tail_start = file.size > kTailWindow ? file.size - kTailWindow : 0;
  (void)read_to_end(fd, tail_start, file.size - tail_start, scratch.tail);
  std::string_view tail = scratch.tail.bytes();
  size_t tail_from = 0;
  if (tail_start > 0) {  // the rest of the line the window starts in
    const void* nl = std::memchr(tail.data(), '\n', tail.size());
    tail_from = nl ? static_cast<size_t>(static_cast<const char*>(nl) - tail.data()) + 1 : tail.size();
  }
  split_complete_lines(tail, tail_from, scratch.tail_lines);
  const std::optional<std::string> tail_last = last_tail_timestamp(scratch.tail_lines, file.path);

  // A file no longer than the window is already read whole.
  ReadBuffer& head = tail_start == 0 && scratch.tail.at_end() ? scratch.tail : scratch.head;
  if (&head == &scratch.head) head.clear();
  DiscoveredFields f;
  size_t lines = 0, pos = 0, searched = 0;
  uint64_t head_end = 0;
  int read_error = 0;
  while (lines < kHeadLines) {
    std::string_view bytes = head.bytes();
    const void* nl = searched < bytes.size() ? std::memchr(bytes.data() + searched, '\n', bytes.size() - searched)
                                             : nullptr;
    if (!nl) {
      searched = bytes.size();
      if (head.at_end()) break;
      if (!head.read_more(fd, 0, bytes.empty() ? kFirstHeadRead : kHeadStep)) {
        read_error = errno;
        break;
      }
      continue;
    }
    const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - bytes.data());
    std::string_view raw = bytes.substr(pos, end - pos);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    ++lines;
    head_end = pos + raw.size() + 1;
    pos = searched = end + 1;
    if (trim(raw).empty()) continue;
    const TranscriptLineMarks marks = mark_transcript_line(raw);
    if (marks.message) ++s.message_count;
    if (marks.subagent) s.has_subagents = true;
    bool needed = !f.cwd || !f.started || !f.prompt || !tail_last || marks.maybe_init;
    if (needed) read_discovered_line(raw, file.path, [&](const auto& line) { note_head_line(line, f, s); });
  }
  ::close(fd);
  if (read_error) {
    LOG_TRACE(kLog, "[cli_sessions] discover: error reading {}: read: {}", lossy_utf8(file.path.string()),
              os_error_text(read_error));
    return std::nullopt;
  }
  if (tail_start >= head_end)
    for (const auto& line : scratch.tail_lines)
      if (mark_transcript_line(line).message) ++s.message_count;
  auto& found_cwd = f.cwd;
  auto last = tail_last ? tail_last : f.last;
  if (!found_cwd && !cwd.empty() && file.path.parent_path().filename().string() == claude_project_dir_name(cwd)) {
    size_t n = 0;
    (void)read_complete_lines(file.path, 0, [&](std::string_view raw, uint64_t) {
      if (++n > kExtendedCwdLines) return false;
      if (n <= kHeadLines) return true;
      auto line = parse_transcript_line(raw, file.path);
      if (line && line->is_object()) found_cwd = json_opt_string(*line, "cwd");
      return !found_cwd;
    });
  }
  if (!found_cwd || (!cwd.empty() && cwd != "/" && *found_cwd != cwd)) {
    LOG_TRACE(kLog, "[cli_sessions] discover: skipped {} (cwd mismatch)", lossy_utf8(file.path.string()));
    return std::nullopt;
  }
  s.cwd = *found_cwd;
  s.first_prompt = f.prompt.value_or("");
  s.started_at = f.started.value_or("");
  s.last_activity_at = last.value_or("");
  s.file_size = file.size;
  s.file_path = lossy_utf8(file.path.string());
  if (auto it = index.find(imported_index_key("claude", s.session_id, s.cwd)); it != index.end()) {
    s.already_imported = true;
    s.existing_run_id = it->second;
  }
  return s;
}

namespace {

// The candidates of one listing, newest first and cut to the limit, with the summary of each.
struct DiscoveryRound {
  std::vector<SessionFileCandidate> kept;
  std::vector<std::optional<CliSessionSummary>> summaries;
  size_t found = 0;
  bool truncated = false;
};

// Lists the transcripts of `dirs` and scans the newest on one set of threads: the threads list folders
// while any is left (each stating its files), the one that finishes the last folder chooses the
// candidates, and all then scan them. The threads are called in once, the listing is not left to one
// of them, and a thread that starts late (on a busy machine) is waited for by no one.
DiscoveryRound list_and_scan(const std::vector<fs::path>& dirs, const std::string& cwd,
                             const ImportedSessionIndex& index) {
  DiscoveryRound round;
  if (dirs.empty()) return round;
  std::vector<std::vector<SessionFileCandidate>> listed(dirs.size());
  std::atomic<size_t> next_dir{0}, dirs_done{0}, next_file{0};
  std::mutex chosen_mutex;
  std::condition_variable chosen_cv;
  bool chosen = false;
  auto choose = [&] {
    for (auto& files : listed)
      for (auto& c : files) round.kept.push_back(std::move(c));
    round.found = round.kept.size();
    round.truncated = keep_newest_candidates(round.kept);
    round.summaries.resize(round.kept.size());
    {
      std::lock_guard lock(chosen_mutex);
      chosen = true;
    }
    chosen_cv.notify_all();
  };
  const std::function<void()> work = [&] {
    for (size_t i; (i = next_dir.fetch_add(1, std::memory_order_relaxed)) < dirs.size();) {
      listed[i] = list_transcripts(dirs[i]);
      if (dirs_done.fetch_add(1, std::memory_order_acq_rel) + 1 == dirs.size()) choose();
    }
    {
      std::unique_lock lock(chosen_mutex);
      chosen_cv.wait(lock, [&] { return chosen; });
    }
    for (size_t i; (i = next_file.fetch_add(1, std::memory_order_relaxed)) < round.kept.size();)
      round.summaries[i] = scan_claude_session_file(round.kept[i], cwd, index);
  };
  worker_pool().run_together(usable_processors() - 1, work);
  return round;
}

}  // namespace

Result<CliSessionDiscovery> discover_sessions(std::string_view agent, std::string_view cwd) {
  if (agent == "codex") {
    auto codex = discover_codex_sessions(cwd);
    mark_own_sessions(codex);
    return codex;
  }
  auto t0 = Clock::now();
  auto projects = claude_projects_dir();
  if (!projects) return Err{"cannot determine home dir"};
  CliSessionDiscovery reply;
  struct stat st {};
  if (::stat(projects->c_str(), &st) != 0) {
    LOG_DEBUG(kLog, "[cli_sessions] discover: ~/.claude/projects/ does not exist");
    return reply;
  }
  auto index = load_imported_index();
  const std::string wanted(cwd);
  DiscoveryRound round;
  if (!(cwd.empty() || cwd == "/")) {
    fs::path dir = *projects / claude_project_dir_name(cwd);
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) round = list_and_scan({dir}, wanted, index);
  }
  if (round.kept.empty()) {
    std::vector<fs::path> dirs;
    for_each_dir_entry(*projects, [&](const DirEntry& e) {
      bool is_dir = e.type == DT_DIR;
      if (e.type == DT_UNKNOWN || e.type == DT_LNK)  // a link to a folder counts
        is_dir = ::fstatat(e.dir_fd, e.name.data(), &st, 0) == 0 && S_ISDIR(st.st_mode);
      if (is_dir) dirs.push_back(*projects / std::string(e.name));
    });
    round = list_and_scan(dirs, wanted, index);
  }
  if (round.truncated)
    LOG_DEBUG(kLog, "[cli_sessions] discover: truncating {} candidates to {}", round.found, kDiscoveryCandidateLimit);
  LOG_DEBUG(kLog, "[cli_sessions] discover: {} candidate files for cwd={} (total={})", round.kept.size(), cwd,
            round.found);
  // Sorted as pointers, so that each summary moves once.
  std::vector<CliSessionSummary*> listed;
  for (auto& summary : round.summaries)
    if (summary) listed.push_back(&*summary);
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto* a, const auto* b) { return a->last_activity_at > b->last_activity_at; });
  reply.sessions.reserve(listed.size());
  for (auto* summary : listed) reply.sessions.push_back(std::move(*summary));
  reply.truncated = round.truncated;
  reply.total = reply.truncated ? round.found : reply.sessions.size();
  mark_own_sessions(reply);
  LOG_DEBUG(kLog, "[cli_sessions] discover: {} sessions found in {} (total_candidates={})", reply.sessions.size(),
            elapsed_text(t0), round.found);
  return reply;
}

}  // namespace qd
