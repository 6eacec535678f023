#pragma once
// A console reporter that also keeps each benchmark's items-per-second rate, so a program can print its
// figures beside the raw baseline as ratios after the run.
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace qd::bench {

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

}  // namespace qd::bench
