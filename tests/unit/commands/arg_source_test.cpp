// One argument record read from both roads in: the window's camelCase object and a browser's snake_case
// params, each with the error texts and leniency it had before the two shared a reader.
#include <gtest/gtest.h>

#include "commands/arg_source.hpp"
#include "commands/session_requests.hpp"

namespace qd {
namespace {

// Counts are unsigned, as the window's parsed calls carry them.
template <class R>
Result<R> from_window(std::string_view command, const Json& payload) {
  CommandArgs args(command, payload, false);
  return read_args<R>(args);
}

// A record whose count the window names otherwise.
struct SearchArgs {
  std::string query;
  std::optional<uint64_t> max_results;
  template <class V>
  void visit(V& v) {
    v.text("query", query);
    v.opt_u64({"max_results", "limit"}, max_results);
  }
};

template <class R>
Result<R> from_browser(const Json& params) {
  WsParams p(params);
  return read_args<R>(p);
}

TEST(ArgSource, KeysAreSpelledForEachRoad) {
  for (auto [snake, camel] : {std::pair{"run_id", "runId"}, std::pair{"id", "id"},
                              std::pair{"content_base64", "contentBase64"}, std::pair{"sub_history_id", "subHistoryId"}})
    EXPECT_EQ(camel_key(snake), camel);

  auto window = from_window<cmd::StartRepeatLoopArgs>(
      "start_ralph_loop", {{"runId", "r1"}, {"prompt", "fix"}, {"maxIterations", 3u}, {"completionPromise", "DONE"}});
  auto browser = from_browser<cmd::StartRepeatLoopArgs>(
      {{"run_id", "r1"}, {"prompt", "fix"}, {"max_iterations", 3u}, {"completion_promise", "DONE"}});
  for (const auto* r : {&window, &browser}) {
    ASSERT_TRUE(*r) << r->error();
    EXPECT_EQ((*r)->run_id, "r1");
    EXPECT_EQ((*r)->prompt, "fix");
    EXPECT_EQ((*r)->max_iterations, 3u);
    EXPECT_EQ((*r)->completion_promise, "DONE");
  }

  // The other road's spelling is no key at all.
  EXPECT_EQ(from_window<cmd::StartRepeatLoopArgs>("start_ralph_loop", {{"run_id", "r1"}}).error(),
            "invalid args `runId` for command `start_ralph_loop`: command start_ralph_loop missing required key runId");
  EXPECT_EQ(from_browser<cmd::StartRepeatLoopArgs>({{"runId", "r1"}}).error(), "missing required param: run_id");

  // A key the window names otherwise keeps its own name there.
  auto limit = from_window<SearchArgs>("search_prompts", {{"query", "q"}, {"limit", 4u}});
  ASSERT_TRUE(limit) << limit.error();
  EXPECT_EQ(limit->max_results, 4u);
  auto max = from_browser<SearchArgs>({{"query", "q"}, {"max_results", 4u}, {"limit", 9}});
  ASSERT_TRUE(max) << max.error();
  EXPECT_EQ(max->max_results, 4u);
}

TEST(ArgSource, EachRoadKeepsItsLeniency) {
  // The window refuses an optional value of another kind; a browser reads it as absent.
  EXPECT_EQ(from_window<cmd::StartRepeatLoopArgs>(
                "start_ralph_loop", {{"runId", "r"}, {"prompt", "p"}, {"maxIterations", 1u}, {"completionPromise", 5}})
                .error(),
            "invalid args `completionPromise` for command `start_ralph_loop`: invalid type: integer `5`, expected a "
            "string");
  auto lenient = from_browser<cmd::StartRepeatLoopArgs>(
      {{"run_id", "r"}, {"prompt", "p"}, {"max_iterations", 1u}, {"completion_promise", 5}});
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_FALSE(lenient->completion_promise);

  // A count beyond 32 bits: the window's decoder says why, a browser's is missing.
  const uint64_t too_many = uint64_t{1} << 32;
  EXPECT_NE(from_window<cmd::StartRepeatLoopArgs>("start_ralph_loop",
                                                  {{"runId", "r"}, {"prompt", "p"}, {"maxIterations", too_many}})
                .error()
                .find("invalid args `maxIterations` for command `start_ralph_loop`: "),
            std::string::npos);
  EXPECT_EQ(from_browser<cmd::StartRepeatLoopArgs>({{"run_id", "r"}, {"prompt", "p"}, {"max_iterations", too_many}})
                .error(),
            "missing required param: max_iterations");

  // A record's decoding failure, in each road's words; reading stops at the first error.
  const Json bad_skills = {{"name", "lint"}};
  EXPECT_EQ(from_browser<cmd::SendSessionMessageArgs>({{"run_id", "r"}, {"message", "m"}, {"skills", {bad_skills}}})
                .error(),
            "Invalid skills: missing field `path`");
  EXPECT_EQ(from_window<cmd::SendSessionMessageArgs>("send_session_message",
                                                     {{"runId", "r"}, {"message", "m"}, {"skills", {bad_skills}}})
                .error(),
            "invalid args `skills` for command `send_session_message`: missing field `path`");
  EXPECT_EQ(from_browser<cmd::SendSessionMessageArgs>({{"message", 1}, {"skills", {bad_skills}}}).error(),
            "missing required param: run_id");
}

TEST(ArgSource, TheRecordListsItsArgumentsInReadingOrder) {
  auto fields = describe_args<cmd::StartRepeatLoopArgs>();
  ASSERT_EQ(fields.size(), 4u);
  const std::pair<std::string_view, ArgKind> want[] = {{"run_id", ArgKind::Text},
                                                       {"prompt", ArgKind::Text},
                                                       {"max_iterations", ArgKind::Integer},
                                                       {"completion_promise", ArgKind::Text}};
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].key, want[i].first);
    EXPECT_EQ(fields[i].kind, want[i].second);
    EXPECT_EQ(fields[i].required, i < 3) << fields[i].key;
  }
}

}  // namespace
}  // namespace qd
