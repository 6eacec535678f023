#pragma once
// Helpers shared by the sources of the Claude usage scan (claude_usage.cpp, claude_transcript.cpp).

#include "usage/claude_usage.hpp"

namespace qd::claude_usage_detail {

inline void add_counts(ClaudeTokenCounts& into, const ClaudeTokenCounts& t) {
  into.input += t.input;
  into.output += t.output;
  into.cache_read += t.cache_read;
  into.cache_create += t.cache_create;
  into.cost_usd += t.cost_usd;
  into.has_unpriced_usage = into.has_unpriced_usage || t.has_unpriced_usage;
}

}  // namespace qd::claude_usage_detail
