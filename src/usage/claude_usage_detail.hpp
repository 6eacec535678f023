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

// Reads one transcript as scan_claude_transcript does, its keyed messages left in the scratch form (none
// in `messages`): the form the walk keeps them in until the end of the scan.
ClaudeFileData scan_claude_transcript_set_aside(const std::filesystem::path& path);

}  // namespace qd::claude_usage_detail
