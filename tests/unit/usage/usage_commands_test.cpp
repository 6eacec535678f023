#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "commands/usage.hpp"
#include "usage_tree.hpp"
#include "util/json.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

CalendarDate usage_date(const char* text) { return parse_calendar_date(text).value(); }

RunMeta run(const char* id, const char* started, const char* agent = "claude") {
  RunMeta m;
  m.id = id;
  m.started_at = started;
  m.agent = agent;
  m.prompt = "p";
  return m;
}

// The local zone for one test; the process's own zone comes back afterwards.
struct ZoneGuard {
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (saved) {
      ::setenv("TZ", saved->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved;
};

TEST(RunsUsageOverview, WindowPricingAndRows) {
  ZoneGuard zone("EST5");
  std::map<std::string, RunUsage> usage;
  std::vector<RunMeta> runs;
  // 23:30 UTC on the 14th is the 14th in New York too; 02:00 UTC on the 15th is still the 14th there.
  runs.push_back(run("late", "2025-03-15T02:00:00Z"));
  runs.push_back(run("bad", "yesterday"));
  auto codex = run("codex-openai", "2025-03-15T12:00:00Z", "codex");
  codex.model = "gpt-5";
  codex.platform_id = "openai";
  runs.push_back(codex);
  auto deepseek = run("codex-deepseek", "2025-03-15T13:00:00Z", "codex");
  deepseek.model = "deepseek-chat";
  deepseek.platform_id = "deepseek";
  runs.push_back(deepseek);
  auto named = run("old", "2025-03-01");
  named.prompt = std::string(81, 'x');
  runs.push_back(named);
  auto exact = run("exact", "2025-03-02");
  exact.prompt = std::string(80, 'y');
  runs.push_back(exact);
  RunUsage big;
  big.input_tokens = 1000;
  usage["codex-openai"] = big;
  usage["codex-deepseek"] = big;
  RunUsage claude_usage;
  claude_usage.total_cost_usd = 2;
  claude_usage.input_tokens = 10;
  claude_usage.model_usage["claude-opus-4-1"] = {.input_tokens = 10, .cost_usd = 2};
  usage["late"] = claude_usage;
  auto source = [&](std::string_view id) -> std::optional<RunUsage> {
    auto it = usage.find(std::string(id));
    if (it == usage.end()) return std::nullopt;
    return it->second;
  };

  auto today = build_runs_usage_overview(runs, source, 0, usage_date("2025-03-15"));
  EXPECT_EQ(usage_overview_to_json(today).dump(), usage_overview_to_json(build_runs_usage_overview(runs, source, 1, usage_date("2025-03-15"))).dump());
  ASSERT_EQ(today.runs.size(), 2u);
  EXPECT_EQ(today.runs[0].run_id, "codex-deepseek");
  EXPECT_TRUE(today.runs[0].cost_estimated);
  EXPECT_GT(today.runs[0].total_cost_usd, 0);
  EXPECT_FALSE(today.runs[1].cost_available);
  EXPECT_FALSE(today.cost_complete);
  EXPECT_FALSE(today.daily.at(0).cost_complete);

  auto all = build_runs_usage_overview(runs, source, std::nullopt, usage_date("2025-03-15"));
  ASSERT_EQ(all.runs.size(), 5u);  // "bad" is skipped
  EXPECT_EQ(all.daily.at(2).date, "2025-03-14");
  EXPECT_EQ(all.daily.at(2).runs, 1u);
  EXPECT_EQ(all.runs.back().name, std::string(80, 'x') + "...");
  EXPECT_EQ(all.runs[3].name, std::string(80, 'y'));
  EXPECT_EQ(all.runs.back().model_usage.size(), 0u);
  EXPECT_TRUE(all.runs.back().cost_available);
  ASSERT_EQ(all.by_model.size(), 3u);
  EXPECT_EQ(all.by_model[0].model, "claude-opus-4-1");
  EXPECT_EQ(all.current_streak, 2u);

  auto none = build_runs_usage_overview({}, source, std::nullopt, usage_date("2025-03-15"));
  EXPECT_TRUE(none.cost_complete);
  EXPECT_EQ(none.avg_cost_per_run, 0);
  EXPECT_EQ(none.longest_streak, 0u);
}

// Whatever a run recorded, its cost lands in a model's row, and each row names the run's model.
TEST(RunsUsageOverview, ModelRowsAddUpToTheTotal) {
  std::map<std::string, RunUsage> usage;
  std::vector<RunMeta> runs;
  auto figures = [](double cost, uint64_t in, uint64_t out = 0) {
    RunUsage u;
    u.total_cost_usd = cost;
    u.input_tokens = in;
    u.output_tokens = out;
    return u;
  };
  // Two turns, the breakdown of the last one only.
  runs.push_back(run("turns", "2025-03-15T10:00:00Z"));
  usage["turns"] = figures(3, 25);
  usage["turns"].model_usage["claude-opus-4-1"] = {.input_tokens = 10, .cost_usd = 2};
  usage["turns"].cache_read_tokens = 5;
  // An imported CLI turn: a figure and a model, no breakdown; its record spans the CLI session's life.
  auto imported = run("imported", "2025-03-15T11:00:00Z");
  imported.model = "claude-sonnet-4-5";
  imported.source = RunSource::CliImport;
  imported.ended_at = "2025-03-15T11:29:00Z";
  runs.push_back(imported);
  usage["imported"] = figures(0.0009, 40);
  // A Codex run on the agent's default model, ended after 90 seconds, recording no duration; 40 of its
  // 100 input tokens were cached, which its input count holds.
  auto codex = run("codex", "2025-03-15T12:00:00Z", "codex");
  codex.ended_at = "2025-03-15T12:01:30Z";
  runs.push_back(codex);
  usage["codex"] = figures(0.5, 100, 7);
  usage["codex"].cache_read_tokens = 40;
  // A fork that never ran, failed by a restart 12m 31s later.
  auto fork = run("fork", "2025-03-15T13:00:00Z");
  fork.parent_run_id = "turns";
  fork.status = RunStatus::Failed;
  fork.error_message = "Session never started";
  fork.ended_at = "2025-03-15T13:12:31Z";
  runs.push_back(fork);
  auto source = [&](std::string_view id) -> std::optional<RunUsage> {
    auto it = usage.find(std::string(id));
    if (it == usage.end()) return std::nullopt;
    return it->second;
  };

  auto all = build_runs_usage_overview(runs, source, std::nullopt, usage_date("2025-03-15"));
  double sum = 0;
  std::map<std::string, ModelUsageRow> rows;
  for (const auto& r : all.by_model) {
    sum += r.cost_usd;
    rows[r.model] = r;
  }
  EXPECT_NEAR(sum, all.total_cost_usd, 1e-12);
  EXPECT_NEAR(all.total_cost_usd, 3.5009, 1e-12);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_DOUBLE_EQ(rows["claude-opus-4-1"].cost_usd, 3);
  EXPECT_EQ(rows["claude-opus-4-1"].input_tokens, 25u);
  EXPECT_EQ(rows["claude-opus-4-1"].runs, 1u);
  EXPECT_DOUBLE_EQ(rows["claude-sonnet-4-5"].cost_usd, 0.0009);
  EXPECT_EQ(rows["claude-sonnet-4-5"].runs, 1u);
  EXPECT_DOUBLE_EQ(rows[""].cost_usd, 0.5);
  EXPECT_EQ(rows[""].output_tokens, 7u);
  // Each token once: the Codex row as its run's row counts it, the Claude row with its cache reads.
  EXPECT_EQ(rows[""].cache_read_tokens, 40u);
  EXPECT_EQ(rows[""].total_tokens, 107u);
  EXPECT_EQ(rows["claude-opus-4-1"].total_tokens, 30u);

  std::map<std::string, RunUsageRow> by_id;
  for (const auto& r : all.runs) by_id[r.run_id] = r;
  EXPECT_EQ(by_id["turns"].model, std::optional<std::string>("claude-opus-4-1"));
  EXPECT_EQ(by_id["imported"].model, std::optional<std::string>("claude-sonnet-4-5"));
  EXPECT_EQ(by_id["codex"].model, std::nullopt);
  EXPECT_EQ(by_id["codex"].duration_ms, 90000u);
  EXPECT_EQ(by_id["fork"].duration_ms, 0u);
  EXPECT_EQ(by_id["imported"].duration_ms, 0u);
  auto json = usage_overview_to_json(all);
  for (const auto& r : json["runs"]) EXPECT_EQ(r.contains("parentRunId"), r["runId"] == "fork") << r["runId"];
}

TEST(RunsHeatmap, WindowOfAYear) {
  ZoneGuard zone("UTC");
  std::vector<RunMeta> runs{run("in", "2024-03-16T10:00:00Z"), run("out", "2024-03-15T10:00:00Z"),
                            run("bare", "2025-03-15T10:00:00Z")};
  auto days = runs_heatmap(runs, [](std::string_view) { return std::optional<RunUsage>(); }, usage_date("2025-03-15"));
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].date, "2024-03-16");
  EXPECT_EQ(days[1].runs, 1u);
  EXPECT_TRUE(days[1].cost_complete);
  EXPECT_FALSE(days[1].message_count);
}

TEST(GlobalUsage, MergeCountsCodexDaysAndSessions) {
  UsageOverview claude;
  claude.by_model = {{.model = "shared", .input_tokens = 1, .cost_usd = 1, .cost_complete = true}};
  claude.daily = {{.date = "2025-03-14", .cost_usd = 1, .runs = 1, .input_tokens = 1, .message_count = 4}};
  claude.total_cost_usd = 1;
  claude.total_runs = 1;
  claude.scan_mode = "full";
  UsageOverview codex;
  codex.by_model = {{.model = "shared", .input_tokens = 2, .cost_usd = 3, .cost_complete = false},
                    {.model = "other", .input_tokens = 5}};
  codex.daily = {{.date = "2025-03-14", .cost_usd = 3, .cost_complete = false, .input_tokens = 2},
                 {.date = "2025-03-15", .input_tokens = 5}};
  codex.total_cost_usd = 3;
  codex.total_runs = 2;
  codex.cost_complete = false;
  auto merged = merge_usage_overviews(claude, codex, usage_date("2025-03-15"));
  ASSERT_EQ(merged.by_model.size(), 2u);
  EXPECT_EQ(merged.by_model[0].model, "shared");
  EXPECT_EQ(merged.by_model[0].input_tokens, 3u);
  EXPECT_DOUBLE_EQ(merged.by_model[0].pct, 100);
  EXPECT_FALSE(merged.by_model[0].cost_complete);
  ASSERT_EQ(merged.daily.size(), 2u);
  EXPECT_EQ(merged.daily[0].message_count, 4u);
  EXPECT_FALSE(merged.daily[0].cost_complete);
  EXPECT_EQ(merged.total_runs, 3u);
  EXPECT_DOUBLE_EQ(merged.avg_cost_per_run, 4.0 / 3);
  EXPECT_EQ(merged.scan_mode, "full");
  EXPECT_EQ(merged.active_days, 2u);
  EXPECT_EQ(merged.current_streak, 2u);
}

TEST(UsageCommands, OverStdio) {
  test::UsageTree t;
  auto input =
      R"({"id":1,"cmd":"get_global_usage_overview","args":{}})" "\n"
      R"({"id":2,"cmd":"get_global_usage_overview","args":{"days":3}})" "\n"
      R"({"id":3,"cmd":"get_heatmap_daily","args":{"scope":"App"}})" "\n"
      R"({"id":5,"cmd":"get_usage_overview","args":{"days":7}})" "\n";
  auto out = test::run_app_stdio(t.home, input, 30, {"CODEX_HOME=" + (t.home / ".codex").string()});
  ASSERT_EQ(out.status, 0) << out.err;
  std::map<int, Json> replies;
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) {
    auto v = parse_json(line);
    if (v && v->contains("id")) replies[(*v)["id"].get<int>()] = *v;
  }
  const auto& all = replies.at(1)["ok"];
  // Claude: msg_A and msg_B once each (1010 in, 250 out); Codex: 3000 in and 500 out.
  EXPECT_EQ(all["totalTokens"], 1010 + 250 + 3000 + 500);
  // The two calls run side by side; the compute lock lets one scan while the other waits for its snapshot.
  std::set<std::string> modes{all["scanMode"].get<std::string>(), replies.at(2)["ok"]["scanMode"].get<std::string>()};
  EXPECT_EQ(modes, (std::set<std::string>{"full", "memory"}));
  EXPECT_EQ(all["daily"][0]["inputTokens"], 1010 + 3000);
  EXPECT_EQ(replies.at(3)["err"], "invalid scope: App");
  EXPECT_EQ(replies.at(5)["ok"]["totalRuns"], 0);
  EXPECT_TRUE(fs::exists(t.home / ".da-deva-gui/usage-scan-cache.json"));
  EXPECT_TRUE(fs::exists(t.home / ".da-deva-gui/codex-usage-scan-cache.json"));

  // Clearing forgets the Claude scan only.
  auto cleared = test::run_app_stdio(t.home, R"({"id":4,"cmd":"clear_usage_cache","args":{}})" "\n", 30,
                                     {"CODEX_HOME=" + (t.home / ".codex").string()});
  EXPECT_NE(cleared.out.find(R"({"id":4,"ok":null})"), std::string::npos) << cleared.out;
  EXPECT_FALSE(fs::exists(t.home / ".da-deva-gui/usage-scan-cache.json"));
  EXPECT_TRUE(fs::exists(t.home / ".da-deva-gui/codex-usage-scan-cache.json"));
}

}  // namespace
}  // namespace qd
