#pragma once
// Run search over the run index: one page of matching runs with facets over every indexed run, and
// the files one run touched.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "storage/run_index.hpp"
#include "storage/runs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

struct RunSearchFilters {
  std::optional<std::string> query;
  std::optional<std::vector<std::string>> projects;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<double> cost_min;
  std::optional<double> cost_max;
  std::optional<std::vector<RunStatus>> statuses;
  std::optional<bool> has_errors;
  std::optional<std::vector<std::string>> agents;
  std::optional<std::string> sort_by;
  std::optional<bool> sort_asc;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
};

// Reads filters from their camelCase object (or a 14-element array in declared order).
Result<RunSearchFilters> parse_run_search_filters(const Json& v);

// The record of search_runs: the filters keep their camelCase keys on both roads.
struct SearchRunsArgs {
  RunSearchFilters filters;
  template <class V>
  void visit(V& v) {
    v.record("filters", filters, parse_run_search_filters);
  }
};

namespace cmd {
// The reply {results, facets, totalMatching, matchingCost, matchingCostComplete} over the given index
// entries: the last two add up the cost of the runs the filters kept.
OJson search_run_index(const std::vector<RunIndexEntry>& entries, const RunSearchFilters& filters);
// The files the run touched, in index order ("Run not found: {}").
Result<std::vector<std::string>> run_files(const std::vector<RunIndexEntry>& entries, std::string_view run_id);
}  // namespace cmd

// search_runs, get_run_files.
std::span<const CommandSpec> history_commands();

}  // namespace qd
