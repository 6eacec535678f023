#pragma once
// Helpers shared by the sources of the Claude usage scan (claude_usage.cpp, claude_transcript.cpp).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

// What the reader of a transcript in the walk leaves for the end of the scan beside its entry: the start
// of the entry's cache text (all but the shared messages), and the keyed messages in a form without a
// text of their own per message, as most of them turn out to be in no other transcript and freeing a
// few thousand texts on another thread than the one that made them cost a millisecond.
struct SetAside {
  std::string head_text;
  std::vector<std::string> dates;
  std::vector<std::string> models;
  struct Message {
    uint64_t key = 0;
    uint32_t date = 0;   // index into `dates`
    uint32_t model = 0;  // index into `models`
    ClaudeTokenCounts counts;
  };
  std::vector<Message> messages;  // sorted by key
};

// Reads one transcript as scan_claude_transcript does, its keyed messages left in `aside` (none in
// `messages`): the form the walk keeps them in until the end of the scan.
ClaudeFileData scan_claude_transcript_set_aside(const std::filesystem::path& path, SetAside& aside);

}  // namespace qd::claude_usage_detail
