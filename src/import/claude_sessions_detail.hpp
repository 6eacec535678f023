#pragma once
// Helpers shared by the sources of the Claude transcript import (claude_sessions.cpp, claude_discovery.cpp).
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/json_simd.hpp"

namespace qd::claude_sessions_detail {

// memmem: transcript lines are long and full of quotes, where a search that starts at each '"' crawls.
inline bool contains(std::string_view s, std::string_view what) {
  return ::memmem(s.data(), s.size(), what.data(), what.size()) != nullptr;
}

inline const std::string* text_at(const Json& v, std::string_view key) {
  return v.is_object() ? json_string_member(v, key) : nullptr;
}

// The text of a user message's content, for naming a session: the text itself, or the first text block
// of a list of blocks (a message sent with attached files, which are blocks of their own).
template <class View>
std::optional<std::string_view> content_text(const View& message) {
  if (auto text = simd::view_text(message, "content")) return text;
  auto blocks = message.member("content");
  if (!blocks || !blocks->is_array()) return std::nullopt;
  std::optional<std::string_view> found;
  blocks->each([&](const View& block) {
    if (!found && block.is_object() && simd::view_text(block, "type") == "text") found = simd::view_text(block, "text");
  });
  return found;
}

// Parses one line as read from a transcript; none for blank lines, lines that are not JSON, and lines
// that are not valid UTF-8 (those are logged: one bad byte costs its line, never the transcript).
std::optional<Json> parse_transcript_line(std::string_view line, const std::filesystem::path& file);

}  // namespace qd::claude_sessions_detail
