// The run listing over many runs (the list_runs reply text, as the command sends it), beside the raw
// cost of reading the same files: a plain folder walk that reads every `meta.json` and `events.jsonl`
// and does nothing with them.
// - cold: nothing kept from an earlier listing (the first listing of a process);
// - warm: the runs unchanged since the last listing (every listing after the first), which reads no
//   log and no record whatever their sizes;
// - warm with one log grown by a line between listings (a live run);
// - end to end through `quillmoor-desktop --stdio` on the same folder, warm: the request written, the
//   whole reply read back (the median of 15), against the warm listing alone.
//
// QD_BENCH_RUNS sets the number of runs (default 10000) and QD_BENCH_TURNS the turns in each log
// (default 5, about 4 KB).
#include <benchmark/benchmark.h>

#include "rate_collector.hpp"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "commands/runs.hpp"
#include "sample_runs.hpp"
#include "stdio_app.hpp"
#include "storage/dirs.hpp"
#include "storage/runs.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/time.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qd;

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

size_t run_count() { return env_size("QD_BENCH_RUNS", 10000); }

// A log of a few turns as the session actor writes it: user messages, tool calls, text deltas and
// completions, each a bus line.
std::string sample_log(size_t turns) {
  std::string out;
  uint64_t seq = 0;
  for (size_t t = 0; t < turns; ++t) {
    auto ts = now_rfc3339();
    out += fmt::format(
        R"({{"_bus":true,"event":{{"run_id":"r","text":"please look at the failing test in module {} and fix it","type":"user_message"}},"seq":{},"ts":"{}"}})"
        "\n",
        t, ++seq, ts);
    for (int k = 0; k < 4; ++k)
      out += fmt::format(
          R"({{"_bus":true,"event":{{"input":{{"file_path":"/home/me/project/src/file_{}.cpp"}},"name":"Read","run_id":"r","tool_use_id":"toolu_{}","type":"tool_start"}},"seq":{},"ts":"{}"}})"
          "\n",
          k, seq, ++seq, ts);
    out += fmt::format(
        R"({{"_bus":true,"event":{{"run_id":"r","text":"I changed the comparison in the loop so the last element is included; the test passes now.","type":"message_complete"}},"seq":{},"ts":"{}"}})"
        "\n",
        ++seq, ts);
  }
  return out;
}

std::vector<std::string> g_ids;

void populate(size_t runs) {
  (void)ensure_dir(runs_dir());
  const auto log = sample_log(env_size("QD_BENCH_TURNS", 5));
  for (size_t i = 0; i < runs; ++i) g_ids.push_back(qd::bench::store_sample_run(i, log));
}

// The baseline: the same folder walk and the same file reads, nothing parsed.
size_t plain_walk() {
  size_t bytes = 0;
  auto root = runs_dir().string();
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return 0;
  while (auto* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' || e->d_type != DT_DIR) continue;
    std::string folder = root + "/" + e->d_name;
    if (auto meta = read_file(folder + "/meta.json")) bytes += meta->size();
    if (auto events = read_file(folder + "/events.jsonl")) bytes += events->size();
  }
  ::closedir(dir);
  return bytes;
}

void per_run_rate(benchmark::State& state) {
  state.counters["runs/s"] =
      benchmark::Counter(static_cast<double>(run_count()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PlainWalk(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plain_walk());
  per_run_rate(state);
}

void check_count(benchmark::State& state, size_t listed) {
  if (listed != run_count()) state.SkipWithError("not every run was listed");
}

void BM_ListRunsCold(benchmark::State& state) {
  size_t listed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    forget_run_listing();
    state.ResumeTiming();
    auto reply = list_runs_reply_worker();
    listed = reply.count;
    benchmark::DoNotOptimize(reply.bytes.data());
  }
  check_count(state, listed);
  per_run_rate(state);
}

void BM_ListRunsWarm(benchmark::State& state) {
  size_t listed = list_runs_reply_worker().count;
  for (auto _ : state) {
    auto reply = list_runs_reply_worker();
    listed = reply.count;
    benchmark::DoNotOptimize(reply.bytes.data());
  }
  check_count(state, listed);
  per_run_rate(state);
}

void BM_ListRunsWarmOneGrown(benchmark::State& state) {
  size_t listed = list_runs_reply_worker().count;
  uint64_t seq = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    ++seq;
    std::ofstream(run_dir(g_ids[seq % g_ids.size()]) / "events.jsonl", std::ios::app)
        << fmt::format(R"({{"_bus":true,"event":{{"run_id":"r","text":"more","type":"message_delta"}},"seq":{},"ts":"t"}})" "\n", seq);
    state.ResumeTiming();
    auto reply = list_runs_reply_worker();
    listed = reply.count;
    benchmark::DoNotOptimize(reply.bytes.data());
  }
  check_count(state, listed);
  per_run_rate(state);
}

BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ListRunsCold)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ListRunsWarm)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ListRunsWarmOneGrown)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps each benchmark's time per iteration for the ratios printed at the end.
// The warm listing through the program's shell, in milliseconds (the median); negative on failure.
double list_through_shell(const fs::path& home) {
  qd::bench::StdioApp app;
  if (!app.start(home)) return -1;
  std::vector<double> times;
  for (int i = 0; i <= 15; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!app.send(fmt::format(R"({{"id":{},"cmd":"list_runs","args":{{}}}})", i))) return -1;
    auto reply = app.reply(fmt::format(R"({{"id":{},)", i));
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!reply.starts_with(fmt::format(R"({{"id":{},"ok":[)", i))) return -1;
    // The first listing of the process is its cold one.
    if (i > 0) times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}


}  // namespace

int main(int argc, char** argv) {
  qd::log::set_filter("off");
  auto home = fs::temp_directory_path() / fmt::format("qd-bench-list-runs-{}", qd::random_alphanumeric(8));
  fs::create_directories(home);
  ::setenv("QUILLMOOR_HOME", home.c_str(), 1);
  populate(run_count());
  // A listing trusts a file's size and times once they are two seconds old, as nearly every run's are.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  fmt::print("{} runs, {} bytes of logs each\n", run_count(), sample_log(env_size("QD_BENCH_TURNS", 5)).size());

  benchmark::Initialize(&argc, argv);
  qd::bench::TimeCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto& t = reporter.times;
  if (t.count("BM_PlainWalk") && t.count("BM_ListRunsCold"))
    fmt::print("\n{:<36} {:>10} {:>10} {:>8} {:>10}\n", "", "ms", "walk ms", "ratio", "target");
  if (t.count("BM_PlainWalk") && t.count("BM_ListRunsCold"))
    fmt::print("{:<36} {:>10.1f} {:>10.1f} {:>8.2f} {:>10}\n", "list_runs cold", t["BM_ListRunsCold"],
               t["BM_PlainWalk"], t["BM_ListRunsCold"] / t["BM_PlainWalk"], "<= 1.5x");
  if (t.count("BM_ListRunsWarm"))
    fmt::print("{:<36} {:>10.1f} {:>10.1f} {:>8.2f} {:>10}\n", "list_runs warm", t["BM_ListRunsWarm"],
               t["BM_PlainWalk"], t["BM_ListRunsWarm"] / t["BM_PlainWalk"], "<= 100 ms");
  if (t.count("BM_ListRunsWarmOneGrown"))
    fmt::print("{:<36} {:>10.1f} {:>10.1f} {:>8.2f} {:>10}\n", "list_runs warm, one log grown",
               t["BM_ListRunsWarmOneGrown"], t["BM_PlainWalk"], t["BM_ListRunsWarmOneGrown"] / t["BM_PlainWalk"], "");

  const double shell_ms = list_through_shell(home);
  if (shell_ms < 0) fmt::print("list_runs through the shell: no reply\n");
  if (shell_ms >= 0 && t.count("BM_ListRunsWarm"))
    fmt::print("{:<36} {:>10.1f} {:>10.1f} {:>8.2f} {:>10}\n", "list_runs through the shell, warm", shell_ms,
               t["BM_ListRunsWarm"], shell_ms / t["BM_ListRunsWarm"], "<= 2x warm");
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
