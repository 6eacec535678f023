#pragma once
// Helpers shared by the sources of the Claude transcript import (claude_sessions.cpp, claude_discovery.cpp).
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace qd::claude_sessions_detail {

// memmem: transcript lines are long and full of quotes, where a search that starts at each '"' crawls.
inline bool contains(std::string_view s, std::string_view what) {
  return ::memmem(s.data(), s.size(), what.data(), what.size()) != nullptr;
}

inline const std::string* text_at(const Json& v, std::string_view key) {
  return v.is_object() ? json_string_member(v, key) : nullptr;
}

// Parses one line as read from a transcript; none for blank lines, lines that are not JSON, and lines
// that are not valid UTF-8 (those are logged: one bad byte costs its line, never the transcript).
std::optional<Json> parse_transcript_line(std::string_view line, const std::filesystem::path& file);

}  // namespace qd::claude_sessions_detail
