// The history store of one long run:
// - first build of a finished run's log beside a floor that reads the same file, parses every line with
//   simdjson and writes the same bytes to another file (target: at least 0.3 of the floor's rate), with
//   the peak resident memory of the process;
// - get_history_page of the newest, a middle and the first page beside a plain read and parse of the
//   same page file (target: at most 2x its time);
// - an active run that grows by one event: the generation is reused, not rebuilt.
//
// QD_BENCH_HISTORY_EVENTS sets the number of events (default 200,000; the target size is 1,000,000),
// QD_BENCH_HISTORY_ROUNDS the rounds of floor and build taken in turns (default 5).
// One line in every QD_BENCH_HISTORY_OVERSIZED_EVERY (default 100,000) events is a tool result over 2 MiB.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "storage/dirs.hpp"
#include "storage/events.hpp"
#include "history/builder.hpp"
#include "history/readers.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qd;
using Clock = std::chrono::steady_clock;

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double thread_cpu_ms() {
  struct timespec t {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

double cpu_ms() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The ratio moves with the load of the other processes: it is printed beside the figures.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

long peak_rss_mib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

std::string line(uint64_t seq, const std::string& event) {
  return fmt::format(R"({{"_bus":true,"event":{},"seq":{},"ts":"2025-03-01T09:15:27.123Z"}})", event, seq) + "\n";
}

// Turns of a working session, in the proportions of recorded claude runs (one tool call in about thirty
// events): a prompt with its lifecycle records, streamed thinking and text, tool calls whose input
// streams in (one result in ten large), every third turn a sub-agent with a tool call of its own, usage
// and the idle state; now and then a result over 2 MiB.
void write_log(const fs::path& path, size_t events, size_t oversized_every) {
  std::ofstream out(path, std::ios::binary);
  const std::string large_output(100 * 1024, 'o');
  const std::string huge_output(2 * 1024 * 1024 + 4096, 'h');
  uint64_t seq = 0;
  auto emit = [&](const std::string& event) {
    if (seq < events) out << line(++seq, event);
  };
  auto stream = [&](int n, std::string_view type, std::string_view text, std::string_view parent) {
    std::string scope = parent.empty() ? "" : fmt::format(R"("parent_tool_use_id":"{}",)", parent);
    for (int k = 0; k < n; ++k) emit(fmt::format(R"({{{}"run_id":"r","text":"{}","type":"{}"}})", scope, text, type));
  };
  auto tool = [&](const std::string& id, std::string_view parent, bool large) {
    std::string scope = parent.empty() ? "" : fmt::format(R"("parent_tool_use_id":"{}",)", parent);
    emit(fmt::format(R"({{"input":null,{}"run_id":"r","tool_name":"Read","tool_use_id":"{}","type":"tool_start"}})", scope, id));
    for (const char* piece : {R"({\"file_)", R"(path\": )", R"(\"/src/)", R"(parser/)", R"(loop.cpp)", R"(\"})"})
      emit(fmt::format(R"({{"partial_json":"{}",{}"run_id":"r","tool_use_id":"{}","type":"tool_input_delta"}})", piece, scope, id));
    std::string output = large ? large_output : "1\\tint main() {\\n2\\t  return 0;\\n3\\t}\\n";
    if (oversized_every && seq / oversized_every != (seq + 1) / oversized_every) output = huge_output;
    emit(fmt::format(R"({{"duration_ms":12,"output":"{}",{}"run_id":"r","status":"success","tool_use_id":"{}","type":"tool_end"}})", output, scope, id));
  };
  for (uint64_t turn = 1; seq < events; ++turn) {
    emit(R"({"run_id":"r","text":"please look at the failing parser test and fix it","type":"user_message","uuid":"u"})");
    for (const char* state : {"queued", "started"})
      emit(fmt::format(R"({{"data":{{"command_uuid":"u","state":"{}","type":"command_lifecycle"}},"run_id":"r","source":"claude_command_lifecycle","type":"raw"}})", state));
    emit(R"({"error":null,"exit_code":null,"run_id":"r","state":"running","type":"run_state"})");
    emit(R"({"data":{"status":"requesting","subtype":"status","type":"system"},"run_id":"r","source":"claude_system","type":"raw"})");
    stream(8, "thinking_delta", "considering the loop bounds and the last element ", "");
    stream(25, "message_delta", "Looking at the comparison in the loop, the last element is ", "");
    emit(fmt::format(R"({{"message_id":"m{}-0","run_id":"r","type":"message_complete"}})", turn));
    for (int k = 0; k < 2; ++k) {
      tool(fmt::format("t{}-{}", turn, k), "", turn % 5 == 0 && k == 0);
      stream(10, "message_delta", "The read shows the bound is off by one; ", "");
      emit(fmt::format(R"({{"message_id":"m{}-{}","run_id":"r","type":"message_complete"}})", turn, k + 1));
    }
    if (turn % 3 == 0) {
      std::string task = fmt::format("task{}", turn);
      emit(fmt::format(R"({{"input":{{"prompt":"look"}},"run_id":"r","tool_name":"Task","tool_use_id":"{}","type":"tool_start"}})", task));
      stream(10, "message_delta", "sub-agent text ", task);
      emit(fmt::format(R"({{"parent_tool_use_id":"{}","run_id":"r","type":"message_complete"}})", task));
      tool(task + "-read", task, false);
      emit(fmt::format(R"({{"output":"done","run_id":"r","tool_use_id":"{}","type":"tool_end"}})", task));
    }
    emit(R"({"input_tokens":1200,"output_tokens":300,"run_id":"r","total_cost_usd":0.0123,"type":"usage_update"})");
    emit(R"({"run_id":"r","state":"idle","type":"run_state"})");
    emit(R"({"data":{"command_uuid":"u","state":"completed","type":"command_lifecycle"},"run_id":"r","source":"claude_command_lifecycle","type":"raw"})");
  }
}

std::string make_run(std::string_view status) {
  std::string id = uuid_v4();
  fs::path dir = runs_dir() / id;
  (void)ensure_dir(dir);
  std::ofstream(dir / "meta.json") << fmt::format(
      R"({{"id":"{}","prompt":"p","cwd":"/home/me/project","agent":"claude","status":"{}","started_at":"2025-03-01T09:15:27.123Z"}})",
      id, status);
  return id;
}

// Reads the log in 64 KiB blocks, parses every line with simdjson and writes the same bytes out.
size_t floor_pass(const fs::path& log, const fs::path& copy) {
  std::ifstream in(log, std::ios::binary);
  std::ofstream out(copy, std::ios::binary);
  simdjson::dom::parser parser;
  std::string line_text;
  size_t lines = 0;
  while (std::getline(in, line_text)) {
    auto doc = parser.parse(line_text);
    if (doc.error() == simdjson::SUCCESS) ++lines;
    out << line_text << '\n';
  }
  return lines;
}

}  // namespace

int main() {
  qd::log::set_filter("off");
  auto home = fs::temp_directory_path() / fmt::format("qd-bench-history-{}", qd::random_alphanumeric(8));
  fs::create_directories(home);
  ::setenv("QUILLMOOR_HOME", home.c_str(), 1);
  (void)ensure_dir(runs_dir());
  EventWriter writer;
  size_t events = env_size("QD_BENCH_HISTORY_EVENTS", 200000);
  size_t oversized_every = env_size("QD_BENCH_HISTORY_OVERSIZED_EVERY", 100000);

  std::string run = make_run("completed");
  write_log(events_path(run), events, oversized_every);
  uint64_t bytes = fs::file_size(events_path(run));
  fmt::print("{} events, {:.1f} MiB log; load average {}\n\n", events, double(bytes) / (1 << 20), load_average());

  // Rounds of the floor and a first build in turns, each build on a run without a history folder, so
  // that both sides of a ratio see the same load; the row gives the median ratio and the range.
  size_t rounds = std::max<size_t>(1, env_size("QD_BENCH_HISTORY_ROUNDS", 5));
  std::vector<double> ratios, floors, builds;
  size_t lines = 0;
  double build_cpu_ms = 0, build_thread_ms = 0;
  long rss_before = 0, rss_after = 0;
  Result<history::HistorySummary> summary = Err{"not built"};
  for (size_t round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    lines = floor_pass(events_path(run), home / "copy.jsonl");
    double floor_ms = ms_since(t0);
    fs::remove(home / "copy.jsonl");
    std::error_code ec;
    fs::remove_all(history::history_root_dir(run), ec);
    if (round == 0) rss_before = peak_rss_mib();
    t0 = Clock::now();
    double cpu0 = cpu_ms();
    double thread0 = thread_cpu_ms();
    summary = history::history_build_task(writer, run, false);
    double build_ms = ms_since(t0);
    if (!summary) {
      fmt::print("build failed: {}\n", summary.error());
      return 1;
    }
    if (round == 0) {
      build_cpu_ms = cpu_ms() - cpu0;
      build_thread_ms = thread_cpu_ms() - thread0;
      rss_after = peak_rss_mib();
    }
    floors.push_back(floor_ms);
    builds.push_back(build_ms);
    ratios.push_back(floor_ms / build_ms);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };

  fmt::print("{:<34} {:>10} {:>10} {:>8} {:>8}\n", "", "ms", "floor ms", "ratio", "target");
  fmt::print("{:<34} {:>10.1f} {:>10.1f} {:>8.2f} {:>8}\n", "first build (rate vs floor)", median(builds),
             median(floors), median(ratios), ">= 0.30");
  fmt::print("  median of {} rounds, ratios {:.2f}-{:.2f}; builds {:.0f}-{:.0f} ms, floors {:.0f}-{:.0f} ms\n", rounds,
             *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
             *std::min_element(builds.begin(), builds.end()), *std::max_element(builds.begin(), builds.end()),
             *std::min_element(floors.begin(), floors.end()), *std::max_element(floors.begin(), floors.end()));
  fmt::print("  {} lines, {} pages, {} entries; {:.0f} ms on the processors, {:.0f} ms of it on the building thread;\n"
             "  peak RSS {} MiB before the build, {} MiB after (first round)\n",
             lines, summary->page_count, summary->total_entries, build_cpu_ms, build_thread_ms, rss_before, rss_after);

  // Page reads beside a plain read and parse of the same file.
  simdjson::dom::parser parser;
  for (uint64_t page : {summary->page_count, summary->page_count / 2 + 1, uint64_t(1)}) {
    fs::path file = history::generation_dir(run, summary->generation_id) / "pages" / history::page_file_name(page);
    // The best of several batches: a page read takes microseconds, and the machine is shared.
    const int rounds = 300;
    double plain_ms = 1e9;
    double read_ms = 1e9;
    std::string cursor = history::format_history_cursor(summary->generation_id, page + 1);
    for (int batch = 0; batch < 7; ++batch) {
      auto p0 = Clock::now();
      for (int i = 0; i < rounds; ++i) {
        auto text = read_file(file);
        auto doc = parser.parse(*text);
        (void)doc;
      }
      plain_ms = std::min(plain_ms, ms_since(p0) / rounds);
      auto r0 = Clock::now();
      for (int i = 0; i < rounds; ++i) {
        auto result = page == summary->page_count
                          ? history::read_history_page(writer, run, summary->generation_id, std::nullopt)
                          : history::read_history_page(writer, run, std::nullopt, cursor);
        if (!result) {
          fmt::print("page read failed: {}\n", result.error());
          return 1;
        }
      }
      read_ms = std::min(read_ms, ms_since(r0) / rounds);
    }
    fmt::print("{:<34} {:>10.3f} {:>10.3f} {:>8.2f} {:>8}\n", fmt::format("get_history_page {} (x plain)", page),
               read_ms, plain_ms, read_ms / plain_ms, "<= 2.00");
  }

  // An active run that grows by one event keeps its generation.
  std::string live = make_run("running");
  write_log(events_path(live), std::min<size_t>(events, 20000), 0);
  auto first = history::history_build_task(writer, live, false);
  std::ofstream(events_path(live), std::ios::app)
      << line(events + 1, R"({"run_id":"r","text":"more","type":"message_delta"})");
  auto t0 = Clock::now();
  auto again = history::history_build_task(writer, live, false);
  double reuse_ms = ms_since(t0);
  bool reused = first && again && first->generation_id == again->generation_id;
  fmt::print("{:<34} {:>10.1f} {:>10} {:>8} {:>8}\n", "live run + 1 event", reuse_ms, "", reused ? "reused" : "REBUILT",
             "reused");

  fmt::print("load average {}\n", load_average());
  std::error_code ec;
  fs::remove_all(home, ec);
  return reused ? 0 : 1;
}
