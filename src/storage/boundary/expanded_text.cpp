#include "storage/boundary/expanded_text.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/boundary/browser_writes.hpp"
#include "storage/cli_config.hpp"
#include "storage/dirs.hpp"
#include "storage/boundary/file_guard.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kExpandedLog = "commands::files";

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

// "!" and "`" with the forms that Unicode normalisation turns into them.
bool is_bang(char32_t c) { return c == U'!' || c == 0xFF01 || c == 0xFE57; }
bool is_tick(char32_t c) { return c == U'`' || c == 0xFF40 || c == 0x1FEF; }
bool is_tilde(char32_t c) { return c == U'~' || c == 0xFF5E; }
bool is_fence_char(char32_t c) { return is_tick(c) || is_tilde(c); }
bool same_fence_kind(char32_t a, char32_t b) { return is_tick(a) == is_tick(b); }

// White space of every kind, line ends included.
bool is_space_char(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
// What shows as nothing: controls, joiners and marks of direction, variation selectors, the byte order
// mark, combining marks (which a reader may drop once it normalises) and the tag characters.
bool is_format_char(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x300 && c <= 0x36F) || c == 0x34F || c == 0x61C ||
         c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 || (c >= 0x180B && c <= 0x180F) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 || (c >= 0xE0000 && c <= 0xE0FFF);
}
bool is_invisible(char32_t c) { return is_space_char(c) || is_format_char(c); }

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

size_t line_start(std::string_view t, size_t at) {
  const size_t nl = at == 0 ? std::string_view::npos : t.rfind('\n', at - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}
size_t line_end(std::string_view t, size_t at) { return std::min(t.find('\n', at), t.size()); }

// The position of the first character at or after `at` that is not invisible.
size_t skip_invisible(std::string_view t, size_t at) {
  while (at < t.size()) {
    const CodePoint c = code_point_at(t, at);
    if (!is_invisible(c.value)) break;
    at += c.size;
  }
  return at;
}

// A run of fence characters of one kind from `at` (format characters between them do not break it).
struct Run {
  size_t length = 0;  // characters
  size_t end = 0;     // byte after the run
};
Run fence_run(std::string_view t, size_t at, char32_t kind) {
  Run run{0, at};
  for (size_t i = at; i < t.size();) {
    const CodePoint c = code_point_at(t, i);
    if (is_fence_char(c.value) && same_fence_kind(c.value, kind)) {
      ++run.length;
      run.end = i + c.size;
    } else if (!is_format_char(c.value) || c.value == '\n') {
      break;
    }
    i += c.size;
  }
  return run;
}

// The first run of at least `length` fence characters of the kind at or after `at`; npos when none.
std::pair<size_t, Run> next_run(std::string_view t, size_t at, char32_t kind, size_t length) {
  for (size_t i = at; i < t.size();) {
    const CodePoint c = code_point_at(t, i);
    if (is_fence_char(c.value) && same_fence_kind(c.value, kind)) {
      const Run run = fence_run(t, i, kind);
      if (run.length >= length) return {i, run};
      i = run.end;
      continue;
    }
    i += c.size;
  }
  return {std::string_view::npos, Run{}};
}

// A shell line the Claude tool may run: the span that must come back as it was for the line to pass,
// and what the refusal names.
struct ShellLine {
  size_t begin = 0, end = 0;
  std::string shown;
};

std::string shown_text(std::string_view t, size_t from, size_t to) {
  return shorten_utf8(t.substr(from, to - from), 200, "…");
}

// Every "!" followed by a backtick and every run of three or more backticks or tildes followed by "!",
// with only invisible characters between, wherever it stands (code spans and blocks, front matter,
// mid-line, after ">" or "-"). How far each reaches is read generously: an inline line with one
// backtick on each side ends at the next lone backtick; any other shape (a block, doubled backticks, no
// closing backtick) is taken to reach the end of the file, so that whatever closing rule the CLI
// applies, what it runs lies inside the span.
std::vector<ShellLine> shell_lines(std::string_view t) {
  std::vector<ShellLine> out;
  for (size_t i = 0; i < t.size();) {
    const CodePoint c = code_point_at(t, i);
    if (is_bang(c.value)) {
      const size_t open = skip_invisible(t, i + c.size);
      const CodePoint next = open < t.size() ? code_point_at(t, open) : CodePoint{0, 0};
      if (open < t.size() && is_tick(next.value)) {
        ShellLine line{line_start(t, i), t.size(), {}};
        size_t shown_end = line_end(t, i);
        const Run opening = fence_run(t, open, U'`');
        if (opening.length == 1) {
          const auto [close, closing] = next_run(t, opening.end, U'`', 1);
          if (close != std::string_view::npos && closing.length == 1) {
            line.end = line_end(t, close);
            shown_end = closing.end;
          }
        }
        line.shown = shown_text(t, i, shown_end);
        out.push_back(std::move(line));
      }
      i += c.size;
      continue;
    }
    if (is_fence_char(c.value)) {
      const Run run = fence_run(t, i, c.value);
      const size_t bang = skip_invisible(t, run.end);
      if (run.length >= 3 && bang < t.size() && is_bang(code_point_at(t, bang).value)) {
        const auto [close, closing] = next_run(t, bang, c.value, run.length);
        const size_t shown_end = close == std::string_view::npos ? line_end(t, bang) : closing.end;
        out.push_back({line_start(t, i), t.size(), shown_text(t, i, shown_end)});
      }
      i = run.end;
      continue;
    }
    i += c.size;
  }
  return out;
}

// ---- Front matter ----
//
// Read by hand rather than with yaml-cpp: a YAML library answers with the document it built, after
// anchors, aliases, merge keys, tags and duplicate keys have been resolved one way or another, and cannot
// say that any of them was there; the check must refuse what the CLIs' own YAML readers might read
// otherwise, so it accepts only the few line shapes below and refuses the rest.

// The keys a browser may add or change: the fields the interface writes and the CLIs' plain descriptive
// and model fields. Everything else, grants of tools, hooks and servers among them, is the desktop's;
// a new key the CLIs add stays refused until it is listed here.
constexpr std::array<std::string_view, 26> kBrowserFrontMatterKeys = {
    "name",         "description",  "argument-hint", "model",          "effort",
    "tools",        "disallowedTools", "permissionMode", "maxTurns",   "skills",
    "memory",       "background",   "isolation",     "initialPrompt",  "color",
    "when_to_use",  "version",      "license",       "compatibility",  "author",
    "tags",         "category",     "disable-model-invocation", "user-invocable", "context",
    "keep-coding-instructions",
};

bool browser_may_write_key(std::string_view key) {
  for (auto k : kBrowserFrontMatterKeys)
    if (k == key) return true;
  return false;
}

// Each key with its value as written (a list's items each on a line of its own).
using FrontMatterEntries = std::map<std::string, std::string, std::less<>>;

struct FrontMatterRead {
  FrontMatterEntries entries;
  size_t bad_line = 0;  // 1-based line of the file that is not read exactly; 0 when all is
};

bool starts_front_matter(std::string_view t) {
  const size_t at = skip_invisible(t, 0);
  return t.substr(at).starts_with("---");
}

// Where the front matter would end for the most literal reader: after the first line, past the first,
// that is exactly "---" (the end of the text without one). Readers with looser closing rules stop
// earlier, never later.
size_t front_matter_head_end(std::string_view t) {
  size_t at = line_end(t, 0);
  while (at < t.size()) {
    const size_t begin = at + 1;
    const size_t end = line_end(t, begin);
    if (t.substr(begin, end - begin) == "---") return std::min(end + 1, t.size());
    at = end;
  }
  return t.size();
}

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Characters no front matter line may hold: tabs and other controls, and the line and paragraph
// separators some YAML readers take for line ends; text that is not UTF-8.
bool has_unreadable_char(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    if (utf8_sequence_length(line, i) == 0) return true;
    const CodePoint c = code_point_at(line, i);
    if (c.value < 0x20 || (c.value >= 0x7F && c.value <= 0x9F) || c.value == 0x2028 || c.value == 0x2029 ||
        c.value == 0xFEFF)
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

// Characters that give a plain scalar's first position another meaning (a sequence, a key, a flow
// collection, a comment, an anchor, an alias, a tag, a block scalar, a quote, a directive, reserved).
constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";

// A plain scalar from v[0]; the byte where it ends (at the end, a comment, or in a flow list a "," or
// "]"), or none when YAML would read it otherwise.
std::optional<size_t> plain_scalar_end(std::string_view v, bool in_flow) {
  if (v.empty() || kIndicators.find(v[0]) != std::string_view::npos) return std::nullopt;
  size_t i = 0;
  for (; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '#' && v[i - 1] == ' ') return i - 1;  // a comment, the space before it included
    if (c == ':' && (i + 1 == v.size() || v[i + 1] == ' ' || (in_flow && (v[i + 1] == ',' || v[i + 1] == ']'))))
      return std::nullopt;
    if (in_flow && (c == ',' || c == ']')) break;
    if (in_flow && (c == '[' || c == '{' || c == '}')) return std::nullopt;
  }
  return i;
}

// What follows a value on its line: nothing, or white space and a comment.
bool only_comment_after(std::string_view rest) {
  const size_t at = rest.find_first_not_of(' ');
  if (at == std::string_view::npos) return true;
  return at > 0 && rest[at] == '#';
}

// One scalar (plain or quoted) from v[0]; the byte after it.
std::optional<size_t> scalar_end(std::string_view v, bool in_flow) {
  if (v.empty()) return std::nullopt;
  if (v[0] == '"' || v[0] == '\'') return quoted_scalar_end(v);
  return plain_scalar_end(v, in_flow);
}

// A value on a key's or an item's line, the text after ": " or "- ": a scalar or a "[a, b]" list of
// scalars, then nothing but a comment. The value as written, without the comment; none when it is
// anything else.
std::optional<std::string> line_value(std::string_view v) {
  if (v.starts_with('[')) {
    size_t at = 1;
    const auto skip = [&] {
      while (at < v.size() && v[at] == ' ') ++at;
    };
    skip();
    if (at < v.size() && v[at] != ']') {
      while (true) {
        auto end = scalar_end(v.substr(at), true);
        if (!end) return std::nullopt;
        at += *end;
        skip();
        if (at < v.size() && v[at] == ']') break;
        if (at >= v.size() || v[at] != ',') return std::nullopt;
        ++at;
        skip();
      }
    }
    if (at >= v.size() || v[at] != ']') return std::nullopt;
    if (!only_comment_after(v.substr(at + 1))) return std::nullopt;
    return std::string(v.substr(0, at + 1));
  }
  auto end = scalar_end(v, false);
  if (!end || !only_comment_after(v.substr(*end))) return std::nullopt;
  std::string_view value = v.substr(0, *end);
  while (value.ends_with(' ')) value.remove_suffix(1);
  return std::string(value);
}

// The front matter of a text with plain line ends, read line by line: "key: value", "key:" followed by
// items "- value" at one indent, blank and comment lines.
FrontMatterRead read_front_matter(std::string_view t) {
  FrontMatterRead read;
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= t.size();) {
    const size_t end = line_end(t, at);
    lines.push_back(t.substr(at, end - at));
    at = end + 1;
  }
  const auto bad = [&](size_t index) {
    read.bad_line = index + 1;
    return read;
  };
  if (lines.empty() || lines[0] != "---") return bad(0);
  std::string* list = nullptr;  // the value of the key whose items may follow
  size_t list_indent = std::string_view::npos;  // the indent of its first item, once read
  for (size_t n = 1; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    if (line == "---") return read;
    if (line.find("---") != std::string_view::npos || line.starts_with("...") || has_unreadable_char(line)) return bad(n);
    const size_t indent = std::min(line.find_first_not_of(' '), line.size());
    if (indent == line.size() || line[indent] == '#') continue;
    if (line[indent] == '-') {
      if (!list || (list_indent != std::string_view::npos && list_indent != indent) || line.substr(indent, 2) != "- ") return bad(n);
      const std::string_view item = line.substr(indent + 2);
      if (item.empty() || item[0] == ' ' || item[0] == '[') return bad(n);
      auto value = line_value(item);
      if (!value) return bad(n);
      list_indent = indent;
      *list += "\n- " + *value;
      continue;
    }
    if (indent > 0) return bad(n);
    list = nullptr;
    list_indent = std::string_view::npos;
    size_t k = 0;
    while (k < line.size() && is_key_char(line[k])) ++k;
    if (k == 0 || !((line[0] >= 'a' && line[0] <= 'z') || (line[0] >= 'A' && line[0] <= 'Z'))) return bad(n);
    if (k >= line.size() || line[k] != ':') return bad(n);
    const std::string key(line.substr(0, k));
    if (read.entries.contains(key)) return bad(n);
    std::string_view rest = line.substr(k + 1);
    if (!rest.empty() && rest[0] != ' ') return bad(n);
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos || rest[start] == '#') {
      list = &read.entries[key];
      continue;
    }
    auto value = line_value(rest.substr(start));
    if (!value) return bad(n);
    read.entries[key] = std::move(*value);
  }
  return bad(0);  // no closing line
}

// What in the text's front matter a browser may not write, or none.
std::optional<std::string> front_matter_refusal(std::string_view after, std::string_view before) {
  if (!starts_front_matter(after)) return std::nullopt;
  const std::string_view head = after.substr(0, front_matter_head_end(after));
  if (starts_front_matter(before) && before.substr(0, front_matter_head_end(before)) == head) return std::nullopt;
  const FrontMatterRead read = read_front_matter(after);
  if (read.bad_line > 0) return fmt::format("The front matter (line {})", read.bad_line);
  FrontMatterEntries shown;
  if (starts_front_matter(before))
    if (FrontMatterRead was = read_front_matter(before); was.bad_line == 0) shown = std::move(was.entries);
  for (const auto& [key, value] : read.entries) {
    if (browser_may_write_key(key)) continue;
    auto it = shown.find(key);
    if (it == shown.end() || it->second != value) return key;
  }
  return std::nullopt;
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
  const std::string after_text = with_plain_line_ends(text);
  const std::string before_text = with_plain_line_ends(before);
  const auto refuse = [&](const std::string& found) -> Status {
    LOG_WARN(kExpandedLog, "[files] a browser's {} in {} refused", found, what);
    return desktop_only_change(what.empty() ? found : fmt::format("{} in {}", found, what));
  };
  if (auto found = front_matter_refusal(after_text, before_text)) return refuse(*found);
  std::set<std::string_view> shown;
  const std::string_view was(before_text);
  for (const auto& line : shell_lines(was)) shown.insert(was.substr(line.begin, line.end - line.begin));
  const std::string_view now(after_text);
  for (const auto& line : shell_lines(now))
    if (!shown.contains(now.substr(line.begin, line.end - line.begin))) return refuse(line.shown);
  return {};
}

}  // namespace qd
