#pragma once
// Console reporters that also keep each benchmark's figures, so a program can print them beside the raw
// baseline as ratios after the run.
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace qd::bench {

// Keeps each benchmark's items-per-second rate, by function name.
class RateCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.run_name.function_name] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

// A console reporter that also keeps each benchmark's time per iteration (in its unit), by function
// name (names carry options, "BM_ReadOnce/min_time:0.300"), for ratios printed after the run.
class TimeCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto name = r.benchmark_name();
      times[name.substr(0, name.find('/'))] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace qd::bench
