/*
 * Checks the store of favorite prompts through its add, update, remove and list functions, and
 * through the exact text of the file they share. A favorite is known by its run id and sequence
 * number together, and each test starts with no file, so it either adds favorites or writes the
 * file by hand. The rules held here are that changes keep the order of the items, that changes
 * from several threads are all kept, and that a file which cannot be read in full is reported and
 * left as it was. The last test covers the timestamp format alone and needs no data folder.
 */
#include <regex>
#include <thread>

#include <date/date.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data_home.hpp"
#include "storage/favorites.hpp"

namespace qd {
namespace {

using test::read_text;
using test::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Favorites : public test::DataHomeTest {
 protected:
  // Reads the list back as run id and sequence number in stored order, so comparisons cover order
  // and repeats as well as content.
  static std::vector<std::pair<std::string, uint64_t>> pairs() {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const auto& f : list_prompt_favorites()) out.emplace_back(f.run_id, f.seq);
    return out;
  }
  // Builds the JSON of one stored item by hand, which allows files that the add function would
  // refuse to make. Doubled braces are literal ones to fmt. Arguments go in unescaped, so they
  // must hold no quotes or backslashes.
  static std::string item(std::string_view run_id, uint64_t seq, std::string_view note = "") {
    return fmt::format(R"({{"runId":"{}","seq":{},"text":"t","tags":[],"note":"{}","createdAt":"c"}})", run_id, seq,
                       note);
  }
};

TEST_F(Favorites, WithoutAFileListsNothingAndCreatesNothing) {
  EXPECT_TRUE(list_prompt_favorites().empty());
  EXPECT_TRUE(list_prompt_tags().empty());
  auto removed = remove_prompt_favorite("r1", 1);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Favorite not found");
  EXPECT_FALSE(update_prompt_favorite_note("r1", 1, "n"));
  // Neither the listings nor the failed changes above may leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(favorites_path()));
}

TEST_F(Favorites, AddCreatesTheFileAndRefusesTheSamePairTwice) {
  auto added = add_prompt_favorite("r1", 1, "t");
  ASSERT_TRUE(added) << added.error();
  EXPECT_TRUE(added->tags.empty());
  EXPECT_EQ(added->note, "");
  // The fraction may be missing or have 3, 6 or 9 digits, depending on the moment the clock is
  // read, so the pattern admits all four forms.
  EXPECT_TRUE(std::regex_match(added->created_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << added->created_at;
  EXPECT_EQ(test::file_mode(favorites_path()), 0600u);
  // No temporary file may remain beside the finished one.
  EXPECT_FALSE(std::filesystem::exists(data() / "prompt-favorites.json.tmp"));
  // The whole text is compared: two-space indent, members in this order, an empty tag list on one
  // line and no newline at the end.
  EXPECT_EQ(read_text(favorites_path()),
            "{\n  \"version\": 1,\n  \"items\": [\n    {\n      \"runId\": \"r1\",\n      \"seq\": 1,\n"
            "      \"text\": \"t\",\n      \"tags\": [],\n      \"note\": \"\",\n      \"createdAt\": \"" +
                added->created_at + "\"\n    }\n  ]\n}");

  // The text plays no part in telling favorites apart, so a different one does not make the pair
  // new.
  auto again = add_prompt_favorite("r1", 1, "another text");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Already favorited");
  EXPECT_EQ(list_prompt_favorites().size(), 1u);
}

TEST_F(Favorites, KeepsInsertionOrderAndTreatsRepeatedPairsByOperation) {
  ASSERT_TRUE(add_prompt_favorite("r1", 1, "a"));
  ASSERT_TRUE(add_prompt_favorite("r2", 1, "b"));
  ASSERT_TRUE(add_prompt_favorite("r1", 2, "c"));
  // Removing the middle item must leave the other two in the order they were added; r2 shares its
  // sequence number with the first item, which must stay.
  ASSERT_TRUE(remove_prompt_favorite("r2", 1));
  EXPECT_EQ(pairs(), (std::vector<std::pair<std::string, uint64_t>>{{"r1", 1}, {"r1", 2}}));

  // A hand-edited file may hold a pair twice: a note update changes the first, a removal both.
  write_text(favorites_path(), "{\"version\":1,\"items\":[" + item("r1", 1) + "," + item("r9", 9) + "," +
                                   item("r1", 1) + "]}");
  ASSERT_TRUE(update_prompt_favorite_note("r1", 1, "first"));
  auto items = list_prompt_favorites();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].note, "first");
  EXPECT_EQ(items[2].note, "");
  ASSERT_TRUE(remove_prompt_favorite("r1", 1));
  EXPECT_EQ(pairs(), (std::vector<std::pair<std::string, uint64_t>>{{"r9", 9}}));
}

TEST_F(Favorites, TagsAreKeptAsGivenAndListedSortedByBytes) {
  ASSERT_TRUE(add_prompt_favorite("r1", 1, "a"));
  ASSERT_TRUE(add_prompt_favorite("r2", 1, "b"));
  ASSERT_TRUE(update_prompt_favorite_tags("r1", 1, {"b", "B", "a", "b"}));
  ASSERT_TRUE(update_prompt_favorite_tags("r2", 1, {"a"}));
  // A favorite's own tags keep their order and the repeated "b".
  EXPECT_THAT(list_prompt_favorites()[0].tags, ElementsAre("b", "B", "a", "b"));
  // The overall list holds each tag once across favorites, and upper case sorts first because "B"
  // is byte 0x42 and "a" is 0x61.
  EXPECT_THAT(list_prompt_tags(), ElementsAre("B", "a", "b"));

  // An empty tag list and an empty note are valid values that clear what was there.
  ASSERT_TRUE(update_prompt_favorite_tags("r1", 1, {}));
  ASSERT_TRUE(update_prompt_favorite_note("r1", 1, ""));
  EXPECT_TRUE(list_prompt_favorites()[0].tags.empty());
  EXPECT_EQ(update_prompt_favorite_tags("r3", 1, {"x"}).error(), "Favorite not found");
}

TEST_F(Favorites, KeepsTheStoredVersionAndDropsUnknownMembersOnChange) {
  // The file also has leading spaces and a final newline, which reading must accept. A change
  // writes the file anew from the members it knows, so "colour" and "extra" go while version 3
  // stays.
  write_text(favorites_path(),
             "  {\"version\":3,\"extra\":true,\"items\":[{\"runId\":\"r1\",\"seq\":1,\"text\":\"t\",\"tags\":[\"x\"],"
             "\"note\":\"\",\"createdAt\":\"c\",\"colour\":\"red\"}]}\n");
  ASSERT_TRUE(update_prompt_favorite_note("r1", 1, "n"));
  auto text = read_text(favorites_path());
  EXPECT_THAT(text, HasSubstr("\"version\": 3"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("colour")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("extra")));
}

TEST_F(Favorites, AnUnusableFileIsNeverRewritten) {
  const std::string good_item = item("r1", 1);
  // Each reason must appear in the error text. A column is that of the last character read: in the
  // version case the 11 characters before the number and its 10 digits give column 21. The number
  // there is 2 to the power of 32, one more than a u32 holds.
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"{\"version\":1,\"items\":[{\"runId\":\"r1\",\"seq\":1,\"text\":\"t\",\"tags\":[],\"createdAt\":\"c\"}]}",
       "missing field `note` at line 1 column 81"},
      {"{\"version\":1,\n\"items\":[{\"runId\":\"r1\",\"seq\":-1,\"text\":\"t\",\"tags\":[],\"note\":\"\","
       "\"createdAt\":\"c\"}]}",
       "invalid value: integer `-1`, expected u64 at line 2 column 31"},
      {"{\"version\":1,\"items\":[{\"runId\":\"r1\",\"seq\":1.5,\"text\":\"t\",\"tags\":[],\"note\":\"\","
       "\"createdAt\":\"c\"}]}",
       "expected u64"},
      {"{\"version\":4294967296,\"items\":[]}", "expected u32 at line 1 column 21"},
      {"{\"version\":1,\"items\":[]} x", "line 1, column 26"},
      {"{\"version\":1,\"items\":[" + good_item + "]", "line 1, column"},
      {"{\"version\":1,\"version\":1,\"items\":[]}", "duplicate field `version`"},
      {"{\"version\":1,\"items\":[{\"runId\":\"r1\",\"seq\":1,\"text\":\"t\",\"tags\":[7],\"note\":\"\","
       "\"createdAt\":\"c\"}]}",
       "invalid type: integer `7`, expected a string at line 1 column 64"},
      {"[]", "invalid type: sequence, expected struct FavoritesFile"},
      // An unknown member nested far too deep to read makes the file unusable like any other fault.
      {"{\"version\":1,\"items\":[],\"x\":" + std::string(40000, '[') + std::string(40000, ']') + "}",
       "JSON nested deeper than 1024 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(favorites_path(), c.text);
    // A new capture for each case, so a message logged for the case before cannot satisfy the
    // check.
    test::LogCapture logs;
    EXPECT_TRUE(list_prompt_favorites().empty());
    EXPECT_TRUE(list_prompt_tags().empty());
    EXPECT_TRUE(logs.contains("[favorites] favorites file corrupt ("));
    // Listing has no way to return an error and gives nothing but a log line, whereas each kind of
    // change must fail with the reason and the path.
    for (auto st : {add_prompt_favorite("r2", 1, "t").err(), Err{update_prompt_favorite_note("r1", 1, "n").error()},
                    Err{remove_prompt_favorite("r1", 1).error()}}) {
      EXPECT_THAT(st.message, HasSubstr("favorites file corrupt ("));
      EXPECT_THAT(st.message, HasSubstr(c.reason));
      EXPECT_THAT(st.message, HasSubstr("); left untouched: " + favorites_path().string()));
    }
    // The file must be the same byte for byte after three refused changes.
    EXPECT_EQ(read_text(favorites_path()), c.text);
  }
  // The byte 0xff cannot occur in UTF-8, so this fails as a read error instead of being reported
  // as a corrupt file.
  write_text(favorites_path(), "{\"version\":1,\"items\":[{\"runId\":\"\xff\"}]}");
  EXPECT_THAT(add_prompt_favorite("r2", 1, "t").error(), HasSubstr("read favorites: "));
}

TEST_F(Favorites, DeepUnknownMembersAreReadAndErrorsAfterThemStillNameTheirPlace) {
  // Unknown members get no positions of their own, however deep they nest within the reading limit.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  // Puts deep unknown members both before the items and inside one. The inner one lies deepest, at
  // 1004 levels: four for the file, the list, the item and "y", then the 1000 brackets, still
  // within the limit of 1024.
  auto with_seq = [&](std::string_view seq) {
    return "{\"x\":" + deep + ",\"version\":1,\"items\":[{\"runId\":\"r1\",\"seq\":" + std::string(seq) +
           ",\"y\":{\"z\":" + deep + "},\"text\":\"t\",\"tags\":[],\"note\":\"\",\"createdAt\":\"c\"}]}";
  };
  write_text(favorites_path(), with_seq("1"));
  EXPECT_THAT(pairs(), ElementsAre(std::pair<std::string, uint64_t>{"r1", 1}));
  const std::string bad = with_seq("-1");
  write_text(favorites_path(), bad);
  // find counts from 0 and columns from 1, so adding 2 to the place of the minus sign gives the
  // column of the digit after it.
  auto column = bad.find("-1") + 2;
  EXPECT_THAT(add_prompt_favorite("r2", 1, "t").error(),
              HasSubstr(fmt::format("invalid value: integer `-1`, expected u64 at line 1 column {}", column)));
}

// Each change reads and rewrites the one shared file, so two changes that overlapped would lose an
// item or its tag. Each thread has its own run id, which makes all 40 pairs distinct.
TEST_F(Favorites, ConcurrentChangesAreAllKept) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto run = fmt::format("r{}", t);
        ASSERT_TRUE(add_prompt_favorite(run, i, "text"));
        ASSERT_TRUE(update_prompt_favorite_tags(run, i, {run}));
      }
    });
  for (auto& th : threads) th.join();
  auto items = list_prompt_favorites();
  EXPECT_EQ(items.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const auto& f : items) EXPECT_THAT(f.tags, ElementsAre(f.run_id));
  // Ten items of a thread carry the same tag, which is listed once, leaving four.
  EXPECT_EQ(list_prompt_tags().size(), static_cast<size_t>(kThreads));
}

// Digits come in groups of three: 123400 microseconds need four digits but are written as .123400,
// and 5 nanoseconds need all nine.
TEST(FavoriteTimestamp, WritesOnlyTheFractionDigitsNeeded) {
  using namespace std::chrono;
  const SystemTime base = date::sys_days{date::year{2025} / 3 / 1} + hours{9} + minutes{15} + seconds{27};
  const std::pair<nanoseconds, const char*> cases[] = {
      {nanoseconds{0}, "2025-03-01T09:15:27+00:00"},
      {milliseconds{123}, "2025-03-01T09:15:27.123+00:00"},
      {microseconds{123400}, "2025-03-01T09:15:27.123400+00:00"},
      {nanoseconds{5}, "2025-03-01T09:15:27.000000005+00:00"},
  };
  // The cast brings each offset to the clock's own unit, so that the sum is still a SystemTime.
  for (auto [offset, text] : cases)
    EXPECT_EQ(favorite_timestamp(base + duration_cast<SystemTime::duration>(offset)), text);
}

}  // namespace
}  // namespace qd
