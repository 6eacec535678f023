/*
 * Checks what a number of tokens costs in US dollars for a given model, and when there is no price
 * at all. A model id is normalized, matched to a price table chosen by provider, and the prices
 * are then adjusted by speed, prompt size or time of day from the `PriceContext`. Most tables
 * below charge one million tokens of each kind, so the expected cost is the sum of four prices per
 * million, written in the order input, output, cache read, cache write. A missing price is an
 * empty optional and must never turn into a cost of zero.
 */
#include "pricing/prices.hpp"

#include <gtest/gtest.h>

#include "util/time.hpp"

namespace qd {
namespace {

constexpr uint64_t kMillion = 1000000;

PriceContext with_provider(std::optional<std::string> provider) {
  PriceContext ctx;
  ctx.provider = std::move(provider);
  return ctx;
}

// Leaving out `prompt_tokens` means the size is unknown, which the tier tests expect to be priced
// like a short prompt.
PriceContext with_speed(std::optional<std::string> speed, std::optional<uint64_t> prompt_tokens = std::nullopt) {
  PriceContext ctx;
  ctx.speed = std::move(speed);
  ctx.prompt_tokens = prompt_tokens;
  return ctx;
}

PriceContext at(std::string_view rfc3339) {
  PriceContext ctx;
  ctx.timestamp = parse_rfc3339(rfc3339);
  // An `EXPECT`, because GoogleTest's `ASSERT` macros return without a value and cannot be used in
  // a function that returns one.
  EXPECT_TRUE(ctx.timestamp.has_value()) << rfc3339;
  return ctx;
}

// Cost of one million tokens of each kind: the sum of the four prices.
std::optional<double> per_million_each(std::string_view model, const PriceContext& ctx) {
  return estimate_cost_usd(model, kMillion, kMillion, kMillion, kMillion, ctx);
}

TEST(NormalizeModelId, TrimsLowerCasesAndDropsOneMillionSuffix) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  Claude-Opus-4-5[1M] ", "claude-opus-4-5"},
      {"\u00a0\u3000gpt-5\u2028\t", "gpt-5"},
      {"[1m]", ""},
      {"x[1m][1m]", "x[1m]"},
      {"1m]", "1m]"},
      {"ÄBC", "Äbc"},
      // A stray byte at an edge is not white space and must survive.
      {"\xa0model\xc2", "\xa0model\xc2"},
  };
  // White space goes first, since in the first row a blank follows the suffix and would hide it.
  // Just one `[1m]` is dropped, and only ASCII letters are lowered, so `Ä` stays. C2 A0 is the
  // no-break space in UTF-8; either byte alone is not, which a byte-by-byte trim would get wrong.
  for (const auto& c : cases) EXPECT_EQ(normalize_model_id(c.in), c.out) << c.in;
}

TEST(ModelFamilyMatches, AcceptsOnlyDateSuffixes) {
  struct Case {
    std::string_view id;
    std::string_view name;
    bool matches;
  } cases[] = {
      {"claude-opus-4-5", "claude-opus-4-5", true},
      {"claude-opus-4-5-20251101", "claude-opus-4-5", true},
      {"gpt-4o-2024-08-06", "gpt-4o", true},
      {"gpt-5-2025", "gpt-5", true},
      {"claude-opus-4-5-thinking", "claude-opus-4-5", false},
      {"gpt-5-codex", "gpt-5", false},
      {"claude-opus-4-5-20", "claude-opus-4-5", false},
      {"claude-opus-4-5-2025a", "claude-opus-4-5", false},
      {"claude-opus-4-5-19991231", "claude-opus-4-5", false},
  };
  // A bare year such as `-2025` is enough of a date, but `-20` is too short, a trailing letter
  // spoils it and a year of the 1900s is refused. Words like `-codex` name another model, which
  // must not inherit this one's price.
  for (const auto& c : cases) EXPECT_EQ(model_family_matches(c.id, c.name), c.matches) << c.id << " / " << c.name;
}

TEST(EstimateCost, WorkedExamples) {
  auto cost = estimate_cost_usd("  Claude-Opus-4-5[1M] ", kMillion, kMillion, kMillion, kMillion, {});
  ASSERT_TRUE(cost);
  // 5 + 25 + 0.5 + 6.25. The raw id is passed on purpose: the estimate normalizes it itself.
  EXPECT_DOUBLE_EQ(*cost, 36.75);

  // Four different counts, so that swapped kinds would show: 123 × 5 + 456 × 25 + 789 × 0.5 + 1011
  // × 6.25 = 18728.25, divided by a million.
  cost = estimate_cost_usd("claude-opus-4-5", 123, 456, 789, 1011, {});
  ASSERT_TRUE(cost);
  EXPECT_DOUBLE_EQ(*cost, 0.01872825);

  // Zero tokens of a priced model cost exactly nothing, which is different from "no price".
  cost = estimate_cost_usd("claude-haiku-4-5", 0, 0, 0, 0, {});
  ASSERT_TRUE(cost);
  EXPECT_EQ(*cost, 0.0);
}

TEST(EstimateCost, CacheReadPricesAreTheTenthProducts) {
  auto sonnet = claude_model_price("claude-sonnet-4-5", std::nullopt);
  ASSERT_TRUE(sonnet);
  EXPECT_EQ(sonnet->cache_read, 3 * 0.1);
  // In doubles 3 * 0.1 is 0.30000000000000004, so the product and the literal 0.3 differ. The
  // comparison is exact and breaks if the price is written out as a rounded constant.
  EXPECT_NE(sonnet->cache_read, 0.3);
  auto haiku = claude_model_price("claude-3-5-haiku-20241022", std::nullopt);
  ASSERT_TRUE(haiku);
  EXPECT_EQ(haiku->cache_read, 0.8 * 0.1);
}

TEST(EstimateCost, ProviderChoosesTheTable) {
  struct Case {
    std::string model;
    std::optional<std::string> provider;
    std::optional<double> per_million_each;
  } cases[] = {
      {"claude-opus-4-5", std::nullopt, 36.75},
      {"claude-opus-4-5", "anthropic", 36.75},
      {"claude-opus-4-5", "openai", std::nullopt},
      {"claude-opus-4-5", "ANTHROPIC", std::nullopt},
      {"claude-opus-4-5", "", std::nullopt},
      {"claude-opus-4-5", "openrouter", std::nullopt},
      {"gpt-5", std::nullopt, 1.25 + 10 + 0.125 + 1.25},
      {"gpt-5", "openai", 1.25 + 10 + 0.125 + 1.25},
      {"gpt-5", "anthropic", std::nullopt},
      {"gpt-5", "codex", std::nullopt},
      {"gpt-5", "codex-unknown-provider", std::nullopt},
      {"kimi-k3", "kimi", 3 + 15 + 0.3 + 3},
      {"kimi-k3", "kimi-coding", std::nullopt},
      {"minimax-m3", "minimax-cn", 0.3 + 1.2 + 0.06 + 0.3},
      {"longcat-2.0", "longcat", 0.3 + 1.2 + 0.006 + 0.3},
      {"longcat-2.0", std::nullopt, 0.3 + 1.2 + 0.006 + 0.3},
      {"longcat-2.0", "anthropic", std::nullopt},
      {"deepseek-chat", "deepseek", 0.28 + 0.42 + 0.028 + 0.28},
      {"deepseek-chat-20250101", std::nullopt, std::nullopt},
      {"[1m]", std::nullopt, std::nullopt},
      {"claude-opus-4-5-thinking", std::nullopt, std::nullopt},
      {"claude-sonnet-4-20250514", std::nullopt, 3 + 15 + 3 * 0.1 + 3.75},
      {"claude-fable-5", std::nullopt, 10 + 50 + 1 + 12.5},
      {"claude-opus-4-1", std::nullopt, 15 + 75 + 1.5 + 18.75},
      {"claude-sonnet-5", std::nullopt, 2 + 10 + 0.2 + 2.5},
  };
  for (const auto& c : cases) {
    auto cost = per_million_each(c.model, with_provider(c.provider));
    // Stops at the first row where one side has a price and the other has none, so
    // `*c.per_million_each` below is read only when it holds a value. Provider names are matched
    // exactly: `ANTHROPIC` finds no table, and a known model under another vendor's provider has
    // no price either.
    ASSERT_EQ(cost.has_value(), c.per_million_each.has_value()) << c.model << " / " << c.provider.value_or("(none)");
    if (cost) {
      EXPECT_NEAR(*cost, *c.per_million_each, 1e-9) << c.model;
    }
  }
}

TEST(EstimateCost, ClaudeFastSpeed) {
  struct Case {
    std::string model;
    std::optional<std::string> speed;
    double per_million_each;
  } cases[] = {
      {"claude-opus-4-8", std::nullopt, 36.75},
      {"claude-opus-4-8", "fast", 73.5},
      {"claude-opus-5-20260101", "fast", 73.5},
      {"claude-opus-4-7", "fast", 36.75},
      {"claude-opus-4-8", "FAST", 36.75},
      {"claude-opus-4-8", "priority", 36.75},
  };
  // Fast doubles all four prices, 36.75 to 73.5, for the models that offer it. Elsewhere, and for
  // a speed word Claude pricing does not know, the normal price stands; the OpenAI table instead
  // gives no price for an unknown word.
  for (const auto& c : cases) {
    auto cost = per_million_each(c.model, with_speed(c.speed));
    ASSERT_TRUE(cost) << c.model;
    EXPECT_NEAR(*cost, c.per_million_each, 1e-9) << c.model << " / " << c.speed.value_or("(none)");
  }
}

TEST(EstimateCost, OpenAiTiers) {
  const double gpt55 = 5 + 30 + 0.5 + 5;
  // Past the limit input and both cache prices double, but output rises only by half, so the long
  // price is not a plain multiple of the short one.
  const double gpt55_long = 10 + 45 + 1 + 10;
  const double gpt5 = 1.25 + 10 + 0.125 + 1.25;
  struct Case {
    std::string model;
    std::optional<std::string> speed;
    std::optional<uint64_t> prompt_tokens;
    std::optional<double> per_million_each;
  } cases[] = {
      {"gpt-5.5", std::nullopt, 272000, gpt55},
      {"gpt-5.5", std::nullopt, 272001, gpt55_long},
      {"gpt-5.5", "priority", 272000, gpt55 * 2.5},
      {"gpt-5.5", "fast", std::nullopt, gpt55 * 2.5},
      {"gpt-5.5", "priority", 272001, std::nullopt},
      {"gpt-5.5", "flex", 272001, gpt55_long * 0.5},
      {"gpt-5.5-pro", "flex", 100, (30 + 180 + 3 + 30) * 0.5},
      {"gpt-5.5-pro", "flex", 300000, std::nullopt},
      {"gpt-5", "batch", std::nullopt, std::nullopt},
      {"gpt-5", "", std::nullopt, std::nullopt},
      {"gpt-5", "Fast", std::nullopt, std::nullopt},
      {"gpt-5", "auto", std::nullopt, gpt5},
      {"gpt-5", "default", std::nullopt, gpt5},
      {"gpt-5", "standard", 999999, gpt5},
      {"gpt-5", "priority", std::nullopt, gpt5 * 2},
      {"gpt-5-codex", "priority", std::nullopt, std::nullopt},
      {"gpt-5-mini", "priority", std::nullopt, 0.45 + 3.6 + 0.045 + 0.45},
      {"gpt-5.6", std::nullopt, std::nullopt, 4 + 20 + 0.4 + 5},
      {"gpt-5.6-2026-02-01", std::nullopt, std::nullopt, std::nullopt},
      {"gpt-5.6", "flex", std::nullopt, std::nullopt},
      {"gpt-5.6-sol-2026-02-01", "flex", std::nullopt, (4 + 20 + 0.4 + 5) * 0.5},
      {"gpt-4o-2024-05-13", std::nullopt, std::nullopt, 5 + 15 + 5 + 5},
      {"gpt-4o-2024-05-13", "priority", std::nullopt, 8.75 * 3 + 26.25},
      {"gpt-4o-2024-08-06", std::nullopt, std::nullopt, 2.5 + 10 + 1.25 + 2.5},
      {"gpt-4o-mini", "flex", std::nullopt, std::nullopt},
      {"gpt-5.4", std::nullopt, 272001, 5 + 22.5 + 0.5 + 5},
      {"o3", "flex", std::nullopt, (2 + 8 + 0.5 + 2) * 0.5},
      {"o4-mini", "priority", std::nullopt, 2 + 8 + 0.5 + 2},
  };
  // 272000 prompt tokens still count as short and 272001 as long. The tier factor applies to the
  // price the size selects: long flex is 66 × 0.5 = 33, while long priority has no price. `gpt-5`
  // has no long price, so 999999 tokens change nothing. `gpt-4o-2024-05-13` has prices of its own,
  // which must win over the family match that serves `gpt-4o-2024-08-06`.
  for (const auto& c : cases) {
    auto cost = per_million_each(c.model, with_speed(c.speed, c.prompt_tokens));
    ASSERT_EQ(cost.has_value(), c.per_million_each.has_value())
        << c.model << " / " << c.speed.value_or("(none)") << " / " << c.prompt_tokens.value_or(0);
    if (cost) {
      EXPECT_NEAR(*cost, *c.per_million_each, 1e-9) << c.model << " / " << c.speed.value_or("(none)");
    }
  }
}

TEST(EstimateCost, DeepSeekPeakHoursFollowChinaStandardTime) {
  const double peak = 1.32 + 3.96 + 0.044 + 1.32;
  // Each off-peak price is half the peak one, 3.322 against 6.644 in sum.
  const double off_peak = 0.66 + 1.98 + 0.022 + 0.66;
  struct Case {
    std::string when;
    double per_million_each;
  } cases[] = {
      {"2025-03-03T01:00:00Z", peak},      // Monday 09:00 in UTC+8
      {"2025-03-03T03:59:59Z", peak},      // 11:59 counts by whole minutes
      {"2025-03-03T04:00:00Z", off_peak},  // 12:00
      {"2025-03-03T06:00:00Z", peak},      // 14:00
      {"2025-03-03T10:00:00Z", off_peak},  // 18:00
      {"2025-03-08T02:00:00Z", off_peak},  // Saturday
      {"2025-03-02T17:30:00Z", off_peak},  // Sunday in UTC, Monday 01:30 in UTC+8
      {"2025-03-07T23:30:00Z", off_peak},  // Friday in UTC, Saturday 07:30 in UTC+8
  };
  // Together the rows fix two weekday windows in UTC+8, from 09:00 up to 12:00 and from 14:00 up
  // to 18:00, the end being outside. Both hour and weekday have to be taken after the shift of
  // eight hours.
  for (const auto& c : cases) {
    auto cost = per_million_each("deepseek-v4-pro", at(c.when));
    ASSERT_TRUE(cost) << c.when;
    EXPECT_NEAR(*cost, c.per_million_each, 1e-9) << c.when;
  }
  auto flash = per_million_each("deepseek-v4-flash", at("2025-03-03T01:00:00Z"));
  ASSERT_TRUE(flash);
  EXPECT_NEAR(*flash, 0.44 + 1.32 + 0.014 + 0.44, 1e-9);
}

TEST(EstimateCost, MiniMaxLongContextAndSpeed) {
  auto p = minimax_model_price("minimax-m3", with_speed(std::nullopt, 512000));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->input, 0.3);
  p = minimax_model_price("minimax-m3", with_speed(std::nullopt, 512001));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->input, 0.6);
  p = minimax_model_price("minimax-m3", with_speed("fast", 512000));
  ASSERT_TRUE(p);
  // This is 0.3 * 1.5 in doubles, compared exactly.
  EXPECT_EQ(p->input, 0.44999999999999996);
  p = minimax_model_price("minimax-m3", with_speed("priority", 512001));
  ASSERT_TRUE(p);
  // The long price is chosen first and then raised by the speed factor; unlike the OpenAI tiers,
  // priority remains available for long prompts.
  EXPECT_EQ(p->output, 2.4 * 1.5);
  p = minimax_model_price("minimax-m3", with_speed("flex", std::nullopt));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->input, 0.3);
}

TEST(IsKnownModel, OtherVendorFamilies) {
  struct Case {
    std::string model;
    bool known;
  } cases[] = {
      {"glm-4", true},          {"glm4", false},          {"qwen", true},           {"doubao", false},
      {"doubao-", true},        {"mimo", false},          {"mimo-", true},          {"Qwen3", true},
      {"longcat-2.0", true},    {"longcat-2.0-x", false}, {"deepseek-chat", true},  {"deepseek-chat-20250101", false},
      {"kimi-k3", true},        {" MiniMax-M3 ", true},   {"claude-opus-4-5", false}, {"gpt-5", false},
  };
  // Some vendors are known by a prefix, where the dash can be part of it: `glm-4` counts and
  // `glm4` does not, yet `qwen` needs none. Others need the exact id, so a date suffix fails.
  // Claude and GPT models give false although they have prices.
  for (const auto& c : cases) EXPECT_EQ(is_known_model(c.model), c.known) << c.model;
}

}  // namespace
}  // namespace qd
