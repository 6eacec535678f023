#include "storage/workspace/git_summary.hpp"

#include <charconv>
#include <map>
#include <set>

#include "util/text.hpp"

namespace qd {

namespace {

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

uint32_t count_or_zero(std::string_view field) {
  uint32_t n = 0;
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
  if (ec != std::errc() || ptr != field.data() + field.size()) return 0;
  return n;
}

std::string status_letter(char x, char y) {
  if (x == '?') return "?";
  if (x == 'A' || y == 'A') return "A";
  if (x == 'D' || y == 'D') return "D";
  if (x == 'R' || y == 'R') return "R";
  return "M";
}

}  // namespace

GitSummary build_git_summary(std::string branch, std::string_view numstat, std::string_view short_status) {
  std::map<std::string, std::string> letters;
  std::vector<std::string> order;
  for (auto line : split_lines(short_status)) {
    if (line.size() < 4) continue;
    std::string_view path = trim_space(line.substr(3));
    if (auto arrow = path.find(" -> "); arrow != std::string_view::npos) path = path.substr(arrow + 4);
    auto [it, inserted] = letters.insert_or_assign(std::string(path), status_letter(line[0], line[1]));
    if (inserted) order.push_back(it->first);
  }
  GitSummary summary;
  summary.branch = std::move(branch);
  std::set<std::string> listed;
  for (auto line : split_lines(numstat)) {
    auto tab1 = line.find('\t');
    if (tab1 == std::string_view::npos) continue;
    auto tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    GitFileStat stat;
    stat.insertions = count_or_zero(line.substr(0, tab1));
    stat.deletions = count_or_zero(line.substr(tab1 + 1, tab2 - tab1 - 1));
    auto rest = line.substr(tab2 + 1);
    stat.path = std::string(rest.substr(0, rest.find('\t')));
    auto known = letters.find(stat.path);
    stat.status = known == letters.end() ? "M" : known->second;
    summary.total_insertions += stat.insertions;
    summary.total_deletions += stat.deletions;
    listed.insert(stat.path);
    summary.files.push_back(std::move(stat));
  }
  for (const auto& path : order) {
    if (letters[path] != "?" || listed.contains(path)) continue;
    summary.files.push_back({path, "?", 0, 0});
    listed.insert(path);
  }
  summary.total_files = static_cast<uint32_t>(summary.files.size());
  return summary;
}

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
  return out;
}

}  // namespace qd
