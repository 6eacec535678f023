#pragma once
// Built-in model price tables and the cost of one usage record. Pure functions over constant tables:
// no state, no I/O, safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/time.hpp"

namespace qd {

// Prices of one model in US dollars per million tokens.
struct ModelPrice {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
};

// What a caller knows about a usage record besides the model and its token counts; every field optional.
struct PriceContext {
  // Prompt size in tokens (input + cache read + cache write); selects the long-context tiers.
  std::optional<uint64_t> prompt_tokens;
  // Provider or platform that served the model; chooses the table ("anthropic", "openai", ...).
  std::optional<std::string> provider;
  // When the usage happened (UTC); only the DeepSeek peak hours look at it. Absent: now.
  std::optional<SystemTime> timestamp;
  // Reported speed or service tier ("fast", "priority", "flex", ...), compared exactly.
  std::optional<std::string> speed;
};

// Trims Unicode white space, lower-cases ASCII letters and drops one trailing "[1m]".
std::string normalize_model_id(std::string_view model);
// True when `id` is the table name itself or the name followed by a date suffix such as "-20250101".
bool model_family_matches(std::string_view id, std::string_view name);

// Family tables over a normalised id; none when the family has no price for it. The Claude table also
// prices a point release it does not name as the latest named release before it of its tier and major.
std::optional<ModelPrice> claude_model_price(std::string_view id, const std::optional<std::string>& speed);
std::optional<ModelPrice> openai_model_price(std::string_view id, const PriceContext& ctx);
std::optional<ModelPrice> deepseek_model_price(std::string_view id, const PriceContext& ctx);
std::optional<ModelPrice> kimi_model_price(std::string_view id);
std::optional<ModelPrice> minimax_model_price(std::string_view id, const PriceContext& ctx);

// Cost in US dollars of one usage record, unrounded; none when no table prices the model for the provider.
std::optional<double> estimate_cost_usd(std::string_view model, uint64_t input_tokens, uint64_t output_tokens,
                                        uint64_t cache_read_tokens, uint64_t cache_write_tokens,
                                        const PriceContext& ctx);

// True for models of the other vendors reached through Anthropic-compatible endpoints (DeepSeek, Kimi,
// MiniMax, LongCat, GLM, Qwen, Doubao, MiMo), whose CLI-reported cost is not trusted.
bool is_known_model(std::string_view model);

}  // namespace qd
