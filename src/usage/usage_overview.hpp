#pragma once
// The records every usage figure travels in (own runs, the agents' logs, the heat map), their JSON form,
// the activity streaks and the calendar helpers the overviews share.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/time.hpp"

namespace qd {

using CalendarDate = std::chrono::year_month_day;

// Token counts of one model on one day.
struct ModelDayTokens {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cache_read_tokens = 0;
  uint64_t cache_write_tokens = 0;
};

struct DailyUsage {
  std::string date;  // "YYYY-MM-DD"
  double cost_usd = 0;
  bool cost_complete = true;
  uint32_t runs = 0;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  // Braced, so g++ 12 does not warn of the designated initializers that leave these out.
  std::optional<uint32_t> message_count{};
  std::optional<uint32_t> session_count{};
  std::optional<uint32_t> tool_call_count{};
  std::optional<std::map<std::string, ModelDayTokens>> model_breakdown{};
};

struct ModelUsageRow {
  std::string model;
  uint32_t runs = 0;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cache_read_tokens = 0;
  uint64_t cache_write_tokens = 0;
  // Every token the row stands for, each once: the Claude agent's input leaves out its cache reads and
  // writes, the Codex agent's input holds its cache reads already.
  uint64_t total_tokens = 0;
  double cost_usd = 0;
  bool cost_complete = true;
  double pct = 0;
};

struct RunModelCost {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cache_read_tokens = 0;
  uint64_t cache_write_tokens = 0;
  double cost_usd = 0;
};

struct RunUsageRow {
  std::string run_id;
  std::string name;
  std::string agent;
  std::optional<std::string> model;
  std::optional<std::string> parent_run_id;  // a fork's source run
  std::string status;
  std::string started_at;
  std::optional<std::string> ended_at;
  double total_cost_usd = 0;
  bool cost_available = true;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cache_read_tokens = 0;
  uint64_t cache_write_tokens = 0;
  uint64_t duration_ms = 0;
  uint64_t num_turns = 0;
  std::map<std::string, RunModelCost> model_usage;
  bool cost_estimated = false;
};

struct UsageOverview {
  double total_cost_usd = 0;
  bool cost_complete = true;
  uint64_t total_tokens = 0;
  uint32_t total_runs = 0;
  double avg_cost_per_run = 0;
  std::vector<ModelUsageRow> by_model;
  std::vector<DailyUsage> daily;
  std::vector<RunUsageRow> runs;
  std::optional<std::string> scan_mode;
  uint32_t active_days = 0;
  uint32_t current_streak = 0;
  uint32_t longest_streak = 0;
};

struct UsageStreaks {
  uint32_t active_days = 0;
  uint32_t current_streak = 0;
  uint32_t longest_streak = 0;
  bool operator==(const UsageStreaks&) const = default;
};

// Active days, the streak running up to today (an idle today does not break it) and the longest streak.
UsageStreaks compute_usage_streaks(const std::vector<DailyUsage>& daily, CalendarDate today);
void apply_streaks(UsageOverview& overview, const UsageStreaks& streaks);

// Sorts model rows by cost, highest first, and fills each row's share of `total_cost`.
void finish_model_rows(std::vector<ModelUsageRow>& rows, double total_cost);

// The JSON objects the interface receives, keys in the order it reads them; a non-finite number is null.
OJson usage_overview_to_json(const UsageOverview& overview);
OJson daily_usage_to_json(const DailyUsage& day);

// ---- Calendar ------------------------------------------------------------------------------------------

// The local calendar date of an instant (the process's time zone).
CalendarDate local_date_of(SystemTime t);
// "YYYY-MM-DD" read strictly; none for anything else or an impossible date.
std::optional<CalendarDate> parse_calendar_date(std::string_view text);
std::string format_calendar_date(CalendarDate d);
// The first day of a window of `days` days ending today (0 counts as 1); none when it falls outside the
// calendar, which callers treat as no window at all.
std::optional<CalendarDate> window_start(uint32_t days, CalendarDate today);

}  // namespace qd
