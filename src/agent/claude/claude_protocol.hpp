#pragma once
// The agent-to-system direction of the Claude CLI's stream-JSON protocol: one stdout line (already
// parsed as JSON) becomes zero or more bus events. Pure translation: no I/O, no locks, never fails.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/bus_event.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// Texts of one assistant message id that already went out as a `message_complete`. The CLI prints an
// assistant message as one line per content block, all with the same id; this keeps the id unique.
struct CompletedMessage {
  uint32_t text_parts = 0;           // text-bearing lines completed under this id
  std::vector<size_t> text_hashes;  // hashes of their texts, to recognise a repeated line
};

// The parser's memory of one stream (one per session actor, one per imported transcript).
struct ClaudeProtocolState {
  // Tool call whose input is being streamed; input deltas are attributed to it. Never cleared.
  std::optional<std::string> current_tool_use_id;
  // Subtype of the last "error..." result; read and reset by the session actor.
  std::optional<std::string> last_error_subtype;
  // Slash command of the turn in progress, consumed by the next result with usage.
  std::optional<std::string> pending_slash_command;
  // Configured API provider of the run, set by the owner; decides how result costs are trusted.
  std::optional<std::string> provider_id;
  // tool_use_id -> tool name of every call seen; labels the matching tool_end.
  std::unordered_map<std::string, std::string> tool_names;
  // A result reported an error; reset by the session actor with `last_error_subtype`.
  bool result_error_seen = false;
  // The process resumes an earlier conversation: no "running" state from its init line.
  bool is_resume = false;
  bool init_seen = false;
  bool envelope_logged = false;
  // Assistant message ids already completed (see CompletedMessage).
  std::unordered_map<std::string, CompletedMessage> completed_messages;
  // Unknown line types already logged at debug level; repeats go to trace so chatty types stay quiet.
  std::unordered_set<std::string> unknown_types_logged;
};

// Lines whose arrays and objects nest deeper than this yield no events (and a warning): copying and
// writing a JSON value recurse once per level.
inline constexpr size_t kClaudeMaxJsonDepth = 512;

// Translates one stdout line into bus events for `run_id`, in the order the caller must emit them.
std::vector<BusEvent> parse_claude_event(const std::string& run_id, const Json& line, ClaudeProtocolState& state);

// True when lines of `type` have no translation of their own: translating one gives only a Raw event of
// the whole line (a type that is not empty and that the translator does not know). The type is noted in
// `state` as that translation notes it, without building the event.
bool note_untranslated_claude_type(std::string_view type, ClaudeProtocolState& state);

// Reads stdout lines one at a time for one consumer (a session actor keeps one): each line is parsed
// once with simdjson and translated straight from that reading, with the same results as parse_json
// followed by parse_claude_event. A line stays readable until the next `read`.
class ClaudeLineReader {
 public:
  ClaudeLineReader();
  ~ClaudeLineReader();
  ClaudeLineReader(ClaudeLineReader&&) noexcept;
  ClaudeLineReader& operator=(ClaudeLineReader&&) noexcept;

  // Reads one line; fails with parse_json's error text when it is not JSON.
  Status read(std::string_view text);
  // The line's "type" member when it is a text, else empty.
  std::string_view type() const;
  // The whole line as a value, for the lines the consumer answers itself (control requests).
  Json value() const;
  // parse_claude_event of the line.
  std::vector<BusEvent> translate(const std::string& run_id, ClaudeProtocolState& state) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Records the slash command of the turn that starts (none for an ordinary turn).
void set_pending_slash_command(ClaudeProtocolState& state, std::optional<std::string> command);

// The text of a JSON string value, else none.
std::optional<std::string> json_as_string(const Json& v);
// The string elements of a JSON array (others skipped); empty for anything but an array.
std::vector<std::string> json_string_array(const Json& v);
// The trimmed text between the first "<tag>" and the first "</tag>" after it; none when missing or empty.
std::optional<std::string> extract_xml_tag(std::string_view text, std::string_view tag);

// Lines the CLI marks as its own diagnostics ("[ede_diagnostic] ..."): written for its developers,
// never shown to the user.
bool is_cli_diagnostic(std::string_view line);
// A tool result's content without diagnostic lines: in a text, and in the text blocks of a list.
void strip_cli_diagnostics(Json& content);

// The permission suggestions of a `can_use_tool` request: "suggestions" when it is an array, else the
// CLI's own "permission_suggestions" array, else none. Where the request names a file the tool would
// write ("blocked_path"), the first rules to allow also allow editing that file.
std::vector<Json> can_use_tool_suggestions(const Json& request);

}  // namespace qd
