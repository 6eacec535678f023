#include "pricing/prices.hpp"

#include <array>
#include <chrono>

#include "util/text.hpp"

namespace qd {

namespace {

constexpr ModelPrice price(double input, double output, double cache_read, double cache_write) {
  return ModelPrice{input, output, cache_read, cache_write};
}

ModelPrice scaled(const ModelPrice& p, double factor) {
  return ModelPrice{p.input * factor, p.output * factor, p.cache_read * factor, p.cache_write * factor};
}

// ---- Claude ----

// Up to five table names share one price; unused slots stay empty.
using TableNames = std::array<std::string_view, 5>;

bool row_matches(const TableNames& names, std::string_view id, bool exact_only) {
  for (auto name : names) {
    if (name.empty()) break;
    if (exact_only ? id == name : model_family_matches(id, name)) return true;
  }
  return false;
}

struct ClaudeRow {
  TableNames names;
  ModelPrice price;
};

// The cache-read prices 3 × 0.1 and 0.8 × 0.1 are kept as those products, as the published tables
// compute them, rather than as the nearest doubles to 0.3 and 0.08.
constexpr std::array<ClaudeRow, 7> kClaudeRows{{
  {{"claude-fable-5", "claude-mythos-5"}, price(10, 50, 1, 12.5)},
  {{"claude-opus-5", "claude-opus-4-8", "claude-opus-4-7", "claude-opus-4-6", "claude-opus-4-5"},
   price(5, 25, 0.5, 6.25)},
  {{"claude-opus-4-1", "claude-opus-4", "claude-3-opus"}, price(15, 75, 1.5, 18.75)},
  {{"claude-sonnet-5"}, price(2, 10, 0.2, 2.5)},
  {{"claude-sonnet-4-6", "claude-sonnet-4-5", "claude-sonnet-4", "claude-3-7-sonnet", "claude-3-5-sonnet"},
   price(3, 15, 3 * 0.1, 3.75)},
  {{"claude-haiku-4-5"}, price(1, 5, 0.1, 1.25)},
  {{"claude-3-5-haiku"}, price(0.8, 4, 0.8 * 0.1, 1)},
}};

// ---- OpenAI ----

enum class TierKind { none, multiply, multiply_when_not_long, fixed };

struct Tier {
  TierKind kind = TierKind::none;
  double factor = 1;
  ModelPrice fixed_price{};
};

constexpr Tier no_tier() { return Tier{}; }
constexpr Tier times(double f) { return Tier{TierKind::multiply, f, {}}; }
constexpr Tier times_when_not_long(double f) { return Tier{TierKind::multiply_when_not_long, f, {}}; }
constexpr Tier fixed(ModelPrice p) { return Tier{TierKind::fixed, 1, p}; }

struct OpenAiRow {
  TableNames names;
  bool exact_only;
  ModelPrice standard;
  std::optional<ModelPrice> long_context;  // none: the standard price also above the threshold
  Tier priority;
  Tier flex;
};

constexpr uint64_t kOpenAiLongContextAbove = 272000;
constexpr uint64_t kMiniMaxLongContextAbove = 512000;

constexpr std::array<OpenAiRow, 32> kOpenAiRows{{
  {{"gpt-5.6-sol"}, false, price(4, 20, 0.4, 5), price(8, 30, 0.8, 10), times(2), times(0.5)},
  {{"gpt-5.6"}, true, price(4, 20, 0.4, 5), price(8, 30, 0.8, 10), times(2), no_tier()},
  {{"gpt-5.6-terra"}, false, price(2, 12, 0.2, 2.5), price(4, 18, 0.4, 5), times(2), times(0.5)},
  {{"gpt-5.6-luna"}, false, price(0.2, 1.2, 0.02, 0.25), price(0.4, 1.8, 0.04, 0.5), times(2), times(0.5)},
  {{"gpt-5.3-codex"}, false, price(1.75, 14, 0.175, 1.75), std::nullopt, times(2), no_tier()},
  {{"gpt-5.3-chat-latest", "gpt-5.2-codex"}, false, price(1.75, 14, 0.175, 1.75), std::nullopt, no_tier(),
   no_tier()},
  {{"gpt-5.2"}, false, price(1.75, 14, 0.175, 1.75), std::nullopt, times(2), times(0.5)},
  {{"gpt-5.1-codex-max", "gpt-5.1-codex", "gpt-5-codex"}, false, price(1.25, 10, 0.125, 1.25), std::nullopt,
   no_tier(), no_tier()},
  {{"gpt-5.1", "gpt-5"}, false, price(1.25, 10, 0.125, 1.25), std::nullopt, times(2), times(0.5)},
  {{"gpt-5.1-codex-mini", "gpt-5-codex-mini"}, false, price(0.25, 2, 0.025, 0.25), std::nullopt, no_tier(),
   no_tier()},
  {{"gpt-5-mini"}, false, price(0.25, 2, 0.025, 0.25), std::nullopt, fixed(price(0.45, 3.6, 0.045, 0.45)),
   times(0.5)},
  {{"gpt-5.2-pro"}, false, price(21, 168, 21, 21), std::nullopt, no_tier(), no_tier()},
  {{"gpt-5.5-pro"}, false, price(30, 180, 3, 30), price(60, 270, 6, 60), no_tier(), times_when_not_long(0.5)},
  {{"gpt-5.5"}, false, price(5, 30, 0.5, 5), price(10, 45, 1, 10), times_when_not_long(2.5), times(0.5)},
  {{"gpt-5.4-pro"}, false, price(30, 180, 3, 30), price(60, 270, 6, 60), no_tier(), times(0.5)},
  {{"gpt-5.4-mini"}, false, price(0.75, 4.5, 0.075, 0.75), std::nullopt, times(2), times(0.5)},
  {{"gpt-5.4-nano"}, false, price(0.2, 1.25, 0.02, 0.2), std::nullopt, no_tier(), times(0.5)},
  {{"gpt-5.4"}, false, price(2.5, 15, 0.25, 2.5), price(5, 22.5, 0.5, 5), times(2), times(0.5)},
  {{"gpt-5-nano"}, false, price(0.05, 0.4, 0.005, 0.05), std::nullopt, no_tier(), times(0.5)},
  {{"gpt-5-pro"}, false, price(15, 120, 15, 15), std::nullopt, no_tier(), no_tier()},
  {{"gpt-4o-mini"}, false, price(0.15, 0.6, 0.075, 0.15), std::nullopt, fixed(price(0.25, 1, 0.125, 0.25)),
   no_tier()},
  {{"gpt-4o-2024-05-13"}, true, price(5, 15, 5, 5), std::nullopt, fixed(price(8.75, 26.25, 8.75, 8.75)),
   no_tier()},
  {{"gpt-4o"}, false, price(2.5, 10, 1.25, 2.5), std::nullopt, fixed(price(4.25, 17, 2.125, 4.25)), no_tier()},
  {{"gpt-4.1-mini"}, false, price(0.4, 1.6, 0.1, 0.4), std::nullopt, fixed(price(0.7, 2.8, 0.175, 0.7)),
   no_tier()},
  {{"gpt-4.1-nano"}, false, price(0.1, 0.4, 0.025, 0.1), std::nullopt, fixed(price(0.2, 0.8, 0.05, 0.2)),
   no_tier()},
  {{"gpt-4.1"}, false, price(2, 8, 0.5, 2), std::nullopt, fixed(price(3.5, 14, 0.875, 3.5)), no_tier()},
  {{"o1-pro"}, false, price(150, 600, 150, 150), std::nullopt, no_tier(), no_tier()},
  {{"o1"}, false, price(15, 60, 7.5, 15), std::nullopt, no_tier(), no_tier()},
  {{"o3-pro"}, false, price(20, 80, 20, 20), std::nullopt, no_tier(), no_tier()},
  {{"o3-mini"}, false, price(1.1, 4.4, 0.55, 1.1), std::nullopt, no_tier(), no_tier()},
  {{"o3"}, false, price(2, 8, 0.5, 2), std::nullopt, fixed(price(3.5, 14, 0.875, 3.5)), times(0.5)},
  {{"o4-mini"}, false, price(1.1, 4.4, 0.275, 1.1), std::nullopt, fixed(price(2, 8, 0.5, 2)), times(0.5)},
}};

std::optional<ModelPrice> apply_tier(const Tier& tier, const ModelPrice& base, bool is_long) {
  switch (tier.kind) {
    case TierKind::none:
      return std::nullopt;
    case TierKind::multiply:
      return scaled(base, tier.factor);
    case TierKind::multiply_when_not_long:
      if (is_long) return std::nullopt;
      return scaled(base, tier.factor);
    case TierKind::fixed:
      return tier.fixed_price;
  }
  return std::nullopt;
}

// ---- DeepSeek ----

// Peak hours are set in China Standard Time (UTC+8): weekdays 09:00-12:00 and 14:00-18:00.
bool is_deepseek_peak(SystemTime t) {
  using namespace std::chrono;
  auto shifted = floor<minutes>(t) + hours(8);
  auto day = floor<days>(shifted);
  int64_t day_number = day.time_since_epoch().count();
  // 1970-01-01 was a Thursday; 0 = Monday .. 6 = Sunday.
  int64_t weekday = ((day_number + 3) % 7 + 7) % 7;
  if (weekday >= 5) return false;
  int64_t minute_of_day = duration_cast<minutes>(shifted - day).count();
  return (minute_of_day >= 9 * 60 && minute_of_day < 12 * 60) || (minute_of_day >= 14 * 60 && minute_of_day < 18 * 60);
}

std::optional<ModelPrice> longcat_price(std::string_view id) {
  if (id == "longcat-2.0") return price(0.3, 1.2, 0.006, 0.3);
  return std::nullopt;
}

}  // namespace

std::string normalize_model_id(std::string_view model) {
  std::string id(trim_unicode_white_space(model));
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  constexpr std::string_view kOneMillionSuffix = "[1m]";
  if (id.size() >= kOneMillionSuffix.size() && id.ends_with(kOneMillionSuffix)) {
    id.resize(id.size() - kOneMillionSuffix.size());
  }
  return id;
}

bool model_family_matches(std::string_view id, std::string_view name) {
  if (id == name) return true;
  if (!id.starts_with(name)) return false;
  std::string_view suffix = id.substr(name.size());
  if (suffix.size() < 5 || !suffix.starts_with("-20")) return false;
  for (char c : suffix) {
    if (c != '-' && (c < '0' || c > '9')) return false;
  }
  return true;
}

std::optional<ModelPrice> claude_model_price(std::string_view id, const std::optional<std::string>& speed) {
  for (const auto& row : kClaudeRows) {
    if (!row_matches(row.names, id, false)) continue;
    if (speed && *speed == "fast" && row_matches({"claude-opus-5", "claude-opus-4-8"}, id, false)) {
      return price(10, 50, 1, 12.5);
    }
    return row.price;
  }
  return std::nullopt;
}

std::optional<ModelPrice> openai_model_price(std::string_view id, const PriceContext& ctx) {
  for (const auto& row : kOpenAiRows) {
    if (!row_matches(row.names, id, row.exact_only)) continue;
    bool is_long = ctx.prompt_tokens && *ctx.prompt_tokens > kOpenAiLongContextAbove;
    ModelPrice base = is_long && row.long_context ? *row.long_context : row.standard;
    if (!ctx.speed || *ctx.speed == "auto" || *ctx.speed == "default" || *ctx.speed == "standard") return base;
    if (*ctx.speed == "fast" || *ctx.speed == "priority") return apply_tier(row.priority, base, is_long);
    if (*ctx.speed == "flex") return apply_tier(row.flex, base, is_long);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ModelPrice> deepseek_model_price(std::string_view id, const PriceContext& ctx) {
  if (id == "deepseek-chat" || id == "deepseek-reasoner" || id == "deepseek-v3.2") {
    return price(0.28, 0.42, 0.028, 0.28);
  }
  bool pro = id == "deepseek-v4-pro";
  if (!pro && id != "deepseek-v4-flash") return std::nullopt;
  bool peak = is_deepseek_peak(ctx.timestamp.value_or(std::chrono::system_clock::now()));
  if (pro) return peak ? price(1.32, 3.96, 0.044, 1.32) : price(0.66, 1.98, 0.022, 0.66);
  return peak ? price(0.44, 1.32, 0.014, 0.44) : price(0.22, 0.66, 0.007, 0.22);
}

std::optional<ModelPrice> kimi_model_price(std::string_view id) {
  if (id == "kimi-k3") return price(3, 15, 0.3, 3);
  if (id == "kimi-k2.7-code") return price(0.95, 4, 0.19, 0.95);
  if (id == "kimi-k2.7-code-highspeed") return price(1.9, 8, 0.38, 1.9);
  return std::nullopt;
}

std::optional<ModelPrice> minimax_model_price(std::string_view id, const PriceContext& ctx) {
  if (id != "minimax-m3") return std::nullopt;
  bool is_long = ctx.prompt_tokens && *ctx.prompt_tokens > kMiniMaxLongContextAbove;
  ModelPrice p = is_long ? price(0.6, 2.4, 0.12, 0.6) : price(0.3, 1.2, 0.06, 0.3);
  if (ctx.speed && (*ctx.speed == "fast" || *ctx.speed == "priority")) p = scaled(p, 1.5);
  return p;
}

std::optional<double> estimate_cost_usd(std::string_view model, uint64_t input_tokens, uint64_t output_tokens,
                                        uint64_t cache_read_tokens, uint64_t cache_write_tokens,
                                        const PriceContext& ctx) {
  std::string id = normalize_model_id(model);
  std::optional<ModelPrice> p;
  if (!ctx.provider) {
    p = claude_model_price(id, ctx.speed);
    if (!p) p = openai_model_price(id, ctx);
    if (!p) p = deepseek_model_price(id, ctx);
    if (!p) p = kimi_model_price(id);
    if (!p) p = minimax_model_price(id, ctx);
    if (!p) p = longcat_price(id);
  } else {
    const std::string& provider = *ctx.provider;
    if (provider == "anthropic") p = claude_model_price(id, ctx.speed);
    else if (provider == "openai") p = openai_model_price(id, ctx);
    else if (provider == "deepseek") p = deepseek_model_price(id, ctx);
    else if (provider == "kimi") p = kimi_model_price(id);
    else if (provider == "minimax" || provider == "minimax-cn") p = minimax_model_price(id, ctx);
    else if (provider == "longcat") p = longcat_price(id);
  }
  if (!p) return std::nullopt;
  double total = static_cast<double>(input_tokens) * p->input + static_cast<double>(output_tokens) * p->output +
                 static_cast<double>(cache_read_tokens) * p->cache_read +
                 static_cast<double>(cache_write_tokens) * p->cache_write;
  return total / 1000000.0;
}

bool is_known_model(std::string_view model) {
  std::string id = normalize_model_id(model);
  PriceContext empty;
  if (deepseek_model_price(id, empty) || kimi_model_price(id) || minimax_model_price(id, empty)) return true;
  if (id == "longcat-2.0") return true;
  for (std::string_view prefix : {"glm-", "qwen", "doubao-", "mimo-"}) {
    if (id.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace qd
