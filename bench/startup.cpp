// Start-up to the first reply: `quillmoor-desktop --stdio` started on a data folder with many runs,
// timed from the start of the process until the answer to its first request (`get_user_settings`)
// arrives, beside the same on a fresh home. Each start waits for the previous process to exit, outside
// the timing, since the data folder's lock admits one at a time. The starts of the two homes take turns
// and the figures show their spread: on a shared machine a single start swings with the load.
//
// The folder with many runs is that of a program that has run before: its runs were written more than
// two seconds before its first start (the age after which a start trusts a file's stamp, as it does
// nearly every run's), and the first start, untimed, lives until it has kept the stamps of every run's
// folder, as a session of some length does.
//
// QD_BENCH_RUNS sets the number of runs (default 10000), QD_BENCH_STARTS the starts timed for each
// (default 15; the medians count).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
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

// The first start on the folder with many runs, kept running until its stamps name every run's folder
// (at most 60 s).
void first_session(const fs::path& home, size_t runs) {
  qd::bench::StdioApp app;
  if (!app.start(home) || !app.send(R"({"id":1,"cmd":"get_user_settings","args":{}})")) return;
  (void)app.reply(R"({"id":1,)");
  const auto stamps = home / ".da-deva-gui" / "run-stamps.jsonl";
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    std::ifstream in(stamps, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t kept = 0;
    for (size_t at = 0; (at = text.find("\"folder\"", at)) != std::string::npos; ++at) ++kept;
    if (kept >= runs) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  app.stop();
}

struct Spread {
  double median = 0, low = 0, high = 0, min = 0, max = 0;
};

// The median, the middle half (the 25th and 75th percentiles) and the extremes of the timings.
Spread spread_of(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  auto at = [&times](double q) { return times[static_cast<size_t>(q * static_cast<double>(times.size() - 1) + 0.5)]; };
  return {at(0.5), at(0.25), at(0.75), times.front(), times.back()};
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
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // One start each first, so both are measured with the program and the folders in the page cache.
  (void)time_first_reply(fresh);
  first_session(full, runs);
  // The starts of each take turns, so a change in the machine's load reaches both alike.
  std::vector<double> fresh_ms, full_ms, ratios;
  double load_before[3] = {0, 0, 0}, load_after[3] = {0, 0, 0};
  (void)::getloadavg(load_before, 3);
  for (size_t i = 0; i < starts; ++i) {
    double a = time_first_reply(fresh);
    double b = time_first_reply(full);
    if (a < 0 || b < 0) break;
    fresh_ms.push_back(a);
    full_ms.push_back(b);
    ratios.push_back(b / a);
  }
  (void)::getloadavg(load_after, 3);
  int code = 0;
  if (fresh_ms.size() < starts) {
    fmt::print("start-up: no reply to the first request\n");
    code = 1;
  } else {
    const Spread f = spread_of(fresh_ms), n = spread_of(full_ms), r = spread_of(ratios);
    fmt::print("start-up to the first reply, {} starts of each in turns (median, middle half, extremes)\n", starts);
    auto row = [](std::string_view name, const Spread& s) {
      fmt::print("{:<28} {:>8.1f} ms   {:>7.1f}-{:<7.1f}  {:>7.1f}-{:<7.1f}\n", name, s.median, s.low, s.high, s.min, s.max);
    };
    row("fresh home", f);
    row(fmt::format("{} runs", runs), n);
    fmt::print("{:<28} {:>8.2f}x  (pairs: {:.2f}x, middle half {:.2f}-{:.2f}x)   target <= 1.2x: {}\n", "ratio of the medians",
               n.median / f.median, r.median, r.low, r.high, n.median / f.median <= 1.2 ? "met" : "MISSED");
    fmt::print("{:<28} {:.1f}, {:.1f}, {:.1f} before; {:.1f}, {:.1f}, {:.1f} after\n", "load (1, 5, 15 min)",
               load_before[0], load_before[1], load_before[2], load_after[0], load_after[1], load_after[2]);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return code;
}
