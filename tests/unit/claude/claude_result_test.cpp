/*
 * Feeds `result` lines through the translation and checks the events that end a turn: usage with
 * its cost, hints for slash commands, denied permissions and the closing run state. A table covers
 * the cost decision and the error texts, each case starting from a fresh parser state that holds
 * the provider and the pending command. The later tests follow what one state keeps from line to
 * line, and work out by hand the prices that replace the reported ones when the provider is not
 * Anthropic.
 */
#include <gtest/gtest.h>

#include "agent/claude/claude_protocol.hpp"
#include "claude_test_support.hpp"
#include "pricing/prices.hpp"
#include "util/time.hpp"

namespace qd {
namespace {

using test::expect_events;
using test::translate_lines;

struct ResultCase {
  std::string name;
  // Unset, "anthropic" and any other name lead to different cost decisions. Unset keeps the
  // reported total unless the breakdown holds another vendor's model, "anthropic" keeps it even
  // then, and other names do not use it.
  std::optional<std::string> provider;
  // Put into the state before the line is translated, as if the user had just sent that command.
  std::optional<std::string> pending_command;
  std::string line;
  // A JSON array with one pattern per event, in order. A pattern lists just the members the case
  // is about, and "<absent>" marks one that must not be in the event.
  std::string expected;
};

TEST(ClaudeResult, CostDecisionAndTurnEnd) {
  // With glm-4.6 in the breakdown and no provider, the reported 0.3 gives way to the sum of the
  // rows, 0.125 + 0.0, and the cost is marked incomplete. For another provider an empty breakdown
  // sums to 0.0 and counts as complete, while a missing one gives 0.0 and does not. A cost sent as
  // a string is not read as a number. Negative counts become 0 in a model's row, but a negative
  // duration is left out. A subtype is an error once it begins with "error", so "erro" is not.
  const ResultCase cases[] = {
      {"reported total without breakdown or provider", std::nullopt, std::nullopt,
       R"({"type":"result","subtype":"success","total_cost_usd":0.25,"usage":{"input_tokens":10,"output_tokens":5}})",
       R"([{"type":"usage_update","run_id":"run-1","input_tokens":10,"output_tokens":5,"cache_read_tokens":null,
            "cache_write_tokens":null,"total_cost_usd":0.25,"cost_available":true,"model_usage":"<absent>",
            "turn_index":"<absent>"},
           {"type":"run_state","state":"idle","exit_code":null,"error":null}])"},
      {"another provider without breakdown: nothing is known", "openrouter", std::nullopt,
       R"({"type":"result","subtype":"success","total_cost_usd":0.25,"usage":{}})",
       R"([{"type":"usage_update","total_cost_usd":0.0,"cost_available":false},{"type":"run_state"}])"},
      {"anthropic keeps the reported figure", "anthropic", std::nullopt,
       R"({"type":"result","total_cost_usd":0.25,"usage":{},
           "modelUsage":{"glm-4.6":{"costUSD":0.5}}})",
       R"([{"type":"usage_update","total_cost_usd":0.25,"cost_available":true,
            "model_usage":{"glm-4.6":{"cost_usd":0.5}}},{"type":"run_state"}])"},
      {"cost_usd wins over total_cost_usd", std::nullopt, std::nullopt,
       R"({"type":"result","cost_usd":0.5,"total_cost_usd":0.25,"usage":{}})",
       R"([{"type":"usage_update","total_cost_usd":0.5,"cost_available":true},{"type":"run_state"}])"},
      {"no reported cost counts as zero", std::nullopt, std::nullopt,
       R"({"type":"result","total_cost_usd":"0.25","usage":{}})",
       R"([{"type":"usage_update","total_cost_usd":0.0,"cost_available":true},{"type":"run_state"}])"},
      {"another provider with an empty breakdown", "kimi", std::nullopt,
       R"({"type":"result","total_cost_usd":0.25,"usage":{},"modelUsage":{}})",
       R"([{"type":"usage_update","total_cost_usd":0.0,"cost_available":true,"model_usage":{}},{"type":"run_state"}])"},
      {"no provider, a known other-vendor model: its figure is dropped", std::nullopt, std::nullopt,
       R"({"type":"result","total_cost_usd":0.3,"usage":{},"modelUsage":{
           "claude-sonnet-4-5":{"costUSD":0.125},"glm-4.6":{"costUSD":0.25}}})",
       R"([{"type":"usage_update","total_cost_usd":0.125,"cost_available":false,
            "model_usage":{"claude-sonnet-4-5":{"cost_usd":0.125},"glm-4.6":{"cost_usd":0.0}}},
           {"type":"run_state"}])"},
      {"no provider, only Claude models: the reported total", std::nullopt, std::nullopt,
       R"({"type":"result","total_cost_usd":0.3,"usage":{},"modelUsage":{"claude-sonnet-4-5":{"costUSD":0.125}}})",
       R"([{"type":"usage_update","total_cost_usd":0.3,"cost_available":true,
            "model_usage":{"claude-sonnet-4-5":{"cost_usd":0.125}}},{"type":"run_state"}])"},
      {"every member read from the line, usage and breakdown", std::nullopt, std::nullopt,
       R"({"type":"result","subtype":"success","total_cost_usd":1,"duration_api_ms":20,"duration_ms":84,
           "num_turns":2,"stop_reason":"end_turn",
           "usage":{"input_tokens":120,"output_tokens":12,"cache_read_input_tokens":7,"cache_creation_input_tokens":0,
                    "service_tier":"standard","speed":"standard","server_tool_use":{"web_fetch_requests":1},
                    "cache_creation":{"ephemeral_5m_input_tokens":3,"ephemeral_1h_input_tokens":4}},
           "modelUsage":{"claude-opus-4-5":{"inputTokens":120,"outputTokens":12,"cacheReadInputTokens":7,
                         "cacheCreationInputTokens":-1,"webSearchRequests":2,"costUSD":1,"contextWindow":200000,
                         "maxOutputTokens":64000},"broken":"x"}})",
       R"([{"type":"usage_update","input_tokens":120,"output_tokens":12,"cache_read_tokens":7,"cache_write_tokens":0,
            "total_cost_usd":1.0,"cost_available":true,"duration_api_ms":20,"duration_ms":84,"num_turns":2,
            "stop_reason":"end_turn","service_tier":"standard","speed":"standard","web_fetch_requests":1,
            "cache_creation_5m":3,"cache_creation_1h":4,
            "model_usage":{"claude-opus-4-5":{"input_tokens":120,"output_tokens":12,"cache_read_tokens":7,
                           "cache_write_tokens":0,"web_search_requests":2,"cost_usd":1.0,"context_window":200000,
                           "max_output_tokens":64000},
                           "broken":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0,
                           "web_search_requests":0,"cost_usd":0.0}}},
           {"type":"run_state"}])"},
      {"usage that is not an object reads as zeros", std::nullopt, std::nullopt,
       R"({"type":"result","usage":[5],"duration_ms":-3})",
       R"([{"type":"usage_update","input_tokens":0,"output_tokens":0,"cache_read_tokens":null,"speed":"<absent>",
            "duration_ms":"<absent>","web_fetch_requests":"<absent>"},{"type":"run_state"}])"},
      {"errors joined", std::nullopt, std::nullopt,
       R"({"type":"result","subtype":"error_max_turns","errors":["a",1,"b"]})",
       R"([{"type":"run_state","state":"idle","exit_code":null,"error":"a; b"}])"},
      {"error text wins over errors", std::nullopt, std::nullopt,
       R"({"type":"result","subtype":"error_during_execution","error":"boom","errors":["a"]})",
       R"([{"type":"run_state","error":"boom"}])"},
      {"neither error nor errors", std::nullopt, std::nullopt, R"({"type":"result","subtype":"error"})",
       R"([{"type":"run_state","error":"Unknown error"}])"},
      {"errors without strings", std::nullopt, std::nullopt, R"({"type":"result","subtype":"error_x","errors":[1]})",
       R"([{"type":"run_state","error":""}])"},
      {"four letters are not an error", std::nullopt, std::nullopt,
       R"({"type":"result","subtype":"erro","error":"x"})", R"([{"type":"run_state","error":null}])"},
      {"slash command hint for /cost", std::nullopt, "/cost", R"({"type":"result","usage":{}})",
       R"([{"type":"usage_update"},
           {"type":"command_output","content":"The /cost output is not available in the current CLI version. Cumulative cost is shown in the status bar."},
           {"type":"run_state"}])"},
      {"slash command hint for /context", std::nullopt, "/context", R"({"type":"result","usage":{}})",
       R"([{"type":"usage_update"},
           {"type":"command_output","content":"The /context output is not available in the current CLI version. Run /context in a terminal session instead."},
           {"type":"run_state"}])"},
      {"other slash commands give no hint", std::nullopt, "/compact", R"({"type":"result","usage":{}})",
       R"([{"type":"usage_update"},{"type":"run_state"}])"},
      {"permission denials, skipping those without a tool name", std::nullopt, std::nullopt,
       R"({"type":"result","subtype":"success","permission_denials":[
           {"tool_name":"Write","tool_use_id":"t1","tool_input":{"file_path":"/x"}},
           {"tool_use_id":"t2"},"junk",{"tool_name":"Bash"}]})",
       R"([{"type":"permission_denied","tool_name":"Write","tool_use_id":"t1","tool_input":{"file_path":"/x"}},
           {"type":"permission_denied","tool_name":"Bash","tool_use_id":"","tool_input":null},
           {"type":"run_state","error":null}])"},
  };
  for (const auto& c : cases) {
    // A new state per case, so that an error or command from one case cannot reach the next.
    ClaudeProtocolState state;
    state.provider_id = c.provider;
    state.pending_slash_command = c.pending_command;
    expect_events(translate_lines({c.line}, state), c.expected, c.name);
    // Holds for each case: those that set a command also carry usage, and a result with usage uses
    // the command up even when, as for "/compact", no hint comes of it.
    EXPECT_FALSE(state.pending_slash_command) << c.name;
  }
}

TEST(ClaudeResult, ErrorStateAndPendingCommandLifetime) {
  ClaudeProtocolState state;
  set_pending_slash_command(state, "/cost");
  // No usage member here, which is what keeps the pending command alive: the hint goes with the
  // usage, and this line yields none.
  translate_lines({R"({"type":"result","subtype":"error_max_turns"})"}, state);
  EXPECT_TRUE(state.result_error_seen);
  EXPECT_EQ(state.last_error_subtype, "error_max_turns");
  // A result without usage leaves the pending command for the next one.
  EXPECT_EQ(state.pending_slash_command, "/cost");

  // A successful result does not wipe the earlier error: both the flag and the subtype keep what
  // the first line set.
  translate_lines({R"({"type":"result","subtype":"success"})"}, state);
  EXPECT_TRUE(state.result_error_seen);  // only the session actor resets it
  EXPECT_EQ(state.last_error_subtype, "error_max_turns");
}

// The model must be in the event's breakdown, because operator[] on a const nlohmann value may not
// be used with a missing key.
double cost_of(const Json& ev, const std::string& model) { return ev["model_usage"][model]["cost_usd"].get<double>(); }

TEST(ClaudeResult, AnotherProviderRepricesEveryModel) {
  ClaudeProtocolState state;
  // A provider other than Anthropic makes the translation work out costs itself. The reported 9, 7
  // and 2 in the line match none of the expected figures, so a reported cost that slipped through
  // would be noticed.
  state.provider_id = "deepseek";
  auto events = translate_lines(
      {R"({"type":"result","total_cost_usd":9,"timestamp":"2025-03-03T01:00:00Z","usage":{"speed":"fast"},
           "modelUsage":{"deepseek-v4-pro":{"inputTokens":1000000,"outputTokens":1000000,"cacheReadInputTokens":1000000,
                         "cacheCreationInputTokens":1000000,"costUSD":7},
                         "claude-opus-4-5":{"inputTokens":5,"costUSD":2}}})"},
      state);
  // Ends the test before events[0] is read if the usage and run state events did not both come.
  ASSERT_EQ(events.size(), 2u);
  // One million tokens of each of the four kinds make every term a price per million, 6.644 in
  // all. The prices depend on the time, so the line carries a fixed timestamp to make the sum
  // stable.
  const double peak = 1.32 + 3.96 + 0.044 + 1.32;
  EXPECT_NEAR(cost_of(events[0], "deepseek-v4-pro"), peak, 1e-9);
  // There is no price for this model under this provider. Its row shows 0.0 instead of the
  // reported 2, the total stays at 6.644, and the missing price is what makes the cost unavailable
  // below.
  EXPECT_EQ(cost_of(events[0], "claude-opus-4-5"), 0.0);
  EXPECT_NEAR(events[0]["total_cost_usd"].get<double>(), peak, 1e-9);
  EXPECT_FALSE(events[0]["cost_available"].get<bool>());

  // When every model has a price the total is complete.
  ClaudeProtocolState openai;
  // A state of its own, as the provider belongs to the state and not to the line. Both results
  // that follow run on it.
  openai.provider_id = "openai";
  events = translate_lines(
      {R"({"type":"result","usage":{"speed":"priority"},
           "modelUsage":{"gpt-5.5":{"inputTokens":200000,"cacheReadInputTokens":72001}}})"},
      openai);
  ASSERT_EQ(events.size(), 2u);
  // 272001 prompt tokens: long context, where gpt-5.5 has no priority price.
  EXPECT_FALSE(events[0]["cost_available"].get<bool>());
  // One cached token fewer: 200000 + 72000 = 272000 prompt tokens, the last count still priced as
  // short context, where the priority price exists. Cached tokens count towards the limit, since
  // the uncached ones are the same in both lines.
  events = translate_lines(
      {R"({"type":"result","usage":{"speed":"priority"},
           "modelUsage":{"gpt-5.5":{"inputTokens":200000,"cacheReadInputTokens":72000}}})"},
      openai);
  EXPECT_TRUE(events[0]["cost_available"].get<bool>());
  // 200000 tokens at 5 per million and 72000 cached ones at 0.5 come to 1.036, and the priority
  // factor of 2.5 makes that 2.59.
  EXPECT_NEAR(events[0]["total_cost_usd"].get<double>(), (200000 * 5 + 72000 * 0.5) * 2.5 / 1e6, 1e-12);
}

TEST(ClaudeResult, UnparsableTimestampPricesAtTheCurrentTime) {
  // Prices a million input tokens at the moment of the call. The estimate is dereferenced without
  // a check, so the model named here must have a price for this provider.
  auto price_now = [] {
    PriceContext ctx;
    ctx.provider = "deepseek";
    ctx.timestamp = std::chrono::system_clock::now();
    return *estimate_cost_usd("deepseek-v4-flash", 1000000, 0, 0, 0, ctx);
  };
  // The price can change with the time of day. Taking it before and after the translation brackets
  // the moment the translation looks at the clock.
  double before = price_now();
  ClaudeProtocolState state;
  state.provider_id = "deepseek";
  // "yesterday" cannot be parsed as a timestamp. The row must still be priced, and not fall to 0.0
  // as a model without a price does.
  auto events = translate_lines({R"({"type":"result","timestamp":"yesterday","usage":{},
                                     "modelUsage":{"deepseek-v4-flash":{"inputTokens":1000000}}})"},
                                state);
  double after = price_now();
  ASSERT_EQ(events.size(), 2u);
  double cost = cost_of(events[0], "deepseek-v4-flash");
  // Normally both figures are the same. If a price change falls between the two calls, the
  // translation may have seen either side of it, so either one is accepted.
  EXPECT_TRUE(cost == before || cost == after) << cost;
}

}  // namespace
}  // namespace qd
