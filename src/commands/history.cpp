// Run search over the run index (filters, matching, facets) and the files one run touched.
#include "commands/history.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <map>
#include <unordered_map>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "commands/app_state.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "storage/run_index.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::history";
// The order is part of the contract: `parse_run_search_filters` also accepts a plain array and
// reads element i as the key at position i here. A new or moved key needs the same change in the
// member indexes and the length check there.
constexpr std::string_view kFilterKeys[] = {"query", "projects", "tools", "dateFrom", "dateTo", "costMin", "costMax",
                                            "statuses", "hasErrors", "agents", "sortBy", "sortAsc", "limit", "offset"};

// Decodes one optional filter. A missing key and an explicit null both leave `out` as it was, so
// the caller sees "no filter"; a value of the wrong type becomes an error that names the key.
template <class T>
Status read_opt(const Json* v, std::string_view key, std::optional<T>& out) {
  if (!v || v->is_null()) return {};
  auto r = decode_json<T>(*v);
  if (!r) return errf("{} for key `{}`", r.error(), key);
  out = std::move(*r);
  return {};
}

// Statuses arrive as text and are converted one by one; a single unknown one rejects the whole
// request instead of being dropped. An empty list gives a set but empty vector, which `passes`
// treats like no filter.
Status read_statuses(const Json* v, std::optional<std::vector<RunStatus>>& out) {
  std::optional<std::vector<std::string>> texts;
  if (auto st = read_opt(v, "statuses", texts); !st) return st;
  if (!texts) return {};
  out.emplace();
  for (const auto& t : *texts) {
    auto s = parse_run_status(t);
    if (!s)
      return errf("unknown variant `{}`, expected one of `pending`, `running`, `idle`, `completed`, `failed`, `stopped`",
                  t);
    out->push_back(*s);
  }
  return {};
}

// Lowercases through ICU, so letters outside ASCII fold too. The searched texts go through here
// and the terms get the same folding in `query_terms`, which makes the match ignore case.
std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size()))).toLower().toUTF8String(out);
  return out;
}

// Splits the query at Unicode white space and lowercases each piece. Runs of spaces give no empty
// terms, and a blank query gives no terms at all, which `passes` takes as no text filter.
std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(query.data(), int32_t(query.size())));
  icu::UnicodeString current;
  auto flush = [&] {
    if (current.isEmpty()) return;
    std::string out;
    current.toLower().toUTF8String(out);
    terms.push_back(std::move(out));
    current.remove();
  };
  for (int32_t i = 0; i < u.length();) {
    // Works on whole code points: one outside the basic plane takes two UTF-16 units, and
    // U16_LENGTH steps over both, so a surrogate pair is never split.
    UChar32 c = u.char32At(i);
    if (u_isUWhiteSpace(c)) flush();
    else current.append(c);
    i += U16_LENGTH(c);
  }
  // The last term has no white space after it to trigger a flush.
  flush();
  return terms;
}

// Brings both sides of the project comparison to one spelling: `C:\work\app\` becomes
// `C:/work/app`. The size check keeps a lone `/` from shrinking to nothing.
std::string normalise_project(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool is_bare_date(std::string_view s) {
  return s.size() == 10 && s[4] == '-' && s[7] == '-' &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

// The instant a date bound names: a timestamp as written, a bare date as that day's local midnight
// (the day after it for an upper bound, exclusive).
std::optional<SystemTime> bound_instant(std::string_view text, bool upper) {
  if (is_bare_date(text)) {
    // `tm` counts years from 1900 and months from 0. For an upper bound the day may run past the
    // month's end: 2024-01-31 gives day 32, which mktime normalises to 1 February.
    std::tm tm{};
    tm.tm_year = std::stoi(std::string(text.substr(0, 4))) - 1900;
    tm.tm_mon = std::stoi(std::string(text.substr(5, 2))) - 1;
    tm.tm_mday = std::stoi(std::string(text.substr(8, 2))) + (upper ? 1 : 0);
    // A negative value lets mktime work out whether daylight saving time applies on that day; 0
    // would force standard time and shift summer midnights by an hour.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == -1) return std::nullopt;
    return std::chrono::system_clock::from_time_t(t);
  }
  return parse_rfc3339(text);
}

// Compares instants when both the run's start and the bound can be parsed, so different offsets
// don't matter. If either can't be, the texts are compared instead, and the run is not dropped
// merely for being unparsable.
bool passes_dates(const RunIndexEntry& e, const RunSearchFilters& f) {
  auto started = parse_rfc3339(e.started_at);
  if (f.date_from) {
    auto from = bound_instant(*f.date_from, false);
    if (started && from) {
      if (*started < *from) return false;
    } else if (e.started_at < *f.date_from) {
      return false;
    }
  }
  if (f.date_to) {
    auto to = bound_instant(*f.date_to, true);
    bool bare = is_bare_date(*f.date_to);
    if (started && to) {
      // A bare upper date covers its whole day: for 2024-03-05 the bound is local midnight of
      // 2024-03-06, so a run at 23:59 on the 5th stays and one at that midnight goes. A full
      // timestamp is inclusive.
      if (bare ? *started >= *to : *started > *to) return false;
    } else if (std::string_view(e.started_at).substr(0, f.date_to->size()) > *f.date_to) {
      return false;
    }
  }
  return true;
}

// The filters are joined by AND, while the values inside one list are alternatives. A list that is
// present but empty restricts nothing.
bool passes(const RunIndexEntry& e, const RunSearchFilters& f, const std::vector<std::string>& terms) {
  if (!terms.empty()) {
    std::vector<std::string> texts = {lower(e.prompt_preview), lower(e.name.value_or("")), lower(e.cwd)};
    for (const auto& file : e.files_touched) texts.push_back(lower(file));
    // One term found in one text is enough: the query `fix parser` keeps a run whose prompt has
    // only `parser`. Terms match as substrings, not as whole words.
    bool any = false;
    for (const auto& term : terms)
      for (const auto& text : texts)
        if (text.find(term) != std::string::npos) any = true;
    if (!any) return false;
  }
  if (f.projects && !f.projects->empty()) {
    std::string cwd = normalise_project(e.cwd);
    bool any = false;
    for (const auto& p : *f.projects) {
      std::string project = normalise_project(p);
      // The character after the prefix must be a slash, so `/work/app` takes in `/work/app/src`
      // but not `/work/app2`.
      if (cwd == project || (cwd.starts_with(project) && cwd.size() > project.size() && cwd[project.size()] == '/'))
        any = true;
      // The root needs its own test: after the prefix `/` the next character of `/work` is `w`, so
      // the slash check above would refuse it.
      if (project == "/" && cwd.starts_with("/")) any = true;
    }
    if (!any) return false;
  }
  if (f.tools && !f.tools->empty()) {
    bool any = false;
    for (const auto& t : *f.tools)
      if (std::find(e.tools_used.begin(), e.tools_used.end(), t) != e.tools_used.end()) any = true;
    if (!any) return false;
  }
  if (!passes_dates(e, f)) return false;
  // Once either bound is set, a run without a known cost is dropped, even for a minimum of 0,
  // since its stored figure says nothing about what it cost.
  if (f.cost_min || f.cost_max) {
    if (!e.cost_available) return false;
    if (f.cost_min && e.total_cost_usd < *f.cost_min) return false;
    if (f.cost_max && e.total_cost_usd > *f.cost_max) return false;
  }
  if (f.statuses && !f.statuses->empty() &&
      std::find(f.statuses->begin(), f.statuses->end(), e.status) == f.statuses->end())
    return false;
  // False is a filter of its own: it keeps only the runs without errors. Only an absent value lets
  // both kinds through.
  if (f.has_errors && e.has_errors != *f.has_errors) return false;
  if (f.agents && !f.agents->empty() && std::find(f.agents->begin(), f.agents->end(), e.agent) == f.agents->end())
    return false;
  return true;
}

// One row of the result page. It carries just the number of touched files; the paths themselves
// come from `run_files`.
OJson hit(const RunIndexEntry& e) {
  return OJson{{"runId", e.run_id},
              {"cwd", e.cwd},
              {"agent", e.agent},
              {"model", text_or_null(e.model)},
              {"status", run_status_text(e.status)},
              {"startedAt", e.started_at},
              {"endedAt", text_or_null(e.ended_at)},
              {"name", text_or_null(e.name)},
              {"promptPreview", e.prompt_preview},
              {"toolsUsed", e.tools_used},
              {"toolCallCount", e.tool_call_count},
              {"filesTouchedCount", e.files_touched.size()},
              {"totalCostUsd", finite_or_null(e.total_cost_usd)},
              {"costAvailable", e.cost_available},
              {"inputTokens", e.input_tokens},
              {"outputTokens", e.output_tokens},
              {"durationMs", e.duration_ms},
              {"numTurns", e.num_turns},
              {"hasErrors", e.has_errors},
              {"errorSummary", text_or_null(e.error_summary)}};
}

// Orders values by falling count. The map hands them over sorted by name and the stable sort keeps
// that order among equals: a=1, b=3, c=1 comes out as b, a, c.
OJson facet_list(const std::map<std::string, uint64_t>& counts) {
  std::vector<std::pair<std::string, uint64_t>> items(counts.begin(), counts.end());
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  OJson out = OJson::array();
  for (const auto& [value, count] : items) out.push_back(OJson{{"value", value}, {"count", count}});
  return out;
}

// Only the query is logged, written as a JSON string so that quotes and line breaks in it are
// escaped and the entry stays on one line.
std::string debug_filters(const RunSearchFilters& f) { return dump_compact(Json(f.query.value_or(""))); }

// The run index, loaded on the blocking pool.
Task<Result<std::vector<RunIndexEntry>>> load_index(AppState& state) {
  std::optional<Result<std::vector<RunIndexEntry>>> index;
  try {
    // The optional is declared outside the try so that the result outlives it. An exception thrown
    // by the pool call becomes an error reply; a failure to load the index arrives as the inner
    // Result and is passed on unchanged.
    index = co_await run_blocking(state.runtime, [] { return std::optional(load_run_index()); });
  } catch (const std::exception& e) {
    co_return errf("Join error: {}", e.what());
  }
  co_return std::move(*index);
}

// Awaits only the loading of the index; filtering and sorting run in this coroutine after it
// resumes. `search_runs_method` moves both into its blocking work.
Task<Result<OJson>> search_runs_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<SearchRunsArgs>(args);
  if (!a) co_return a.err();
  LOG_DEBUG(kLog, "[history] search_runs: {}", debug_filters(a->filters));
  auto index = co_await load_index(state);
  if (!index) co_return index.err();
  OJson reply = cmd::search_run_index(*index, a->filters);
  LOG_DEBUG(kLog, "[history] search_runs: total={}, matching={}, returned={}", index->size(),
            reply["totalMatching"].get<uint64_t>(), reply["results"].size());
  co_return reply;
}

Task<Result<OJson>> get_run_files_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<RunIdArgs>(args);
  if (!a) co_return a.err();
  LOG_DEBUG(kLog, "[history] get_run_files: {}", a->run_id);
  auto index = co_await load_index(state);
  if (!index) co_return index.err();
  auto files = cmd::run_files(*index, a->run_id);
  if (!files) co_return files.err();
  co_return OJson(*files);
}

Task<Result<Json>> search_runs_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<SearchRunsArgs>(params);
  if (!a) co_return a.err();
  // The closure owns the filters, so the work needs nothing from this coroutine's frame while it
  // runs.
  auto work = [f = std::move(a->filters)]() -> Result<Json> {
    auto index = load_run_index();
    if (!index) return index.err();
    // `search_run_index` builds an OJson while this reply must be a Json; going through text
    // converts one to the other.
    return Json::parse(dump_compact(cmd::search_run_index(*index, f)));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> get_run_files_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RunIdArgs>(params);
  if (!a) co_return a.err();
  auto work = [id = std::move(a->run_id)]() -> Result<Json> {
    auto index = load_run_index();
    if (!index) return index.err();
    auto files = cmd::run_files(*index, id);
    if (!files) return files.err();
    return Json(*files);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

constexpr CommandSpec kHistoryCommands[] = {
    task_command<SearchRunsArgs>("search_runs", search_runs_cmd, search_runs_method),
    task_command<RunIdArgs>("get_run_files", get_run_files_cmd, get_run_files_method),
};

}  // namespace

// Accepts two shapes, an object read by key or an array read by position, and sends both through
// the same `member` lookup so that the decoding is written once.
Result<RunSearchFilters> parse_run_search_filters(const Json& v) {
  RunSearchFilters f;
  auto member = [&](size_t i) -> const Json* {
    if (v.is_array()) return &v[i];
    return json_member(v, kFilterKeys[i]);
  };
  if (v.is_array()) {
    // Has to come before any lookup: `member` indexes the array unchecked, and an element past the
    // end would be undefined behaviour. Unused positions are sent as null.
    if (v.size() != 14) return errf("invalid length {}, expected struct RunSearchFilters with 14 elements", v.size());
  } else {
    auto reader = RecordReader::open(v, "RunSearchFilters");
    if (!reader) return reader.err();
  }
  Status st;
  // The chain stops at the first failure and leaves it in `st`, so the reply reports the earliest
  // bad key in this order.
  if (!(st = read_opt(member(0), "query", f.query)) || !(st = read_opt(member(1), "projects", f.projects)) ||
      !(st = read_opt(member(2), "tools", f.tools)) || !(st = read_opt(member(3), "dateFrom", f.date_from)) ||
      !(st = read_opt(member(4), "dateTo", f.date_to)) || !(st = read_opt(member(5), "costMin", f.cost_min)) ||
      !(st = read_opt(member(6), "costMax", f.cost_max)) || !(st = read_statuses(member(7), f.statuses)) ||
      !(st = read_opt(member(8), "hasErrors", f.has_errors)) || !(st = read_opt(member(9), "agents", f.agents)) ||
      !(st = read_opt(member(10), "sortBy", f.sort_by)) || !(st = read_opt(member(11), "sortAsc", f.sort_asc)) ||
      !(st = read_opt(member(12), "limit", f.limit)) || !(st = read_opt(member(13), "offset", f.offset)))
    return st.err();
  return f;
}

namespace cmd {

// Facets are gathered over all entries before any filter applies, so the choices offered don't
// shrink as the user narrows the search. Then come filtering, sorting and cutting out the page.
OJson search_run_index(const std::vector<RunIndexEntry>& entries, const RunSearchFilters& f) {
  std::map<std::string, uint64_t> projects, tools, agents;
  // The range starts inverted so that the first known cost replaces both ends. The lower start is
  // the negated maximum because `numeric_limits<double>::min()` is the smallest positive normal
  // value.
  double cost_sum = 0, cost_min = std::numeric_limits<double>::max(), cost_max = -std::numeric_limits<double>::max();
  bool any_cost = false, cost_complete = true;
  std::string date_min, date_max;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Counted under the folder exactly as stored, without the normalisation that the project
    // filter applies.
    ++projects[e.cwd];
    for (const auto& t : e.tools_used) ++tools[t];
    ++agents[e.agent];
    if (e.cost_available) {
      any_cost = true;
      cost_sum += e.total_cost_usd;
      cost_min = std::min(cost_min, e.total_cost_usd);
      cost_max = std::max(cost_max, e.total_cost_usd);
    } else {
      cost_complete = false;
    }
    // The first entry seeds both ends; a default-constructed string sorts before other text, so
    // without that the minimum would never move. These are comparisons of text, not of instants.
    if (i == 0 || e.started_at < date_min) date_min = e.started_at;
    if (i == 0 || e.started_at > date_max) date_max = e.started_at;
  }
  OJson facets = {{"projects", facet_list(projects)},
                 {"tools", facet_list(tools)},
                 {"agents", facet_list(agents)},
                 {"costRange", any_cost ? OJson::array({finite_or_null(cost_min), finite_or_null(cost_max)}) : OJson::array({0.0, 0.0})},
                 {"dateRange", OJson::array({date_min, date_max})},
                 {"totalRuns", entries.size()},
                 {"totalCost", finite_or_null(cost_sum)},
                 {"costComplete", cost_complete}};

  std::vector<std::string> terms = f.query ? query_terms(*f.query) : std::vector<std::string>{};
  // Pointers avoid copying entries while sorting; they stay valid because `entries` is not changed
  // during the call.
  std::vector<const RunIndexEntry*> matching;
  for (const auto& e : entries)
    if (passes(e, f, terms)) matching.push_back(&e);
  std::string sort_by = f.sort_by.value_or("date");
  // Start times written with different offsets are ordered as instants.
  std::unordered_map<const RunIndexEntry*, std::optional<SystemTime>> started;
  // Start times are parsed once per run here rather than at each comparison. Every unrecognised
  // sort key falls under this case too and sorts by date.
  if (sort_by != "cost" && sort_by != "tokens" && sort_by != "turns")
    for (const auto* e : matching) started[e] = parse_rfc3339(e->started_at);
  auto key_less = [&](const RunIndexEntry* a, const RunIndexEntry* b) {
    if (sort_by == "cost") return a->total_cost_usd < b->total_cost_usd;
    if (sort_by == "tokens") return a->input_tokens + a->output_tokens < b->input_tokens + b->output_tokens;
    if (sort_by == "turns") return a->num_turns < b->num_turns;
    const auto& ta = started[a];
    const auto& tb = started[b];
    if (ta && tb) return *ta < *tb;
    return a->started_at < b->started_at;
  };
  std::stable_sort(matching.begin(), matching.end(), key_less);
  // The sort is always ascending and then turned round, since newest or largest first is the
  // default. Runs with equal keys therefore appear in reverse index order unless `sortAsc` is
  // true.
  if (!f.sort_asc.value_or(false)) std::reverse(matching.begin(), matching.end());
  uint64_t offset = f.offset.value_or(0), limit = f.limit.value_or(50);
  OJson results = OJson::array();
  // With 120 matches, offset 100 and limit 50 the page holds the last 20. An offset at or past the
  // end gives an empty page, not an error.
  for (uint64_t i = offset; i < matching.size() && results.size() < limit; ++i) results.push_back(hit(*matching[i]));
  // The facets describe every run; the page's total is that of the runs the filters kept.
  double matching_cost = 0;
  // Turns false as soon as one matching run has no known cost, telling the reader that the sum
  // covers only part of the matches.
  bool matching_cost_complete = true;
  for (const auto* e : matching) {
    if (e->cost_available)
      matching_cost += e->total_cost_usd;
    else
      matching_cost_complete = false;
  }
  return OJson{{"results", std::move(results)},
               {"facets", std::move(facets)},
               {"totalMatching", matching.size()},
               {"matchingCost", finite_or_null(matching_cost)},
               {"matchingCostComplete", matching_cost_complete}};
}

}  // namespace cmd

namespace cmd {

// Returns the files of the first entry with this id. A run that touched nothing gives an empty
// list, which differs from the error for an unknown id.
Result<std::vector<std::string>> run_files(const std::vector<RunIndexEntry>& entries, std::string_view run_id) {
  for (const auto& e : entries)
    if (e.run_id == run_id) return e.files_touched;
  return errf("Run not found: {}", run_id);
}

}  // namespace cmd

// The span points into a table with static storage, so callers may keep it for the life of the
// program.
std::span<const CommandSpec> history_commands() { return kHistoryCommands; }

}  // namespace qd
