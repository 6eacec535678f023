// Start-up to the first reply: `quillmoor-desktop --stdio` started on a data folder with many runs,
// timed from the start of the process until the answer to its first request (`get_user_settings`)
// arrives, beside the same on a fresh home. Each start waits for the previous process to exit, outside
// the timing, since the data folder's lock admits one at a time.
//
// QD_BENCH_RUNS sets the number of runs (default 10000), QD_BENCH_STARTS the starts timed for each
// (default 15; the median counts).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sample_runs.hpp"
#include "stdio_app.hpp"
#include "storage/dirs.hpp"
#include "storage/runs.hpp"
#include "util/random.hpp"
#include "util/time.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qd;

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Runs as a long-used data folder has them: ended, with a log of a few turns each.
void populate(const fs::path& home, size_t runs) {
  ::setenv("QUILLMOOR_HOME", home.c_str(), 1);
  const std::string log =
      R"({"_bus":true,"event":{"run_id":"r","text":"please look at the failing test","type":"user_message"},"seq":1,"ts":"2025-03-01T09:15:27.123Z"})"
      "\n"
      R"({"_bus":true,"event":{"run_id":"r","text":"I changed the comparison; the test passes now.","type":"message_complete"},"seq":2,"ts":"2025-03-01T09:15:29.123Z"})"
      "\n";
  for (size_t i = 0; i < runs; ++i) qd::bench::store_sample_run(i, log);
}

// One start: the milliseconds until the first reply, or a negative number when none came.
double time_first_reply(const fs::path& home) {
  qd::bench::StdioApp app;
  auto t0 = Clock::now();
  if (!app.start(home) || !app.send(R"({"id":1,"cmd":"get_user_settings","args":{}})")) return -1;
  auto reply = app.reply(R"({"id":1,)");
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  app.stop();
  return reply.starts_with(R"({"id":1,"ok")") ? ms : -1;
}

double median_start(const fs::path& home, size_t starts) {
  std::vector<double> times;
  for (size_t i = 0; i < starts; ++i) {
    double ms = time_first_reply(home);
    if (ms < 0) return -1;
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  const size_t runs = env_size("QD_BENCH_RUNS", 10000);
  const size_t starts = env_size("QD_BENCH_STARTS", 15);
  const auto root = fs::temp_directory_path() / fmt::format("qd-bench-startup-{}", random_alphanumeric(8));
  const auto fresh = root / "fresh";
  const auto full = root / "full";
  fs::create_directories(fresh);
  fs::create_directories(full);
  populate(full, runs);
  // One start each first, so both are measured with the program and the folders in the page cache.
  (void)time_first_reply(fresh);
  (void)time_first_reply(full);
  const double fresh_ms = median_start(fresh, starts);
  const double full_ms = median_start(full, starts);
  int code = 0;
  if (fresh_ms < 0 || full_ms < 0) {
    fmt::print("start-up: no reply to the first request\n");
    code = 1;
  } else {
    fmt::print("{:<36} {:>10} {:>10} {:>8} {:>10}\n", "", "ms", "fresh ms", "ratio", "target");
    fmt::print("{:<36} {:>10.1f} {:>10.1f} {:>8.2f} {:>10}\n", fmt::format("first reply, {} runs", runs), full_ms,
               fresh_ms, full_ms / fresh_ms, "<= 1.5x");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return code;
}
