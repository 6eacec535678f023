#pragma once
// The usage page's commands: the own runs' overview, the overview of everything both agents logged on
// this machine, the activity heat map and the clearing of the Claude scan's caches.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "usage/claude_usage.hpp"
#include "usage/codex_usage.hpp"
#include "usage/usage_overview.hpp"
#include "storage/run_index.hpp"
#include "storage/runs.hpp"
#include "util/result.hpp"

namespace qd {

// Reads one run's usage summary (the run store's, or a test's).
using RunUsageSource = std::function<std::optional<RunUsage>(std::string_view run_id)>;

// The own-runs overview for the window of `days` ending `today` (every run when absent).
UsageOverview build_runs_usage_overview(const std::vector<RunMeta>& runs, const RunUsageSource& usage,
                                        std::optional<uint32_t> days, CalendarDate today);
// Claude and Codex overviews joined: rows of equal model or date added, streaks over the joined days.
UsageOverview merge_usage_overviews(const UsageOverview& claude, const UsageOverview& codex, CalendarDate today);
// One row per day with runs over the last 365 days (app scope).
std::vector<DailyUsage> runs_heatmap(const std::vector<RunMeta>& runs, const RunUsageSource& usage, CalendarDate today);

// The scanners of the agents' own logs over the user's home and the data folder; each keeps its per-file
// results between scans (and in its cache file), so the process has one of each.
struct UsageScanners {
  UsageScanners();
  ClaudeUsageScanner claude;
  CodexUsageScanner codex;
};

namespace cmd {

// Blocking bodies: callers run them on the blocking pool.
UsageOverview get_usage_overview(std::optional<uint32_t> days);
Result<UsageOverview> get_global_usage_overview(UsageScanners& scanners, std::optional<uint32_t> days);
void clear_usage_cache(UsageScanners& scanners);
Result<std::vector<DailyUsage>> get_heatmap_daily(UsageScanners& scanners, std::string_view scope);

}  // namespace cmd

// The commands' argument records.
struct UsageDaysArgs {
  std::optional<uint32_t> days;
  template <class V>
  void visit(V& v) {
    v.integer("days", days);
  }
};
struct HeatmapArgs {
  std::string scope;
  template <class V>
  void visit(V& v) {
    v.text("scope", scope);
  }
};

std::span<const CommandSpec> usage_commands();

}  // namespace qd
