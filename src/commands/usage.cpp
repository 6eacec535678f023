/*
 * Builds the usage statistics: cost and token totals by run, model and day, and the daily series
 * for a heatmap. Figures come from two sources, the program's own stored runs and the scanners
 * over the two tools' usage, whose overviews are merged into one. The builders take their runs,
 * usage source and current date as parameters, while the functions in cmd supply the real ones.
 * Desktop and browser handlers read the arguments, then run those cmd functions in a blocking job
 * and convert the result to JSON there. The scanners are shared through the caches object, so both
 * kinds of handler work on the same ones.
 */
#include "commands/usage.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "commands/app_state.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_caches.hpp"
#include "commands/command_table.hpp"
#include "usage/claude_usage.hpp"
#include "usage/codex_usage.hpp"
#include "pricing/prices.hpp"
#include "storage/codex_config.hpp"
#include "storage/dirs.hpp"
#include "storage/reconcile.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::stats";
// Counted in characters, not bytes, so a cut never splits a multi-byte character.
constexpr size_t kNameLimit = 80;
// Includes today, so the window starts 364 days back.
constexpr uint32_t kHeatmapDays = 365;

// The local date a run started on: its RFC 3339 start in the local zone, else its first ten characters.
std::optional<CalendarDate> run_start_date(const RunMeta& run) {
  if (auto t = parse_rfc3339(run.started_at)) return local_date_of(*t);
  if (run.started_at.size() >= 10) return parse_calendar_date(std::string_view(run.started_at).substr(0, 10));
  return std::nullopt;
}

std::string row_name(const RunMeta& run) {
  if (run.name) return *run.name;
  auto head = utf8_first_chars(run.prompt, kNameLimit);
  // Both sizes are in bytes, so they are equal exactly when nothing was cut. A prompt of 80
  // characters is returned whole; one of 81 becomes its first 80 and three dots.
  if (head.size() == run.prompt.size()) return run.prompt;
  return std::string(head) + "...";
}

// The flag only ever goes from false to true: one contribution with an incomplete cost marks the
// model for good. It is turned round into cost_complete when the rows are collected.
struct ModelAccumulator {
  ModelUsageRow row;
  bool incomplete = false;
};

// `cache_in_input`: the run's input count holds its cache reads (a Codex run), which then add no tokens.
void add_to_model(std::map<std::string, ModelAccumulator>& by_model, const std::string& model, uint64_t in,
                  uint64_t out, uint64_t cr, uint64_t cw, double cost, bool complete, bool cache_in_input,
                  bool counts_run = true) {
  auto& acc = by_model[model];
  acc.row.model = model;
  if (counts_run) acc.row.runs += 1;
  acc.row.input_tokens += in;
  acc.row.output_tokens += out;
  acc.row.cache_read_tokens += cr;
  acc.row.cache_write_tokens += cw;
  // With 1000 input, 200 output and 600 cache-read tokens, a run whose input already holds the
  // reads adds 1200, and any other adds 1800. Cache writes are added in both cases.
  acc.row.total_tokens += in + out + cw + (cache_in_input ? 0 : cr);
  acc.row.cost_usd += cost;
  if (!complete) acc.incomplete = true;
}

// The model of a breakdown that cost the most (the first of equals); none for an empty breakdown.
std::optional<std::string> costliest_model(const RunUsage& u) {
  // Points into the caller's breakdown, so nothing is copied until the name is returned. The
  // strict comparison below is what keeps the first of equal costs.
  const std::pair<const std::string, ModelUsageTotals>* most = nullptr;
  for (const auto& entry : u.model_usage)
    if (!most || entry.second.cost_usd > most->second.cost_usd) most = &entry;
  if (!most) return std::nullopt;
  return most->first;
}

// The model a run is shown under: the one it was started with, else the one its breakdown spent most
// on; empty when neither says (the agent's own default).
std::string shown_model(const RunMeta& run, const RunUsage& u) {
  if (run.model && !run.model->empty()) return *run.model;
  return costliest_model(u).value_or("");
}

// The counts are unsigned, so a plain 5 - 7 would wrap to a huge number; here it gives 0.
uint64_t less_or_zero(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Every run's cost lands in some model's row, so the rows add up to the total: what the breakdown (the
// last one the run recorded) names goes to its models, and the rest of the run (earlier turns, an
// imported CLI turn) to its costliest model; a run without a breakdown goes whole to the model it is
// shown under.
void add_run_to_models(std::map<std::string, ModelAccumulator>& by_model, const RunUsage& u, const RunUsageRow& row,
                       const std::string& shown, bool cache_in_input) {
  // Sums what the breakdown accounts for, so that the remainder can be taken from the run's totals
  // afterwards.
  double named_cost = 0;
  ModelUsageTotals named;
  for (const auto& [name, m] : u.model_usage) {
    // A cost that is NaN or infinite counts as zero; otherwise it would spread into the model's
    // row and into the remainder below.
    double cost = std::isfinite(m.cost_usd) ? m.cost_usd : 0;
    // The run is counted once for each model it names, so a run with two models adds one to both
    // rows and the rows' run counts can add up to more than the number of runs.
    add_to_model(by_model, name, m.input_tokens, m.output_tokens, m.cache_read_tokens, m.cache_write_tokens, cost,
                 row.cost_available, cache_in_input);
    named_cost += cost;
    named.input_tokens += m.input_tokens;
    named.output_tokens += m.output_tokens;
    named.cache_read_tokens += m.cache_read_tokens;
    named.cache_write_tokens += m.cache_write_tokens;
  }
  // If the run cost 1.00 and its models name 0.70, then 0.30 is left for the costliest model. The
  // difference can be negative when the breakdown exceeds the total, and is then raised to zero
  // before it is added.
  double rest = row.total_cost_usd - named_cost;
  uint64_t in = less_or_zero(u.input_tokens, named.input_tokens);
  uint64_t out = less_or_zero(u.output_tokens, named.output_tokens);
  uint64_t cr = less_or_zero(u.cache_read_tokens, named.cache_read_tokens);
  uint64_t cw = less_or_zero(u.cache_write_tokens, named.cache_write_tokens);
  // The small tolerance absorbs rounding left by the floating-point sums. Leftover tokens are
  // still recorded when no cost is left. A run with no breakdown, no cost and no tokens stops here
  // too and gets no model row.
  if (rest < 1e-9 && in + out + cr + cw == 0) return;
  auto costliest = costliest_model(u);
  // The last argument avoids a double count: with a breakdown the run was already counted in the
  // loop, and without one this call is the only one to count it.
  add_to_model(by_model, costliest.value_or(shown), in, out, cr, cw, std::max(rest, 0.0), row.cost_available,
               cache_in_input, !costliest);
}

// The run's own figure, else (an app-server run records none) the time from its start to its end: only
// for a run of this program's own that started. An import's span is the CLI session's life (its turns
// are timed from its log), and a run that never started (a fork never written to) ends when a restart
// found it.
uint64_t run_duration_ms(const RunMeta& run, const RunUsage& u) {
  const bool never_started = run.error_message == kNeverStartedError;
  // A recorded figure wins over any computed one. In the other excluded cases the recorded figure
  // is zero, so zero is what the caller gets.
  if (u.duration_ms != 0 || !run.ended_at || never_started || run.source == RunSource::CliImport) return u.duration_ms;
  auto start = parse_rfc3339(run.started_at);
  auto end = parse_rfc3339(*run.ended_at);
  // Also guards the cast below: a negative span turned into an unsigned number would become
  // enormous. A run from 10:00:00 to 10:01:30 gives 90000.
  if (!start || !end || *end < *start) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*end - *start).count());
}

CalendarDate today() { return local_date_of(std::chrono::system_clock::now()); }

std::optional<RunUsage> stored_run_usage(std::string_view id) { return extract_run_usage(id); }

}  // namespace

// The paths are given as functions, so a directory is looked up when a scanner asks for it and not
// when this object is built. The two scanners keep separate cache files and cannot overwrite each
// other's results.
UsageScanners::UsageScanners()
    : claude(ClaudeUsageEnv{
          .home = [] { return home_dir(); },
          .cache_path = [] { return data_dir() / "usage-scan-cache.json"; },
      }),
      codex(CodexUsageEnv{
          .codex_home = [] { return codex_home_dir(); },
          .cache_path = [] { return data_dir() / "codex-usage-scan-cache.json"; },
      }) {}

// Makes a single pass that fills the run rows, the model map and the day map together, then turns
// the maps into lists. Totals, sorting, averages and streaks depend on the complete pass and
// therefore come after it.
UsageOverview build_runs_usage_overview(const std::vector<RunMeta>& runs, const RunUsageSource& usage_of,
                                        std::optional<uint32_t> days, CalendarDate today) {
  std::optional<CalendarDate> start;
  // Without a day count there is no lower bound and all dated runs are taken.
  if (days) start = window_start(*days, today);
  UsageOverview out;
  std::map<std::string, ModelAccumulator> by_model;
  std::map<std::string, std::pair<DailyUsage, bool>> by_day;  // the day and whether it is incomplete
  for (const auto& run : runs) {
    auto date = run_start_date(run);
    // A run without a usable date fits no day or window, so it is left out of the totals and the
    // run count as well.
    if (!date) {
      LOG_DEBUG(kLog, "[stats] skip run {}: bad started_at {}", run.id, run.started_at);
      continue;
    }
    // Tested before the usage is fetched, so runs outside the window cost no lookup.
    if (start && std::chrono::sys_days(*date) < std::chrono::sys_days(*start)) continue;
    auto usage = usage_of(run.id);
    RunUsage u = usage.value_or(RunUsage{});
    RunUsageRow row;
    row.total_cost_usd = u.total_cost_usd;
    // A run with no stored usage still gets a row of zeros and counts for its day. It is treated
    // as complete, so it does not mark the whole overview as incomplete.
    row.cost_available = usage ? u.cost_complete : true;
    std::string model = shown_model(run, u);
    // A price is estimated only for a Codex run that has tokens and a recorded model but no
    // breakdown; other runs keep their stored cost.
    if (u.model_usage.empty() && usage && run.agent == "codex" && (u.input_tokens > 0 || u.output_tokens > 0) &&
        run.model) {
      PriceContext ctx;
      // The provider name steers the price lookup: a missing platform becomes the unknown-provider
      // name, "openai" becomes "codex", and any other platform id is passed unchanged.
      ctx.provider = !run.platform_id ? "codex-unknown-provider" : *run.platform_id == "openai" ? "codex" : *run.platform_id;
      // Codex's input count holds its cache reads: priced at the input rate they would be paid twice.
      auto estimate = estimate_cost_usd(*run.model, less_or_zero(u.input_tokens, u.cache_read_tokens), u.output_tokens,
                                        u.cache_read_tokens,
                                        u.cache_write_tokens, ctx);
      // For these runs availability now says whether the model could be priced, in place of the
      // stored completeness flag.
      row.cost_available = estimate.has_value();
      // The estimate only fills a cost that is practically zero; a real stored amount is kept. The
      // flag lets the row be told apart from a recorded cost.
      if (estimate && u.total_cost_usd < 0.000001 && *estimate > 0) {
        row.total_cost_usd = *estimate;
        row.cost_estimated = true;
      }
    }
    // Must follow the estimate, because it spreads the row's final cost and completeness over the
    // models. Called earlier, an estimated run would add its tokens but no cost, and the model
    // rows would fall short of the total.
    if (usage) add_run_to_models(by_model, u, row, model, run.agent == "codex");
    out.total_cost_usd += row.total_cost_usd;
    // Cache tokens are not added here, unlike in the model rows, so the two token sums need not
    // agree.
    out.total_tokens += u.input_tokens + u.output_tokens;
    auto key = format_calendar_date(*date);
    // Both names refer into the map entry, which is created on first use with the flag false.
    // Later runs of the same date add to that entry.
    auto& [day, incomplete] = by_day[key];
    day.date = key;
    day.cost_usd += row.total_cost_usd;
    day.runs += 1;
    day.input_tokens += u.input_tokens;
    day.output_tokens += u.output_tokens;
    // One run without a complete cost marks its whole day.
    if (!row.cost_available) incomplete = true;

    row.run_id = run.id;
    row.name = row_name(run);
    row.agent = run.agent;
    // Left unset when no model is known, so an empty name never appears as a model.
    if (!model.empty()) row.model = model;
    row.parent_run_id = run.parent_run_id;
    row.status = std::string(run_status_text(run.status));
    row.started_at = run.started_at;
    row.ended_at = run.ended_at;
    row.input_tokens = u.input_tokens;
    row.output_tokens = u.output_tokens;
    row.cache_read_tokens = u.cache_read_tokens;
    row.cache_write_tokens = u.cache_write_tokens;
    row.duration_ms = run_duration_ms(run, u);
    row.num_turns = u.num_turns;
    for (const auto& [model, m] : u.model_usage)
      row.model_usage[model] = {m.input_tokens, m.output_tokens, m.cache_read_tokens, m.cache_write_tokens, m.cost_usd};
    out.runs.push_back(std::move(row));
  }
  // Newest first, comparing the start times as text; runs with equal text keep the order they came
  // in.
  std::stable_sort(out.runs.begin(), out.runs.end(),
                   [](const RunUsageRow& a, const RunUsageRow& b) { return a.started_at > b.started_at; });
  out.total_runs = static_cast<uint32_t>(out.runs.size());
  // The test avoids a division by zero when no run fell into the window.
  out.avg_cost_per_run = out.total_runs > 0 ? out.total_cost_usd / out.total_runs : 0;
  for (auto& [_, acc] : by_model) {
    acc.row.cost_complete = !acc.incomplete;
    out.by_model.push_back(std::move(acc.row));
  }
  // Takes the total over all runs, so it can only be called once the loop has finished.
  finish_model_rows(out.by_model, out.total_cost_usd);
  for (auto& [_, entry] : by_day) {
    entry.first.cost_complete = !entry.second;
    out.daily.push_back(std::move(entry.first));
  }
  apply_streaks(out, compute_usage_streaks(out.daily, today));
  // True for an empty list, so an overview without runs counts as complete.
  out.cost_complete = std::all_of(out.runs.begin(), out.runs.end(), [](const RunUsageRow& r) { return r.cost_available; });
  LOG_DEBUG(kLog, "[stats] get_usage_overview: {} runs, ${:.4f}, {} models, {} days", out.runs.size(),
            out.total_cost_usd, out.by_model.size(), out.daily.size());
  return out;
}

// Adds up two overviews that were already finished, so the figures derived from totals are worked
// out again here and not carried over from either side.
UsageOverview merge_usage_overviews(const UsageOverview& claude, const UsageOverview& codex, CalendarDate today) {
  UsageOverview out;
  std::vector<ModelUsageRow> models;
  for (const auto* rows : {&claude.by_model, &codex.by_model}) {
    for (const auto& r : *rows) {
      // Rows are matched by exact model name. Matches are summed and new names appended, so the
      // Claude rows come first, in their own order.
      auto it = std::find_if(models.begin(), models.end(), [&](const ModelUsageRow& m) { return m.model == r.model; });
      if (it == models.end()) {
        models.push_back(r);
        continue;
      }
      it->runs += r.runs;
      it->input_tokens += r.input_tokens;
      it->output_tokens += r.output_tokens;
      it->cache_read_tokens += r.cache_read_tokens;
      it->cache_write_tokens += r.cache_write_tokens;
      it->total_tokens += r.total_tokens;
      it->cost_usd += r.cost_usd;
      it->cost_complete = it->cost_complete && r.cost_complete;
    }
  }
  std::map<std::string, DailyUsage> days;
  for (const auto& d : claude.daily) days[d.date] = d;
  for (const auto& d : codex.daily) {
    // Inserts the Codex day if its date is new; otherwise the existing day is left in place and
    // added to. A day with 3 runs at 1.00 and its counterpart with 2 runs at 0.50 become 5 runs at
    // 1.50.
    auto [it, inserted] = days.try_emplace(d.date, d);
    if (inserted) continue;
    auto& m = it->second;
    m.cost_usd += d.cost_usd;
    m.runs += d.runs;
    m.input_tokens += d.input_tokens;
    m.output_tokens += d.output_tokens;
    m.cost_complete = m.cost_complete && d.cost_complete;
    // These details are not summed: the Claude day's value stays when it has one, and the Codex
    // value only fills a gap.
    if (!m.message_count) m.message_count = d.message_count;
    if (!m.session_count) m.session_count = d.session_count;
    if (!m.tool_call_count) m.tool_call_count = d.tool_call_count;
    if (!m.model_breakdown) m.model_breakdown = d.model_breakdown;
  }
  for (auto& [_, d] : days) out.daily.push_back(std::move(d));
  out.total_cost_usd = claude.total_cost_usd + codex.total_cost_usd;
  out.total_tokens = claude.total_tokens + codex.total_tokens;
  out.total_runs = claude.total_runs + codex.total_runs;
  // Taken from the merged totals, since averaging the two averages would be wrong for unequal
  // counts: 4.00 over 2 runs and 3.00 over 6 give 7.00 over 8, or 0.875.
  out.avg_cost_per_run = out.total_runs > 0 ? out.total_cost_usd / out.total_runs : 0;
  out.cost_complete = claude.cost_complete && codex.cost_complete;
  out.by_model = std::move(models);
  finish_model_rows(out.by_model, out.total_cost_usd);
  out.runs = claude.runs;
  out.scan_mode = claude.scan_mode;
  // The Codex days are activity too.
  apply_streaks(out, compute_usage_streaks(out.daily, today));
  return out;
}

// Groups runs by day as the overview does, but uses stored costs without estimating any and builds
// no run or model rows. Days without runs are absent from the result, not filled with zeros.
std::vector<DailyUsage> runs_heatmap(const std::vector<RunMeta>& runs, const RunUsageSource& usage_of,
                                     CalendarDate today) {
  auto start = std::chrono::sys_days(today) - std::chrono::days(kHeatmapDays - 1);
  std::map<std::string, std::pair<DailyUsage, bool>> by_day;
  for (const auto& run : runs) {
    auto date = run_start_date(run);
    if (!date) {
      LOG_DEBUG(kLog, "[stats] heatmap skip run {} bad timestamp {}", run.id, run.started_at);
      continue;
    }
    if (std::chrono::sys_days(*date) < start) continue;
    auto key = format_calendar_date(*date);
    auto& [day, incomplete] = by_day[key];
    day.date = key;
    // Counted before the usage is looked up, so a run without stored usage still shows as activity
    // on its day.
    day.runs += 1;
    if (auto u = usage_of(run.id)) {
      day.cost_usd += u->total_cost_usd;
      day.input_tokens += u->input_tokens;
      day.output_tokens += u->output_tokens;
      if (!u->cost_complete) incomplete = true;
    }
  }
  std::vector<DailyUsage> out;
  for (auto& [_, entry] : by_day) {
    entry.first.cost_complete = !entry.second;
    out.push_back(std::move(entry.first));
  }
  return out;
}

namespace cmd {

UsageOverview get_usage_overview(std::optional<uint32_t> days) {
  LOG_DEBUG(kLog, "[stats] get_usage_overview: days={}", days ? std::to_string(*days) : "None");
  return build_runs_usage_overview(list_run_metas(), stored_run_usage, days, today());
}

// The two scans are not equal partners: a failed Claude scan fails the call, while a failed Codex
// scan is logged and the Claude overview is returned alone.
Result<UsageOverview> get_global_usage_overview(UsageScanners& scanners, std::optional<uint32_t> days) {
  LOG_DEBUG(kLog, "[stats] get_global_usage_overview: days={}", days ? std::to_string(*days) : "None");
  auto claude = scanners.claude.scan(days);
  if (!claude) return claude.err();
  auto codex = scanners.codex.scan(days);
  if (!codex) {
    LOG_WARN(kLog, "[stats] codex global usage failed: {}, claude-only", codex.error());
    return claude;
  }
  return merge_usage_overviews(*claude, *codex, today());
}

void clear_usage_cache(UsageScanners& scanners) {
  LOG_DEBUG(kLog, "[stats] clear_usage_cache");
  scanners.claude.clear();
}

// Accepts "app" for the program's own runs and "global" for both scanners; any other scope is an
// error. The result is in ascending date order with at most 365 entries.
Result<std::vector<DailyUsage>> get_heatmap_daily(UsageScanners& scanners, std::string_view scope) {
  LOG_DEBUG(kLog, "[stats] get_heatmap_daily: scope={}", scope);
  std::vector<DailyUsage> days;
  if (scope == "app") {
    days = runs_heatmap(list_run_metas(), stored_run_usage, today());
  } else if (scope == "global") {
    auto global = get_global_usage_overview(scanners, kHeatmapDays);
    if (!global) return global.err();
    days = std::move(global->daily);
  } else {
    return errf("invalid scope: {}", scope);
  }
  // Drops the per-model detail, so the reply carries only the figures of the day itself.
  for (auto& d : days) d.model_breakdown.reset();
  std::stable_sort(days.begin(), days.end(), [](const DailyUsage& a, const DailyUsage& b) { return a.date < b.date; });
  // Relies on the sort above: the oldest entries are at the front, so 370 days lose their first 5.
  // The size test keeps the iterator from going before the beginning.
  if (days.size() > kHeatmapDays) days.erase(days.begin(), days.end() - kHeatmapDays);
  return days;
}

}  // namespace cmd

namespace {

// Runs a scan off the threads that serve other commands.
template <class F>
Task<Result<OJson>> scan_off_command_threads(Runtime& rt, F work) {
  // Wrapped: a task's result must be default-constructible.
  auto job = [work = std::move(work)]() mutable { return std::optional<Result<OJson>>(work()); };
  auto out = co_await run_blocking(rt, std::move(job));
  // The job always fills the optional, so it is read without a test.
  co_return std::move(*out);
}

OJson daily_list_to_json(const std::vector<DailyUsage>& days) {
  OJson out = OJson::array();
  for (const auto& d : days) out.push_back(daily_usage_to_json(d));
  return out;
}

Task<Result<OJson>> get_usage_overview_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<UsageDaysArgs>(args);
  if (!a) co_return a.err();
  auto work = [d = a->days]() -> Result<OJson> { return usage_overview_to_json(cmd::get_usage_overview(d)); };
  co_return co_await scan_off_command_threads(state.runtime, std::move(work));
}

Task<Result<OJson>> get_global_usage_overview_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<UsageDaysArgs>(args);
  if (!a) co_return a.err();
  // The closure takes its own copy of the caches handle and does not refer to the state from the
  // other thread. Converting to JSON is part of the work too, so a large overview does not hold up
  // the waiting side.
  auto work = [caches = state.caches, d = a->days]() -> Result<OJson> {
    auto overview = cmd::get_global_usage_overview(caches->usage, d);
    if (!overview) return overview.err();
    return usage_overview_to_json(*overview);
  };
  co_return co_await scan_off_command_threads(state.runtime, std::move(work));
}

Task<Result<OJson>> clear_usage_cache_command(AppState& state, const CommandArgs&) {
  auto work = [caches = state.caches]() -> Result<OJson> {
    cmd::clear_usage_cache(caches->usage);
    // The desktop side answers null where the browser method answers true.
    return OJson(nullptr);
  };
  co_return co_await scan_off_command_threads(state.runtime, std::move(work));
}

Task<Result<OJson>> get_heatmap_daily_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<HeatmapArgs>(args);
  if (!a) co_return a.err();
  // The scope is not checked here; an unknown one comes back as the error of get_heatmap_daily.
  auto work = [caches = state.caches, s = std::move(a->scope)]() -> Result<OJson> {
    auto days = cmd::get_heatmap_daily(caches->usage, s);
    if (!days) return days.err();
    return daily_list_to_json(*days);
  };
  co_return co_await scan_off_command_threads(state.runtime, std::move(work));
}

Task<Result<Json>> get_usage_overview_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<UsageDaysArgs>(params);
  if (!a) co_return a.err();
  auto work = [days = a->days]() -> Result<Json> {
    return browser_value(usage_overview_to_json(cmd::get_usage_overview(days)));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> get_global_usage_overview_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<UsageDaysArgs>(params);
  if (!a) co_return a.err();
  auto work = [caches = app.context.caches, days = a->days]() -> Result<Json> {
    auto overview = cmd::get_global_usage_overview(caches->usage, days);
    if (!overview) return overview.err();
    return browser_value(usage_overview_to_json(*overview));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> clear_usage_cache_method(const WsParams&, WebAppState& app) {
  auto work = [caches = app.context.caches]() -> Result<Json> {
    cmd::clear_usage_cache(caches->usage);
    return Json(true);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> get_heatmap_daily_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<HeatmapArgs>(params);
  if (!a) co_return a.err();
  auto work = [caches = app.context.caches, scope = std::move(a->scope)]() -> Result<Json> {
    auto days = cmd::get_heatmap_daily(caches->usage, scope);
    if (!days) return days.err();
    // Starts as an array, so a heatmap without days is sent as an empty list and not as null.
    Json out = Json::array();
    for (const auto& d : *days) out.push_back(browser_value(daily_usage_to_json(d)));
    return out;
  };
  co_return co_await browser_blocking(app, std::move(work));
}

// The record named in a row must be the one both of its handlers read; clear_usage_cache takes no
// arguments and names none.
constexpr CommandSpec kUsageCommands[] = {
    task_command<UsageDaysArgs>("get_usage_overview", get_usage_overview_command, get_usage_overview_method),
    task_command<UsageDaysArgs>("get_global_usage_overview", get_global_usage_overview_command, get_global_usage_overview_method),
    task_command("clear_usage_cache", clear_usage_cache_command, clear_usage_cache_method),
    task_command<HeatmapArgs>("get_heatmap_daily", get_heatmap_daily_command, get_heatmap_daily_method),
};

}  // namespace

std::span<const CommandSpec> usage_commands() { return kUsageCommands; }

}  // namespace qd
