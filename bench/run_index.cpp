// The run index and the prompt index over many runs:
// - first build (no index files) beside the raw cost of reading the same files once: a plain folder
//   walk that reads every `meta.json` and `events.jsonl` and does nothing with them;
// - incremental build (one run's log grew by one line) beside a pass that only looks at each file's
//   size and time, plus reading the files of the run that changed.
//
// QD_BENCH_RUNS sets the number of runs (default 300) and QD_BENCH_EVENTS the events per run (default
// 200); the target size is QD_BENCH_RUNS=1000 QD_BENCH_EVENTS=200.
#include <benchmark/benchmark.h>

#include "rate_collector.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/dirs.hpp"
#include "storage/prompt_index.hpp"
#include "storage/run_index.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qd;

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

size_t run_count() { return env_size("QD_BENCH_RUNS", 300); }
size_t event_count() { return env_size("QD_BENCH_EVENTS", 200); }

std::string line(uint64_t seq, const std::string& event) {
  return fmt::format(R"({{"_bus":true,"event":{},"seq":{},"ts":"2025-03-01T09:15:27.123Z"}})", event, seq) + "\n";
}

// A log as the session actor writes it: per turn a user message, streamed text, tool calls with their
// results, the finished message and a usage update; most lines are streamed text no index looks at.
std::string sample_log(size_t events) {
  std::string out;
  uint64_t seq = 0;
  while (seq < events) {
    // Each prompt and reply under an id of its own, as in a live log (a repeated one marks a copied turn).
    out += line(++seq, fmt::format(R"({{"run_id":"r","text":"please look at the failing parser test and fix it","type":"user_message","uuid":"u{}"}})", seq));
    for (int k = 0; k < 10 && seq < events; ++k)
      out += line(++seq, R"({"run_id":"r","text":"Looking at the comparison in the loop, the last element is ","type":"message_delta"})");
    for (int k = 0; k < 2 && seq < events; ++k) {
      out += line(++seq, fmt::format(R"({{"input":{{"file_path":"/home/me/project/src/file_{}.cpp"}},"run_id":"r","tool_name":"Read","tool_use_id":"t{}","type":"tool_start"}})", k, seq));
      out += line(++seq, fmt::format(R"({{"output":"1\tint main() {{\n2\t  return 0;\n3\t}}\n","run_id":"r","tool_use_id":"t{}","type":"tool_end"}})", seq));
    }
    out += line(++seq, fmt::format(R"({{"message_id":"m{}","run_id":"r","text":"I changed the comparison in the loop so the last element is included.","type":"message_complete"}})", seq));
    out += line(++seq, R"({"input_tokens":1200,"num_turns":1,"output_tokens":300,"run_id":"r","total_cost_usd":0.0123,"type":"usage_update"})");
    out += line(++seq, R"({"run_id":"r","text":"thinking about the loop bounds","type":"thinking_delta"})");
  }
  return out;
}

std::vector<std::string> g_run_ids;

void populate(size_t runs, size_t events) {
  (void)ensure_dir(data_dir());
  (void)ensure_dir(runs_dir());
  const auto log = sample_log(events);
  for (size_t i = 0; i < runs; ++i) {
    auto id = uuid_v4();
    auto dir = runs_dir() / id;
    (void)ensure_dir(dir);
    std::ofstream(dir / "meta.json") << fmt::format(
        R"({{"id":"{}","prompt":"please look at the failing parser test","cwd":"/home/me/project","agent":"claude","status":"completed","started_at":"2025-03-01T09:15:27.123Z"}})",
        id);
    std::ofstream(dir / "events.jsonl") << log;
    g_run_ids.push_back(id);
  }
}

// The baseline: the same directory walk and the same file reads, nothing parsed.
size_t read_once() {
  size_t bytes = 0;
  auto root = runs_dir().string();
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return 0;
  while (auto* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string folder = root + "/" + e->d_name;
    if (auto meta = read_file(folder + "/meta.json")) bytes += meta->size();
    if (auto events = read_file(folder + "/events.jsonl")) bytes += events->size();
  }
  ::closedir(dir);
  return bytes;
}

std::string g_grown;  // the run the last incremental step grew

// The incremental floor: one look at each run's two files, and the changed run's files read.
size_t check_pass() {
  size_t seen = 0;
  auto root = runs_dir().string();
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return 0;
  struct stat st {};
  while (auto* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string folder = root + "/" + e->d_name;
    seen += ::stat((folder + "/meta.json").c_str(), &st) == 0;
    seen += ::stat((folder + "/events.jsonl").c_str(), &st) == 0;
  }
  ::closedir(dir);
  if (!g_grown.empty()) {
    if (auto meta = read_file(runs_dir() / g_grown / "meta.json")) seen += meta->size();
    if (auto events = read_file(runs_dir() / g_grown / "events.jsonl")) seen += events->size();
  }
  return seen;
}

void remove_index_files() {
  for (const char* name :
       {"run-index.jsonl", "run-index-manifest.json", "prompt-index.jsonl", "prompt-index-manifest.json"})
    fs::remove(data_dir() / name);
}

// Appends one streamed-text line to one run, so that the next build re-reads exactly that run.
void grow_one_run() {
  static size_t next = 0;
  static uint64_t seq = 1'000'000;
  const auto& id = g_run_ids[next++ % g_run_ids.size()];
  g_grown = id;
  std::ofstream(runs_dir() / id / "events.jsonl", std::ios::app)
      << line(++seq, R"({"run_id":"r","text":"more text","type":"message_delta"})");
}

template <class Load>
void build(benchmark::State& state, Load load, void (*expire)(), bool first) {
  size_t entries = 0;
  if (!first) {
    expire();
    benchmark::DoNotOptimize(load());
  }
  for (auto _ : state) {
    state.PauseTiming();
    if (first) remove_index_files();
    else grow_one_run();
    expire();
    state.ResumeTiming();
    auto r = load();
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    entries = r->size();
  }
  state.counters["entries"] = static_cast<double>(entries);
}

void BM_ReadOnce(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_once());
}
void BM_CheckPass(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    grow_one_run();
    state.ResumeTiming();
    benchmark::DoNotOptimize(check_pass());
  }
}
void BM_RunIndexFirst(benchmark::State& state) { build(state, load_run_index, expire_run_index_cache, true); }
void BM_RunIndexIncremental(benchmark::State& state) {
  build(state, load_run_index, expire_run_index_cache, false);
}
void BM_PromptIndexFirst(benchmark::State& state) {
  build(state, load_prompt_index, expire_prompt_index_cache, true);
}
void BM_PromptIndexIncremental(benchmark::State& state) {
  build(state, load_prompt_index, expire_prompt_index_cache, false);
}

BENCHMARK(BM_ReadOnce)->Unit(benchmark::kMillisecond)->MinTime(0.3);
BENCHMARK(BM_CheckPass)->Unit(benchmark::kMillisecond)->MinTime(0.3);
BENCHMARK(BM_RunIndexFirst)->Unit(benchmark::kMillisecond)->MinTime(0.3);
BENCHMARK(BM_RunIndexIncremental)->Unit(benchmark::kMillisecond)->MinTime(0.3);
BENCHMARK(BM_PromptIndexFirst)->Unit(benchmark::kMillisecond)->MinTime(0.3);
BENCHMARK(BM_PromptIndexIncremental)->Unit(benchmark::kMillisecond)->MinTime(0.3);


}  // namespace

int main(int argc, char** argv) {
  qd::log::set_filter("off");
  auto home = fs::temp_directory_path() / fmt::format("qd-bench-run-index-{}", qd::random_alphanumeric(8));
  fs::create_directories(home);
  ::setenv("QUILLMOOR_HOME", home.c_str(), 1);
  populate(run_count(), event_count());
  fmt::print("{} runs x {} events\n", run_count(), event_count());

  benchmark::Initialize(&argc, argv);
  qd::bench::TimeCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto& t = reporter.times;
  fmt::print("\n{:<28} {:>10} {:>14} {:>10} {:>8} {:>8}\n", "", "ms", "baseline", "base ms", "ratio", "target");
  struct Row {
    const char* name;
    const char* base;
    const char* base_label;
    const char* target;
  };
  for (const auto& r : {Row{"BM_RunIndexFirst", "BM_ReadOnce", "read once", "<= 3x"},
                        Row{"BM_PromptIndexFirst", "BM_ReadOnce", "read once", "<= 3x"},
                        Row{"BM_RunIndexIncremental", "BM_CheckPass", "check pass", "<= 2x"},
                        Row{"BM_PromptIndexIncremental", "BM_CheckPass", "check pass", "<= 2x"}}) {
    if (!t.count(r.name) || !t.count(r.base) || t[r.base] <= 0) continue;
    fmt::print("{:<28} {:>10.2f} {:>14} {:>10.2f} {:>8.2f} {:>8}\n", r.name, t[r.name], r.base_label, t[r.base],
               t[r.name] / t[r.base], r.target);
  }

  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
