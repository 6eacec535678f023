#include "storage/boundary/expanded_text.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <string>
#include <vector>

#include "storage/boundary/file_guard.hpp"
#include "storage/boundary/refusals.hpp"
#include "storage/cli_config.hpp"
#include "storage/dirs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kExpandedLog = "commands::files";

constexpr std::string_view kShellLineReason = "is a shell line the Claude tool runs when it loads the file";

// The folders of a `.claude` folder whose Markdown the Claude tool loads as commands, skills, agents and
// output styles (a plugin's copies included), and those of a `.codex` or `.agents` folder that the
// Codex tool loads as prompts and skills.
constexpr std::array<std::string_view, 5> kClaudeExpanded = {"commands", "skills", "agents", "output-styles", "plugins"};
constexpr std::array<std::string_view, 2> kCodexExpanded = {"skills", "prompts"};

template <size_t N>
bool names_one_of(const std::array<std::string_view, N>& names, const std::string& lowered) {
  for (auto name : names)
    if (lowered == name) return true;
  return false;
}

// Letter case aside, as a case-blind file system would read them.
bool in_expanded_folder_by_name(const fs::path& path) {
  std::string previous;
  for (auto it = path.begin(); it != path.end(); ++it) {
    if (std::next(it) == path.end()) break;  // the file itself
    const std::string part = ascii_lowercase(it->string());
    if (previous == ".claude" && names_one_of(kClaudeExpanded, part)) return true;
    if ((previous == ".codex" || previous == ".agents") && names_one_of(kCodexExpanded, part)) return true;
    previous = part;
  }
  return false;
}

// The home's expanded folders in their canonical form: a folder there that is a link to elsewhere
// makes the files of its target expanded too.
bool in_home_expanded_folder(const fs::path& resolved) {
  std::vector<fs::path> roots;
  if (auto claude = claude_home_dir())
    for (auto name : kClaudeExpanded) roots.push_back(*claude / name);
  if (auto codex = codex_folder_or_default())
    for (auto name : kCodexExpanded) roots.push_back(*codex / name);
  if (auto home = home_dir()) roots.push_back(*home / ".agents" / "skills");
  for (const auto& root : roots)
    if (path_within(resolved, canonicalize_best_effort(root))) return true;
  return false;
}

bool is_markdown_name(const fs::path& path) { return ascii_lowercase(path.extension().string()) == ".md"; }

// ---- Characters as a reader may see them ----

struct CodePoint {
  char32_t value;
  size_t size;
};

// A byte that starts no valid sequence reads as U+FFFD, one byte long.
CodePoint code_point_at(std::string_view s, size_t i) {
  const size_t n = utf8_sequence_length(s, i);
  if (n == 0) return {0xFFFD, 1};
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (n == 1) return {byte(0), 1};
  char32_t v = byte(0) & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) v = (v << 6) | (byte(k) & 0x3F);
  return {v, n};
}

// White space as the Claude tool's JavaScript reads "\s": what may stand before the "!" of a shell line.
bool is_script_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// The text with each "\r\n" and lone "\r" read as "\n", as the CLIs split lines.
std::string with_plain_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// The text with each "\r\n" read as "\n"; a lone "\r" stays.
std::string with_crlf_as_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

size_t line_end(std::string_view t, size_t at) { return std::min(t.find('\n', at), t.size()); }

// A shell line the Claude tool runs: what it matched, which must come back as it was for the text to
// pass, and what the refusal names.
struct ShellLine {
  std::string_view matched;
  std::string shown;
};

std::string shown_text(std::string_view matched) { return shorten_utf8(matched, 200, "…"); }

// The Claude tool's two readers of shell lines, exactly: a block, "```!" then anything up to the next
// "```" (wherever it stands, on one line or many; none without a closing run), and an inline line, "!"
// at the start of the text or after white space, a backtick, at least one character that is not a
// backtick, and the next backtick. Nothing else runs: "Go!" before a code span, "`save!`", "! `x`", a
// "~~~!" fence or a full-width "!" are prose to it, and so to this check.
std::vector<ShellLine> shell_lines(std::string_view t) {
  std::vector<ShellLine> out;
  for (size_t from = 0;;) {
    const size_t open = t.find("```!", from);
    if (open == std::string_view::npos) break;
    const size_t close = t.find("```", open + 4);
    if (close == std::string_view::npos) break;
    const std::string_view matched = t.substr(open, close + 3 - open);
    out.push_back({matched, shown_text(matched)});
    from = close + 3;
  }
  char32_t previous = 0;
  bool at_start = true;
  for (size_t i = 0; i < t.size();) {
    const CodePoint c = code_point_at(t, i);
    if (c.value == U'!' && (at_start || is_script_space(previous)) && i + 2 < t.size() && t[i + 1] == '`' && t[i + 2] != '`') {
      if (const size_t close = t.find('`', i + 2); close != std::string_view::npos) {
        const std::string_view matched = t.substr(i, close + 1 - i);
        out.push_back({matched, shown_text(matched)});
        previous = U'`';
        at_start = false;
        i = close + 1;
        continue;
      }
    }
    previous = c.value;
    at_start = false;
    i += c.size;
  }
  return out;
}

// ---- Front matter ----
//
// Read by hand rather than with yaml-cpp: a YAML library answers with the document it built, after
// anchors, aliases, merge keys, tags and duplicate keys have been resolved one way or another, and cannot
// say that any of them was there. The Claude tool reads the block with its own YAML reader, and when that
// fails, once more with each top-level "key: value" line's value quoted. What this check must know is
// which top-level keys it ends with: every line at the left edge (outside a block scalar's indented
// lines) is one key, and values, nested maps and lists of any plain shape belong to the key above them.
// Whatever could make a YAML reader see other keys than that (an anchor, an alias, a merge key, a tag, an
// explicit or escaped key, a key written twice, a quoted text or bracketed list that goes on past its
// line, tabs, controls and other line ends, a second document) is refused, naming its line.

// The keys that make the agents start programs while the file is in use: a skill's or an agent's hooks,
// an agent's MCP servers, and language servers. Compared without letter case, "-" or "_".
struct ProgramKey {
  std::string_view normalized;
  std::string_view reason;
};
constexpr ProgramKey kProgramKeys[] = {
    {"hooks", "adds a hook"},
    {"mcpservers", "adds an MCP server that runs a program"},
    {"lspservers", "adds a language server that runs a program"},
};

std::optional<std::string_view> program_key_reason(std::string_view key) {
  std::string normalized;
  for (char c : ascii_lowercase(key))
    if (c != '-' && c != '_') normalized += c;
  for (const auto& k : kProgramKeys)
    if (k.normalized == normalized) return k.reason;
  return std::nullopt;
}

// The front matter as the Claude tool finds it: optional white space, a line "---", and the lines up to
// the next line that is exactly "---" (followed by a line end or the end of the text). None when the
// text has no such block (the tool then reads the whole text as the body).
std::optional<std::string_view> front_matter_block(std::string_view t) {
  size_t at = 0;
  while (at < t.size()) {
    const CodePoint c = code_point_at(t, at);
    if (!is_script_space(c.value)) break;
    at += c.size;
  }
  if (!t.substr(at).starts_with("---\n")) return std::nullopt;
  const size_t body = at + 4;
  for (size_t nl = t.find('\n', body); nl != std::string_view::npos; nl = t.find('\n', nl + 1)) {
    if (t.substr(nl + 1, 3) != "---") continue;
    const size_t after = nl + 4;
    if (after == t.size() || t[after] == '\n') return t.substr(body, nl - body);
  }
  return std::nullopt;
}

// Characters no front matter line may hold: controls but the tab (a lone "\r" among them), the line
// ends some YAML readers know ("\x85", U+2028, U+2029), the byte order mark, and text that is not UTF-8.
// A tab inside a value is text; one that indents a line or follows a key's ":" makes no key the check
// reads, and is refused there.
bool has_unreadable_char(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    if (utf8_sequence_length(line, i) == 0) return true;
    const CodePoint c = code_point_at(line, i);
    if ((c.value < 0x20 && c.value != '\t') || (c.value >= 0x7F && c.value <= 0x9F) || c.value == 0x2028 ||
        c.value == 0x2029 || c.value == 0xFEFF)
      return true;
    i += c.size;
  }
  return false;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A quoted scalar from v[0] (a quote); the byte after its closing quote, or none when it does not close
// on the line or holds an escape YAML does not know.
std::optional<size_t> quoted_scalar_end(std::string_view v) {
  const char quote = v[0];
  for (size_t i = 1; i < v.size(); ++i) {
    if (quote == '\'' && v[i] == '\'') {
      if (i + 1 < v.size() && v[i + 1] == '\'') {
        ++i;
        continue;
      }
      return i + 1;
    }
    if (quote == '"' && v[i] == '"') return i + 1;
    if (quote == '"' && v[i] == '\\') {
      if (++i >= v.size()) return std::nullopt;
      size_t hex = 0;
      switch (v[i]) {
        case 'x': hex = 2; break;
        case 'u': hex = 4; break;
        case 'U': hex = 8; break;
        default:
          if (std::string_view("0abtnvfre \"/\\N_LP").find(v[i]) == std::string_view::npos) return std::nullopt;
      }
      for (size_t k = 0; k < hex; ++k)
        if (++i >= v.size() || !is_hex(v[i])) return std::nullopt;
    }
  }
  return std::nullopt;
}

size_t skip_spaces(std::string_view v, size_t at) {
  while (at < v.size() && v[at] == ' ') ++at;
  return at;
}

// Why a front matter line is not read: what the refusal says after "Line N of the front matter".
using LineFault = std::optional<std::string>;

constexpr std::string_view kAnchor = "is a YAML anchor the check cannot follow";
constexpr std::string_view kAlias = "is a YAML alias the check cannot follow";
constexpr std::string_view kTag = "is a YAML tag the check cannot follow";
constexpr std::string_view kMerge = "is a YAML merge key the check cannot follow";
constexpr std::string_view kExplicitKey = "is an explicit YAML key the check cannot follow";

// What a node starting at v[at] is, when it is one of the forms the check does not follow.
LineFault node_start_fault(std::string_view v, size_t at) {
  if (at >= v.size()) return std::nullopt;
  switch (v[at]) {
    case '&': return std::string(kAnchor);
    case '*': return std::string(kAlias);
    case '!': return std::string(kTag);
    case '?':
      if (at + 1 == v.size() || v[at + 1] == ' ') return std::string(kExplicitKey);
      return std::nullopt;
    case '<':
      if (v.substr(at).starts_with("<<") && v.substr(skip_spaces(v, at + 2)).starts_with(':')) return std::string(kMerge);
      return std::nullopt;
    default: return std::nullopt;
  }
}

// A bracketed list or map from v[0] that must close on its line: quoted texts inside close too, and no
// item or key is an anchor, alias, tag, explicit or merge key. The byte after it.
std::variant<size_t, std::string> flow_collection_end(std::string_view v) {
  std::vector<char> open;
  for (size_t i = 0; i < v.size();) {
    const char c = v[i];
    if (c == '[' || c == '{') {
      open.push_back(c == '[' ? ']' : '}');
      i = skip_spaces(v, i + 1);
      if (auto fault = node_start_fault(v, i)) return *fault;
      continue;
    }
    if (c == ']' || c == '}') {
      if (open.empty() || open.back() != c) return std::string("is a bracketed list or map the check cannot read");
      open.pop_back();
      if (open.empty()) return i + 1;
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      auto end = quoted_scalar_end(v.substr(i));
      if (!end) return std::string("holds a quoted text that goes on past its line, which the check cannot follow");
      i += *end;
      continue;
    }
    if (c == ',' || (c == ':' && i + 1 < v.size() && (v[i + 1] == ' ' || v[i + 1] == ',' || v[i + 1] == ']' || v[i + 1] == '}'))) {
      i = skip_spaces(v, i + 1);
      if (auto fault = node_start_fault(v, i)) return *fault;
      continue;
    }
    if (c == '#' && i > 0 && v[i - 1] == ' ') break;
    ++i;
  }
  return std::string("holds a bracketed list or map that goes on past its line, which the check cannot follow");
}

// A value as it starts on a key's or an item's line (after ": " or "- "): a plain text of any words (the
// tool quotes one that YAML would not read), a quoted text or a bracketed list or map closed on the line,
// or a block scalar's header ("|", ">" and their indicators). `block`: whether the lines below are the
// block scalar's.
LineFault value_fault(std::string_view v, bool* block) {
  const size_t at = skip_spaces(v, 0);
  if (at >= v.size() || v[at] == '#') return std::nullopt;
  if (auto fault = node_start_fault(v, at)) return fault;
  const std::string_view value = v.substr(at);
  if (value[0] == '|' || value[0] == '>') {
    *block = true;
    return std::nullopt;
  }
  if (value[0] == '"' || value[0] == '\'') {
    auto end = quoted_scalar_end(value);
    if (!end) return std::string("holds a quoted text that goes on past its line, which the check cannot follow");
    return std::nullopt;
  }
  // What follows a closed quote or list on the line ("[pr-number] [priority]") makes the YAML reader
  // fail; the tool then reads a top-level value as quoted text, and a nested one leaves the whole front
  // matter unread. Neither adds a key.
  if (value[0] == '[' || value[0] == '{')
    if (auto end = flow_collection_end(value); auto* fault = std::get_if<std::string>(&end)) return *fault;
  return std::nullopt;
}

bool is_plain_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
         c == '/' || c == '@' || c == '$' || c == '+';
}

// A key at v[0] followed by ":" and a space or the line's end: plain, or quoted without escapes (as
// YAML reads it). The key and the byte after its ":"; none when the line holds no key there.
struct KeyRead {
  std::string key;
  size_t after = 0;
};
std::variant<std::monostate, KeyRead, std::string> key_at(std::string_view v) {
  if (v.empty()) return std::monostate{};
  size_t end = 0;
  std::string key;
  if (v[0] == '"' || v[0] == '\'') {
    auto close = quoted_scalar_end(v);
    if (!close) return std::monostate{};
    const std::string_view inner = v.substr(1, *close - 2);
    if (v[0] == '"' && inner.find('\\') != std::string_view::npos)
      return std::string("is a key written with escapes, which the check cannot follow");
    for (size_t i = 0; i < inner.size(); ++i) {
      key += inner[i];
      if (v[0] == '\'' && inner[i] == '\'') ++i;  // '' reads as '
    }
    end = *close;
  } else {
    while (end < v.size() && is_plain_key_char(v[end])) ++end;
    if (end == 0 || v[0] == '-') return std::monostate{};
    key = std::string(v.substr(0, end));
  }
  const size_t colon = skip_spaces(v, end);
  if (colon >= v.size() || v[colon] != ':' || (colon + 1 < v.size() && v[colon + 1] != ' ')) return std::monostate{};
  return KeyRead{std::move(key), colon + 1};
}

struct FrontMatterEntry {
  size_t line = 0;     // 1-based, in the file
  std::string text;    // the key's lines as written
};
using FrontMatterEntries = std::map<std::string, FrontMatterEntry, std::less<>>;

struct FrontMatterRead {
  FrontMatterEntries entries;
  size_t bad_line = 0;  // 1-based line of the file the check cannot read; 0 when all is read
  std::string fault;
};

// The front matter block (its lines with plain line ends), read line by line; `first_line` is the
// file's line number of the block's first line.
FrontMatterRead read_front_matter(std::string_view block, size_t first_line) {
  FrontMatterRead read;
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= block.size();) {
    const size_t end = line_end(block, at);
    lines.push_back(block.substr(at, end - at));
    at = end + 1;
  }
  const auto bad = [&](size_t index, std::string fault) {
    read.bad_line = first_line + index;
    read.fault = std::move(fault);
    return read;
  };
  FrontMatterEntry* current = nullptr;
  constexpr size_t kNoBlock = std::string_view::npos;
  size_t block_indent = kNoBlock;  // the indent of the key whose block scalar the lines below are
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    if (has_unreadable_char(line)) return bad(n, "holds a character the check cannot read (a control character or a line end)");
    const size_t indent = std::min(line.find_first_not_of(' '), line.size());
    if (block_indent != kNoBlock && (indent == line.size() || indent > block_indent)) {
      if (current) current->text += fmt::format("\n{}", line);
      continue;
    }
    block_indent = kNoBlock;
    if (indent == line.size() || line[indent] == '#') continue;
    if (indent == 0 && (line.starts_with("---") || line.starts_with("..."))) return bad(n, "starts another YAML document");
    if (indent == 0 && line[0] == '%') return bad(n, "is a YAML directive the check cannot follow");
    const bool item = line.substr(indent).starts_with("- ") || line.substr(indent) == "-";
    if (indent == 0 && !item) {
      // A key of the top-level map.
      if (auto fault = node_start_fault(line, 0)) return bad(n, *fault);
      auto key = key_at(line);
      if (auto* fault = std::get_if<std::string>(&key)) return bad(n, *fault);
      auto* read_key = std::get_if<KeyRead>(&key);
      if (!read_key) return bad(n, "is not a key the check can read");
      if (read.entries.contains(read_key->key)) return bad(n, fmt::format("writes the key {} a second time", read_key->key));
      bool block = false;
      if (auto fault = value_fault(line.substr(read_key->after), &block)) return bad(n, *fault);
      if (block) block_indent = 0;
      current = &read.entries[read_key->key];
      current->line = first_line + n;
      current->text = std::string(line);
      continue;
    }
    // A line inside the value of the key above: list items, nested keys and their values.
    if (!current) return bad(n, "is indented before the first key, which the check cannot follow");
    current->text += fmt::format("\n{}", line);
    size_t at = indent;
    while (line.substr(at).starts_with("- ") || line.substr(at) == "-") at = skip_spaces(line, at + 1);
    std::string_view rest = line.substr(at);
    if (auto fault = node_start_fault(rest, 0)) return bad(n, *fault);
    auto key = key_at(rest);
    if (auto* fault = std::get_if<std::string>(&key)) return bad(n, *fault);
    bool block = false;
    if (auto* read_key = std::get_if<KeyRead>(&key)) rest = rest.substr(read_key->after);
    if (auto fault = value_fault(rest, &block)) return bad(n, *fault);
    if (block) block_indent = indent;
  }
  return read;
}

// What in the text's front matter a browser may not write: each refusal's subject and reason (a form
// the check cannot follow stops the reading, so it comes alone).
struct FrontMatterRefusal {
  std::string subject, reason;
};
std::vector<FrontMatterRefusal> front_matter_refusals(std::string_view after, std::string_view before) {
  const auto block = front_matter_block(after);
  if (!block) return {};
  const auto was = front_matter_block(before);
  if (was && *was == *block) return {};
  const auto offset = static_cast<std::ptrdiff_t>(block->data() - after.data());
  const size_t first_line = static_cast<size_t>(std::count(after.begin(), after.begin() + offset, '\n')) + 1;
  const FrontMatterRead read = read_front_matter(*block, first_line);
  if (read.bad_line > 0) return {{fmt::format("Line {} of the front matter", read.bad_line), read.fault}};
  FrontMatterEntries shown;
  if (was)
    if (FrontMatterRead earlier = read_front_matter(*was, 1); earlier.bad_line == 0) shown = std::move(earlier.entries);
  std::vector<FrontMatterRefusal> out;
  for (const auto& [key, entry] : read.entries) {
    const auto reason = program_key_reason(key);
    if (!reason) continue;
    auto it = shown.find(key);
    if (it == shown.end() || it->second.text != entry.text) out.push_back({key, std::string(*reason)});
  }
  return out;
}

}  // namespace

bool is_expanded_file(const fs::path& resolved, std::string_view input) {
  if (is_markdown_name(resolved) && (in_expanded_folder_by_name(resolved) || in_home_expanded_folder(resolved)))
    return true;
  if (input.empty()) return false;
  const fs::path sent = fs::path(std::string(input)).lexically_normal();
  return is_markdown_name(sent) && in_expanded_folder_by_name(sent);
}

Status check_browser_expanded_text(std::string_view text, std::string_view before, std::string_view what) {
  std::vector<std::string> refused;
  const auto refuse = [&](const std::string& subject, std::string_view reason) {
    LOG_WARN(kExpandedLog, "[files] a browser's {} in {} refused: {}", subject, what, reason);
    const std::string found = fmt::format("{} {}", what.empty() ? subject : fmt::format("{} in {}", subject, what), reason);
    if (std::find(refused.begin(), refused.end(), found) == refused.end()) refused.push_back(found);
  };
  for (const auto& found : front_matter_refusals(with_crlf_as_lf(text), with_crlf_as_lf(before)))
    refuse(found.subject, found.reason);
  const std::string before_text = with_plain_line_ends(before);
  const std::string after_text = with_plain_line_ends(text);
  std::set<std::string_view> shown;
  for (const auto& line : shell_lines(before_text)) shown.insert(line.matched);
  for (const auto& line : shell_lines(after_text))
    if (!shown.contains(line.matched)) refuse(line.shown, kShellLineReason);
  if (refused.empty()) return {};
  // Every finding of the text is named at once.
  std::string all;
  for (const auto& r : refused) all += (all.empty() ? "" : "; ") + r;
  return errf("{}; {}", all, kEditElsewhere);
}

}  // namespace qd
