// Import of the CLIs' own sessions, stored and indexed, beside the floor of reading the same file,
// parsing each line with simdjson and writing the same bytes once: a Claude transcript and a Codex
// rollout, each the real CLI's file repeated to the wanted size, and the sync of a transcript that grew
// by 1 MB.
//
// QD_BENCH_IMPORT_MB sets the size of each file (default 16; 300 for the full-size run).
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "commands/cli_sessions.hpp"
#include "storage/cli_import/claude_sessions.hpp"
#include "storage/cli_import/codex_sessions.hpp"
#include "storage/events.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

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

double floor_seconds(const fs::path& file, const fs::path& scratch) {
  auto t0 = Clock::now();
  std::string text = read_all(file);
  simdjson::dom::parser parser;
  text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  size_t start = 0;
  std::FILE* out = std::fopen(scratch.c_str(), "w");
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    std::string_view line(text.data() + start, nl - start);
    auto doc = parser.parse(line.data(), line.size(), false);
    if (!doc.error()) std::fwrite(line.data(), 1, line.size() + 1, out);
    start = nl + 1;
  }
  std::fclose(out);
  return seconds_since(t0);
}

void row(const char* name, double mb, double seconds, double floor) {
  std::printf("%-28s %8.1f MB/s   floor %8.1f MB/s   ratio %.2f\n", name, mb / seconds, mb / floor, floor / seconds);
}

}  // namespace

int main() {
  qd::log::init_from_env();
  const char* mb_env = std::getenv("QD_BENCH_IMPORT_MB");
  size_t megabytes = mb_env && *mb_env ? std::strtoull(mb_env, nullptr, 10) : 16;
  size_t bytes = megabytes << 20;
  fs::path root = fs::temp_directory_path() / ("qd-bench-import-" + std::to_string(::getpid()));
  fs::create_directories(root / "codex" / "sessions");
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("QUILLMOOR_HOME", root.c_str(), 1);
  ::setenv("CODEX_HOME", (root / "codex").c_str(), 1);
  const std::string fixtures = std::string(QD_SOURCE_DIR) + "/tests/fixtures/cli_import/";
  const std::string session = "aef16165-802f-49e1-bc56-8fb1f1829d73";
  auto writer = std::make_shared<qd::EventWriter>();

  fs::path transcript = root / ".claude" / "projects" / "-WORK" / (session + ".jsonl");
  std::string claude_text = read_all(fixtures + "claude/" + session + ".jsonl");
  write_repeated(transcript, claude_text, bytes, 0);
  double size_mb = static_cast<double>(fs::file_size(transcript)) / (1 << 20);
  double floor = floor_seconds(transcript, root / "floor.jsonl");
  auto t0 = Clock::now();
  auto imported = qd::import_claude_session(session, "/WORK", writer, qd::claude_import_hooks());
  if (!imported) return std::fprintf(stderr, "claude import: %s\n", imported.error().c_str()), 1;
  row("claude import", size_mb, seconds_since(t0), floor);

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
  double grown_floor = floor_seconds(root / "grown.jsonl", root / "floor.jsonl");
  double grown_mb = static_cast<double>(grown.size()) / (1 << 20);
  t0 = Clock::now();
  auto synced = qd::sync_claude_session(imported->run_id, writer, qd::claude_import_hooks());
  if (!synced) return std::fprintf(stderr, "claude sync: %s\n", synced.error().c_str()), 1;
  double sync_seconds = seconds_since(t0);
  row("claude sync (+1 MB)", grown_mb, sync_seconds, grown_floor);
  std::printf("%-28s %zu new events in %.3f s on a %.0f MB transcript (the floor reads only the new MB)\n", "",
              static_cast<size_t>(synced->new_events), sync_seconds, size_mb + grown_mb);

  const std::string rollout_name = "rollout-2026-12-15T06-20-21-01a2785b-f0b8-75e0-a903-30bccf511a2b.jsonl";
  fs::path rollout = root / "codex" / "sessions" / "2026" / "12" / "15" / rollout_name;
  write_repeated(rollout, read_all(fixtures + "codex/" + rollout_name), bytes, 1);
  size_mb = static_cast<double>(fs::file_size(rollout)) / (1 << 20);
  floor = floor_seconds(rollout, root / "floor.jsonl");
  t0 = Clock::now();
  auto thread = qd::import_codex_thread("01a2785b-f0b8-75e0-a903-30bccf511a2b", writer);
  if (!thread) return std::fprintf(stderr, "codex import: %s\n", thread.error().c_str()), 1;
  row("codex import", size_mb, seconds_since(t0), floor);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
