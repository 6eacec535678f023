// Throughput of the event log beside the same machine's raw file I/O: appends to one run and to 64
// runs at once (against plain write() of the same bytes), and catch-up pages read from a large log
// (against pread() of the same byte ranges). Each pair is printed as a ratio at the end.
//
// QD_BENCH_LOG_EVENTS sets the size of the paged log (default 1,000,000 events). The log is built once
// under the system's temporary folder and reused by later runs; QD_BENCH_HOME moves that folder.
#include <benchmark/benchmark.h>

#include "rate_collector.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "storage/dirs.hpp"
#include "storage/events.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace {

namespace fs = std::filesystem;
using qd::Json;

constexpr int kManyRuns = 64;
constexpr size_t kSampledPages = 256;

uint64_t env_count(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

Json sample_event(const std::string& run, uint64_t n) {
  return Json{{"type", "message_delta"},
              {"run_id", run},
              {"text", "streamed text of a typical assistant reply, piece " + std::to_string(n)}};
}

std::string sample_line(const std::string& run, uint64_t seq) {
  return qd::dump_compact(Json{{"_bus", true}, {"event", sample_event(run, seq)}, {"seq", seq},
                               {"ts", "2025-03-01T09:15:27.123Z"}}) +
         "\n";
}

// Folders of appending runs, removed when the program ends.
std::vector<fs::path> g_scratch;

std::string scratch_run() {
  auto id = qd::uuid_v4();
  g_scratch.push_back(qd::runs_dir() / id);
  return id;
}

int open_scratch_file() {
  auto id = scratch_run();
  fs::create_directories(qd::runs_dir() / id);
  return ::open((qd::runs_dir() / id / "raw.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// ---- appends ----------------------------------------------------------------------------------------

void BM_AppendOneRun(benchmark::State& state) {
  qd::EventWriter writer;
  auto run = scratch_run();
  auto event = sample_event(run, 1);
  for (auto _ : state) {
    auto seq = writer.write_bus_value_with_ts(run, event, "2025-03-01T09:15:27.123Z");
    if (!seq) state.SkipWithError(seq.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawWriteOneRun(benchmark::State& state) {
  int fd = open_scratch_file();
  auto line = sample_line("00000000-0000-4000-8000-000000000000", 1);
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

std::shared_ptr<qd::EventWriter> g_many_writer = std::make_shared<qd::EventWriter>();
std::vector<std::string> g_many_runs;

void BM_AppendManyRuns(benchmark::State& state) {
  const auto& run = g_many_runs[static_cast<size_t>(state.thread_index()) % g_many_runs.size()];
  auto event = sample_event(run, 1);
  for (auto _ : state) {
    auto seq = g_many_writer->write_bus_value_with_ts(run, event, "2025-03-01T09:15:27.123Z");
    if (!seq) state.SkipWithError(seq.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawWriteManyRuns(benchmark::State& state) {
  int fd = ::open((qd::runs_dir() / g_many_runs[static_cast<size_t>(state.thread_index()) % g_many_runs.size()] /
                   "raw.jsonl")
                      .c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  auto line = sample_line("00000000-0000-4000-8000-000000000000", 1);
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

// ---- page reads -------------------------------------------------------------------------------------

struct PagedLog {
  std::string run;
  fs::path path;
  std::vector<uint64_t> offsets;  // line starts spread over the log
  std::vector<uint64_t> lengths;  // bytes each page read consumed
};
PagedLog g_log;

// Writes the log directly (the writer's per-line open would take minutes for a million lines).
void build_paged_log(uint64_t events) {
  g_log.run = "bbbbbbbb-0000-4000-8000-" + fmt::format("{:012d}", events);
  g_log.path = qd::events_path(g_log.run);
  auto done = g_log.path.parent_path() / "complete";
  if (!fs::exists(done)) {
    std::fprintf(stderr, "building a log of %llu events in %s ...\n", static_cast<unsigned long long>(events),
                 g_log.path.parent_path().c_str());
    fs::create_directories(g_log.path.parent_path());
    std::ofstream out(g_log.path, std::ios::binary | std::ios::trunc);
    for (uint64_t seq = 1; seq <= events; ++seq) out << sample_line(g_log.run, seq);
    out.close();
    std::ofstream(done) << "ok\n";
  }
  const auto size = fs::file_size(g_log.path);
  int fd = ::open(g_log.path.c_str(), O_RDONLY | O_CLOEXEC);
  for (size_t i = 0; i < kSampledPages; ++i) {
    uint64_t at = size * i / kSampledPages;
    if (at > 0) {
      char buf[4096];
      auto n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at - 1));
      auto* nl = static_cast<char*>(std::memchr(buf, '\n', static_cast<size_t>(std::max<ssize_t>(n, 0))));
      if (!nl) continue;
      at = at - 1 + static_cast<uint64_t>(nl - buf) + 1;
    }
    auto page = qd::list_bus_events_page(g_log.run, 0, at);
    if (!page || page->events.empty()) continue;
    g_log.offsets.push_back(at);
    g_log.lengths.push_back(page->next_offset - at);
  }
  ::close(fd);
}

void BM_ReadPage(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    auto page = qd::list_bus_events_page(g_log.run, 0, g_log.offsets[i]);
    if (!page) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
    i = (i + 1) % g_log.offsets.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawReadPage(benchmark::State& state) {
  int fd = ::open(g_log.path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string buf;
  size_t i = 0;
  for (auto _ : state) {
    buf.resize(g_log.lengths[i]);
    benchmark::DoNotOptimize(::pread(fd, buf.data(), buf.size(), static_cast<off_t>(g_log.offsets[i])));
    i = (i + 1) % g_log.offsets.size();
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AppendOneRun)->MinTime(0.3);
BENCHMARK(BM_RawWriteOneRun)->MinTime(0.3);
BENCHMARK(BM_AppendManyRuns)->Threads(kManyRuns)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_RawWriteManyRuns)->Threads(kManyRuns)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_ReadPage)->MinTime(0.3);
BENCHMARK(BM_RawReadPage)->MinTime(0.3);


}  // namespace

int main(int argc, char** argv) {
  auto home = std::getenv("QD_BENCH_HOME") ? fs::path(std::getenv("QD_BENCH_HOME"))
                                           : fs::temp_directory_path() / "qd-bench-event-log";
  fs::create_directories(home);
  ::setenv("QUILLMOOR_HOME", home.c_str(), 1);
  qd::log::set_filter("off");

  build_paged_log(env_count("QD_BENCH_LOG_EVENTS", 1000000));
  if (g_log.offsets.empty()) {
    std::fprintf(stderr, "the paged log holds no pages\n");
    return 1;
  }
  for (int i = 0; i < kManyRuns; ++i) {
    g_many_runs.push_back(scratch_run());
    fs::create_directories(qd::runs_dir() / g_many_runs.back());
  }

  benchmark::Initialize(&argc, argv);
  qd::bench::RateCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-28s %16s %16s %8s\n", "", "event log /s", "raw baseline /s", "ratio");
  struct Pair {
    const char* label;
    const char* ours;
    const char* raw;
  };
  for (const auto& p : {Pair{"append, one run", "BM_AppendOneRun", "BM_RawWriteOneRun"},
                        Pair{"append, 64 runs at once", "BM_AppendManyRuns", "BM_RawWriteManyRuns"},
                        Pair{"catch-up page (100 events)", "BM_ReadPage", "BM_RawReadPage"}}) {
    auto ours = reporter.rates.find(p.ours), raw = reporter.rates.find(p.raw);
    if (ours == reporter.rates.end() || raw == reporter.rates.end() || raw->second <= 0) continue;
    std::printf("%-28s %16.0f %16.0f %8.3f\n", p.label, ours->second, raw->second, ours->second / raw->second);
  }
  std::error_code ec;
  for (const auto& dir : g_scratch) fs::remove_all(dir, ec);
  return 0;
}
