#pragma once
// A lossless model of a TOML document, for editing files that belong to the user (the Codex tool's
// `config.toml`): the text is cut into statements that together hold every byte, so rendering an
// unedited document gives back the input exactly, and an edit rewrites only the statements that
// define the keys it names. It checks no more than it needs to find statement boundaries: values are
// read and validated by toml++, which callers run on the text first.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace qd {

// One statement with its line ending: a table header, a key-value (possibly spanning lines), or one
// line of comment or blank space.
struct TomlStatement {
  enum class Kind { Trivia, Table, ArrayTable, KeyValue };
  Kind kind = Kind::Trivia;
  std::string text;
  // The header's path, or the key-value's own (possibly dotted) key, decoded.
  std::vector<std::string> key;
  // Where a key-value's value lies in `text`.
  size_t value_begin = 0;
  size_t value_end = 0;
};

struct TomlDocument {
  std::vector<TomlStatement> statements;
  // The line ending the document uses (its first one), given to every line an edit adds.
  std::string newline = "\n";
};

// A value to write: the TOML text of an inline value, a standard table whose members are written
// in the given order (inline members first, then sub-tables and arrays of tables under their own
// headers), or an array of tables (`is_table_array`, one "[[path]]" block per element of `elements`).
struct TomlMember;
struct TomlItem {
  bool is_table = false;
  std::string inline_text;
  std::vector<TomlMember> members;
  bool is_table_array = false;
  std::vector<TomlItem> elements;
  // Written under headers of its own rather than after "key = ".
  bool has_header() const { return is_table || is_table_array; }
};
struct TomlMember {
  std::string key;
  TomlItem item;
};

using TomlPath = std::vector<std::string>;

// Cuts `text` into statements; fails only on text that is not TOML.
Result<TomlDocument> parse_toml_document(std::string_view text);
// The document's bytes: the input itself until an edit.
std::string render_toml_document(const TomlDocument& doc);

// Replaces whatever defines `path` with `item`. A key-value replaced by an inline value keeps its
// place, key text and comment; a table replaced by a table takes the place of the first old header;
// a new key goes after the last key of its table, a new table at the end of the document.
Status toml_set(TomlDocument& doc, const TomlPath& path, const TomlItem& item);
// Removes every statement that defines `path` or anything below it; false when there was none.
Result<bool> toml_remove(TomlDocument& doc, const TomlPath& path);
// Rewrites the inline table of the key-value at `path` as a standard table at the end of the document,
// holding the same members with their own text; false when `path` is no inline table.
Result<bool> toml_inline_to_standard(TomlDocument& doc, const TomlPath& path);

// A key as written: bare when it may be, else a basic string.
std::string toml_key_text(std::string_view key);
// A basic string literal holding `text` (UTF-8 passes through; control characters are escaped).
std::string toml_string_text(std::string_view text);
// A float literal that reads back as `value` (always with a fraction or exponent).
std::string toml_float_text(double value);

}  // namespace qd
