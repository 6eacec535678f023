/*
 * Event logs written under a test data home are turned into prompt entries, stored as
 * prompt-index.jsonl with a manifest beside it, and loaded again; the tests check each stage of
 * that path. Whether a run's log was read or its stored entries were reused shows in the loader's
 * own log lines, so a test opens a LogCapture before the load it measures. The loader also keeps
 * its list in memory: the fixture expires it, and a test of the cache calls the loader directly.
 * The closing tests cover the atomic file write, the manifest's number pairs, text shortening and
 * duration text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data_home.hpp"
#include "storage/prompt_index.hpp"

namespace qd {
namespace {

using test::read_text;
using test::write_text;
using ::testing::HasSubstr;

class PromptIndex : public test::DataHomeTest {
 protected:
  // The list in memory is not part of the fixture, so one left by an earlier test in the same
  // process would be served here if it were not expired.
  void SetUp() override {
    DataHomeTest::SetUp();
    expire_prompt_index_cache();
  }
  // Expiring first makes the loader compare the disk with the manifest again on each call. A
  // failed load is reported and comes back as an empty list, so the calling test goes on to its
  // own checks.
  static std::vector<PromptEntry> load() {
    expire_prompt_index_cache();
    auto r = load_prompt_index();
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<PromptEntry>{};
  }
  // Gives the ids in the order the loader logged them, each being the rest of the line after the
  // tag: a line ending in "scanning run: a" gives "a".
  static std::vector<std::string> scanned(const test::LogCapture& logs) {
    std::vector<std::string> out;
    const std::string tag = "[prompt_index] scanning run: ";
    for (const auto& l : logs.lines())
      if (auto p = l.find(tag); p != std::string::npos) out.push_back(l.substr(p + tag.size()));
    return out;
  }
  // The run_id stays "r" even for events written to runs "a" and "b"; entries take their run from
  // the log being read, not from the event. The default uuid "u1" comes back as an entry's event
  // id.
  static Json user(const std::string& text, const std::string& uuid = "u1") {
    return {{"type", "user_message"}, {"run_id", "r"}, {"text", text}, {"uuid", uuid}};
  }
};

// Entries are numbered by their own count, not by the log's seq: seven of the fifteen lines
// qualify, and the older-format line with seq 7 becomes entry 3. A reply with a parent tool id, an
// empty text, an older-format assistant line, invalid UTF-8, a torn line and a blank one are
// passed over without using up a number.
TEST_F(PromptIndex, TakesUserAndTopLevelAssistantMessagesOfBothLineFormats) {
  const std::string t500(500, 'a');
  // The text has 502 bytes. A cut at 500 would fall inside the three-byte character, so the entry
  // keeps the 499 bytes before it and adds the ellipsis.
  const std::string snowman_at_500 = std::string(499, 'b') + "\u2603";  // bytes 499..501
  write_run("r", meta("r"),
            {
                bus(1, "T1", user("Hello there", "U1")),
                bus(2, "T2", {{"type", "message_complete"}, {"text", "Hi!"}, {"message_id", "M1"}}),
                bus(3, "T3", {{"type", "message_complete"}, {"text", "sub"}, {"parent_tool_use_id", "tool-1"}}),
                bus(4, "T4", user("")),
                bus(5, "T5", {{"type", "text_delta"}, {"text", "user_message"}}),
                R"({"_bus":true,"event":"user_message","seq":6,"ts":"T6"})",
                R"({"id":"x","task_id":"r","seq":7,"type":"user","payload":{"text":"legacy"},"timestamp":"T7"})",
                R"({"id":"x","task_id":"r","seq":8,"type":"assistant","payload":{"text":"no"},"timestamp":"T8"})",
                R"({"type":"user","payload":{"text":"no timestamp"}})",
                "{\"_bus\":true,\"event\":{\"type\":\"user_message\",\"text\":\"bad \xff\"},\"seq\":9}",
                R"({"_bus":true,"event":{"type":"user_message","text":"torn)",
                bus(10, "T10", user(t500)),
                bus(11, "T11", user(t500 + "c")),
                bus(12, "T12", {{"type", "message_complete"}, {"text", snowman_at_500}, {"message_id", 5}}),
                "   ",
            });
  auto entries = prompt_entries_of_log("r", run_path("r") / "events.jsonl");
  // A text of 500 bytes is kept whole, and one of 501 is cut to 500 plus the ellipsis. A missing
  // timestamp becomes an empty ts, and a message_id that is a number, here 5, gives no event id.
  const std::vector<PromptEntry> expected = {
      {"r", 1, "T1", "Hello there", "U1"},
      {"r", 2, "T2", "Hi!", "M1"},
      {"r", 3, "T7", "legacy", std::nullopt},
      {"r", 4, "", "no timestamp", std::nullopt},
      {"r", 5, "T10", t500, "u1"},
      {"r", 6, "T11", t500 + "\u2026", "u1"},
      {"r", 7, "T12", std::string(499, 'b') + "\u2026", std::nullopt},
  };
  EXPECT_EQ(entries, expected);
  EXPECT_TRUE(prompt_entries_of_log("r", run_path("r") / "missing.jsonl").empty());
}

TEST_F(PromptIndex, EntryLineFormAndItsReader) {
  // Without an event id the key is left out of the line, not written as null; the reader takes
  // both forms as no id.
  EXPECT_EQ(prompt_entry_line({"r", 2, "T", "x", std::nullopt}), R"({"run_id":"r","seq":2,"ts":"T","text":"x"})");
  EXPECT_EQ(prompt_entry_line({"r", 2, "T", "x", "E"}), R"({"run_id":"r","seq":2,"ts":"T","text":"x","event_id":"E"})");
  // Texts are written exactly as the system's JSON writer writes them, and read back unchanged.
  for (std::string text : {std::string("q\"\\/\b\f\n\r\t\x01\x1f\x7f"), std::string("caf\u00e9 \u2026 \U0001F600"),
                           std::string("bad \xff\xc3 end"), std::string("\xed\xa0\x80")}) {
    const std::string line = prompt_entry_line({"r", 1, "", text, std::nullopt});
    // Whole lines are compared, so the order of the keys counts as well as the escaping.
    EXPECT_EQ(line, dump_compact(OJson{{"run_id", "r"}, {"seq", 1}, {"ts", ""}, {"text", text}})) << text;
    auto back = prompt_entry_from_line(line);
    ASSERT_TRUE(back) << line;
    // Only valid UTF-8 is expected back byte for byte. For the two ill-formed texts it is enough
    // that the line can still be read; the last one is the three-byte form of the surrogate
    // U+D800, which UTF-8 does not allow.
    if (is_valid_utf8(text)) {
      EXPECT_EQ(back->text, text);
    }
  }
  // Keys the reader does not know are ignored, so a line with extra members still loads.
  auto ok = prompt_entry_from_line(R"({"run_id":"r","seq":2,"ts":"T","text":"x","more":[1],"event_id":null})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (PromptEntry{"r", 2, "T", "x", std::nullopt}));
  // A repeated key is refused rather than letting the later one win, and 2.0 is refused as a seq
  // because it is not written as an integer. The others lack a field, have a negative number or a
  // wrong type, are no object, or stop short.
  for (const char* bad : {R"({"run_id":"r","ts":"T","text":"x"})", R"({"run_id":"r","seq":-2,"ts":"T","text":"x"})",
                          R"({"run_id":"r","seq":2,"ts":"T","text":"x","seq":3})",
                          R"({"run_id":"r","seq":2,"ts":"T","text":"x","event_id":4})",
                          R"({"run_id":"r","seq":2.0,"ts":"T","text":"x"})", R"({"run_id":"r","seq":2,"ts":null,"text":"x"})",
                          "[1]", "{"})
    EXPECT_FALSE(prompt_entry_from_line(bad)) << bad;
}

// A missing runs folder leaves no index files behind, while an empty one is a state worth storing:
// an empty index and a manifest that names no runs.
TEST_F(PromptIndex, NoRunsFolderAndAnEmptyOne) {
  test::LogCapture logs;
  EXPECT_TRUE(load().empty());
  EXPECT_TRUE(logs.contains("[prompt_index] no runs dir, returning empty"));
  EXPECT_FALSE(std::filesystem::exists(data() / "prompt-index.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(data() / "prompt-index-manifest.json"));

  std::filesystem::create_directories(runs_dir());
  EXPECT_TRUE(load().empty());
  EXPECT_EQ(read_text(data() / "prompt-index.jsonl"), "");
  EXPECT_EQ(read_text(data() / "prompt-index-manifest.json"), "{\n  \"version\": 3,\n  \"runs\": {}\n}");
  EXPECT_EQ(test::file_mode(data() / "prompt-index.jsonl"), 0600u);
}

// Four of the six runs are scanned. A deleted run and one without a log are left out, while a run
// whose record cannot be parsed is still indexed, so a damaged record does not hide its messages.
TEST_F(PromptIndex, RebuildsReadOnlyTheLogsThatChanged) {
  write_run("a", meta("a"), {bus(1, "T1", user("first of a")), bus(2, "T2", user("second of a"))});
  write_run("b", meta("b"), {bus(1, "T1", user("only b"))});
  write_run("quiet", meta("quiet"), {bus(1, "T1", {{"type", "text_delta"}, {"text", "x"}})});
  write_run("gone", meta("gone", {{"deleted_at", "2025-01-02T00:00:00.000Z"}}), {bus(1, "T1", user("deleted"))});
  write_text(run_path("nolog") / "meta.json", dump_pretty(meta("nolog")));
  write_run("broken", Json("x"), {bus(1, "T1", user("record is damaged"))});
  write_text(run_path("broken") / "meta.json", "{not json");

  test::LogCapture logs;
  auto first = load();
  EXPECT_THAT(scanned(logs), ::testing::UnorderedElementsAre("a", "b", "quiet", "broken"));
  // Two entries come from a, one from b and one from broken; quiet has a log but no message.
  ASSERT_EQ(first.size(), 4u);
  const auto manifest = read_text(data() / "prompt-index-manifest.json");
  EXPECT_THAT(manifest, HasSubstr("\"a\": [\n      "));
  EXPECT_THAT(manifest, ::testing::Not(HasSubstr("\"gone\"")));
  EXPECT_THAT(manifest, ::testing::Not(HasSubstr("\"nolog\"")));
  const auto stored = read_text(data() / "prompt-index.jsonl");
  // Four entries but three newlines: a newline separates lines and none follows the last.
  EXPECT_EQ(std::count(stored.begin(), stored.end(), '\n'), 3);

  // Nothing changed: only the run without messages is read again (it has no stored entries to reuse).
  test::LogCapture second_logs;
  EXPECT_EQ(load(), first);
  EXPECT_THAT(scanned(second_logs), ::testing::ElementsAre("quiet"));
  EXPECT_EQ(read_text(data() / "prompt-index.jsonl"), stored);

  // One appended message re-reads that run only, and its earlier entries keep their numbers.
  append_lines("a", {bus(3, "T3", user("third of a"))});
  test::LogCapture third_logs;
  auto third = load();
  EXPECT_THAT(scanned(third_logs), ::testing::UnorderedElementsAre("a", "quiet"));
  std::vector<std::pair<std::string, uint64_t>> a_entries;
  for (const auto& e : third)
    if (e.run_id == "a") a_entries.emplace_back(e.text, e.seq);
  EXPECT_EQ(a_entries, (std::vector<std::pair<std::string, uint64_t>>{
                           {"first of a", 1}, {"second of a", 2}, {"third of a", 3}}));
}

TEST_F(PromptIndex, AnUnusableManifestMeansAFullRescan) {
  write_run("a", meta("a"), {bus(1, "T1", user("x"))});
  write_run("b", meta("b"), {bus(1, "T1", user("y"))});
  // This load writes the good manifest from which the first and third cases below are made.
  load();
  const auto good = read_text(data() / "prompt-index-manifest.json");
  // Each text is unusable in its own way: another version, three numbers for a run instead of a
  // pair, text after the end, no runs, a repeated top-level key, or nothing at all. The flag marks
  // the one case in which a differing version can be read and is therefore logged. The piece
  // replaced there is 12 characters long.
  struct Case {
    std::string manifest;
    bool logs_version;
  } cases[] = {
      {std::string(good).replace(good.find("\"version\": 3"), 12, "\"version\": 2"), true},
      {"{\"version\": 3, \"runs\": {\"a\": [1, 2, 3]}}", false},
      {good + "x", false},
      {"{\"version\": 3}", false},
      {"{\"version\": 3, \"version\": 3, \"runs\": {}}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    // The index file stays whole, so the rescan of both runs is down to the manifest alone.
    write_text(data() / "prompt-index-manifest.json", c.manifest);
    test::LogCapture logs;
    load();
    EXPECT_THAT(scanned(logs), ::testing::UnorderedElementsAre("a", "b"));
    EXPECT_EQ(logs.contains("[prompt_index] manifest version 2 != 3, forcing full rescan"), c.logs_version);
  }
  // A damaged entry line sends only its run back to its log.
  auto lines = read_text(data() / "prompt-index.jsonl");
  // The order of runs in the file is not assumed: the first line is kept, and the other run gets a
  // line with nothing but its id. If a's entry comes first, b is damaged and is the one rescanned.
  const auto kept = lines.substr(0, lines.find('\n'));
  const std::string damaged = Json::parse(kept)["run_id"] == "a" ? "b" : "a";
  write_text(data() / "prompt-index.jsonl", kept + "\n{\"run_id\":\"" + damaged + "\"}\n");
  test::LogCapture logs;
  load();
  EXPECT_THAT(scanned(logs), ::testing::ElementsAre(damaged));
}

// A damaged line among a run's stored entries used to be dropped while the rest were reused, losing its
// message from every later search.
TEST_F(PromptIndex, ADamagedLineSendsItsRunBackToItsLog) {
  write_run("a", meta("a"), {bus(1, "T1", user("first of a")), bus(2, "T2", user("second of a"))});
  write_run("b", meta("b"), {bus(1, "T1", user("only b"))});
  const auto full = load();
  ASSERT_EQ(full.size(), 3u);
  const auto stored = read_text(data() / "prompt-index.jsonl");
  const auto second_of_a = stored.find(R"({"run_id":"a","seq":2)");
  ASSERT_NE(second_of_a, std::string::npos) << stored;
  // This is npos when the line is the last, as no newline ends the file; the replacement below
  // then runs to the end of the text.
  const auto line_end = stored.find('\n', second_of_a);
  // The first two lines cost only run a a rescan, though the torn one is not even valid JSON. The
  // third names no run, so either run may have lost an entry and both logs are read.
  struct Case {
    const char* name;
    std::string damaged_line;
    std::vector<std::string> rescanned;
  } cases[] = {
      {"torn line of a", R"({"run_id":"a","seq":2,"ts":"T2","te)", {"a"}},
      {"line of a with a wrong type", R"({"run_id":"a","seq":"2","ts":"T2","text":"second of a"})", {"a"}},
      {"line that names no run", "\x01garbage", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = stored;
    damaged.replace(second_of_a, line_end == std::string::npos ? std::string::npos : line_end - second_of_a,
                    c.damaged_line);
    write_text(data() / "prompt-index.jsonl", damaged);
    test::LogCapture logs;
    EXPECT_EQ(load(), full);
    EXPECT_THAT(scanned(logs), ::testing::UnorderedElementsAreArray(c.rescanned));
    // The load also repairs the file: the rebuilt index has the same bytes as before the damage.
    EXPECT_EQ(read_text(data() / "prompt-index.jsonl"), stored);
  }
}

// Run b is on disk before the direct call, yet one entry comes back, because the list in memory is
// served as it is. The last load() expires that list, and both runs are found.
TEST_F(PromptIndex, ServesTheStoredListForAWhile) {
  write_run("a", meta("a"), {bus(1, "T1", user("x"))});
  ASSERT_EQ(load().size(), 1u);
  write_run("b", meta("b"), {bus(1, "T1", user("y"))});
  test::LogCapture logs;
  auto again = load_prompt_index();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1u);
  EXPECT_TRUE(logs.contains("[prompt_index] cache hit (1 entries)"));
  EXPECT_EQ(load().size(), 2u);
}

// The temporary name replaces the extension, so prompt-index.jsonl goes through prompt-index.tmp.
// Both lie in one folder, which keeps the rename within one file system.
TEST_F(PromptIndex, WriteFileAtomicGoesThroughTheTmpExtension) {
  std::filesystem::create_directories(data());
  const auto target = data() / "prompt-index.jsonl";
  // A folder where the temporary file must go proves its name and makes the write fail.
  std::filesystem::create_directories(data() / "prompt-index.tmp");
  auto failed = write_file_atomic(target, "x");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::StartsWith("write tmp: "));
  EXPECT_FALSE(std::filesystem::exists(target));
  std::filesystem::remove(data() / "prompt-index.tmp");

  ASSERT_TRUE(write_file_atomic(target, "new"));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(test::file_mode(target), 0600u);
  EXPECT_FALSE(std::filesystem::exists(data() / "prompt-index.tmp"));

  // The temporary file can be written this time, so it is the rename that fails: a file cannot be
  // renamed over a directory.
  std::filesystem::create_directories(data() / "busy" / "inside");
  auto refused = write_file_atomic(data() / "busy", "x");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), ::testing::StartsWith("rename: "));
}

// A fingerprint is a pair of an unsigned 128-bit and an unsigned 64-bit number. Both must be read
// exactly, since passing through a double would round large values and two different fingerprints
// could then look equal.
TEST(FingerprintMap, ReadsExactWideNumbersAndRefusesOtherShapes) {
  // Doubled braces are literal ones in a format string, so the text "{}" becomes {"runs":{}}.
  auto read = [](std::string_view text) -> Result<FingerprintMap> {
    auto doc = parse_json_wide(fmt::format(R"({{"runs":{}}})", text));
    if (!doc) return doc.err();
    return read_fingerprint_map((*doc)["runs"]);
  };
  const u128 max128 = ~static_cast<u128>(0);
  // At the top level a repeated key is refused (the manifests' own members); inside, the later one wins.
  EXPECT_FALSE(parse_json_wide(R"({"a":1,"a":2})"));
  auto wide = read(R"({"a":[340282366920938463463374607431768211455,18446744073709551615],"b":[5,6],"b":[7,8]})");
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_TRUE(wide->at("a") == std::make_pair(max128, UINT64_MAX));
  EXPECT_TRUE(wide->at("b") == std::make_pair(static_cast<u128>(7), uint64_t{8}));
  EXPECT_EQ(u128_to_string(max128), "340282366920938463463374607431768211455");
  auto empty = read("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The two long numbers are 2^64 and 2^128, each one past what its place in the pair can hold;
  // they are refused, not wrapped to 0.
  for (const char* bad : {R"({"a":[1,2,3]})", R"({"a":[1]})", R"({"a":[-1,2]})", R"({"a":[1.5,2]})",
                          R"({"a":[1,18446744073709551616]})", R"({"a":[340282366920938463463374607431768211456,1]})",
                          R"({"a":"1,2"})", "[]"})
    EXPECT_FALSE(read(bad)) << bad;
}

// The limit is in bytes and leaves out the marker: 101 letters become 100 plus "...". With 99
// letters and a two-byte character the cut at 100 would split it, so 99 remain; with 98 the
// character ends exactly at 100 and stays.
TEST(ShortenUtf8, CutsAtCharacterBoundaries) {
  const struct {
    std::string text;
    size_t max;
    std::string expected;
  } cases[] = {
      {std::string(100, 'a'), 100, std::string(100, 'a')},
      {std::string(101, 'a'), 100, std::string(100, 'a') + "..."},
      {std::string(99, 'a') + "\u00e9", 100, std::string(99, 'a') + "..."},
      {std::string(98, 'a') + "\u00e9z", 100, std::string(98, 'a') + "\u00e9..."},
  };
  for (const auto& c : cases) EXPECT_EQ(shorten_utf8(c.text, c.max, "..."), c.expected);
}

// The unit is the largest one that gives at least 1, and a zero fraction is dropped: 1500 ms gives
// "1.5s", while 2 s gives "2s".
TEST(DebugDuration, ShortForms) {
  using namespace std::chrono;
  EXPECT_EQ(debug_duration(microseconds(48200)), "48.2ms");
  EXPECT_EQ(debug_duration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(debug_duration(microseconds(730)), "730\u00b5s");
  EXPECT_EQ(debug_duration(nanoseconds(12)), "12ns");
  EXPECT_EQ(debug_duration(seconds(2)), "2s");
}

}  // namespace
}  // namespace qd
