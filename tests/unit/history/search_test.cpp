// Run search over index entries: filters, facets, sorting and paging.
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/history.hpp"

namespace qd::test {
namespace {

RunIndexEntry entry(std::string id, std::string cwd, std::string started, double cost, bool cost_available = true) {
  RunIndexEntry e;
  e.run_id = std::move(id);
  e.cwd = std::move(cwd);
  e.started_at = std::move(started);
  e.total_cost_usd = cost;
  e.cost_available = cost_available;
  return e;
}

// Collects the run ids in reply order, so one comparison checks a case's filter, sorting and
// paging together.
std::vector<std::string> ids(const OJson& reply) {
  std::vector<std::string> out;
  for (const auto& hit : reply["results"]) out.push_back(hit["runId"].get<std::string>());
  return out;
}

// A filter that does not parse fails the test here; the default filters returned in its place let
// the remaining cases still run.
RunSearchFilters filters(const Json& v) {
  auto f = parse_run_search_filters(v);
  EXPECT_TRUE(f.ok()) << f.error();
  return f ? *f : RunSearchFilters{};
}

// The time zone is fixed first because a filter date without a time names a whole day: 2025-03-03
// must hold b at 01:30Z, but neither c at 22:10Z the day before nor d at the next midnight.
TEST(RunSearch, FiltersSortsAndPages) {
  ::setenv("TZ", "UTC", 1);
  // The offsets make text order and time order differ: c has the later text, yet b starts 3 hours
  // 20 minutes after it. Among the folders, b lies below /a/b, c only shares its first letters,
  // and d writes the same path with backslashes.
  std::vector<RunIndexEntry> index = {
      entry("a", "/a/b", "2025-03-01T10:00:00.000Z", 1.5),
      entry("b", "/a/b/c", "2025-03-02T23:30:00.000-02:00", 0.5),  // 2025-03-03T01:30Z
      entry("c", "/a/bc", "2025-03-03T00:10:00.000+02:00", 0, false),  // 2025-03-02T22:10Z
      entry("d", "\\a\\b", "2025-03-04T00:00:00.000Z", 3),
  };
  index[0].prompt_preview = "Fix the LOGIN page";
  index[1].files_touched = {"/src/Parser.cpp"};
  index[2].tools_used = {"Bash"};
  index[3].name = "deploy";

  // Without a sort the newest run comes first. One matching query word is enough, whatever its
  // case, but tool names are not searched, so "bash" finds nothing while the tools filter finds c.
  // A cost bound, even 0, drops c, whose cost is unavailable; sorting by cost keeps it as 0.
  struct Case {
    Json filters;
    std::vector<std::string> expected;
  } cases[] = {
      {Json::object(), {"d", "b", "c", "a"}},
      {{{"query", "   "}}, {"d", "b", "c", "a"}},
      {{{"query", "login parser"}}, {"b", "a"}},
      {{{"query", "bash"}}, {}},
      {{{"projects", {"/a/b/"}}}, {"d", "b", "a"}},
      {{{"tools", {"Bash"}}}, {"c"}},
      {{{"dateFrom", "2025-03-03"}, {"dateTo", "2025-03-03"}}, {"b"}},
      {{{"dateFrom", "2025-03-02T23:00:00Z"}}, {"d", "b"}},
      {{{"costMin", 0}}, {"d", "b", "a"}},
      {{{"costMin", 1}, {"costMax", 2}}, {"a"}},
      {{{"sortBy", "cost"}, {"sortAsc", true}}, {"c", "b", "a", "d"}},
      {{{"limit", 2u}, {"offset", 1u}}, {"b", "c"}},
      {{{"limit", 0u}}, {}},
      {{{"offset", 9u}}, {}},
  };
  for (const auto& c : cases) {
    auto reply = cmd::search_run_index(index, filters(c.filters));
    EXPECT_EQ(ids(reply), c.expected) << c.filters.dump();
    EXPECT_EQ(reply["facets"]["totalRuns"], 4) << "facets cover every run";
  }
  auto all = cmd::search_run_index(index, filters(Json::object()));
  EXPECT_EQ(all["totalMatching"], 4);
  // The 0 of c is no known cost and stays out of the range, which therefore starts at b's 0.5.
  EXPECT_EQ(all["facets"]["costRange"], OJson::array({0.5, 3.0}));
  EXPECT_EQ(all["facets"]["costComplete"], false);
  EXPECT_EQ(all["results"][0]["filesTouchedCount"], 0);

  auto empty = cmd::search_run_index({}, filters(Json::object()));
  // Comparing the dumped text also fixes the member order and the form of the numbers, such as 0.0
  // for a total of nothing.
  EXPECT_EQ(dump_compact(empty),
            R"({"results":[],"facets":{"projects":[],"tools":[],"agents":[],"costRange":[0.0,0.0],"dateRange":["",""],"totalRuns":0,"totalCost":0.0,"costComplete":true},"totalMatching":0,"matchingCost":0.0,"matchingCostComplete":true})");

  // The total of the runs a filter keeps, whole pages or not; the facets' total stays every run's.
  const struct {
    Json filters;
    double cost;
    bool complete;
  } totals[] = {
      {Json::object(), 5.0, false},
      {{{"projects", {"/a/b/"}}}, 5.0, true},
      {{{"projects", {"/a/b/"}}, {"limit", 1u}}, 5.0, true},
      {{{"tools", {"Bash"}}}, 0.0, false},
      {{{"query", "nothing like it"}}, 0.0, true},
  };
  // All runs give 1.5 + 0.5 + 0 + 3 = 5, incomplete because of c. The project filter drops c, so
  // the same 5 is complete, and a filter that keeps no run gives a complete 0.
  for (const auto& t : totals) {
    auto reply = cmd::search_run_index(index, filters(t.filters));
    EXPECT_DOUBLE_EQ(reply["matchingCost"].get<double>(), t.cost) << t.filters.dump();
    EXPECT_EQ(reply["matchingCostComplete"], t.complete) << t.filters.dump();
    EXPECT_DOUBLE_EQ(reply["facets"]["totalCost"].get<double>(), 5.0) << t.filters.dump();
  }

  for (const auto& [bad, error] : std::vector<std::pair<Json, std::string>>{
           {{{"statuses", {"paused"}}}, "unknown variant `paused`"},
           {{{"limit", -1}}, "invalid value"},
           {{{"limit", 1.5}}, "invalid type"},
           {Json::array({1}), "invalid length 1"}}) {
    auto r = parse_run_search_filters(bad);
    EXPECT_TRUE(!r.ok() && r.error().find(error) != std::string::npos) << bad.dump() << ": " << (r ? "" : r.error());
  }
}

}  // namespace
}  // namespace qd::test
