/*
 * Turns history entries into compact JSON and back. Writing appends straight to a string: the
 * shared field helpers each end with a comma, and lastSeq closes the object without one. Reading
 * parses a page with simdjson, then read_entry finds the kind, fills the fields that kind knows
 * and checks that the required ones came. Values such as a tool's input stay in the entry as JSON
 * text and are spliced in unparsed, so they must be valid JSON. The key names are spelled out for
 * writing, for reading and in required_keys, and have to change together.
 */
#include "history/entry.hpp"

#include <array>

#include "util/json_simd.hpp"

namespace qd::history {

namespace {

using simdjson::dom::element_type;
using simd::Element;

// The order must follow the EntryKind enumerators: entry_kind_name indexes by the enum value, and
// read_entry turns the index it finds back into a kind. The message for an unknown variant in
// read_entry repeats the names by hand.
constexpr std::array<std::string_view, 5> kKindNames = {"user", "assistant", "tool", "command_output",
                                                        "placeholder"};

void key(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += "\":";
}

void text_field(std::string& out, std::string_view name, std::string_view value) {
  key(out, name);
  append_json_string(out, value);
  out += ',';
}

void u64_field(std::string& out, std::string_view name, uint64_t value) {
  key(out, name);
  out += std::to_string(value);
  out += ',';
}

void content_field(std::string& out, std::string_view name, const HistoryContent& c) {
  key(out, name);
  write_history_content(out, c);
  out += ',';
}

// The text goes in unchecked: an empty string would leave the key without a value and make the
// whole page unreadable.
void raw_field(std::string& out, std::string_view name, std::string_view compact) {
  key(out, name);
  out += compact;
  out += ',';
}

// Words a value for type_error. Scalars are shown with their value, arrays and objects only by
// type, so an id of 5 is reported as the integer 5 where a string was expected.
std::string describe(Element v) {
  switch (v.type()) {
    case element_type::NULL_VALUE: return "null";
    case element_type::BOOL: return fmt::format("boolean `{}`", bool(v.get_bool().value()));
    case element_type::INT64: return fmt::format("integer `{}`", int64_t(v.get_int64().value()));
    case element_type::UINT64: return fmt::format("integer `{}`", uint64_t(v.get_uint64().value()));
    case element_type::DOUBLE: return fmt::format("floating point `{}`", format_float(v.get_double().value()));
    case element_type::STRING: {
      std::string s = "string ";
      append_json_string(s, v.get_string().value());
      return s;
    }
    case element_type::ARRAY: return "sequence";
    case element_type::OBJECT: return "map";
    default: return "value";
  }
}

Err type_error(Element v, std::string_view expected) {
  return errf("invalid type: {}, expected {}", describe(v), expected);
}

Result<std::string> read_string(Element v) {
  if (v.type() != element_type::STRING) return type_error(v, "a string");
  return std::string(v.get_string().value());
}

Result<uint64_t> read_u64(Element v) {
  if (v.type() == element_type::UINT64) return uint64_t(v.get_uint64().value());
  // simdjson reports a whole number as INT64 when it fits and as UINT64 only above
  // 9,223,372,036,854,775,807, so ordinary counts such as 5 arrive on this branch.
  if (v.type() == element_type::INT64) {
    int64_t i = v.get_int64().value();
    if (i < 0) return errf("invalid value: integer `{}`, expected u64", i);
    return uint64_t(i);
  }
  return type_error(v, "u64");
}

std::string compact(Element v) {
  std::string out;
  simd::append_canonical(out, v);
  return out;
}

// Tracks which of a record's keys were seen, refusing a repeated one.
struct SeenKeys {
  // These views point into the parser's memory, so a SeenKeys must not outlive the parsed
  // document. The search is linear, which suits the few keys of a record.
  std::vector<std::string_view> keys;
  Status note(std::string_view k) {
    for (auto s : keys)
      if (s == k) return errf("duplicate field `{}`", k);
    keys.push_back(k);
    return {};
  }
  bool has(std::string_view k) const {
    for (auto s : keys)
      if (s == k) return true;
    return false;
  }
};

// Fields may come in any order, and unknown keys are skipped, even repeated ones. A known key is
// noted before its value is read, so a repeated key is reported as such even when its value is
// wrong too.
Result<HistoryContent> read_content(Element v) {
  if (v.type() != element_type::OBJECT) return type_error(v, "struct HistoryContent");
  HistoryContent c;
  SeenKeys seen;
  const simdjson::dom::object fields = v.get_object().value_unsafe();
  for (auto field : fields) {
    std::string_view k = field.key;
    Element val = field.value;
    if (k == "preview") {
      if (auto st = seen.note(k); !st) return st.err();
      auto s = read_string(val);
      if (!s) return s.err();
      c.preview = std::move(*s);
    } else if (k == "byteLength") {
      if (auto st = seen.note(k); !st) return st.err();
      auto n = read_u64(val);
      if (!n) return n.err();
      c.byte_length = *n;
    } else if (k == "truncated") {
      if (auto st = seen.note(k); !st) return st.err();
      if (val.type() != element_type::BOOL) return type_error(val, "a boolean");
      c.truncated = val.get_bool().value();
    } else if (k == "contentId") {
      if (auto st = seen.note(k); !st) return st.err();
      // null counts as seen but leaves content_id unset, the same result as leaving the key out.
      if (val.type() == element_type::NULL_VALUE) continue;
      auto s = read_string(val);
      if (!s) return s.err();
      c.content_id = std::move(*s);
    } else if (k == "encoding") {
      if (auto st = seen.note(k); !st) return st.err();
      auto s = read_string(val);
      if (!s) return s.err();
      c.encoding = std::move(*s);
    }
  }
  // encoding is required although the struct has a default for it, since write_history_content
  // puts it in every record.
  for (std::string_view required : {"preview", "byteLength", "truncated", "encoding"})
    if (!seen.has(required)) return errf("missing field `{}`", required);
  return c;
}

// The keys every kind requires besides "kind".
std::vector<std::string_view> required_keys(EntryKind kind) {
  // Only presence is checked against this list: a tool entry whose output is null passes, one
  // without output fails. Optional keys are not listed, and content is asked of every kind but
  // Tool.
  switch (kind) {
    case EntryKind::Tool:
      return {"id", "anchorId", "ts", "toolUseId", "toolName", "status", "input", "output", "firstSeq", "lastSeq"};
    default: return {"id", "anchorId", "ts", "content", "firstSeq", "lastSeq"};
  }
}

Result<HistoryEntry> read_entry(Element v) {
  if (v.type() != element_type::OBJECT) return type_error(v, "internally tagged enum HistoryEntry");
  const simdjson::dom::object obj = v.get_object().value_unsafe();
  std::optional<EntryKind> kind;
  // A first pass looks only for kind, because it may stand anywhere in the object and decides
  // which of the other keys have a meaning.
  for (auto field : obj) {
    if (field.key != "kind") continue;
    if (kind) return Err{"duplicate field `kind`"};
    if (field.value.type() != element_type::STRING) return type_error(field.value, "variant identifier");
    std::string_view name = field.value.get_string().value();
    for (size_t i = 0; i < kKindNames.size(); ++i)
      if (kKindNames[i] == name) kind = EntryKind(i);
    if (!kind)
      return errf("unknown variant `{}`, expected one of `user`, `assistant`, `tool`, `command_output`, `placeholder`",
                  name);
  }
  if (!kind) return Err{"missing field `kind`"};
  HistoryEntry e;
  e.kind = *kind;
  SeenKeys seen;
  auto set_text = [&](std::string& out, Element val) -> Status {
    auto s = read_string(val);
    if (!s) return s.err();
    out = std::move(*s);
    return {};
  };
  auto set_content = [&](HistoryContent& out, Element val) -> Status {
    auto c = read_content(val);
    if (!c) return c.err();
    out = std::move(*c);
    return {};
  };
  // null is taken as absent. The content is read into a local first, so out is set only on
  // success.
  auto set_opt_content = [&](std::optional<HistoryContent>& out, Element val) -> Status {
    if (val.type() == element_type::NULL_VALUE) return {};
    HistoryContent c;
    if (auto st = set_content(c, val); !st) return st;
    out = std::move(c);
    return {};
  };
  auto set_opt_text = [&](std::optional<std::string>& out, Element val) -> Status {
    if (val.type() == element_type::NULL_VALUE) return {};
    std::string s;
    if (auto st = set_text(s, val); !st) return st;
    out = std::move(s);
    return {};
  };
  const bool tool = e.kind == EntryKind::Tool;
  for (auto field : obj) {
    std::string_view k = field.key;
    Element val = field.value;
    if (k == "kind") continue;
    Status st;
    // A key that belongs to another kind, such as model on a user entry, ends with known false and
    // is ignored like an unknown one.
    bool known = true;
    if (k == "id") st = set_text(e.id, val);
    else if (k == "anchorId") st = set_text(e.anchor_id, val);
    else if (k == "ts") st = set_text(e.ts, val);
    else if (k == "firstSeq" || k == "lastSeq") {
      auto n = read_u64(val);
      if (!n) st = n.err();
      else (k == "firstSeq" ? e.first_seq : e.last_seq) = *n;
    } else if (k == "content" && !tool) st = set_content(e.content, val);
    else if (k == "cliUuid" && e.kind == EntryKind::User) st = set_opt_text(e.cli_uuid, val);
    else if (k == "attachments" && e.kind == EntryKind::User) {
      // null and an empty array both give no attachments, and the writer then leaves the key out.
      if (val.type() == element_type::NULL_VALUE) {
      } else if (val.type() != element_type::ARRAY) st = type_error(val, "a sequence");
      else {
        const simdjson::dom::array items = val.get_array().value_unsafe();
        for (Element a : items) e.attachments.push_back(compact(a));
      }
    } else if (k == "thinking" && e.kind == EntryKind::Assistant) st = set_opt_content(e.thinking, val);
    else if (k == "model" && e.kind == EntryKind::Assistant) st = set_opt_text(e.model, val);
    else if (tool && k == "toolUseId") st = set_text(e.tool_use_id, val);
    else if (tool && k == "toolName") st = set_text(e.tool_name, val);
    else if (tool && k == "status") st = set_text(e.status, val);
    else if (tool && k == "input") e.input = compact(val);
    else if (tool && k == "output") e.output = compact(val);
    else if (tool && k == "toolUseResult") {
      // A null here becomes absent, whereas a null input or output is kept as the text null,
      // because the writer always writes those two.
      if (val.type() != element_type::NULL_VALUE) e.tool_use_result = compact(val);
    } else if (tool && k == "inputContent") st = set_opt_content(e.input_content, val);
    else if (tool && k == "outputContent") st = set_opt_content(e.output_content, val);
    else if (tool && k == "resultContent") st = set_opt_content(e.result_content, val);
    else if (tool && k == "durationMs") {
      if (val.type() != element_type::NULL_VALUE) {
        auto n = read_u64(val);
        if (!n) st = n.err();
        else e.duration_ms = *n;
      }
    } else if (tool && k == "subHistoryId") st = set_opt_text(e.sub_history_id, val);
    else known = false;
    if (!known) continue;
    // The duplicate test comes before the value's own error, so a repeated id is reported as a
    // duplicate even if its second value has the wrong type.
    if (auto dup = seen.note(k); !dup) return dup.err();
    if (!st) return st.err();
  }
  for (auto required : required_keys(e.kind))
    if (!seen.has(required)) return errf("missing field `{}`", required);
  return e;
}

}  // namespace

std::string_view entry_kind_name(EntryKind kind) { return kKindNames[size_t(kind)]; }

// A content without a blob omits contentId instead of writing null; read_content accepts both
// forms.
void write_history_content(std::string& out, const HistoryContent& c) {
  out += "{\"preview\":";
  append_json_string(out, c.preview);
  out += ",\"byteLength\":";
  out += std::to_string(c.byte_length);
  out += c.truncated ? ",\"truncated\":true" : ",\"truncated\":false";
  if (c.content_id) {
    out += ",\"contentId\":";
    append_json_string(out, *c.content_id);
  }
  out += ",\"encoding\":";
  append_json_string(out, c.encoding);
  out += '}';
}

// Only the fields of the entry's kind are written; whatever is set for another kind is dropped
// without an error.
void write_history_entry(std::string& out, const HistoryEntry& e) {
  out += "{\"kind\":\"";
  out += entry_kind_name(e.kind);
  out += "\",";
  text_field(out, "id", e.id);
  text_field(out, "anchorId", e.anchor_id);
  text_field(out, "ts", e.ts);
  switch (e.kind) {
    case EntryKind::User:
      content_field(out, "content", e.content);
      if (e.cli_uuid) text_field(out, "cliUuid", *e.cli_uuid);
      if (!e.attachments.empty()) {
        key(out, "attachments");
        // Each attachment is JSON text already, so the array is put together by hand: the items 1
        // and {} become [1,{}].
        out += '[';
        for (size_t i = 0; i < e.attachments.size(); ++i) {
          if (i) out += ',';
          out += e.attachments[i];
        }
        out += "],";
      }
      break;
    case EntryKind::Assistant:
      content_field(out, "content", e.content);
      if (e.thinking) content_field(out, "thinking", *e.thinking);
      if (e.model) text_field(out, "model", *e.model);
      break;
    case EntryKind::Tool:
      text_field(out, "toolUseId", e.tool_use_id);
      text_field(out, "toolName", e.tool_name);
      text_field(out, "status", e.status);
      raw_field(out, "input", e.input);
      raw_field(out, "output", e.output);
      if (e.tool_use_result) raw_field(out, "toolUseResult", *e.tool_use_result);
      if (e.input_content) content_field(out, "inputContent", *e.input_content);
      if (e.output_content) content_field(out, "outputContent", *e.output_content);
      if (e.result_content) content_field(out, "resultContent", *e.result_content);
      if (e.duration_ms) u64_field(out, "durationMs", *e.duration_ms);
      if (e.sub_history_id) text_field(out, "subHistoryId", *e.sub_history_id);
      break;
    case EntryKind::CommandOutput:
    case EntryKind::Placeholder: content_field(out, "content", e.content); break;
  }
  u64_field(out, "firstSeq", e.first_seq);
  // Written by hand rather than with u64_field, whose trailing comma would make the object
  // invalid.
  key(out, "lastSeq");
  out += std::to_string(e.last_seq);
  out += '}';
}

std::string write_history_page(const std::vector<HistoryEntry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    write_history_entry(out, entries[i]);
  }
  out += ']';
  return out;
}

Result<std::vector<HistoryEntry>> parse_history_entries(std::string_view bytes) {
  // A parser of its own: the build reads pages back while the event being projected still lives in
  // the thread's parser.
  static thread_local simdjson::dom::parser parser = simd::make_parser(kMaxJsonDepth);
  // The elements live in this parser until its next parse on the thread. read_entry copies what it
  // keeps, so the returned entries do not depend on it.
  auto root = simd::parse_unpadded(parser, bytes);
  std::string normalised;
  if (!root) {
    // simdjson refuses the text or it holds "-0": the nlohmann reader decides and words the outcome.
    auto value = parse_json(bytes);
    if (!value) return value.err();
    // Text that the second reader accepts is written out again and given to simdjson, so
    // read_entry handles one element type in both cases. Text that both refuse fails with the
    // message of parse_json.
    normalised = dump_compact(*value);
    root = simd::parse_unpadded(parser, normalised);
    if (!root) return Err{"invalid history page"};
  }
  if (root->type() != element_type::ARRAY) return type_error(*root, "a sequence");
  std::vector<HistoryEntry> entries;
  const simdjson::dom::array items = root->get_array().value_unsafe();
  for (Element item : items) {
    auto e = read_entry(item);
    if (!e) return e.err();
    entries.push_back(std::move(*e));
  }
  return entries;
}

// Names the keys a second time beside write_history_content, so a changed key has to be changed in
// both and in read_content.
Json history_content_to_value(const HistoryContent& c) {
  Json v = {{"preview", c.preview}, {"byteLength", c.byte_length}, {"truncated", c.truncated},
            {"encoding", c.encoding}};
  if (c.content_id) v["contentId"] = *c.content_id;
  return v;
}

// Parses the written text back, so keys and omissions follow write_history_entry without a second
// list. Json::parse throws on invalid text, so the JSON-valued fields must hold valid JSON here
// too.
Json history_entries_to_value(const std::vector<HistoryEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) {
    std::string text;
    write_history_entry(text, e);
    out.push_back(Json::parse(text));
  }
  return out;
}

}  // namespace qd::history
