/*
 * Turns what git printed into the summary the interface shows, and writes or amends git's own text
 * formats where a query needs that. The parsers split NUL-separated output into entries;
 * build_git_summary joins line counts and status letters by path, and git_summary_to_json writes
 * out the result. A second group reads a configuration listing and derives from it a reduced
 * config file, the filter drivers that only the repository gives a program, and the submodule diff
 * format. The last group adds dirty submodules to finished output and renders untracked files as
 * diffs. Apart from read_untracked_file, the functions work only on their arguments and keep no
 * state between calls.
 */
#include "storage/workspace/git_summary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <map>
#include <set>

#include "util/fd.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

// The whole field must be a number that fits: "12" gives 12, while "-" (git's count for a binary
// file), "12x", an empty field and an overflowing number all give 0.
uint32_t count_or_zero(std::string_view field) {
  uint32_t n = 0;
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
  if (ec != std::errc() || ptr != field.data() + field.size()) return 0;
  return n;
}

// Folds the two status columns into one letter, and the order of the tests is the precedence: "AM"
// gives "A", "MD" gives "D", and a conflict such as "UU" falls through to "M". The lower-case "m"
// comes out only when the first column is blank, so "Mm" is "M".
std::string status_letter(char x, char y) {
  if (x == '?') return "?";
  if (x == ' ' && y == 'm') return "m";
  if (x == 'A' || y == 'A') return "A";
  if (x == 'D' || y == 'D') return "D";
  if (x == 'R' || y == 'R') return "R";
  return "M";
}

}  // namespace

namespace {

// The NUL-separated fields of a -z output, the last one ended by NUL too.
std::vector<std::string_view> nul_fields(std::string_view output) {
  // The fields are views into `output`, so its buffer must outlive them. An empty field between
  // two NULs is kept, since callers count positions, but the final NUL adds none: "a\0\0b\0" gives
  // "a", "" and "b". A last field without its NUL is kept too.
  std::vector<std::string_view> fields;
  while (!output.empty()) {
    const size_t end = output.find('\0');
    fields.push_back(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
  }
  return fields;
}

// The text after the `n`th blank, or none.
std::optional<std::string_view> after_fields(std::string_view entry, int n) {
  // Only the first `n` blanks separate fields, so blanks in the path stay in it: with n = 2, "x y
  // my file" gives "my file".
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    pos = entry.find(' ', pos);
    if (pos == std::string_view::npos) return std::nullopt;
    ++pos;
  }
  return entry.substr(pos);
}

}  // namespace

// Entries come out in git's order. Headers other than the branch name and the commit, and any
// other kind of record, match no case and are skipped.
GitStatusListing parse_git_status_v2(std::string_view output) {
  GitStatusListing listing;
  const auto fields = nul_fields(output);
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string_view f = fields[i];
    if (f.starts_with("# branch.head ")) {
      const std::string_view name = f.substr(14);
      listing.branch = name == "(detached)" ? std::string() : std::string(name);
      continue;
    }
    if (f.starts_with("# branch.oid ")) {
      const std::string_view oid = f.substr(13);
      listing.head = oid == "(initial)" ? std::string() : std::string(oid);
      continue;
    }
    if (f.starts_with("? ")) {
      listing.entries.push_back({std::string(f.substr(2)), '?', '?'});
      continue;
    }
    // "1 XY sub mH mI mW hH hI path", "2 ... Xscore path" then the old path, "u XY sub m1 m2 m3 mW h1 h2 h3 path".
    const int before_path = f.starts_with("1 ") ? 8 : f.starts_with("2 ") ? 9 : f.starts_with("u ") ? 10 : 0;
    // The length test also makes the reads of f[2] and f[3] below valid.
    if (before_path == 0 || f.size() < 4) continue;
    // The old path of a rename is a field of its own and must be skipped before anything can leave
    // this iteration. Otherwise the next round would read it as an entry, and an old path starting
    // with "? " would be listed as untracked.
    if (f[0] == '2') ++i;  // the old path
    auto path = after_fields(f, before_path);
    if (!path) continue;
    // The v2 format marks an unchanged side with a dot where the short format has a blank; the
    // status letters are chosen from the blank form.
    const auto side = [](char c) { return c == '.' ? ' ' : c; };
    listing.entries.push_back({std::string(*path), side(f[2]), side(f[3])});
  }
  return listing;
}

std::vector<GitNumstatEntry> parse_git_numstat_z(std::string_view output) {
  std::vector<GitNumstatEntry> entries;
  const auto fields = nul_fields(output);
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string_view f = fields[i];
    const size_t tab1 = f.find('\t');
    // Only the first two tabs separate fields, so a tab inside the path stays part of it. A field
    // with fewer than two tabs is not a count line and is passed over.
    const size_t tab2 = tab1 == std::string_view::npos ? tab1 : f.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    GitNumstatEntry e;
    e.insertions = count_or_zero(f.substr(0, tab1));
    e.deletions = count_or_zero(f.substr(tab1 + 1, tab2 - tab1 - 1));
    e.path = f.substr(tab2 + 1);
    // A rename: an empty path, then the old and the new one.
    if (e.path.empty()) {
      // For "3\t1\t\0old\0new\0" the counts are at i, the old path at i + 1 and the new one at i +
      // 2. Output cut off before the new path drops the entry; otherwise i moves past both names
      // so that neither is parsed as a count line.
      if (i + 2 >= fields.size()) break;
      e.path = fields[i + 2];
      i += 2;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

GitSummary build_git_summary(std::string branch, const std::vector<GitNumstatEntry>& numstat,
                             const std::vector<GitStatusEntry>& status) {
  // The map finds a letter by path, while `order` remembers where each path first appeared,
  // because the map would sort them. For a repeated path the last letter wins and the first
  // position stays.
  std::map<std::string, std::string> letters;
  std::vector<std::string> order;
  for (const auto& e : status) {
    auto [it, inserted] = letters.insert_or_assign(e.path, status_letter(e.x, e.y));
    if (inserted) order.push_back(it->first);
  }
  GitSummary summary;
  summary.branch = std::move(branch);
  // Holds the paths that already have a row, so an untracked path that also has line counts gets
  // no second one.
  std::set<std::string> listed;
  for (const auto& e : numstat) {
    auto known = letters.find(e.path);
    summary.files.push_back({e.path, known == letters.end() ? "M" : known->second, e.insertions, e.deletions});
    summary.total_insertions += e.insertions;
    summary.total_deletions += e.deletions;
    listed.insert(e.path);
  }
  for (const auto& path : order) {
    // Only "?" paths are added here. A tracked path that has a status but no line counts gets no
    // row.
    if (letters[path] != "?" || listed.contains(path)) continue;
    summary.files.push_back({path, "?", 0, 0});
    listed.insert(path);
  }
  // Taken after both loops so that it includes the untracked rows; these add nothing to the line
  // totals.
  summary.total_files = static_cast<uint32_t>(summary.files.size());
  return summary;
}

// `common` moves only at a "/", so a partly matching name does not count as shared: from "src/",
// the path "src2/x" becomes "../src2/x". From "src/b/", the path "src/a/x.c" shares "src/" (common
// = 4), climbs once for "b/" and becomes "../a/x.c".
std::string path_from_folder(std::string_view path, std::string_view prefix) {
  size_t common = 0;
  // The longest run of whole folders the two share.
  for (size_t i = 0; i < prefix.size() && i < path.size() && prefix[i] == path[i]; ++i)
    if (prefix[i] == '/') common = i + 1;
  std::string out;
  for (size_t i = common; i < prefix.size(); ++i)
    if (prefix[i] == '/') out += "../";
  out.append(path.substr(common));
  return out;
}

// The totals are copied from the summary, not added up from the rows, so code that changes `files`
// after build_git_summary must adjust them as well.
OJson git_summary_to_json(const GitSummary& summary) {
  OJson files = OJson::array();
  for (const auto& f : summary.files) {
    OJson row;
    row["path"] = f.path;
    row["status"] = f.status;
    row["insertions"] = f.insertions;
    row["deletions"] = f.deletions;
    files.push_back(std::move(row));
  }
  OJson out;
  out["branch"] = summary.branch;
  out["files"] = std::move(files);
  out["total_files"] = summary.total_files;
  out["total_insertions"] = summary.total_insertions;
  out["total_deletions"] = summary.total_deletions;
  if (!summary.skipped_filters.empty()) out["skipped_filters"] = summary.skipped_filters;
  if (!summary.error.empty()) out["error"] = summary.error;
  return out;
}

namespace {

// Settings from the command line count as the user's. Any scope not named here, such as "local" or
// "worktree", counts as the repository's.
bool users_scope(std::string_view scope) { return scope == "system" || scope == "global" || scope == "command"; }

// The repository's settings git reads in a query: those that say how the repository is stored (its
// format and extensions, the index, sparse checkouts), how the work tree's files compare (file modes,
// links, case, line endings, stat data, the attributes file) and how a status or a diff is printed. It is a list of what is
// kept, so a setting a newer git adds, and every setting that names a program, a hook, a filter, a
// work tree or a remote, is left out. A worktree's own configuration is written into the same file.
constexpr std::string_view kSnapshotKeys[] = {
    "core.repositoryformatversion", "core.filemode", "core.symlinks", "core.ignorecase", "core.precomposeunicode",
    "core.protecthfs", "core.protectntfs", "core.trustctime", "core.checkstat", "core.quotepath", "core.eol",
    "core.autocrlf", "core.safecrlf", "core.bigfilethreshold", "core.abbrev", "core.sparsecheckout",
    "core.sparsecheckoutcone", "core.splitindex", "core.commitgraph", "core.multipackindex", "core.excludesfile",
    "core.whitespace", "core.checkroundtripencoding", "core.attributesfile", "diff.wordregex", "core.warnambiguousrefs", "index.version", "index.sparse",
    "index.skiphash", "index.threads", "index.recordendofindexentries", "index.recordoffsettable", "status.relativepaths",
    "status.showuntrackedfiles", "status.renames", "status.renamelimit", "diff.renames", "diff.renamelimit",
    "diff.algorithm", "diff.indentheuristic", "diff.mnemonicprefix", "diff.noprefix", "diff.srcprefix",
    "diff.dstprefix", "diff.relative", "diff.context", "diff.interhunkcontext", "diff.suppressblankempty",
    "diff.submodule", "diff.orderfile", "i18n.commitencoding", "i18n.logoutputencoding", "submodule.active"};
// Per remote, submodule or diff driver: a partial clone's remote is known by these, a submodule by these;
// a diff driver's settings that name no program (a file marked binary, a language's hunk headers and
// words).
constexpr std::string_view kSnapshotNamedKeys[] = {"remote.promisor", "remote.partialclonefilter", "submodule.active",
                                                   "submodule.ignore", "diff.binary", "diff.xfuncname",
                                                   "diff.funcname", "diff.wordregex"};

// Keys are compared exactly, in the lower case in which git lists section and setting names.
bool kept_in_snapshot(std::string_view key) {
  // The worktree's settings are already merged into the snapshot. With this extension kept, git
  // would look for a separate worktree configuration file again.
  if (key.starts_with("extensions.")) return key != "extensions.worktreeconfig";
  if (std::find(std::begin(kSnapshotKeys), std::end(kSnapshotKeys), key) != std::end(kSnapshotKeys)) return true;
  const size_t first = key.find('.');
  const size_t last = key.rfind('.');
  // One dot, or none, means there is no name in the middle, and such keys were settled by the list
  // above.
  if (first == last) return false;
  // Cuts out the name between the first and the last dot, which may hold dots itself:
  // "remote.origin.promisor" becomes "remote.promisor", and "submodule.libs/a.b.active" becomes
  // "submodule.active".
  const std::string general = std::string(key.substr(0, first)) + std::string(key.substr(last));
  return std::find(std::begin(kSnapshotNamedKeys), std::end(kSnapshotNamedKeys), general) !=
         std::end(kSnapshotNamedKeys);
}

// Inside quotes, blanks at either end of a value and the characters "#" and ";" belong to the
// text; unquoted, git would trim the blanks and start a comment at the others.
std::string config_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

constexpr std::string_view kFilterPrograms[] = {"clean", "smudge", "process"};

// "filter.<name>.<setting>" -> name, when the setting is a program.
std::optional<std::string> filter_driver(std::string_view key) {
  const size_t last = key.rfind('.');
  // "filter." is seven characters long, so a last dot at 7 or before leaves no driver name:
  // "filter.clean" gives none. In "filter.lfs.clean" the last dot is at 10, and the three
  // characters from 7 are "lfs".
  if (!key.starts_with("filter.") || last <= 7) return std::nullopt;
  if (std::find(std::begin(kFilterPrograms), std::end(kFilterPrograms), key.substr(last + 1)) ==
      std::end(kFilterPrograms))
    return std::nullopt;
  return std::string(key.substr(7, last - 7));
}

// The bytes are read as unsigned: as signed values, those of UTF-8 letters would be negative, pass
// the test for control characters and force quotes.
bool needs_quotes(std::string_view path, bool quote_space) {
  for (unsigned char c : path)
    if (c < 0x20 || c == '"' || c == '\\' || c == 0x7f || (quote_space && c == ' ')) return true;
  return false;
}

// The path of a short status line ("XY path", "XY old -> new"): the new one, as printed.
std::string_view status_line_path(std::string_view line) {
  // Skips the two status columns and the blank after them. The line must have at least three
  // characters, or substr throws; callers test the length first.
  std::string_view path = line.substr(3);
  if (auto arrow = path.find(" -> "); arrow != std::string_view::npos) path = path.substr(arrow + 4);
  return path;
}

// The path a diff section is about: the first path of "diff --git a/<path> b/<path>" (quoted or not), or
// the path of "Submodule <path> <commits>:"; empty when the form is another (no prefixes).
std::string diff_section_path(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.starts_with("Submodule ")) {
    line.remove_prefix(10);
    const size_t space = line.rfind(' ');
    if (space == std::string_view::npos) return {};
    std::string_view path = line.substr(0, space);
    // The form "Submodule libs/a contains modified content" has no commits at its end. Cutting at
    // the last blank leaves "libs/a contains modified", so the note is removed here.
    if (const size_t note = path.find(" contains "); note != std::string_view::npos) path = path.substr(0, note);
    return git_unquoted_path(path);
  }
  // Callers pass only the two kinds of header line, so what remains starts with "diff --git ",
  // eleven characters.
  line.remove_prefix(11);
  std::string first;
  if (line.starts_with('"')) {
    // Starts after the opening quote and steps over a backslash together with the character it
    // escapes, so that an escaped quote does not end the path.
    size_t end = 1;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    first = git_unquoted_path(line.substr(0, end + 1));
  } else {
    const size_t b = line.find(" b/");
    if (b == std::string_view::npos) return {};
    first = line.substr(0, b);
  }
  return first.starts_with("a/") ? first.substr(2) : std::string();
}

// Each line gets its newline back, the last one included, even if the text had none there. No
// lines give an empty text.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Inserts `line` before the first line that `comes_after` says is later, or at the end.
template <class Later>
void insert_in_order(std::vector<std::string>& lines, std::string line, Later comes_after) {
  // This keeps the order only if the lines are already sorted the way `comes_after` judges them.
  auto at = std::find_if(lines.begin(), lines.end(), comes_after);
  lines.insert(at, std::move(line));
}

}  // namespace

std::vector<GitConfigEntry> parse_git_config_listing(std::string_view listing) {
  std::vector<GitConfigEntry> entries;
  const auto fields = nul_fields(listing);
  // Each setting takes three fields: scope, origin, and the key with its value. An incomplete
  // group at the end is dropped.
  for (size_t i = 0; i + 2 < fields.size(); i += 3) {
    GitConfigEntry e;
    e.scope = fields[i];
    const std::string_view origin = fields[i + 1];
    if (origin.starts_with("file:")) e.origin = origin.substr(5);
    const std::string_view entry = fields[i + 2];
    const size_t nl = entry.find('\n');
    e.key = entry.substr(0, nl);
    // Only the first newline separates key from value, so a value may span lines. "key\n" gives an
    // empty value, while "key" alone gives none, and git reads the two differently.
    if (nl != std::string_view::npos) e.value = std::string(entry.substr(nl + 1));
    entries.push_back(std::move(e));
  }
  return entries;
}

// Each setting gets a section header of its own, so the listing's order is kept and a later
// setting still overrides an earlier one. "remote.origin.promisor" set to "true" is written as
// [remote "origin"] followed by promisor = "true".
std::string repository_config_snapshot(const std::vector<GitConfigEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (users_scope(e.scope) || !kept_in_snapshot(e.key)) continue;
    const size_t first = e.key.find('.');
    const size_t last = e.key.rfind('.');
    out += "[" + e.key.substr(0, first);
    if (first != last) out += " " + config_quoted(e.key.substr(first + 1, last - first - 1));
    out += "]\n\t" + e.key.substr(last + 1);
    // A key without a value means true to git and must stay without "=", since an empty value
    // would read as false.
    if (e.value) out += " = " + config_quoted(*e.value);
    out += "\n";
  }
  return out;
}

std::vector<std::string> repository_only_filters(const std::vector<GitConfigEntry>& entries) {
  std::set<std::string> repository, users;
  for (const auto& e : entries) {
    auto driver = filter_driver(e.key);
    // An empty value names no program, so it does not make the driver count as defined on either
    // side.
    if (!driver || !e.value || e.value->empty()) continue;
    (users_scope(e.scope) ? users : repository).insert(*driver);
  }
  std::vector<std::string> only;
  // set_difference needs both ranges sorted, which the sets ensure. The result is sorted too and
  // names each driver once, even if it has several programs.
  std::set_difference(repository.begin(), repository.end(), users.begin(), users.end(), std::back_inserter(only));
  return only;
}

std::string submodule_diff_format(const std::vector<GitConfigEntry>& entries) {
  std::string format = "short";
  for (const auto& e : entries)
    if (e.key == "diff.submodule" && e.value) format = *e.value;
  return format;
}

// Works for a whole path, with any "a/" or "b/" already in front, because the quotes must enclose
// the prefix too.
std::string git_quoted_path(std::string_view path, bool quote_space) {
  if (!needs_quotes(path, quote_space)) return std::string(path);
  std::string out = "\"";
  for (unsigned char c : path) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // Always three octal digits, so a digit that follows in the path cannot be taken for part
        // of the code: byte 0x01 followed by "7" is written \0017. The reverse function reads
        // exactly three.
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\{:03o}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string git_unquoted_path(std::string_view printed) {
  // Text not enclosed in quotes was printed as it is, so a backslash in it is left alone.
  if (printed.size() < 2 || printed.front() != '"' || printed.back() != '"') return std::string(printed);
  printed = printed.substr(1, printed.size() - 2);
  std::string out;
  for (size_t i = 0; i < printed.size(); ++i) {
    if (printed[i] != '\\' || i + 1 == printed.size()) {
      out += printed[i];
      continue;
    }
    const char c = printed[++i];
    if (c >= '0' && c <= '7' && i + 2 < printed.size()) {
      // Each octal code gives one byte, so a letter that takes several bytes comes back piece by
      // piece: \303\251 gives 0xC3 and 0xA9, the UTF-8 form of "é".
      out += static_cast<char>(((c - '0') << 6) | ((printed[i + 1] - '0') << 3) | (printed[i + 2] - '0'));
      i += 2;
      continue;
    }
    constexpr std::string_view from = "abtnvfr", to = "\a\b\t\n\v\f\r";
    // The two strings correspond position by position. A character not in `from`, such as a quote
    // or a backslash, stands for itself.
    const size_t k = from.find(c);
    out += k == std::string_view::npos ? c : to[k];
  }
  return out;
}

std::string with_dirty_submodules_status(std::string_view short_status, const std::vector<DirtySubmodule>& subs) {
  std::vector<std::string> lines;
  for (auto line : split_lines(short_status)) lines.emplace_back(line);
  for (const auto& sub : subs) {
    // Compared in printed form, with the short status's quotes around a path that has a blank,
    // because the existing lines are searched as git wrote them.
    const std::string path = git_quoted_path(sub.path, true);
    const char mark = sub.modified ? 'm' : '?';
    auto same = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.size() > 3 && !l.starts_with("??") && status_line_path(l) == path;
    });
    if (same != lines.end()) {
      // Only a blank work tree column is filled: "M  lib" becomes "Mm lib", while a second column
      // that already says something stays.
      if ((*same)[1] == ' ') (*same)[1] = mark;
      continue;
    }
    // Git lists untracked and ignored paths after the tracked ones, so the new line goes before
    // the first of those, or before the first greater path. Paths are compared unquoted, since a
    // leading quote would change the order.
    insert_in_order(lines, fmt::format(" {} {}", mark, path), [&](const std::string& l) {
      return l.starts_with("??") || l.starts_with("!!") || (l.size() > 3 && git_unquoted_path(status_line_path(l)) > sub.path);
    });
  }
  return joined_lines(lines);
}

std::string with_dirty_submodules_numstat(std::string_view numstat, const std::vector<DirtySubmodule>& subs) {
  std::vector<std::string> lines;
  for (auto line : split_lines(numstat)) lines.emplace_back(line);
  const auto path_of = [](const std::string& l) {
    // With no tab at all, the inner find gives npos, adding 1 wraps it to 0, and the outer find
    // fails as well; such a line has an empty path.
    const size_t tab = l.find('\t', l.find('\t') + 1);
    return tab == std::string::npos ? std::string() : git_unquoted_path(std::string_view(l).substr(tab + 1));
  };
  for (const auto& sub : subs) {
    if (!sub.modified) continue;
    // A submodule whose commit also changed already has a count line from git and must not get a
    // second.
    if (std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return path_of(l) == sub.path; })) continue;
    insert_in_order(lines, "0\t0\t" + git_quoted_path(sub.path, false),
                    [&](const std::string& l) { return path_of(l) > sub.path; });
  }
  return joined_lines(lines);
}

std::string with_dirty_submodules_diff(std::string_view diff, const std::vector<DirtySubmodule>& subs, bool log_format) {
  // Sections: a file's diff from its "diff --git" line, or a submodule's log from its "Submodule" line,
  // in git's order of paths.
  struct Section {
    std::string text;
    std::string path;
    bool log = false;
  };
  std::vector<Section> sections;
  for (size_t pos = 0; pos < diff.size();) {
    size_t eol = diff.find('\n', pos);
    // The newline stays with its line, so joining the sections again gives back the input byte for
    // byte.
    eol = eol == std::string_view::npos ? diff.size() : eol + 1;
    const std::string_view line = diff.substr(pos, eol - pos);
    const bool header = line.starts_with("diff --git ") || line.starts_with("Submodule ");
    // Text before the first header goes into a section without a path, so it is passed on
    // unchanged.
    if (header || sections.empty()) sections.push_back({"", header ? diff_section_path(line) : std::string(), line.starts_with("Submodule ")});
    sections.back().text += line;
    pos = eol;
  }
  for (const auto& sub : subs) {
    if (!sub.modified) continue;
    const std::string path = git_quoted_path(sub.path, false);
    auto same = std::find_if(sections.begin(), sections.end(),
                             [&](const Section& s) { return s.path == sub.path && s.log == log_format; });
    if (same != sections.end() && log_format) {
      // The note goes before the section's own "Submodule" line, ahead of the list of commits.
      same->text.insert(0, "Submodule " + path + " contains modified content\n");
      continue;
    }
    // The submodule's commit changed: its new commit is the dirty one.
    if (same != sections.end()) {
      const size_t plus = same->text.find("\n+Subproject commit ");
      // A removed submodule has no such line, so there is nothing to mark.
      if (plus == std::string::npos) continue;
      // `plus` is at the newline before the "+" line, so the search for that line's end must start
      // one further on.
      size_t eol = same->text.find('\n', plus + 1);
      if (eol == std::string::npos) eol = same->text.size();
      // The test for the ending keeps a commit that is already marked from getting the suffix
      // twice.
      if (!std::string_view(same->text).substr(plus, eol - plus).ends_with("-dirty")) same->text.insert(eol, "-dirty");
      continue;
    }
    // Git showed no change for this submodule, so its commit is the same on both sides and only
    // the "-dirty" ending makes the lines differ.
    Section added{log_format ? "Submodule " + path + " contains modified content\n"
                             : fmt::format("diff --git {0} {1}\n--- {0}\n+++ {1}\n@@ -1 +1 @@\n-Subproject commit {2}\n"
                                           "+Subproject commit {2}-dirty\n",
                                           git_quoted_path("a/" + sub.path, false), git_quoted_path("b/" + sub.path, false),
                                           sub.head),
                  sub.path, log_format};
    auto at = std::find_if(sections.begin(), sections.end(), [&](const Section& s) { return s.path > sub.path; });
    sections.insert(at, std::move(added));
  }
  std::string out;
  for (const auto& s : sections) out += s.text;
  return out;
}

std::optional<UntrackedFile> read_untracked_file(const std::filesystem::path& path) {
  UntrackedFile file;
  // O_NONBLOCK keeps the open from waiting on a named pipe that has no writer. With O_NOFOLLOW a
  // symbolic link fails with ELOOP, and that error leads to the branch that reads the link's
  // target.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) {
    if (errno != ELOOP) return std::nullopt;
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    // readlink writes no ending NUL and returns the length, so the buffer is cut to it.
    target.resize(static_cast<size_t>(n));
    file.content = std::move(target);
    file.link = true;
    return file;
  }
  struct stat st {};
  // Asks the open descriptor rather than the path, so the type, mode and size belong to the very
  // file that is read below, even if the path is replaced meanwhile.
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  file.executable = (st.st_mode & S_IXUSR) != 0;
  if (static_cast<uint64_t>(st.st_size) > kUntrackedFileLimit) {
    file.too_large = true;
    return file;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    file.content.append(buf, static_cast<size_t>(n));
    // Checked again while reading because the file can grow after fstat. A file of exactly the
    // limit is still accepted, and the content never exceeds the limit by more than one buffer.
    if (file.content.size() > kUntrackedFileLimit) {
      file.content.clear();
      file.too_large = true;
      return file;
    }
  }
  file.binary = std::string_view(file.content).substr(0, 8000).find('\0') != std::string_view::npos;
  return file;
}

uint32_t added_line_count(const UntrackedFile& file) {
  if (file.binary || file.too_large || file.content.empty()) return 0;
  // A last line without a newline counts as well: "a\nb" has one newline and gives 2, and "a\nb\n"
  // also gives 2. Empty content has returned above, so back() has a character to read.
  const auto newlines = std::count(file.content.begin(), file.content.end(), '\n');
  return static_cast<uint32_t>(newlines + (file.content.back() == '\n' ? 0 : 1));
}

std::string new_file_diff(std::string_view path, const UntrackedFile& file) {
  const std::string a = git_quoted_path(fmt::format("a/{}", path), false);
  const std::string b = git_quoted_path(fmt::format("b/{}", path), false);
  std::string out = fmt::format("diff --git {} {}\nnew file mode {}\n", a, b,
                                file.link ? "120000" : file.executable ? "100755" : "100644");
  // An empty file has only the header lines. One that is too large also has empty content, so it
  // is excluded here and reported as binary below.
  if (file.content.empty() && !file.too_large) return out;
  if (file.binary || file.too_large) return out + fmt::format("Binary files /dev/null and {} differ\n", b);
  const uint32_t lines = added_line_count(file);
  // A hunk header leaves out a count of 1: one line gives "+1", three lines give "+1,3".
  out += fmt::format("--- /dev/null\n+++ {}\n@@ -0,0 +1{} @@\n", b, lines == 1 ? "" : fmt::format(",{}", lines));
  for (size_t pos = 0; pos < file.content.size();) {
    size_t eol = file.content.find('\n', pos);
    const bool last = eol == std::string::npos;
    if (last) eol = file.content.size();
    out += "+";
    out.append(file.content, pos, eol - pos);
    out += last ? "\n\\ No newline at end of file\n" : "\n";
    // After a last line without a newline this is one past the size, and after one with a newline
    // it equals the size; both end the loop without an extra "+" line.
    pos = eol + 1;
  }
  return out;
}

}  // namespace qd
