#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pricing/prices.hpp"
#include "usage_tree.hpp"
#include "util/json.hpp"

namespace qd {
namespace {

using test::UsageTree;
namespace fs = std::filesystem;

fs::path rollout(const UsageTree& t) {
  return t.home / ".codex/sessions/2025/03/14/rollout-2025-03-14T09-00-00-0195a1b2.jsonl";
}

std::string token_count(const char* ts, int in, int out, int reasoning = 0, int cached = 0) {
  return fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"last_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{},"reasoning_output_tokens":{}}}}}}}}})",
      ts, in, cached, out, reasoning);
}

TEST(CodexRolloutScan, RepeatedTurnEventsCountOnce) {
  UsageTree t;
  auto data = scan_codex_rollout(rollout(t));
  EXPECT_EQ(data.dates, std::vector<std::string>{"2025-03-14"});
  EXPECT_EQ(data.daily.at("2025-03-14").at("deepseek\x1f" "deepseek-chat"), (CodexTokenCounts{3000, 500, 1400}));
}

TEST(CodexRolloutScan, RecordRules) {
  struct Case {
    std::string lines;
    std::map<std::string, std::map<std::string, CodexTokenCounts>> want;
  };
  const std::string openai = R"({"type":"session_meta","payload":{"model_provider":"openai"}})";
  const std::string gpt5 = R"({"type":"turn_context","payload":{"model":"gpt-5"}})";
  const Case cases[] = {
      {token_count("2025-03-01T23:59:59Z", 0, 0, 0, 50), {}},
      {token_count("2025-03-01T23:59:59Z", 0, 0, 7), {{"2025-03-01", {{"\x1f" "codex-unknown", {0, 7, 0}}}}}},
      {openai + "\n" + gpt5 + "\n" + token_count("2025-03-01", 4, 2), {{"2025-03-01", {{"codex\x1fgpt-5", {4, 2, 0}}}}}},
      {openai + "\n" + gpt5 + "\n" + R"({"type":"session_meta","payload":{}})" + "\n" +
           R"({"type":"turn_context","payload":{}})" + "\n" + token_count("2025-03-01", 4, 2),
       {{"2025-03-01", {{"\x1fgpt-5", {4, 2, 0}}}}}},
      {token_count("2025-03-0", 4, 2), {}},
      {token_count("2025-03-01T00:00:00Z", 4, 2) + "\r\n\n[1]\nnot json\n", {{"2025-03-01", {{"\x1f" "codex-unknown", {4, 2, 0}}}}}},
      // Repeated records without thread totals are separate turns.
      {token_count("2025-03-01", 1, 1) + "\n" + token_count("2025-03-01", 1, 1), {{"2025-03-01", {{"\x1f" "codex-unknown", {2, 2, 0}}}}}},
      {token_count("2025-03-01", 4, 2) + "\n{\"x\":\"\xff\"}", {}},
      // A repeated member counts by its last value, at every level of the record.
      {R"({"timestamp":"2025-03-01","type":"turn_context","type":"event_msg","payload":{"type":"token_count","info":)"
       R"({"last_token_usage":{"input_tokens":9}},"info":{"last_token_usage":{"input_tokens":4,"input_tokens":5,"output_tokens":2}}}})",
       {{"2025-03-01", {{"\x1f" "codex-unknown", {5, 2, 0}}}}}},
      // A model taken up part-way counts from there on.
      {openai + "\n" + gpt5 + "\n" + token_count("2025-03-01", 4, 2) + "\n" +
           R"({"type":"turn_context","payload":{"model":"gpt-5-mini"}})" + "\n" + token_count("2025-03-01", 1, 1),
       {{"2025-03-01", {{"codex\x1fgpt-5", {4, 2, 0}}, {"codex\x1fgpt-5-mini", {1, 1, 0}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    test::TempDir dir;
    test::write_text(dir / "rollout-1.jsonl", c.lines);
    EXPECT_EQ(scan_codex_rollout(dir / "rollout-1.jsonl").daily, c.want);
  }
}

TEST(CodexUsageScan, PricesPerProviderAndReadsOnlyChangedFiles) {
  UsageTree t;
  auto dir = t.home / ".codex/sessions/2025/03/15/a/b/c";
  fs::create_directories(dir);
  test::write_text(dir / "rollout-.jsonl", R"({"type":"session_meta","payload":{"model_provider":"openai"}})" "\n"
                                           R"({"type":"turn_context","payload":{"model":"deepseek-chat"}})" "\n" +
                                               token_count("2025-03-15T01:00:00Z", 100, 10));
  for (const char* ignored : {"rollout-1.JSONL", "x-rollout-1.jsonl", "rollout-1.json"})
    fs::copy_file(rollout(t), dir / ignored);
  fs::create_directory_symlink(t.home / ".codex/sessions", dir / "loop");

  CodexUsageScanner scanner(t.codex_env());
  auto first = scanner.scan(std::nullopt);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(scanner.last_files_read(), 2u);
  EXPECT_EQ(first->scan_mode, "codex");
  ASSERT_EQ(first->by_model.size(), 1u);
  const auto& row = first->by_model[0];
  EXPECT_EQ(row.model, "deepseek-chat");
  EXPECT_EQ(row.input_tokens, 3100u);
  EXPECT_EQ(row.output_tokens, 510u);
  EXPECT_EQ(row.cache_read_tokens, 1400u);
  EXPECT_FALSE(row.cost_complete);  // the OpenAI provider has no price table
  PriceContext deepseek;
  deepseek.provider = "deepseek";
  // The input counts hold the cache reads, which are priced at the cache rate only.
  EXPECT_NEAR(row.cost_usd, estimate_cost_usd("deepseek-chat", 3000 - 1400, 500, 1400, 0, deepseek).value(), 1e-12);
  EXPECT_FALSE(first->cost_complete);
  EXPECT_TRUE(first->daily[0].cost_complete);
  EXPECT_FALSE(first->daily[1].cost_complete);
  EXPECT_EQ(first->total_runs, 2u);
  EXPECT_EQ(first->active_days, 2u);
  EXPECT_EQ(first->current_streak, 2u);
  EXPECT_EQ(test::file_mode(t.codex_cache()), 0600u);
  auto cache = parse_codex_disk_cache(test::read_text(t.codex_cache()));
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->manifest.size(), 2u);

  auto again = scanner.scan(1);
  EXPECT_EQ(scanner.last_files_read(), 0u);
  ASSERT_EQ(again->daily.size(), 1u);
  EXPECT_EQ(again->daily[0].date, "2025-03-15");
  EXPECT_EQ(again->total_runs, 1u);  // the one rollout with usage inside the window
  EXPECT_EQ(again->active_days, 2u);  // streaks look at every day

  {
    std::ofstream out(rollout(t), std::ios::app);
    out << token_count("2025-03-14T10:00:00Z", 1, 1) << "\n";
  }
  (void)scanner.scan(std::nullopt);
  EXPECT_EQ(scanner.last_files_read(), 1u);
}

TEST(CodexUsageScan, HomeAndCacheEdges) {
  UsageTree t;
  auto env = t.codex_env();
  env.codex_home = []() -> Result<fs::path> { return Err{"no home"}; };
  auto none = CodexUsageScanner(env).scan(std::nullopt);
  EXPECT_TRUE(none->cost_complete);
  EXPECT_EQ(none->scan_mode, "codex");
  EXPECT_FALSE(fs::exists(t.codex_cache()));

  fs::remove_all(t.home / ".codex/sessions");
  test::write_text(t.codex_cache(), R"({"version":1,"manifest":{}})");
  auto empty = CodexUsageScanner(t.codex_env()).scan(std::nullopt);
  EXPECT_EQ(empty->total_tokens, 0u);
  EXPECT_EQ(test::read_text(t.codex_cache()), R"({"version":2,"manifest":{}})");
}

// The scan lock: callers on several threads of one scanner each get the whole answer, and the cache
// they take turns replacing stays readable.
TEST(CodexUsageScan, ScansSideBySideTakeTurns) {
  UsageTree t;
  auto env = t.codex_env();
  env.readers = 2;
  CodexUsageScanner scanner(env);
  std::vector<uint64_t> totals(6);
  {
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < totals.size(); ++i)
      callers.emplace_back([&, i] { totals[i] = scanner.scan(std::nullopt)->total_tokens; });
  }
  EXPECT_EQ(totals, std::vector<uint64_t>(totals.size(), 3500u));
  EXPECT_TRUE(parse_codex_disk_cache(test::read_text(t.codex_cache())));
}

}  // namespace
}  // namespace qd
