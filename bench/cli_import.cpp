// The CLIs' own sessions, each row beside its floor:
// - import of a Claude transcript and of a Codex rollout set (the real CLIs' files repeated to the wanted
//   size), stored and indexed, beside reading the same files, parsing each line with simdjson and writing
//   the same bytes once;
// - the sync of that transcript after it grew by 1 MB, beside the same floor for that 1 MB, with the
//   bytes the sync read (the process's read counter) beside the bytes the transcript grew by;
// - Claude discovery over many transcripts of 5-50 MB (sparse: only their head and tail hold lines)
//   beside reading exactly the head lines and the 8 KiB tail of each, and the bytes it read beside those;
// - Codex discovery with the summary cache warm beside a stat pass over the same folders.
//
// QD_BENCH_IMPORT_MB sets the size of each import (default 16; 300 for the full-size run) and
// QD_BENCH_IMPORT_ROUNDS the rounds of each import row (default 3);
// QD_BENCH_DISCOVERY_FILES the number of files each discovery lists (default 100; 500 for the full run).
#include <simdjson.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "commands/cli_sessions.hpp"
#include "import/claude_sessions.hpp"
#include "import/codex_sessions.hpp"
#include "import/import_common.hpp"
#include "storage/events.hpp"
#include "util/parallel.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The shortest of 15 timings of `work` and of `floor`, taken in turns: on a shared machine the longer
// ones mostly measure the neighbours.
template <class F, class G>
std::pair<double, double> best_of_both(F&& work, G&& floor) {
  double best = 1e9, best_floor = 1e9;
  for (int i = 0; i < 15; ++i) {
    auto t0 = Clock::now();
    floor();
    best_floor = std::min(best_floor, seconds_since(t0));
    t0 = Clock::now();
    work();
    best = std::min(best, seconds_since(t0));
  }
  return {best, best_floor};
}

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Bytes this process has read through system calls so far.
uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out(fs::file_size(p), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// The fixture repeated until `bytes`; the first `keep_head` lines (the session record) only once.
void write_repeated(const fs::path& to, const std::string& text, size_t bytes, size_t keep_head) {
  fs::create_directories(to.parent_path());
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  size_t head_end = 0;
  for (size_t i = 0; i < keep_head; ++i) head_end = text.find('\n', head_end) + 1;
  out << text.substr(0, head_end);
  std::string body = text.substr(head_end);
  for (size_t written = head_end; written < bytes; written += body.size()) out << body;
}

// Reads the files in 1 MiB steps, parses each line with simdjson and writes the lines that parse.
double floor_seconds(const std::vector<fs::path>& files, const fs::path& scratch) {
  auto t0 = Clock::now();
  simdjson::dom::parser parser;
  std::FILE* out = std::fopen(scratch.c_str(), "w");
  std::string text;
  for (const auto& file : files) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (!in) continue;
    text.clear();
    for (bool more = true; more;) {
      size_t kept = text.size();
      text.resize(kept + (1 << 20) + simdjson::SIMDJSON_PADDING);
      size_t got = std::fread(text.data() + kept, 1, 1 << 20, in);
      text.resize(kept + got);
      more = got > 0;
      size_t start = 0;
      for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        std::string_view line(text.data() + start, nl - start);
        auto doc = parser.parse(line.data(), line.size(), true);
        if (!doc.error()) std::fwrite(line.data(), 1, line.size() + 1, out);
        start = nl + 1;
      }
      text.erase(0, start);
    }
    std::fclose(in);
  }
  std::fclose(out);
  return seconds_since(t0);
}

void row(const char* name, double mb, double seconds, double floor) {
  std::printf("%-28s %8.1f MB/s   floor %8.1f MB/s   ratio %.2f\n", name, mb / seconds, mb / floor, floor / seconds);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// `rounds` imports of `files`, each beside its floor timed right before it so that both see the same
// load (the floor writes a new file, as an import writes a new run). The run of every round but the last
// is removed between rounds, outside the timings. Prints the median of the rounds' ratios with their
// range; gives the last round's result.
template <class Import>
auto import_rounds(const char* name, const std::vector<fs::path>& files, const fs::path& scratch, int rounds,
                   Import&& import) -> decltype(import()) {
  double mb = 0;
  for (const auto& f : files) mb += static_cast<double>(fs::file_size(f)) / (1 << 20);
  std::vector<double> ratios, seconds;
  for (int round = 0;; ++round) {
    fs::remove(scratch);
    double floor = floor_seconds(files, scratch);
    auto t0 = Clock::now();
    auto imported = import();
    double took = seconds_since(t0);
    if (!imported) return imported;
    ratios.push_back(floor / took);
    seconds.push_back(took);
    if (round + 1 == rounds) {
      auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
      std::printf("%-28s %8.1f MB/s   ratio %.2f (%.2f-%.2f over %d rounds)\n", name, mb / median(seconds),
                  median(ratios), *lo, *hi, rounds);
      return imported;
    }
    qd::remove_run_folder(imported->run_id);
    qd::invalidate_imported_index();
  }
}

// A row whose target is a multiple of its floor's time.
void time_row(const char* name, double seconds, double floor, double target) {
  std::printf("%-28s %8.2f ms       floor %8.2f ms       %.2fx the floor (target <= %.0fx)\n", name, seconds * 1e3,
              floor * 1e3, seconds / floor, target);
}

// The end of the first `lines` lines of `text`.
size_t end_of_lines(const std::string& text, size_t lines) {
  size_t end = 0;
  for (size_t i = 0; i < lines && end < text.size(); ++i) {
    size_t nl = text.find('\n', end);
    end = nl == std::string::npos ? text.size() : nl + 1;
  }
  return end;
}

// A transcript of `size` bytes whose lines are `head` at its start and `tail` at its end; between them a
// hole that ends in a newline (sparse on disk, never read by discovery).
void write_sparse_transcript(const fs::path& to, const std::string& head, const std::string& tail, uint64_t size) {
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::pwrite(fd, head.data(), head.size(), 0);
  (void)!::pwrite(fd, "\n", 1, static_cast<off_t>(size - tail.size() - 1));
  (void)!::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size()));
  ::close(fd);
}

// Exactly the bytes Claude discovery needs of each file: its first 20 lines and its last 8 KiB.
void head_tail_floor(const std::vector<fs::path>& files, size_t head_bytes, uint64_t* bytes) {
  std::vector<uint64_t> read(files.size());
  qd::parallel_for_each_index(files.size(), [&](size_t i) {
    int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    ::fstat(fd, &st);
    std::string buffer(head_bytes, '\0');
    ssize_t a = ::pread(fd, buffer.data(), head_bytes, 0);
    ssize_t b = ::pread(fd, buffer.data(), 8192, st.st_size - 8192);
    read[i] = static_cast<uint64_t>(std::max<ssize_t>(a, 0) + std::max<ssize_t>(b, 0));
    ::close(fd);
  });
  *bytes = 0;
  for (auto r : read) *bytes += r;
}

// What any discovery of changed files must do: list the folders and stat every rollout once.
void stat_pass(const fs::path& sessions) {
  size_t seen = 0;
  std::vector<fs::path> dirs{sessions};
  for (int depth = 0; depth < 4; ++depth) {
    std::vector<fs::path> next;
    for (const auto& d : dirs) {
      DIR* dir = ::opendir(d.c_str());
      if (!dir) continue;
      while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        fs::path p = d / e->d_name;
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) continue;
        if (depth < 3 && S_ISDIR(st.st_mode)) next.push_back(std::move(p));
        if (depth == 3 && S_ISREG(st.st_mode)) ++seen;
      }
      ::closedir(dir);
    }
    dirs = std::move(next);
  }
  if (seen == 0) std::fprintf(stderr, "stat pass saw no rollouts\n");
}

// Discovery rows; they run before the imports so each lists only its own files.
int discovery_rows(const fs::path& root, const std::string& claude_text, const std::string& rollout_text,
                   size_t files) {
  std::mt19937 rng(36);
  std::uniform_int_distribution<uint64_t> size_mb(5, 50);
  const size_t head_bytes = end_of_lines(claude_text, 20);
  // The tail: the fixture's complete lines of its last 20 KiB, so the 8 KiB window lies within lines.
  const std::string tail = claude_text.substr(claude_text.find('\n', claude_text.size() - 20 * 1024) + 1);
  std::vector<fs::path> transcripts;
  for (size_t i = 0; i < files; ++i) {
    fs::path dir = root / ".claude" / "projects" / fmt::format("-DISC{}", i % 20);
    fs::create_directories(dir);
    transcripts.push_back(dir / fmt::format("00000000-0000-4000-8000-{:012}.jsonl", i));
    write_sparse_transcript(transcripts.back(), claude_text, tail, size_mb(rng) << 20);
  }
  size_t listed = 0;
  auto discover = [&] {
    auto found = qd::discover_sessions("claude", "");
    if (!found) std::fprintf(stderr, "claude discovery: %s\n", found.error().c_str());
    listed = found ? found->sessions.size() : 0;
  };
  discover();  // page cache and imported-session index warm, as for the floor
  uint64_t floor_bytes = 0;
  uint64_t before = bytes_read_so_far();
  discover();
  uint64_t bytes = bytes_read_so_far() - before;
  auto [seconds, floor] = best_of_both(discover, [&] { head_tail_floor(transcripts, head_bytes, &floor_bytes); });
  if (listed != files) return std::fprintf(stderr, "claude discovery listed %zu of %zu\n", listed, files), 1;
  std::printf("%-28s %zu transcripts of 5-50 MB\n", "claude discovery", files);
  time_row("  time", seconds, floor, 2);
  std::printf("%-28s %8.2f MB       head+tail %8.2f MB  %.2fx\n", "  bytes read", bytes / 1048576.0,
              floor_bytes / 1048576.0, static_cast<double>(bytes) / static_cast<double>(floor_bytes));
  std::error_code ec;
  for (const auto& t : transcripts) fs::remove_all(t.parent_path(), ec);

  const std::string thread = "01a2785b-f0b8-75e0-a903-30bccf511a2b";
  fs::path sessions = root / "codex" / "sessions";
  for (size_t i = 0; i < files; ++i) {
    std::string id = fmt::format("01a2785b-f0b8-75e0-a903-{:012}", i);
    std::string text = rollout_text;
    for (size_t at = text.find(thread); at != std::string::npos; at = text.find(thread, at + id.size()))
      text.replace(at, thread.size(), id);
    fs::path dir = sessions / "2026" / fmt::format("{:02}", 1 + i % 12) / fmt::format("{:02}", 1 + i % 28);
    fs::create_directories(dir);
    std::ofstream(dir / fmt::format("rollout-2026-12-15T06-20-21-{}.jsonl", id), std::ios::binary) << text;
  }
  auto t0 = Clock::now();
  auto cold = qd::discover_sessions("codex", "");
  double cold_seconds = seconds_since(t0);
  if (!cold || cold->sessions.size() != files)
    return std::fprintf(stderr, "codex discovery listed %zu of %zu\n", cold ? cold->sessions.size() : 0, files), 1;
  qd::CliSessionDiscovery warm;
  auto [warm_seconds, stat_floor] = best_of_both([&] { warm = qd::discover_sessions("codex", "").value(); },
                                                 [&] { stat_pass(sessions); });
  std::printf("%-28s %zu rollouts, cold %.2f ms\n", "codex discovery", files, cold_seconds * 1e3);
  time_row("  cache warm", warm_seconds, stat_floor, 2);
  for (const auto& s : warm.sessions) fs::remove(s.file_path, ec);
  return 0;
}

}  // namespace

int main() {
  size_t bytes = env_size("QD_BENCH_IMPORT_MB", 16) << 20;
  size_t discovery_files = env_size("QD_BENCH_DISCOVERY_FILES", 100);
  int rounds = static_cast<int>(std::max<size_t>(env_size("QD_BENCH_IMPORT_ROUNDS", 3), 1));
  fs::path root = fs::temp_directory_path() / ("qd-bench-import-" + std::to_string(::getpid()));
  fs::create_directories(root / "codex" / "sessions");
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("QUILLMOOR_HOME", root.c_str(), 1);
  ::setenv("CODEX_HOME", (root / "codex").c_str(), 1);
  const std::string fixtures = std::string(QD_SOURCE_DIR) + "/tests/fixtures/cli_import/";
  const std::string session = "aef16165-802f-49e1-bc56-8fb1f1829d73";
  const std::string thread = "01a2785b-f0b8-75e0-a903-30bccf511a2b";
  const std::string rollout_name = "rollout-2026-12-15T06-20-21-" + thread + ".jsonl";
  auto writer = std::make_shared<qd::EventWriter>();
  std::string claude_text = read_all(fixtures + "claude/" + session + ".jsonl");
  std::string rollout_text = read_all(fixtures + "codex/" + rollout_name);

  if (int failed = discovery_rows(root, claude_text, rollout_text, discovery_files)) return failed;

  fs::path transcript = root / ".claude" / "projects" / "-WORK" / (session + ".jsonl");
  write_repeated(transcript, claude_text, bytes, 0);
  double size_mb = static_cast<double>(fs::file_size(transcript)) / (1 << 20);
  auto imported = import_rounds("claude import", {transcript}, root / "floor.jsonl", rounds,
                                [&] { return qd::import_claude_session(session, "/WORK", writer); });
  if (!imported) return std::fprintf(stderr, "claude import: %s\n", imported.error().c_str()), 1;

  // The CLI goes on with the session: 1 MB of new lines (the fixture's, under fresh uuids).
  std::string grown;
  for (size_t k = 0; grown.size() < (1u << 20); ++k) {
    std::string copy = claude_text;
    const std::string mark = "\"uuid\":\"";
    for (size_t at = copy.find(mark); at != std::string::npos; at = copy.find(mark, at + mark.size()))
      copy.insert(at + mark.size(), "grown-" + std::to_string(k) + "-");
    grown += copy;
  }
  std::ofstream(transcript, std::ios::app | std::ios::binary) << grown;
  write_repeated(root / "grown.jsonl", grown, grown.size(), 0);
  double grown_floor = floor_seconds({root / "grown.jsonl"}, root / "floor.jsonl");
  double grown_mb = static_cast<double>(grown.size()) / (1 << 20);
  uint64_t read_before = bytes_read_so_far();
  auto t0 = Clock::now();
  auto synced = qd::sync_claude_session(imported->run_id, writer);
  if (!synced) return std::fprintf(stderr, "claude sync: %s\n", synced.error().c_str()), 1;
  double sync_seconds = seconds_since(t0);
  double sync_read_mb = static_cast<double>(bytes_read_so_far() - read_before) / (1 << 20);
  row("claude sync (+1 MB)", grown_mb, sync_seconds, grown_floor);
  std::printf("%-28s %zu new events in %.3f s on a %.0f MB transcript; read %.2f MB for %.2f MB grown (%.2fx)\n", "",
              static_cast<size_t>(synced->new_events), sync_seconds, size_mb + grown_mb, sync_read_mb, grown_mb,
              sync_read_mb / grown_mb);

  // A thread resumed three times: four rollouts that together hold the wanted size.
  std::vector<fs::path> rollouts;
  for (int part = 0; part < 4; ++part) {
    std::string name = rollout_name;
    name.replace(name.find("06-20-21"), 8, fmt::format("06-20-2{}", part));
    rollouts.push_back(root / "codex" / "sessions" / "2026" / "12" / "15" / name);
    write_repeated(rollouts.back(), rollout_text, bytes / 4, 1);
  }
  auto thread_run = import_rounds("codex import (4 rollouts)", rollouts, root / "floor.jsonl", rounds,
                                  [&] { return qd::import_codex_thread(thread, writer); });
  if (!thread_run) return std::fprintf(stderr, "codex import: %s\n", thread_run.error().c_str()), 1;

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
