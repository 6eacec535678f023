#pragma once
// The records of a conversation history: entries (user, assistant, tool, command output, placeholder)
// and the content records that carry their texts, in the JSON form of page files and replies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd::history {

enum class EntryKind { User, Assistant, Tool, CommandOutput, Placeholder };
// "user", "assistant", "tool", "command_output", "placeholder".
std::string_view entry_kind_name(EntryKind kind);

// A text kept as a preview, with the full bytes in a blob when it is long.
struct HistoryContent {
  std::string preview;
  uint64_t byte_length = 0;
  bool truncated = false;
  std::optional<std::string> content_id;
  std::string encoding = "text";
  bool operator==(const HistoryContent&) const = default;
};

// One entry. JSON-valued fields hold their compact text (the writer's form), so entries copy stored
// values without parsing them into trees.
struct HistoryEntry {
  EntryKind kind = EntryKind::User;
  std::string id;
  std::string anchor_id;
  std::string ts;
  HistoryContent content;                       // every kind but Tool
  std::optional<std::string> cli_uuid;          // User
  std::vector<std::string> attachments;         // User, each a compact JSON value
  std::optional<HistoryContent> thinking;       // Assistant
  std::optional<std::string> model;             // Assistant
  std::string tool_use_id;                      // Tool
  std::string tool_name;                        // Tool
  std::string status;                           // Tool
  std::string input = "null";                   // Tool, compact JSON
  std::string output = "null";                  // Tool, compact JSON
  std::optional<std::string> tool_use_result;   // Tool, compact JSON
  std::optional<HistoryContent> input_content;  // Tool
  std::optional<HistoryContent> output_content; // Tool
  std::optional<HistoryContent> result_content; // Tool
  std::optional<uint64_t> duration_ms;          // Tool
  std::optional<std::string> sub_history_id;    // Tool
  uint64_t first_seq = 0;
  uint64_t last_seq = 0;
  bool operator==(const HistoryEntry&) const = default;
};

// Appends the entry's compact JSON: "kind" first, then the kind's fields in their fixed order, absent
// optional fields left out.
void write_history_entry(std::string& out, const HistoryEntry& entry);
void write_history_content(std::string& out, const HistoryContent& content);
// "[" entries joined by "," "]".
std::string write_history_page(const std::vector<HistoryEntry>& entries);
// Reads a page file: one JSON array of entries. The first failure ("missing field `lastSeq`",
// "duplicate field `kind`", an unknown variant, a wrong type) fails the whole page.
Result<std::vector<HistoryEntry>> parse_history_entries(std::string_view bytes);
// JSON values with the same keys and omissions as the written form (for browser replies).
Json history_content_to_value(const HistoryContent& content);
Json history_entries_to_value(const std::vector<HistoryEntry>& entries);

}  // namespace qd::history
