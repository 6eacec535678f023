#pragma once
// Search over the messages of all runs: case-insensitive (full Unicode case folding), newest first,
// each hit with its run and whether it is kept as a favourite.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "storage/runs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

// One message that matched, with the run it belongs to.
struct PromptHit {
  std::string run_id;
  std::optional<std::string> run_name;
  std::string run_prompt;
  std::string agent;
  std::optional<std::string> model;
  RunStatus status = RunStatus::Completed;
  std::string started_at;
  std::string matched_text;
  uint64_t matched_seq = 0;
  std::string matched_ts;
  std::optional<std::string> matched_event_id;
  bool is_favorite = false;
};

// The web view's reply: the hits in declared key order ("matchedEventId" left out when absent).
OJson prompt_hits_to_json(const std::vector<PromptHit>& hits);
// The web dispatcher's reply: the same members as a JSON value.
Json prompt_hit_to_value(const std::vector<PromptHit>& hits);
// Full Unicode case folding of UTF-8 text ("Straße" and "STRASSE" fold alike).
std::string fold_case(std::string_view text);
// The search itself on the calling thread: matches the already trimmed query against the prompt index.
// At most `limit` hits (100 when none is given), newest "matchedTs" first.
Result<std::vector<PromptHit>> search_prompts_worker(std::string_view query, std::optional<uint64_t> limit);
// Trims the query; a blank one gives no hits without touching the index. The file work runs on the
// blocking pool.
Task<Result<std::vector<PromptHit>>> search_prompts(Runtime& rt, std::string query, std::optional<uint64_t> limit);

struct SearchPromptsArgs {
  std::string query;
  std::optional<uint64_t> max_results;
  template <class V>
  void visit(V& v) {
    v.text("query", query);
    v.integer({"max_results", "limit"}, max_results);
  }
};
std::span<const CommandSpec> prompt_search_commands();

}  // namespace qd
