/*
 * Finds the messages whose case-folded text contains the query and joins each with its run and its
 * favourite mark. Both command bodies read their arguments and await `search_prompts`, which trims
 * the query and sends `search_prompts_worker` to the blocking pool. The worker loads the index,
 * filters, joins, sorts and cuts, in that order. The hits then become JSON for the window or for
 * the browser, with one function deciding the member names for both.
 */
#include "commands/prompt_search.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include "commands/app_state.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "storage/favorites.hpp"
#include "storage/prompt_index.hpp"
#include "util/log.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr std::string_view kModule = "commands::runs";
constexpr uint64_t kDefaultLimit = 100;

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// Trims Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s) {
  // The offsets are 32-bit because the ICU macros work on such indexes. Both loops step by whole
  // code points, so a multi-byte space is removed entirely or not at all.
  const auto n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s.data(), next, n, c);
    // A negative code point marks malformed UTF-8; trimming stops there and the bytes stay in the
    // query.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = n;
  // Stopping at `begin` makes an all-blank text come out empty. For two spaces, "a" and one space,
  // `begin` is 2 and `end` goes from 4 to 3, which leaves "a".
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s.data(), 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

OJson hit_to_ordered(const PromptHit& h) {
  OJson v = OJson::object();
  v["runId"] = h.run_id;
  v["runName"] = text_or_null(h.run_name);
  v["runPrompt"] = h.run_prompt;
  v["agent"] = h.agent;
  v["model"] = text_or_null(h.model);
  v["status"] = run_status_text(h.status);
  v["startedAt"] = h.started_at;
  v["matchedText"] = h.matched_text;
  v["matchedSeq"] = h.matched_seq;
  v["matchedTs"] = h.matched_ts;
  if (h.matched_event_id) v["matchedEventId"] = *h.matched_event_id;
  v["isFavorite"] = h.is_favorite;
  return v;
}

Task<Result<OJson>> search_prompts_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<SearchPromptsArgs>(args);
  if (!a) co_return a.err();
  auto hits = co_await search_prompts(state.runtime, std::move(a->query), a->max_results);
  if (!hits) co_return hits.err();
  co_return prompt_hits_to_json(*hits);
}

Task<Result<Json>> search_prompts_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<SearchPromptsArgs>(params);
  if (!a) co_return a.err();
  auto hits = co_await search_prompts(*app.context.runtime, std::move(a->query), a->max_results);
  if (!hits) co_return hits.err();
  co_return prompt_hit_to_value(*hits);
}

constexpr CommandSpec kCommands[] = {
    task_command<SearchPromptsArgs>("search_prompts", search_prompts_cmd, search_prompts_method),
};

}  // namespace

OJson prompt_hits_to_json(const std::vector<PromptHit>& hits) {
  OJson list = OJson::array();
  for (const auto& h : hits) list.push_back(hit_to_ordered(h));
  return list;
}

Json prompt_hit_to_value(const std::vector<PromptHit>& hits) {
  Json list = Json::array();
  // Going through text turns the ordered value into the other JSON type, so the member names are
  // written only in `hit_to_ordered`.
  for (const auto& h : hits) list.push_back(Json::parse(dump_compact(hit_to_ordered(h))));
  return list;
}

std::string fold_case(std::string_view text) {
  // Pure ASCII text needs no ICU call: folding it only lowers A to Z.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // Each thread opens its case map once and keeps it. If opening fails, the null stays for that
  // thread, and non-ASCII text is returned unfolded.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  }();
  if (!map) return std::string(text);
  // Folding grows a text by at most three times (one code point becomes up to three).
  std::string out(text.size() * 3 + 4, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = ucasemap_utf8FoldCase(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                      static_cast<int32_t>(text.size()), &status);
  // On overflow ICU returns the length it needs, so the second call gets exactly that room. The
  // missing terminator is then only a warning, which `U_FAILURE` does not count.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(len), '\0');
    status = U_ZERO_ERROR;
    len = ucasemap_utf8FoldCase(map.get(), out.data(), len, text.data(), static_cast<int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(len));
  return out;
}

Result<std::vector<PromptHit>> search_prompts_worker(std::string_view query, std::optional<uint64_t> limit) {
  auto entries = load_prompt_index();
  if (!entries) return entries.err();
  // The query and the entries must go through the same folding to be comparable. An empty needle
  // would match every entry, so blank queries have to be stopped by the caller.
  const std::string needle = fold_case(query);
  // These pointers refer into `entries`, which must stay alive and unchanged until the hits are
  // built.
  std::vector<const PromptEntry*> matched;
  for (const auto& e : *entries)
    if (fold_case(e.text).find(needle) != std::string::npos) matched.push_back(&e);

  std::unordered_map<std::string, RunMeta> runs;
  for (auto& meta : list_run_metas()) {
    // The id is copied out first, because the record it belongs to is moved in the same call.
    auto id = meta.id;
    runs.insert_or_assign(std::move(id), std::move(meta));
  }
  // A sequence number counts only together with its run: a favourite ("r1", 3) does not mark
  // message 3 of "r2".
  std::set<std::pair<std::string, uint64_t>> favorites;
  for (auto& f : list_prompt_favorites()) favorites.emplace(std::move(f.run_id), f.seq);

  std::vector<PromptHit> hits;
  for (const PromptEntry* e : matched) {
    auto run = runs.find(e->run_id);
    // A message whose run is not in the list is dropped, since the hit could not be filled.
    if (run == runs.end()) continue;
    const RunMeta& m = run->second;
    // The values are matched to the fields by position. Reordering `PromptHit` can swap two texts
    // without a compile error.
    hits.push_back(PromptHit{e->run_id, m.name, m.prompt, m.agent, m.model, m.status, m.started_at, e->text, e->seq,
                             e->ts, e->event_id, favorites.count({e->run_id, e->seq}) > 0});
  }
  // Times are compared as text, so newest first holds only while their format sorts in time order.
  // Equal times keep the index order.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const PromptHit& a, const PromptHit& b) { return a.matched_ts > b.matched_ts; });
  const uint64_t keep = limit.value_or(kDefaultLimit);
  // The cut must follow the sort, or newer hits could be lost. With 250 hits and no limit given,
  // the first 100 stay; a limit of 0 leaves none.
  if (hits.size() > keep) hits.resize(static_cast<size_t>(keep));
  LOG_DEBUG(kModule, "[runs] search_prompts: {} results", hits.size());
  return hits;
}

Task<Result<std::vector<PromptHit>>> search_prompts(Runtime& rt, std::string query, std::optional<uint64_t> limit) {
  std::string trimmed(trim_unicode(query));
  if (trimmed.empty()) co_return std::vector<PromptHit>{};
  LOG_DEBUG(kModule, "[runs] search_prompts: query={}", trimmed);
  std::optional<std::string> failure;
  // The blocking pool hands back default-constructible values only, hence the optional.
  using Outcome = std::optional<Result<std::vector<PromptHit>>>;
  Outcome result;
  try {
    // Only trivially destructible captures: this frame outlives the blocking call, and GCC 12 may
    // destroy a coroutine's captured strings twice.
    const std::string* q = &trimmed;
    result = co_await run_blocking(rt, [q, limit] { return Outcome(search_prompts_worker(*q, limit)); });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Only an exception or an absent result becomes this error; an error returned by the worker
  // passes on unchanged below.
  if (failure || !result) co_return errf("search task failed: {}", failure.value_or("no result"));
  co_return std::move(*result);
}

std::span<const CommandSpec> prompt_search_commands() { return kCommands; }

}  // namespace qd
