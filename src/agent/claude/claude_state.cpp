/*
 * Converts the Claude parser's state to a JSON object and back, field by field. The writer puts
 * out a key for each field of the struct. The reader fills a fresh state and gives up at the first
 * key that is absent or holds the wrong type, so a caller gets either a complete state or none.
 * Both directions must change together when the struct gains a field, and once the reader demands
 * the new key, values written earlier no longer load.
 */
#include "agent/claude/claude_state.hpp"

namespace qd {

namespace {

// An empty optional still gets its key, as null, because `read_optional_text` takes an absent key
// for a failure.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Null succeeds and leaves `out` as it was, which is empty in the fresh state being filled; an
// absent key or a value that is not a text fails.
bool read_optional_text(const Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  if (it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_flag(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

Json claude_state_to_json(const ClaudeProtocolState& s) {
  Json completed = Json::object();
  for (const auto& [id, message] : s.completed_messages)
    completed[id] = Json{{"text_parts", message.text_parts}, {"text_hashes", message.text_hashes}};
  // The set has no fixed order, so two writings of equal states may list the types differently.
  Json unknown = Json::array();
  for (const auto& type : s.unknown_types_logged) unknown.push_back(type);
  return Json{{"current_tool_use_id", optional_text(s.current_tool_use_id)},
              {"last_error_subtype", optional_text(s.last_error_subtype)},
              {"pending_slash_command", optional_text(s.pending_slash_command)},
              {"provider_id", optional_text(s.provider_id)},
              {"tool_names", s.tool_names},
              {"result_error_seen", s.result_error_seen},
              {"is_resume", s.is_resume},
              {"init_seen", s.init_seen},
              {"envelope_logged", s.envelope_logged},
              {"completed_messages", std::move(completed)},
              {"unknown_types_logged", std::move(unknown)}};
}

std::optional<ClaudeProtocolState> claude_state_from_json(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  ClaudeProtocolState s;
  if (!read_optional_text(v, "current_tool_use_id", s.current_tool_use_id) ||
      !read_optional_text(v, "last_error_subtype", s.last_error_subtype) ||
      !read_optional_text(v, "pending_slash_command", s.pending_slash_command) ||
      !read_optional_text(v, "provider_id", s.provider_id) || !read_flag(v, "result_error_seen", s.result_error_seen) ||
      !read_flag(v, "is_resume", s.is_resume) || !read_flag(v, "init_seen", s.init_seen) ||
      !read_flag(v, "envelope_logged", s.envelope_logged))
    return std::nullopt;
  auto names = v.find("tool_names");
  auto completed = v.find("completed_messages");
  auto unknown = v.find("unknown_types_logged");
  if (names == v.end() || !names->is_object() || completed == v.end() || !completed->is_object() ||
      unknown == v.end() || !unknown->is_array())
    return std::nullopt;
  for (auto it = names->begin(); it != names->end(); ++it) {
    if (!it->is_string()) return std::nullopt;
    s.tool_names.emplace(it.key(), it->get<std::string>());
  }
  for (auto it = completed->begin(); it != completed->end(); ++it) {
    // On a value that is not an object `find` gives end(), so both lookups can come ahead of the
    // is_object test.
    auto parts = it->find("text_parts");
    auto hashes = it->find("text_hashes");
    // Counts and hashes must be unsigned integers: 3 passes, while -1 or 2.5 rejects the whole
    // value.
    if (!it->is_object() || parts == it->end() || !parts->is_number_unsigned() || hashes == it->end() ||
        !hashes->is_array())
      return std::nullopt;
    CompletedMessage message;
    message.text_parts = parts->get<uint32_t>();
    for (const auto& h : *hashes) {
      if (!h.is_number_unsigned()) return std::nullopt;
      message.text_hashes.push_back(h.get<size_t>());
    }
    s.completed_messages.emplace(it.key(), std::move(message));
  }
  for (const auto& type : *unknown) {
    if (!type.is_string()) return std::nullopt;
    s.unknown_types_logged.insert(type.get<std::string>());
  }
  return s;
}

}  // namespace qd
