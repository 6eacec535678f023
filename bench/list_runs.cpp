// The run listing over many runs, beside the raw cost of reading the same files: a plain directory walk
// that reads every `meta.json` and `events.jsonl` and does nothing with them. The printed ratio is the
// listing's own overhead (parsing the records, counting message lines, reading the tails).
//
// QD_BENCH_RUNS sets the number of runs (default 1000; the target size is 10000).
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "commands/runs.hpp"
#include "storage/dirs.hpp"
#include "storage/runs.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/time.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qd;

size_t run_count() {
  const char* env = std::getenv("QD_BENCH_RUNS");
  return env ? std::strtoull(env, nullptr, 10) : 1000;
}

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

void populate(size_t runs) {
  (void)ensure_dir(runs_dir());
  const auto log = sample_log(5);
  for (size_t i = 0; i < runs; ++i) {
    RunMeta m;
    m.id = uuid_v4();
    m.prompt = "please look at the failing test and fix it";
    m.cwd = "/home/me/project";
    m.agent = i % 3 ? "claude" : "codex";
    m.status = RunStatus::Completed;
    m.started_at = now_rfc3339();
    m.ended_at = m.started_at;
    m.session_id = uuid_v4();
    m.model = "sonnet";
    // Plain writes: the set-up needs the files, not their crash safety (an fsync per file would
    // dominate the run).
    fs::create_directories(run_dir(m.id));
    std::ofstream(run_dir(m.id) / "meta.json", std::ios::binary) << serialize_run_meta(m);
    std::ofstream(run_dir(m.id) / "events.jsonl", std::ios::binary) << log;
  }
}

// The baseline: the same directory walk and the same file reads, nothing parsed.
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

void BM_PlainWalk(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plain_walk());
  state.counters["runs/s"] = benchmark::Counter(static_cast<double>(run_count()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ListRuns(benchmark::State& state) {
  size_t listed = 0;
  for (auto _ : state) {
    auto runs = list_runs_worker();
    listed = runs.size();
    benchmark::DoNotOptimize(runs.data());
  }
  if (listed != run_count()) state.SkipWithError("not every run was listed");
  state.counters["runs/s"] = benchmark::Counter(static_cast<double>(run_count()), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ListRuns)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// Keeps each benchmark's time per iteration for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  qd::log::set_filter("off");
  auto home = fs::temp_directory_path() / fmt::format("qd-bench-list-runs-{}", qd::random_alphanumeric(8));
  fs::create_directories(home);
  ::setenv("QUILLMOOR_HOME", home.c_str(), 1);
  populate(run_count());
  fmt::print("{} runs\n", run_count());

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.times.count("BM_ListRuns") && reporter.times.count("BM_PlainWalk"))
    fmt::print("list_runs / plain walk: {:.2f}x\n", reporter.times["BM_ListRuns"] / reporter.times["BM_PlainWalk"]);

  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
