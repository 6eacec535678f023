#pragma once
// The repository summary of the interface (branch, changed files with line counts) built from the
// output of `git status --short` and `git diff --numstat HEAD`; pure text in, record out.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace qd {

struct GitFileStat {
  std::string path;
  std::string status;  // "A", "D", "R", "M" or "?"
  uint32_t insertions = 0;
  uint32_t deletions = 0;
};

struct GitSummary {
  std::string branch;
  std::vector<GitFileStat> files;
  uint32_t total_files = 0;
  uint32_t total_insertions = 0;
  uint32_t total_deletions = 0;
};

// The line-count entries in their order, their status from the short status, then the untracked
// paths that have no line counts.
GitSummary build_git_summary(std::string branch, std::string_view numstat, std::string_view short_status);
OJson git_summary_to_json(const GitSummary& summary);

}  // namespace qd
