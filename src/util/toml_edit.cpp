#include "util/toml_edit.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qd {

namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_bare_value_char(char c) { return is_bare_key_char(c) || c == '+' || c == '.' || c == ':'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Finds statement boundaries. Each step returns false on text that is not TOML; what it accepts
// beyond TOML does not matter, since callers have toml++ read the text first.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool document(TomlDocument& doc) {
    size_t start = 0;
    // A byte-order mark is a statement of its own, so that no edit removes it with the statement that
    // follows it or puts a new line in front of it: it must stay the first bytes of the file.
    if (s_.starts_with(kByteOrderMark)) {
      doc.statements.push_back(TomlStatement{.text = std::string(kByteOrderMark), .key = {}});
      p_ = start = kByteOrderMark.size();
    }
    while (p_ < s_.size()) {
      TomlStatement st;
      if (!statement(st)) return false;
      st.text = std::string(s_.substr(start, p_ - start));
      if (st.kind == TomlStatement::Kind::KeyValue) {
        st.value_begin -= start;
        st.value_end -= start;
      }
      doc.statements.push_back(std::move(st));
      start = p_;
    }
    return true;
  }

  // The members of an inline table, each as (key text, value text) exactly as written.
  bool inline_members(std::vector<std::pair<std::string, std::string>>& out) {
    if (!eat('{')) return false;
    skip_layout();
    if (eat('}')) return true;
    for (;;) {
      skip_layout();
      size_t key_begin = p_;
      std::vector<std::string> key;
      if (!parse_key(key)) return false;
      size_t key_end = p_;
      while (key_end > key_begin && (s_[key_end - 1] == ' ' || s_[key_end - 1] == '\t')) --key_end;
      if (!eat('=')) return false;
      skip_ws();
      size_t value_begin = p_;
      if (!skip_value()) return false;
      out.emplace_back(std::string(s_.substr(key_begin, key_end - key_begin)),
                       std::string(s_.substr(value_begin, p_ - value_begin)));
      skip_layout();
      if (eat(',')) continue;
      return eat('}');
    }
  }

 private:
  bool at_end() const { return p_ >= s_.size(); }
  bool at_newline() const {
    return p_ < s_.size() && (s_[p_] == '\n' || (s_[p_] == '\r' && p_ + 1 < s_.size() && s_[p_ + 1] == '\n'));
  }
  bool eat(char c) {
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool ahead(std::string_view t) const { return s_.substr(p_).starts_with(t); }
  void skip_ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
  }
  void skip_newline() { p_ += s_[p_] == '\r' ? 2 : 1; }
  void skip_comment() {
    if (p_ >= s_.size() || s_[p_] != '#') return;
    while (p_ < s_.size() && !at_newline()) ++p_;
  }
  // White space, line breaks and comments, as allowed inside arrays.
  void skip_layout() {
    for (;;) {
      skip_ws();
      if (at_newline()) {
        skip_newline();
        continue;
      }
      if (p_ < s_.size() && s_[p_] == '#') {
        skip_comment();
        continue;
      }
      return;
    }
  }
  bool end_of_line() {
    skip_ws();
    skip_comment();
    if (at_end()) return true;
    if (!at_newline()) return false;
    skip_newline();
    return true;
  }

  bool statement(TomlStatement& st) {
    skip_ws();
    if (at_end() || at_newline() || s_[p_] == '#') {
      st.kind = TomlStatement::Kind::Trivia;
      return end_of_line();
    }
    if (s_[p_] == '[') {
      bool array = ahead("[[");
      p_ += array ? 2 : 1;
      if (!parse_key(st.key)) return false;
      if (!eat(']') || (array && !eat(']'))) return false;
      st.kind = array ? TomlStatement::Kind::ArrayTable : TomlStatement::Kind::Table;
      return end_of_line();
    }
    if (!parse_key(st.key) || !eat('=')) return false;
    skip_ws();
    st.kind = TomlStatement::Kind::KeyValue;
    st.value_begin = p_;
    if (!skip_value()) return false;
    st.value_end = p_;
    return end_of_line();
  }

  // A dotted key, white space around each part allowed; leaves the position after trailing space.
  bool parse_key(std::vector<std::string>& parts) {
    for (;;) {
      skip_ws();
      std::string part;
      if (p_ < s_.size() && s_[p_] == '"') {
        if (!basic_string(&part)) return false;
      } else if (p_ < s_.size() && s_[p_] == '\'') {
        size_t begin = ++p_;
        while (p_ < s_.size() && s_[p_] != '\'' && s_[p_] != '\n') ++p_;
        if (!eat('\'')) return false;
        part = std::string(s_.substr(begin, p_ - 1 - begin));
      } else {
        size_t begin = p_;
        while (p_ < s_.size() && is_bare_key_char(s_[p_])) ++p_;
        if (p_ == begin) return false;
        part = std::string(s_.substr(begin, p_ - begin));
      }
      parts.push_back(std::move(part));
      skip_ws();
      if (!eat('.')) return true;
    }
  }

  bool hex_escape(int digits, std::string* out) {
    if (p_ + digits > s_.size()) return false;
    uint32_t cp = 0;
    for (int i = 0; i < digits; ++i) {
      char c = s_[p_++];
      cp <<= 4;
      if (c >= '0' && c <= '9') cp |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') cp |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') cp |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (out) append_utf8(*out, cp);
    return true;
  }

  // A one-line basic string; decoded into `out` when given.
  bool basic_string(std::string* out) {
    ++p_;
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c == '\n') return false;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') {
        if (out) *out += c;
        ++p_;
        continue;
      }
      if (++p_ >= s_.size()) return false;
      char e = s_[p_++];
      switch (e) {
        case 'b': if (out) *out += '\b'; break;
        case 't': if (out) *out += '\t'; break;
        case 'n': if (out) *out += '\n'; break;
        case 'f': if (out) *out += '\f'; break;
        case 'r': if (out) *out += '\r'; break;
        case '"': if (out) *out += '"'; break;
        case '\\': if (out) *out += '\\'; break;
        case 'u': if (!hex_escape(4, out)) return false; break;
        case 'U': if (!hex_escape(8, out)) return false; break;
        default: return false;
      }
    }
    return false;
  }

  // A multi-line string opened by three `quote`s; the closing three may be followed by up to two more
  // quotes that belong to the content.
  bool multiline_string(char quote) {
    p_ += 3;
    const char closing[] = {quote, quote, quote, 0};
    while (p_ < s_.size()) {
      if (quote == '"' && s_[p_] == '\\') {
        p_ += 2;
        continue;
      }
      if (ahead(closing)) {
        p_ += 3;
        for (int extra = 0; extra < 2 && p_ < s_.size() && s_[p_] == quote; ++extra) ++p_;
        return true;
      }
      ++p_;
    }
    return false;
  }

  bool skip_value() {
    if (at_end()) return false;
    char c = s_[p_];
    if (ahead("\"\"\"")) return multiline_string('"');
    if (ahead("'''")) return multiline_string('\'');
    if (c == '"') return basic_string(nullptr);
    if (c == '\'') {
      ++p_;
      while (p_ < s_.size() && s_[p_] != '\'' && s_[p_] != '\n') ++p_;
      return eat('\'');
    }
    if (c == '[') {
      ++p_;
      for (;;) {
        skip_layout();
        if (eat(']')) return true;
        if (!skip_value()) return false;
        skip_layout();
        if (eat(',')) continue;
        return eat(']');
      }
    }
    if (c == '{') {
      std::vector<std::pair<std::string, std::string>> ignored;
      return inline_members(ignored);
    }
    size_t begin = p_;
    for (;;) {
      while (p_ < s_.size() && is_bare_value_char(s_[p_])) ++p_;
      // A date and a time may be separated by one space: "1979-05-27 07:32:00".
      bool date_so_far = p_ - begin == 10 && s_[begin + 4] == '-' && s_[begin + 7] == '-';
      if (date_so_far && p_ + 1 < s_.size() && s_[p_] == ' ' && is_digit(s_[p_ + 1])) {
        ++p_;
        continue;
      }
      break;
    }
    return p_ > begin;
  }

  std::string_view s_;
  size_t p_ = 0;
};

bool starts_with_path(const TomlPath& full, const TomlPath& prefix) {
  if (full.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (full[i] != prefix[i]) return false;
  return true;
}

TomlPath joined(const TomlPath& a, const TomlPath& b) {
  TomlPath out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::string path_text(const TomlPath& path) {
  std::string out;
  for (const auto& part : path) {
    if (!out.empty()) out += '.';
    out += toml_key_text(part);
  }
  return out;
}

// One table's stretch of statements: the root (header kNone) or a header and what follows it.
struct Section {
  size_t header = kNone;
  size_t end = 0;          // one past its last statement
  size_t last_value = kNone;  // its last key-value
  TomlPath path;
  bool array = false;
};

std::vector<Section> sections_of(const TomlDocument& doc) {
  std::vector<Section> out(1);
  for (size_t i = 0; i < doc.statements.size(); ++i) {
    const auto& st = doc.statements[i];
    if (st.kind == TomlStatement::Kind::Table || st.kind == TomlStatement::Kind::ArrayTable) {
      out.back().end = i;
      Section s;
      s.header = i;
      s.path = st.key;
      s.array = st.kind == TomlStatement::Kind::ArrayTable;
      out.push_back(std::move(s));
    } else if (st.kind == TomlStatement::Kind::KeyValue) {
      out.back().last_value = i;
    }
  }
  out.back().end = doc.statements.size();
  return out;
}

// Re-reads the edited text, so that the statements' keys and value positions stay exact.
Status reparse(TomlDocument& doc) {
  std::string text = render_toml_document(doc);
  auto parsed = parse_toml_document(text);
  if (!parsed) return Err{"TOML edit produced unreadable text: " + parsed.error()};
  doc = std::move(*parsed);
  return {};
}

TomlStatement raw(std::string text) {
  TomlStatement st;
  st.text = std::move(text);
  return st;
}

bool is_byte_order_mark(const TomlStatement& st) { return st.text == kByteOrderMark; }

// Inserts `lines` before statement `at`, first ending the statement before it with a line break when
// it has none (only the document's last statement and the byte-order mark can lack one; the mark
// needs none, as the file's first line goes on after it).
void insert_lines(TomlDocument& doc, size_t at, std::vector<TomlStatement> lines) {
  if (at > 0 && !is_byte_order_mark(doc.statements[at - 1])) {
    auto& before = doc.statements[at - 1].text;
    if (!before.empty() && before.back() != '\n') before += doc.newline;
  }
  doc.statements.insert(doc.statements.begin() + static_cast<std::ptrdiff_t>(at),
                        std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
}

bool is_blank_line(const TomlStatement& st) {
  if (st.kind != TomlStatement::Kind::Trivia) return false;
  for (char c : st.text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

// Where a new key of the root table goes: after its last key-value; without one, before the first
// header together with the comment lines directly above that header. A byte-order mark must stay the
// first bytes of the file, so the statement holding it is never passed.
size_t root_insert_point(const TomlDocument& doc, const Section& root) {
  if (root.last_value != kNone) return root.last_value + 1;
  size_t at = root.end;
  if (at == doc.statements.size()) return at;
  while (at > 0 && doc.statements[at - 1].kind == TomlStatement::Kind::Trivia && !is_blank_line(doc.statements[at - 1]) &&
         !is_byte_order_mark(doc.statements[at - 1]))
    --at;
  return at;
}

void emit_headed(const TomlPath& path, const TomlItem& item, const std::string& nl, std::vector<TomlStatement>& out);

// One table under `header`: its inline members first, since every key after a header belongs to the
// header's table, then its sub-tables and arrays of tables under headers of their own.
void emit_table_body(const TomlPath& path, const std::string& header, const TomlItem& item, const std::string& nl,
                     std::vector<TomlStatement>& out) {
  out.push_back(raw(header + nl));
  for (const auto& [key, member] : item.members)
    if (!member.has_header()) out.push_back(raw(toml_key_text(key) + " = " + member.inline_text + nl));
  for (const auto& [key, member] : item.members) {
    if (!member.has_header()) continue;
    out.push_back(raw(nl));
    emit_headed(joined(path, {key}), member, nl, out);
  }
}

// A table under "[path]", or an array of tables as one "[[path]]" block per element.
void emit_headed(const TomlPath& path, const TomlItem& item, const std::string& nl, std::vector<TomlStatement>& out) {
  if (!item.is_table_array) {
    emit_table_body(path, "[" + path_text(path) + "]", item, nl, out);
    return;
  }
  bool first = true;
  for (const auto& element : item.elements) {
    if (!first) out.push_back(raw(nl));
    first = false;
    emit_table_body(path, "[[" + path_text(path) + "]]", element, nl, out);
  }
}

// Appends statements at the end of the document, after a blank line when it has content.
void append_block(TomlDocument& doc, std::vector<TomlStatement> lines) {
  if (!doc.statements.empty() && !is_blank_line(doc.statements.back()) && !is_byte_order_mark(doc.statements.back())) {
    auto& last = doc.statements.back().text;
    if (last.back() != '\n') last += doc.newline;
    lines.insert(lines.begin(), raw(doc.newline));
  }
  insert_lines(doc, doc.statements.size(), std::move(lines));
}

// Removes every definition of `path` or below it; returns the index, after removal, where the first
// removed header stood (kNone when no header went), and whether anything was removed.
std::pair<size_t, bool> remove_definitions(TomlDocument& doc, const TomlPath& path) {
  std::vector<bool> drop(doc.statements.size(), false);
  bool any = false;
  size_t first_header = kNone;
  for (const auto& section : sections_of(doc)) {
    if (section.header != kNone && starts_with_path(section.path, path)) {
      size_t last = section.last_value == kNone ? section.header : section.last_value;
      for (size_t i = section.header; i <= last; ++i) drop[i] = true;
      if (first_header == kNone) first_header = section.header;
      any = true;
      continue;
    }
    size_t begin = section.header == kNone ? 0 : section.header + 1;
    for (size_t i = begin; i < section.end; ++i) {
      const auto& st = doc.statements[i];
      if (st.kind == TomlStatement::Kind::KeyValue && starts_with_path(joined(section.path, st.key), path)) {
        drop[i] = true;
        any = true;
      }
    }
  }
  if (!any) return {kNone, false};
  std::vector<TomlStatement> kept;
  size_t header_at = kNone;
  for (size_t i = 0; i < doc.statements.size(); ++i) {
    if (i == first_header) header_at = kept.size();
    if (!drop[i]) kept.push_back(std::move(doc.statements[i]));
  }
  doc.statements = std::move(kept);
  return {header_at, true};
}

// Whether any statement still defines `path` or a key below it.
bool defines(const TomlDocument& doc, const TomlPath& path) {
  for (const auto& section : sections_of(doc)) {
    if (section.header != kNone && starts_with_path(section.path, path)) return true;
    size_t begin = section.header == kNone ? 0 : section.header + 1;
    for (size_t i = begin; i < section.end; ++i) {
      const auto& st = doc.statements[i];
      if (st.kind == TomlStatement::Kind::KeyValue && starts_with_path(joined(section.path, st.key), path)) return true;
    }
  }
  return false;
}

bool inside_array_of_tables(const TomlDocument& doc, const TomlPath& path) {
  for (const auto& section : sections_of(doc))
    if (section.array && section.path.size() < path.size() && starts_with_path(path, section.path)) return true;
  return false;
}

}  // namespace

Result<TomlDocument> parse_toml_document(std::string_view text) {
  TomlDocument doc;
  auto nl = text.find('\n');
  if (nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r') doc.newline = "\r\n";
  Scanner scanner(text);
  if (!scanner.document(doc)) return Err{"not a TOML document"};
  return doc;
}

std::string render_toml_document(const TomlDocument& doc) {
  size_t size = 0;
  for (const auto& st : doc.statements) size += st.text.size();
  std::string out;
  out.reserve(size);
  for (const auto& st : doc.statements) out += st.text;
  return out;
}

Status toml_set(TomlDocument& doc, const TomlPath& path, const TomlItem& item) {
  if (path.empty()) return Err{"empty TOML key"};
  if (!item.has_header()) {
    // A key-value already holding the path keeps its key, place and comment; only its value changes.
    for (const auto& section : sections_of(doc)) {
      size_t begin = section.header == kNone ? 0 : section.header + 1;
      for (size_t i = begin; i < section.end; ++i) {
        auto& st = doc.statements[i];
        if (st.kind != TomlStatement::Kind::KeyValue || joined(section.path, st.key) != path) continue;
        st.text.replace(st.value_begin, st.value_end - st.value_begin, item.inline_text);
        return reparse(doc);
      }
    }
  }
  auto [header_at, removed] = remove_definitions(doc, path);
  (void)removed;
  const std::string& nl = doc.newline;
  if (item.has_header()) {
    std::vector<TomlStatement> lines;
    emit_headed(path, item, nl, lines);
    if (header_at == kNone) {
      append_block(doc, std::move(lines));
    } else {
      insert_lines(doc, header_at, std::move(lines));
    }
    return reparse(doc);
  }
  TomlPath table(path.begin(), path.end() - 1);
  const std::string& key = path.back();
  auto sections = sections_of(doc);
  // The table's own section (the last element of an array of tables).
  const Section* own = nullptr;
  for (const auto& section : sections)
    if (section.path == table && (section.header != kNone || table.empty())) own = &section;
  if (own) {
    size_t at = own->header == kNone ? root_insert_point(doc, *own)
                                     : (own->last_value == kNone ? own->header + 1 : own->last_value + 1);
    insert_lines(doc, at, {raw(toml_key_text(key) + " = " + item.inline_text + nl)});
    return reparse(doc);
  }
  // A table made by dotted keys in an enclosing section gets one more dotted key there.
  for (const auto& section : sections) {
    if (section.path.size() >= table.size() || !starts_with_path(table, section.path)) continue;
    size_t begin = section.header == kNone ? 0 : section.header + 1;
    for (size_t i = begin; i < section.end; ++i) {
      const auto& st = doc.statements[i];
      if (st.kind != TomlStatement::Kind::KeyValue || !starts_with_path(joined(section.path, st.key), table)) continue;
      TomlPath relative(path.begin() + static_cast<std::ptrdiff_t>(section.path.size()), path.end());
      insert_lines(doc, section.last_value + 1, {raw(path_text(relative) + " = " + item.inline_text + nl)});
      return reparse(doc);
    }
  }
  std::vector<TomlStatement> lines{raw(fmt::format("[{}]{}", path_text(table), nl)),
                                   raw(toml_key_text(key) + " = " + item.inline_text + nl)};
  append_block(doc, std::move(lines));
  return reparse(doc);
}

Result<bool> toml_remove(TomlDocument& doc, const TomlPath& path) {
  TomlPath parent(path.begin(), path.end() - (path.empty() ? 0 : 1));
  // Which element of an array of tables a new header would open is not ours to choose, so a table
  // inside one is left as the removal leaves it.
  bool keep_parent = !parent.empty() && !inside_array_of_tables(doc, parent);
  auto [header_at, removed] = remove_definitions(doc, path);
  if (!removed) return false;
  // Removing a key leaves its table, empty if it was the last one, as a table under a header of its
  // own stays. A table made only by dotted keys ("features.x = true") or by its sub-tables' headers
  // would vanish with them, so it gets a header of its own: where the first removed header stood, else
  // at the end (a header among the root's keys would take the keys after it).
  if (keep_parent && !defines(doc, parent)) {
    std::vector<TomlStatement> lines{raw("[" + path_text(parent) + "]" + doc.newline)};
    if (header_at == kNone) {
      append_block(doc, std::move(lines));
    } else {
      insert_lines(doc, header_at, std::move(lines));
    }
  }
  auto st = reparse(doc);
  if (!st) return st.err();
  return true;
}

Result<bool> toml_inline_to_standard(TomlDocument& doc, const TomlPath& path) {
  for (const auto& section : sections_of(doc)) {
    size_t begin = section.header == kNone ? 0 : section.header + 1;
    for (size_t i = begin; i < section.end; ++i) {
      const auto& st = doc.statements[i];
      if (st.kind != TomlStatement::Kind::KeyValue || joined(section.path, st.key) != path) continue;
      std::string_view value = std::string_view(st.text).substr(st.value_begin, st.value_end - st.value_begin);
      if (!value.starts_with("{")) return false;
      std::vector<std::pair<std::string, std::string>> members;
      Scanner scanner(value);
      if (!scanner.inline_members(members)) return Err{"unreadable inline table"};
      const std::string& nl = doc.newline;
      std::vector<TomlStatement> lines{raw("[" + path_text(path) + "]" + nl)};
      for (auto& [k, v] : members) lines.push_back(raw(k + " = " + v + nl));
      doc.statements.erase(doc.statements.begin() + static_cast<std::ptrdiff_t>(i));
      append_block(doc, std::move(lines));
      auto reparsed = reparse(doc);
      if (!reparsed) return reparsed.err();
      return true;
    }
  }
  return false;
}

std::string toml_key_text(std::string_view key) {
  bool bare = !key.empty();
  for (char c : key) bare = bare && is_bare_key_char(c);
  return bare ? std::string(key) : toml_string_text(key);
}

std::string toml_string_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string toml_float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace qd
