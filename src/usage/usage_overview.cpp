/*
 * Turns usage records into the JSON the interface receives and works out the figures derived from
 * them: activity streaks, each model's share of the cost and the calendar days they rest on. The
 * JSON builders nest, so the overview's object is put together from the rows of its models, days
 * and runs, and they only copy what the records hold. Streaks and cost shares therefore have to be
 * filled in before an overview is converted. Days travel as text and are parsed into day numbers
 * wherever neighbouring dates must be compared.
 */
#include "usage/usage_overview.hpp"

#include <algorithm>
#include <ctime>
#include <set>

#include <fmt/format.h>

namespace qd {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

OJson breakdown_to_json(const std::map<std::string, ModelDayTokens>& m) {
  OJson out = OJson::object();
  for (const auto& [model, t] : m) {
    OJson row = OJson::object();
    row["inputTokens"] = t.input_tokens;
    row["outputTokens"] = t.output_tokens;
    row["cacheReadTokens"] = t.cache_read_tokens;
    row["cacheWriteTokens"] = t.cache_write_tokens;
    out[model] = std::move(row);
  }
  return out;
}

OJson model_row_to_json(const ModelUsageRow& r) {
  OJson o = OJson::object();
  o["model"] = r.model;
  o["runs"] = r.runs;
  o["inputTokens"] = r.input_tokens;
  o["outputTokens"] = r.output_tokens;
  o["cacheReadTokens"] = r.cache_read_tokens;
  o["cacheWriteTokens"] = r.cache_write_tokens;
  o["totalTokens"] = r.total_tokens;
  o["costUsd"] = finite_or_null(r.cost_usd);
  o["costComplete"] = r.cost_complete;
  o["pct"] = finite_or_null(r.pct);
  return o;
}

// The keys parentRunId, modelUsage and costEstimated are left out when there is nothing to tell,
// while model and endedAt have a key in every row, so a reader must handle both forms of absence.
OJson run_row_to_json(const RunUsageRow& r) {
  OJson o = OJson::object();
  o["runId"] = r.run_id;
  o["name"] = r.name;
  o["agent"] = r.agent;
  o["model"] = text_or_null(r.model);
  if (r.parent_run_id) o["parentRunId"] = *r.parent_run_id;
  o["status"] = r.status;
  o["startedAt"] = r.started_at;
  o["endedAt"] = text_or_null(r.ended_at);
  o["totalCostUsd"] = finite_or_null(r.total_cost_usd);
  o["costAvailable"] = r.cost_available;
  o["inputTokens"] = r.input_tokens;
  o["outputTokens"] = r.output_tokens;
  o["cacheReadTokens"] = r.cache_read_tokens;
  o["cacheWriteTokens"] = r.cache_write_tokens;
  o["durationMs"] = r.duration_ms;
  o["numTurns"] = r.num_turns;
  if (!r.model_usage.empty()) {
    OJson mu = OJson::object();
    for (const auto& [model, t] : r.model_usage) {
      OJson row = OJson::object();
      row["inputTokens"] = t.input_tokens;
      row["outputTokens"] = t.output_tokens;
      row["cacheReadTokens"] = t.cache_read_tokens;
      row["cacheWriteTokens"] = t.cache_write_tokens;
      row["costUsd"] = finite_or_null(t.cost_usd);
      mu[model] = std::move(row);
    }
    o["modelUsage"] = std::move(mu);
  }
  if (r.cost_estimated) o["costEstimated"] = true;
  return o;
}

}  // namespace

// Collects the active days in a sorted set, so several records of one date count once and the
// order of `daily` does not matter. A record whose date does not parse is dropped. With the 1st,
// 2nd, 3rd and 5th of a month active and today the 6th, there are 4 active days, a current streak
// of 1 and a longest streak of 3.
UsageStreaks compute_usage_streaks(const std::vector<DailyUsage>& daily, CalendarDate today) {
  std::set<sys_days> active;
  for (const auto& d : daily) {
    // Tokens, messages or runs each make a day active; a cost alone does not.
    bool is_active = d.input_tokens + d.output_tokens != 0 || (d.message_count && *d.message_count != 0) ||
                     d.runs != 0;
    if (!is_active) continue;
    if (auto date = parse_calendar_date(d.date)) active.insert(sys_days(*date));
  }
  UsageStreaks s;
  if (active.empty()) return s;
  s.active_days = static_cast<uint32_t>(active.size());
  sys_days day(today);
  // An idle today moves the start back to yesterday, just once: if yesterday is idle too, the loop
  // below ends at once and the current streak stays 0.
  if (!active.contains(day)) day -= days(1);
  while (active.contains(day)) {
    ++s.current_streak;
    day -= days(1);
  }
  uint32_t run = 0;
  std::optional<sys_days> prev;
  for (auto d : active) {
    // The set yields days in ascending order, so a gap of exactly one day extends the run and a
    // larger one restarts it at 1.
    run = (prev && d - *prev == days(1)) ? run + 1 : 1;
    s.longest_streak = std::max(s.longest_streak, run);
    prev = d;
  }
  return s;
}

void apply_streaks(UsageOverview& overview, const UsageStreaks& streaks) {
  overview.active_days = streaks.active_days;
  overview.current_streak = streaks.current_streak;
  overview.longest_streak = streaks.longest_streak;
}

// A total that is not above zero gives every row 0 percent rather than a division by zero. The
// sort is stable, so rows of equal cost keep the order they came in.
void finish_model_rows(std::vector<ModelUsageRow>& rows, double total_cost) {
  for (auto& r : rows) r.pct = total_cost > 0 ? r.cost_usd / total_cost * 100.0 : 0.0;
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ModelUsageRow& a, const ModelUsageRow& b) { return a.cost_usd > b.cost_usd; });
}

// Counts that a source does not supply get no key, which keeps "unknown" apart from a real 0.
OJson daily_usage_to_json(const DailyUsage& d) {
  OJson o = OJson::object();
  o["date"] = d.date;
  o["costUsd"] = finite_or_null(d.cost_usd);
  o["costComplete"] = d.cost_complete;
  o["runs"] = d.runs;
  o["inputTokens"] = d.input_tokens;
  o["outputTokens"] = d.output_tokens;
  if (d.message_count) o["messageCount"] = *d.message_count;
  if (d.session_count) o["sessionCount"] = *d.session_count;
  if (d.tool_call_count) o["toolCallCount"] = *d.tool_call_count;
  if (d.model_breakdown) o["modelBreakdown"] = breakdown_to_json(*d.model_breakdown);
  return o;
}

OJson usage_overview_to_json(const UsageOverview& u) {
  OJson o = OJson::object();
  o["totalCostUsd"] = finite_or_null(u.total_cost_usd);
  o["costComplete"] = u.cost_complete;
  o["totalTokens"] = u.total_tokens;
  o["totalRuns"] = u.total_runs;
  o["avgCostPerRun"] = finite_or_null(u.avg_cost_per_run);
  OJson models = OJson::array();
  for (const auto& r : u.by_model) models.push_back(model_row_to_json(r));
  o["byModel"] = std::move(models);
  OJson daily = OJson::array();
  for (const auto& d : u.daily) daily.push_back(daily_usage_to_json(d));
  o["daily"] = std::move(daily);
  OJson runs = OJson::array();
  for (const auto& r : u.runs) runs.push_back(run_row_to_json(r));
  o["runs"] = std::move(runs);
  if (u.scan_mode) o["scanMode"] = *u.scan_mode;
  o["activeDays"] = u.active_days;
  o["currentStreak"] = u.current_streak;
  o["longestStreak"] = u.longest_streak;
  return o;
}

CalendarDate local_date_of(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // The C calendar counts years from 1900 and months from 0, hence the two offsets.
  return CalendarDate{std::chrono::year(tm.tm_year + 1900), std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                      std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
}

// The length test comes first, so every index used below is within the text.
std::optional<CalendarDate> parse_calendar_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto digits = [&](size_t from, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  CalendarDate date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                    std::chrono::day(static_cast<unsigned>(*d))};
  // Digits alone are not enough: "2023-02-30" gets this far and is refused here, since February
  // has no such day.
  if (!date.ok()) return std::nullopt;
  return date;
}

// Zero padding gives years 0 to 9999 the ten-character form that parse_calendar_date accepts.
std::string format_calendar_date(CalendarDate d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// Today is itself part of the window, so `n` days reach back n - 1: 7 days ending on 10 June start
// on 4 June. The signed 64-bit arithmetic keeps a very large `n` from wrapping round.
std::optional<CalendarDate> window_start(uint32_t n, CalendarDate today) {
  int64_t back = n == 0 ? 0 : static_cast<int64_t>(n) - 1;
  // Year 0 is the earliest date a date text can name; a window reaching past it has no start.
  int64_t start = static_cast<int64_t>(sys_days(today).time_since_epoch().count()) - back;
  // 0000-01-01 as a count of days from 1970-01-01.
  constexpr int64_t kYearZero = -719528;
  if (start < kYearZero) return std::nullopt;
  return CalendarDate(sys_days(days(start)));
}

}  // namespace qd
