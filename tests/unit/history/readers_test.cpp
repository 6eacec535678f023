// Reading built generations: pages backwards by cursor, content chunks, sub-agent pages, and the run
// check of the commands.
#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "commands/history_pages.hpp"
#include "history_home.hpp"
#include "history/content.hpp"
#include "util/base64.hpp"
#include "util/sha256.hpp"

namespace qd::test {
namespace {

// With 100 entries to a page, 250 entries fill pages 1 and 2 and leave 50, numbers 201 to 250, on
// page 3.
TEST_F(HistoryTest, PagesBackwardsFromTheNewest) {
  std::vector<std::string> lines;
  for (uint64_t i = 1; i <= 250; ++i) lines.push_back(bus(i, ev("command_output", {{"content", std::to_string(i)}})));
  std::string id = make_run(lines);
  auto newest = history::read_history_page(writer, id, std::nullopt, std::nullopt);
  ASSERT_TRUE(newest.ok()) << newest.error();
  EXPECT_EQ(newest->page_cursor, newest->generation_id + ":3");
  // A cursor names the page already held, and reading with it gives the page before. The newest
  // page's own cursor is therefore also the one to continue with.
  EXPECT_EQ(newest->previous_cursor, newest->page_cursor);
  EXPECT_TRUE(newest->has_more);
  EXPECT_EQ(newest->first_seq, 201u);
  EXPECT_EQ(newest->last_seq, 250u);

  std::vector<uint64_t> seqs;
  std::optional<std::string> cursor = newest->previous_cursor;
  for (const auto& e : newest->entries) seqs.push_back(e.first_seq);
  // Goes from page 3 to 2 to 1 and ends when a page has no previous cursor.
  while (cursor) {
    auto page = history::read_history_page(writer, id, newest->generation_id, cursor);
    ASSERT_TRUE(page.ok()) << page.error();
    std::vector<uint64_t> older;
    for (const auto& e : page->entries) older.push_back(e.first_seq);
    // Entries within a page run from old to new, so each older page goes in front as a block to
    // keep the whole list ascending.
    seqs.insert(seqs.begin(), older.begin(), older.end());
    cursor = page->previous_cursor;
    if (!cursor) {
      EXPECT_FALSE(page->has_more);
      EXPECT_EQ(page->page_cursor, newest->generation_id + ":1");
    }
  }
  ASSERT_EQ(seqs.size(), 250u);
  // Consecutive numbers show that no entry is lost or repeated where two pages meet.
  for (uint64_t i = 0; i < 250; ++i) EXPECT_EQ(seqs[i], i + 1);

  // The reply carries the page as stored.
  auto reply = history::history_page_to_ojson(*newest);
  // Compared as text, so a change in key order or number form between the file and the reply would
  // show too.
  EXPECT_EQ(dump_compact(reply["entries"]),
            read_text(gen_dir(id, newest->generation_id) / "pages" / "00000003.json"));

  // Page 1 has nothing before it, so its cursor finds no page. A well-formed generation that
  // differs from the cursor's is a mismatch, while one of 31 characters is refused for its form.
  struct Case {
    std::optional<std::string> generation, cursor;
    std::string error;
  } cases[] = {
      {std::nullopt, newest->generation_id + ":1", "history page not found"},
      {std::string(32, 'f'), newest->generation_id + ":2", "history cursor generation mismatch"},
      {std::string(31, 'f'), std::nullopt, "invalid history generation identifier"},
      {std::nullopt, "nocolon", "invalid history cursor"},
  };
  for (const auto& c : cases) {
    auto r = history::read_history_page(writer, id, c.generation, c.cursor);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error);
  }
  // An id in capitals finds the same files and comes back as it was sent, in the cursors too.
  std::string upper = newest->generation_id;
  for (char& ch : upper) ch = char(std::toupper(ch));
  // The capitals come from the cursor alone, from the generation alone, or from the generation
  // beside a lower-case cursor. In the last case the two still match, and the reply follows the
  // generation argument.
  for (const auto& [generation, cursor] : {std::pair<std::optional<std::string>, std::optional<std::string>>{
                                               std::nullopt, upper + ":3"},
                                           {upper, std::nullopt},
                                           {upper, newest->generation_id + ":3"}}) {
    auto upper_page = history::read_history_page(writer, id, generation, cursor);
    ASSERT_TRUE(upper_page.ok()) << upper_page.error();
    EXPECT_EQ(upper_page->generation_id, upper);
    // Cursor 3 leads to page 2 with its 100 entries; without a cursor the newest page, 3, comes
    // with 50.
    EXPECT_EQ(upper_page->page_cursor, upper + (cursor ? ":2" : ":3"));
    EXPECT_EQ(upper_page->entries.size(), cursor ? 100u : 50u);
  }

  // This event alone makes no entry, so the generation is built with no pages. Reading a page is
  // then an error, while the summary is still available with a count of zero and no cursor.
  std::string empty = make_run({bus(1, ev("session_init"))});
  auto none = history::read_history_page(writer, empty, std::nullopt, std::nullopt);
  EXPECT_EQ(none.ok() ? "" : none.error(), "history page not found");
  auto summary = build(empty);
  EXPECT_EQ(summary.page_count, 0u);
  EXPECT_FALSE(summary.latest_cursor);
}

TEST_F(HistoryTest, LongContentsComeInChunks) {
  std::string text;
  // The é takes two bytes in UTF-8 and the x one, so each round adds three bytes.
  for (int i = 0; i < 60000; ++i) text += "\u00e9x";  // 180,000 bytes
  std::string id = make_run({bus(1, ev("user_message", {{"text", text}}))});
  auto page = history::read_history_page(writer, id, std::nullopt, std::nullopt);
  ASSERT_TRUE(page.ok()) << page.error();
  const auto& content = page->entries[0].content;
  ASSERT_TRUE(content.truncated);
  std::string gen = page->generation_id;

  std::string joined;
  uint64_t offset = 0;
  while (true) {
    // At most 100,000 bytes are asked for at a time. That limit falls inside an é, because 33,333
    // rounds end at byte 99,999, so the pieces are joined as bytes and compared at the end.
    auto chunk = history::read_history_content_chunk(writer, id, gen, *content.content_id, offset, 100000);
    ASSERT_TRUE(chunk.ok()) << chunk.error();
    auto reply = history::history_content_chunk_to_ojson(*chunk);
    auto bytes = decode_base64(reply["dataBase64"].get<std::string>());
    ASSERT_TRUE(bytes.ok());
    joined += *bytes;
    // The next request starts where the reply says, not at the offset plus the size asked for,
    // because the last chunk is shorter.
    offset = chunk->next_offset;
    if (chunk->eof) break;
  }
  EXPECT_EQ(joined, text);

  std::string upper = *content.content_id;
  for (char& ch : upper) ch = char(std::toupper(ch));
  // A limit larger than the content gives the whole of it. The id in capitals finds the same blob
  // and is returned as sent.
  auto big = history::read_history_content_chunk(writer, id, gen, upper, 0, 1000000);
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(big->data.size(), 180000u);
  EXPECT_EQ(big->content_id, upper);
  // An offset equal to the length is still in range: it gives an empty chunk with eof set, and the
  // offset stays at 180000.
  auto at_end = history::read_history_content_chunk(writer, id, gen, *content.content_id, 180000, 10);
  ASSERT_TRUE(at_end.ok());
  EXPECT_TRUE(at_end->eof);
  EXPECT_EQ(at_end->next_offset, 180000u);
  EXPECT_EQ(history::history_content_chunk_to_ojson(*at_end)["dataBase64"], "");
  // One byte past the end is out of range, and a limit of zero is refused since it could make no
  // progress. A content id needs 64 characters and a generation id 32; either one a character
  // short gives the same message.
  struct Case {
    std::string gen, content;
    uint64_t offset, max;
    std::string error;
  } cases[] = {
      {gen, *content.content_id, 180001, 10, "history content offset out of range"},
      {gen, *content.content_id, 0, 0, "max_bytes must be positive"},
      {gen, std::string(63, 'a'), 0, 10, "invalid history content identifier"},
      {std::string(31, 'a'), *content.content_id, 0, 10, "invalid history content identifier"},
  };
  for (const auto& c : cases) {
    auto r = history::read_history_content_chunk(writer, id, c.gen, c.content, c.offset, c.max);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error);
  }
  // The id has a valid form but no blob, so the error comes from opening the file. Its beginning
  // is all that is compared, as the system's own text follows.
  auto missing = history::read_history_content_chunk(writer, id, gen, std::string(64, 'a'), 0, 10);
  EXPECT_TRUE(!missing.ok() && missing.error().starts_with("open history content: ")) << missing.error();
}

TEST_F(HistoryTest, SubAgentPages) {
  std::vector<std::string> lines = {bus(1, ev("tool_start", {{"tool_use_id", "task"}}))};
  // Messages 2 to 151 name the task as their parent, which puts 150 entries into its own history:
  // page 1 with 100 and page 2 with 50.
  for (uint64_t i = 2; i <= 151; ++i)
    lines.push_back(bus(i, ev("user_message", {{"text", std::to_string(i)}, {"parent_tool_use_id", "task"}})));
  lines.push_back(bus(152, ev("tool_end", {{"tool_use_id", "task"}})));
  std::string id = make_run(lines);
  auto s = build(id);
  // A sub-history is addressed by the SHA-256 of the tool use id in hex, not by the id itself.
  std::string sub = sha256_hex("task");
  auto newest = history::read_subhistory_page(writer, id, s.generation_id, sub, std::nullopt);
  ASSERT_TRUE(newest.ok()) << newest.error();
  EXPECT_EQ(newest->entries.size(), 50u);
  ASSERT_TRUE(newest->previous_cursor);
  // The cursor works as in the main history: the one of page 2 gives page 1.
  auto older = history::read_subhistory_page(writer, id, s.generation_id, sub, newest->previous_cursor);
  ASSERT_TRUE(older.ok());
  EXPECT_EQ(older->entries.size(), 100u);
  EXPECT_FALSE(older->previous_cursor);
  // The reply keeps the key with a null on the oldest page rather than leaving it out.
  EXPECT_TRUE(history::subhistory_page_to_value(*older)["previousCursor"].is_null());

  // The cursor is well formed but belongs to another generation than the one asked for.
  auto other = history::read_subhistory_page(writer, id, s.generation_id, sub, std::string(32, 'b') + ":2");
  EXPECT_EQ(other.ok() ? "" : other.error(), "subhistory cursor generation mismatch");
  // The plain tool use id is refused for its form, as it is not a hash.
  auto bad = history::read_subhistory_page(writer, id, s.generation_id, "task", std::nullopt);
  EXPECT_EQ(bad.ok() ? "" : bad.error(), "invalid subhistory identifier");
  // This manifest is valid JSON, but its count is not a whole number. It is answered as having no
  // page, not as a parse error.
  write_text(gen_dir(id, s.generation_id) / "subhistories" / sub / "manifest.json", R"({"pageCount":1.5})");
  auto fractional = history::read_subhistory_page(writer, id, s.generation_id, sub, std::nullopt);
  EXPECT_EQ(fractional.ok() ? "" : fractional.error(), "subhistory page not found");
}

TEST_F(HistoryTest, CommandsRefuseRunsThatDoNotExist) {
  std::string id = make_run({bus(1, ev("user_message", {{"text", "a"}}))});
  // The run is accepted before the mark is set, so the refusal below is due to deleted_at alone.
  EXPECT_TRUE(cmd::require_history_run(id).ok());
  auto meta = Json::parse(read_text(runs_dir() / id / "meta.json"));
  meta["deleted_at"] = "2025-01-02T00:00:00.000Z";
  write_text(runs_dir() / id / "meta.json", dump_pretty(meta));
  // A deleted run, an empty id, a parent folder and ids with either kind of slash all get the same
  // answer, so the message does not tell the cases apart.
  for (const std::string& bad : {id, std::string(""), std::string(".."), std::string("a/b"), std::string("a\\b")}) {
    auto st = cmd::require_history_run(bad);
    EXPECT_EQ(st.ok() ? "" : st.error(), fmt::format("Run {} not found", bad));
  }
}

}  // namespace
}  // namespace qd::test

namespace qd::test {
namespace {

TEST_F(HistoryTest, SummaryAndNewestPageAreSizeCheckedBeforeTheyAreRead) {
  std::string id = make_run({bus(1, ev("user_message", {{"text", "a"}}))});
  auto s = build(id);
  auto dir = gen_dir(id, s.generation_id);
  // Padding inside a state event keeps the files valid JSON at any size.
  auto summary_of_size = [&](size_t size) {
    history::HistorySummary padded = s;
    padded.state_events = {R"({"pad":""})"};
    // The length with an empty pad shows how many characters are needed to reach the wanted size.
    // The size must not be below it, since the subtraction is unsigned and would wrap round. Each
    // x adds one byte because it needs no escape.
    std::string base = history::write_history_summary_json(padded);
    padded.state_events = {R"({"pad":")" + std::string(size - base.size(), 'x') + R"("})"};
    write_text(dir / "summary.json", history::write_history_summary_json(padded));
  };
  // The limit is inclusive: 262144 bytes, 256 KiB, still read, and one more byte is refused.
  summary_of_size(262144);
  EXPECT_TRUE(history::read_history_summary(id, s.generation_id).ok());
  summary_of_size(262145);
  auto over = history::read_history_summary(id, s.generation_id);
  EXPECT_EQ(over.ok() ? "" : over.error(), "history summary exceeds hard limit");

  // Brings the summary back under its own limit, so that the page is the one thing left to fail
  // below.
  summary_of_size(1000);
  auto page = read_text(dir / "pages" / "00000001.json");
  // Spaces after the closing bracket are allowed in JSON, so the page stays valid and just its
  // size changes.
  auto page_of_size = [&](size_t size) { write_text(dir / "pages" / "00000001.json", page + std::string(size - page.size(), ' ')); };
  page_of_size(1048576);
  EXPECT_TRUE(history::read_history_summary(id, s.generation_id).ok());
  page_of_size(1048577);
  // Reading the summary checks the newest page as well, here page 1. At 1048576 bytes it passes,
  // and one byte more makes the summary call fail with the page's error.
  auto big = history::read_history_summary(id, s.generation_id);
  EXPECT_EQ(big.ok() ? "" : big.error(), "history page exceeds hard limit");
}

}  // namespace
}  // namespace qd::test

namespace qd::test {
namespace {

// Files of a generation are written without a flush: after a power loss one may come back short or
// empty. Readers rebuild such a generation under its own id from the log, so what a client holds
// (cursors, content ids) keeps working and it sees the page it asked for.
TEST_F(HistoryTest, DamagedFilesAreRebuiltFromTheLog) {
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "ab";  // 80,000 bytes: a blob
  // Each call makes a new run of the same shape: 250 main entries, the 120th with the long text,
  // then a task whose own history has 150 entries on two pages.
  auto make = [&] {
    std::vector<std::string> lines;
    for (uint64_t i = 1; i <= 250; ++i)
      lines.push_back(bus(i, ev("command_output", {{"content", i == 120 ? text : std::to_string(i)}})));
    lines.push_back(bus(251, ev("tool_start", {{"tool_use_id", "task"}})));
    for (uint64_t i = 252; i <= 401; ++i)
      lines.push_back(bus(i, ev("user_message", {{"text", std::to_string(i)}, {"parent_tool_use_id", "task"}})));
    lines.push_back(bus(402, ev("tool_end", {{"tool_use_id", "task"}})));
    return make_run(lines);
  };
  const std::string sub = sha256_hex("task");
  // The helpers take the generation's folder as an argument, because every case below works on a
  // run of its own.
  auto main_page = [](const std::filesystem::path& gen, int n) { return gen / "pages" / history::page_file_name(n); };
  auto sub_file = [&](const std::filesystem::path& gen, const std::string& name) {
    return gen / "subhistories" / sub / name;
  };
  // Each case harms one kind of file in the generation's folder, by shortening, emptying,
  // overwriting or removing it.
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> damage;
  } cases[] = {
      {"a middle page cut short", [&](const auto& g) { write_text(main_page(g, 2), read_text(main_page(g, 2)).substr(0, 100)); }},
      {"a middle page emptied", [&](const auto& g) { write_text(main_page(g, 2), ""); }},
      {"a middle page garbled", [&](const auto& g) { write_text(main_page(g, 2), std::string(300, '\0')); }},
      {"a middle page gone", [&](const auto& g) { std::filesystem::remove(main_page(g, 2)); }},
      {"the manifest emptied", [&](const auto& g) { write_text(g / "manifest.json", ""); }},
      {"a sub-agent page cut short", [&](const auto& g) { write_text(sub_file(g, "pages/00000001.json"), "[{\"kind\""); }},
      {"a sub-agent manifest emptied", [&](const auto& g) { write_text(sub_file(g, "manifest.json"), ""); }},
      {"a blob emptied", [&](const auto& g) {
         for (const auto& f : std::filesystem::directory_iterator(g / "blobs")) write_text(f.path(), "");
       }},
      {"a blob cut short, still over the inline limit", [&](const auto& g) {
         // 70,000 bytes are still more than the inline limit of 65,536, so the size looks
         // plausible for a blob. The loss shows just against the 80,000 bytes in the content's
         // record.
         for (const auto& f : std::filesystem::directory_iterator(g / "blobs"))
           write_text(f.path(), read_text(f.path()).substr(0, 70000));
       }},
  };
  // A new run for each case keeps them apart: a generation is rebuilt once per process, so a
  // second damage to the same one would be answered with an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = make();
    auto s = build(id);
    auto gen = gen_dir(id, s.generation_id);
    ASSERT_EQ(s.page_count, 4u);
    // The expected texts are taken before the damage, so the reads below are compared with what
    // the first build wrote.
    std::string page2 = read_text(main_page(gen, 2));
    std::string sub1 = read_text(sub_file(gen, "pages/00000001.json"));
    c.damage(gen);

    // All three readers run in every case, whichever file was damaged. Cursor 3 asks for main page
    // 2, and cursor 2 below asks for page 1 of the sub-agent.
    auto page = history::read_history_page(writer, id, s.generation_id, s.generation_id + ":3");
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page->generation_id, s.generation_id);
    EXPECT_EQ(page->entries_json, page2);
    auto older = history::read_subhistory_page(writer, id, s.generation_id, sub, s.generation_id + ":2");
    ASSERT_TRUE(older.ok()) << older.error();
    EXPECT_EQ(older->entries_json, sub1);
    // Page 1 holds the first 100 entries, so index 19 of page 2 is the 120th, the one with the
    // long text.
    const auto& content = page->entries[19].content;
    ASSERT_TRUE(content.truncated);
    auto chunk = history::read_history_content_chunk(writer, id, s.generation_id, *content.content_id, 0, 100000);
    ASSERT_TRUE(chunk.ok()) << chunk.error();
    EXPECT_EQ(chunk->data, text);
    // A later build takes up the repaired generation instead of starting another, so ids held by
    // clients stay valid.
    EXPECT_EQ(build(id).generation_id, s.generation_id);
  }

  // A client may hold a content id from a page an earlier process served: the blob is still checked
  // against its record, which the reader finds in the generation's pages.
  for (bool in_sub_agent : {false, true}) {
    SCOPED_TRACE(in_sub_agent ? "a sub-agent's content" : "a main content");
    // In the sub-agent's run the long text is the output of a tool nested in the task, so its
    // record is an output_content on a sub-history page. The main case uses the content of entry
    // 120 again.
    std::string id = in_sub_agent ? [&] {
      return make_run({bus(1, ev("tool_start", {{"tool_use_id", "task"}})),
                       bus(2, ev("command_output", {{"content", "x"}})),
                       bus(3, ev("tool_start", {{"tool_use_id", "read"}, {"parent_tool_use_id", "task"}})),
                       bus(4, ev("tool_end", {{"tool_use_id", "read"}, {"parent_tool_use_id", "task"}, {"output", text}})),
                       bus(5, ev("tool_end", {{"tool_use_id", "task"}}))});
    }() : make();
    auto s = build(id);
    auto gen = gen_dir(id, s.generation_id);
    // The page is parsed straight from disk. Going through the page reader would let this process
    // see the record first, and the search for it would not be tested.
    auto stored = history::parse_history_entries(
        read_text(in_sub_agent ? sub_file(gen, "pages/00000001.json") : main_page(gen, 2)));
    ASSERT_TRUE(stored.ok()) << stored.error();
    // The conditional yields a temporary optional, whose life the const reference extends to the
    // end of the loop body.
    const auto& record = in_sub_agent ? stored->front().output_content : std::optional(stored->at(19).content);
    ASSERT_TRUE(record && record->content_id);
    auto blob = gen / "blobs" / (*record->content_id + ".bin");
    std::string full = read_text(blob);
    write_text(blob, full.substr(0, 70000));
    auto chunk = history::read_history_content_chunk(writer, id, s.generation_id, *record->content_id, 0, 100000);
    ASSERT_TRUE(chunk.ok()) << chunk.error();
    EXPECT_EQ(chunk->data, full);
    // The size in the reply must be that of the record, 80,000, not the 70,000 left in the
    // shortened blob.
    EXPECT_EQ(chunk->total_bytes, record->byte_length);
  }

  // A log that no longer holds the projected prefix cannot rebuild the generation: the reader answers
  // the damage, and the summary builds a new generation from the log as it is.
  std::string id = make();
  auto s = build(id);
  auto gen = gen_dir(id, s.generation_id);
  write_text(main_page(gen, 2), "");
  // The log now holds a single different line, so the events behind the old pages are gone.
  write_text(events_path(id), bus(1, ev("command_output", {{"content", "x"}})) + "\n");
  auto page = history::read_history_page(writer, id, s.generation_id, s.generation_id + ":3");
  EXPECT_FALSE(page.ok());
  // The old id must not be used again, since it would stand for other contents than the ones
  // clients know it by.
  EXPECT_NE(build(id).generation_id, s.generation_id);

  // A generation is rebuilt once per process: a file that fails again is answered with its error.
  id = make();
  s = build(id);
  gen = gen_dir(id, s.generation_id);
  // The same page is damaged twice. The first read repairs it and succeeds, and the second finds
  // the one rebuild already used up.
  write_text(main_page(gen, 2), "");
  ASSERT_TRUE(history::read_history_page(writer, id, s.generation_id, s.generation_id + ":3").ok());
  write_text(main_page(gen, 2), "");
  EXPECT_FALSE(history::read_history_page(writer, id, s.generation_id, s.generation_id + ":3").ok());
}

// A rebuild that fails for a passing reason (here the log is briefly away) is tried again by a later
// request, not on every request: the wait doubles with each failure.
TEST_F(HistoryTest, AFailedRebuildIsRetriedAfterAWait) {
  // The retry state is shared by the whole process, so the clock set here would also apply to
  // later tests if it were left in place.
  auto& retry = history::damaged_rebuild_retry();
  const auto start = std::chrono::steady_clock::now();
  std::chrono::seconds elapsed{0};
  // Time moves when a step sets elapsed, so the waits are tested without sleeping.
  retry.now = [&] { return start + elapsed; };
  // Runs on every way out, also when an ASSERT returns early. The clock refers to locals of this
  // test, and a later call would use them after their end. Declared after them, the guard is
  // destroyed first.
  struct RestoreClock {
    ~RestoreClock() { history::damaged_rebuild_retry() = history::DamagedRebuildRetry{}; }
  } restore;

  std::vector<std::string> lines;
  for (uint64_t i = 1; i <= 250; ++i) lines.push_back(bus(i, ev("command_output", {{"content", std::to_string(i)}})));
  std::string id = make_run(lines);
  auto s = build(id);
  auto page2 = gen_dir(id, s.generation_id) / "pages" / history::page_file_name(2);
  std::string stored = read_text(page2);
  write_text(page2, "");
  // The log is renamed rather than deleted, so the same events can come back and a rebuild can
  // give the same page.
  auto aside = events_path(id).string() + ".aside";
  std::filesystem::rename(events_path(id), aside);
  bool log_present = false;  // a build that finds no log starts an empty one: the path is no guide
  auto read = [&] { return history::read_history_page(writer, id, s.generation_id, s.generation_id + ":3"); };

  // The failure at 0 s blocks tries until 10 s. The one at 10 s doubles the wait to 20 s, so 25 s
  // is still too early although the log is back, and 30 s is the first moment that succeeds.
  struct Step {
    int at_seconds;
    bool log_present;
    bool served;
  } steps[] = {
      {0, false, false},   // fails: the next try after 10 s
      {5, true, false},    // within the wait: not tried, although it would succeed now
      {10, false, false},  // tried and fails again: the next try after 20 s more
      {25, true, false},
      {30, true, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at_seconds);
    elapsed = std::chrono::seconds(step.at_seconds);
    // The flag holds where the log is now, so it is moved just when a step wants a change; a
    // second rename the same way would find no source.
    if (step.log_present != log_present) {
      // The rename replaces an empty log that a failed build may have left at this path.
      if (step.log_present) std::filesystem::rename(aside, events_path(id));
      else std::filesystem::rename(events_path(id), aside);
      log_present = step.log_present;
    }
    auto page = read();
    ASSERT_EQ(page.ok(), step.served) << (page.ok() ? "" : page.error());
    if (page) {
      // The late rebuild must give the page byte for byte as it was before the damage.
      EXPECT_EQ(page->entries_json, stored);
    }
  }
}

}  // namespace
}  // namespace qd::test
