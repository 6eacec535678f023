#pragma once
// Helpers shared by the sources of the Codex rollout import (codex_sessions.cpp, codex_rollout_import.cpp).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/codex_sessions.hpp"
#include "import/import_common.hpp"
#include "util/json.hpp"
#include "util/json_simd.hpp"

namespace qd::codex_sessions_detail {

std::optional<Json> parse_rollout_line(std::string_view raw);

const Json* payload_of(const Json& line);

// Appends the "text" texts of a content list's object items to `out`, one line each; false when no
// item has one.
template <class View>
bool append_joined_texts(const View& content, std::string& out) {
  bool any = false;
  content.each([&](const View& part) {
    auto t = simd::view_text(part, "text");
    if (!t) return;
    if (any) out += '\n';
    out += *t;
    any = true;
  });
  return any;
}

// The same as a text of its own; none when no item has one. The text is measured first and allocated
// once: texts run to kilobytes, and growing them step by step cost the import more than all else it did
// with a message.
template <class View>
std::optional<std::string> joined_texts(const View& content) {
  size_t size = 0;
  content.each([&](const View& part) {
    if (auto t = simd::view_text(part, "text")) size += t->size() + 1;
  });
  if (size == 0) return std::nullopt;
  std::string text;
  text.reserve(size);
  append_joined_texts(content, text);
  return text;
}

// The text of a completed item of the given kind ("UserMessage", "AgentMessage"): the CLI since 0.17x
// records prompts and replies only this way, no longer as "user_message"/"agent_message" events.
template <class View>
std::optional<std::string> completed_item_text(const View& payload, std::string_view item_type) {
  auto item = payload.member("item");
  if (!item || !item->is_object() || simd::view_text(*item, "type").value_or("") != item_type) return std::nullopt;
  auto content = item->member("content");
  if (!content || !content->is_array()) return std::nullopt;
  return joined_texts(*content);
}

// The user's prompt of an "event_msg" payload, in either form.
std::optional<std::string> user_prompt_of(const Json& payload);

struct RolloutItem {
  SessionFileCandidate file;
  RolloutSessionMeta meta;
};

// The first records of `files` (read in parallel), those that have one, in order.
std::vector<RolloutItem> read_metas(const std::vector<SessionFileCandidate>& files);

}  // namespace qd::codex_sessions_detail
