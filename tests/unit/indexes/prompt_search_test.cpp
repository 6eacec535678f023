/*
 * Searches the stored messages by case-folded text and checks which ones match, their order, the
 * limit and the JSON sent back. A search loads the prompt index, matches its entries against the
 * query, and joins each hit with its run's record and the favorites. The fixture's search()
 * expires the index's list and calls the worker directly, while the last test goes through the
 * asynchronous task, which trims the query and passes on errors of the index.
 */
#include <future>
#include <map>
#include <sstream>

#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/prompt_search.hpp"
#include "data_home.hpp"
#include "storage/favorites.hpp"
#include "storage/prompt_index.hpp"

namespace qd {
namespace {

using ::testing::ElementsAre;

class PromptSearch : public test::DataHomeTest {
 protected:
  void SetUp() override {
    DataHomeTest::SetUp();
    expire_prompt_index_cache();
  }
  static Json user(const std::string& text) { return {{"type", "user_message"}, {"text", text}}; }
  static std::vector<std::string> texts(const std::vector<PromptHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.matched_text);
    return out;
  }
  // Without the expiry, a run written after an earlier search could be missing from the list in
  // memory.
  static std::vector<PromptHit> search(std::string_view query, std::optional<uint64_t> limit = std::nullopt) {
    expire_prompt_index_cache();
    auto r = search_prompts_worker(query, limit);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<PromptHit>{};
  }
};

// Full folding may change a text's length: the sharp s, small or capital, becomes "ss". A capital
// sigma folds to the ordinary small one even at the end of a word.
TEST(FoldCase, FoldsFullUnicodeCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"Refactor the PARSER", "refactor the parser"},
      {"Stra\u00dfe", "strasse"},
      {"STRASSE", "strasse"},
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c3"},
      {"\u1e9e", "ss"},
  };
  for (const auto& [text, folded] : cases) EXPECT_EQ(fold_case(text), folded) << text;
}

TEST_F(PromptSearch, FindsMessagesCaseInsensitivelyNewestFirst) {
  write_run("a", meta("a", {{"name", "Alpha"}, {"model", "opus"}, {"prompt", "start a"}}),
            {bus(1, "2025-01-01T00:00:01.000Z", {{"type", "user_message"}, {"text", "fix the parser"}, {"uuid", "U1"}}),
             bus(2, "2025-01-03T00:00:00.000Z", user("Unrelated")),
             bus(3, "2025-01-02T00:00:00.000Z", user("REPARSERS are fine"))});
  write_run("b", meta("b"), {R"({"id":"x","task_id":"b","seq":1,"type":"user","payload":{"text":"the Parser, again"},)"
                             R"("timestamp":"2025-01-04T00:00:00.000Z"})"});
  write_run("gone", meta("gone", {{"deleted_at", "2025-01-05T00:00:00.000Z"}}), {bus(1, "Z", user("parser deleted"))});
  write_run("nometa", Json::object(), {bus(1, "Z", user("parser without record"))});
  std::filesystem::remove(run_path("nometa") / "meta.json");
  // A favorite is keyed by run and entry number, so it marks hits[1] and not the other hit from
  // run a.
  ASSERT_TRUE(add_prompt_favorite("a", 3, "REPARSERS are fine"));

  auto hits = search("PARSER");
  // Hits are ordered by timestamp across runs: 4 January from b, then 2 and 1 January from a. The
  // match is a substring, so "REPARSERS" counts. The deleted run and the one without a record give
  // nothing.
  EXPECT_THAT(texts(hits), ElementsAre("the Parser, again", "REPARSERS are fine", "fix the parser"));
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_FALSE(hits[0].run_name);
  EXPECT_FALSE(hits[0].matched_event_id);
  EXPECT_FALSE(hits[0].is_favorite);
  EXPECT_TRUE(hits[1].is_favorite);
  EXPECT_EQ(hits[2].matched_event_id, "U1");

  const auto reply = prompt_hits_to_json(hits);
  EXPECT_EQ(dump_compact(reply[2]),
            R"({"runId":"a","runName":"Alpha","runPrompt":"start a","agent":"claude","model":"opus",)"
            R"("status":"completed","startedAt":"2025-01-01T00:00:00.000Z","matchedText":"fix the parser",)"
            R"("matchedSeq":1,"matchedTs":"2025-01-01T00:00:01.000Z","matchedEventId":"U1","isFavorite":false})");
  // A missing event id leaves its key out, whereas a missing run name is sent as null.
  EXPECT_FALSE(reply[0].contains("matchedEventId"));
  EXPECT_EQ(reply[0]["runName"], nullptr);
  EXPECT_EQ(prompt_hit_to_value(hits)[2]["matchedEventId"], "U1");

  // A limit of 0 asks for no hits; it does not mean unlimited.
  EXPECT_TRUE(search("parser", 0).empty());
  EXPECT_THAT(texts(search("parser", 1)), ElementsAre("the Parser, again"));
  EXPECT_TRUE(search("nothing like it").empty());
}

// Timestamps run from T000 to T129, so newest first gives notes 129 down to 30. The hundred is a
// default, not a ceiling: a limit of 500 returns all 130.
TEST_F(PromptSearch, WithoutALimitAtMostAHundredHits) {
  std::vector<std::string> lines;
  for (int i = 0; i < 130; ++i) lines.push_back(bus(i + 1, fmt::format("T{:03}", i), user(fmt::format("note {}", i))));
  write_run("many", meta("many"), lines);
  auto hits = search("note");
  ASSERT_EQ(hits.size(), 100u);
  EXPECT_EQ(hits.front().matched_text, "note 129");
  EXPECT_EQ(hits.back().matched_text, "note 30");
  EXPECT_EQ(search("note", 500).size(), 130u);
}

TEST_F(PromptSearch, TheTaskTrimsAndPassesIndexErrorsOn) {
  Runtime rt(1, 1);
  auto run = [&](std::string query) {
    using Outcome = std::optional<Result<std::vector<PromptHit>>>;
    // The query is taken by value, so it lives in the coroutine's frame until the search has
    // finished.
    auto task = [](Runtime& rt, std::string q) -> Task<Outcome> { co_return Outcome(co_await search_prompts(rt, q, {})); };
    return *asio::co_spawn(rt.executor(), task(rt, std::move(query)), asio::use_future).get();
  };
  write_run("a", meta("a"), {bus(1, "T", user("needle in here"))});
  {
    test::LogCapture logs;
    // U+3000 is an ideographic space, so trimming goes beyond ASCII. A blank query returns before
    // anything is logged.
    auto blank = run(" \t\u3000 ");
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->empty());
    EXPECT_TRUE(logs.lines().empty());
  }
  {
    test::LogCapture logs;
    auto found = run("  NEEDLE ");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->size(), 1u);
    EXPECT_TRUE(logs.contains("quillmoor_desktop_lib::commands::runs: [runs] search_prompts: query=NEEDLE"));
    EXPECT_TRUE(logs.contains("[runs] search_prompts: 1 results"));
  }
  // A folder where the index file goes: the rebuild's write error comes back unchanged.
  expire_prompt_index_cache();
  // The list had to be expired first, or it would have answered the query without any write.
  std::filesystem::create_directories(data() / "prompt-index.tmp");
  auto failed = run("needle");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::StartsWith("write tmp: "));
  rt.shutdown();
}

}  // namespace
}  // namespace qd
