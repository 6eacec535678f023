/*
 * Writes event logs by hand into a test home, reads them back through the catch-up page reader,
 * the whole-log list, the fork copy and the snapshot, and compares the results with values worked
 * out from the log text. A page hands back a last number and a byte offset, and the tests feed
 * both into the next call to show that paging neither repeats nor loses an event. Expected offsets
 * are sums of line lengths, so the exact bytes of each written log matter. The copy and snapshot
 * tests also go on writing through the same writer, to check that its numbering follows what is on
 * disk.
 */
#include <unistd.h>

#include "events_home.hpp"

namespace qd {
namespace {

using test::bus_line;
using test::delta_event;
using test::read_text;
using test::typed_event;
using test::write_text;

class EventReadsTest : public test::EventsHomeTest {};

// Reduces items to their numbers, so that a single comparison checks which events came back and in
// what order.
std::vector<uint64_t> seqs_of(const std::vector<Json>& items) {
  std::vector<uint64_t> out;
  for (const auto& i : items) out.push_back(i["_seq"].get<uint64_t>());
  return out;
}

// A message_delta whose catch-up item serialises to exactly `item_bytes` bytes.
Json delta_with_item_size(const std::string& run, uint64_t seq, size_t item_bytes) {
  // Measures the item with an empty text first, then pads the text with one-byte characters that
  // need no escape, so each adds exactly one byte. The line must later be written with this same
  // seq and the timestamp "t", or the measured size is off. item_bytes must be at least the empty
  // item's size, because the unsigned subtraction would wrap.
  Json item = delta_event(run, "");
  item["ts"] = "t";
  item["_seq"] = seq;
  size_t base = dump_compact(item).size();
  return delta_event(run, std::string(item_bytes - base, 'a'));
}

// Walks a log of 250 served events by handing each page's last_seq and next_offset to the next
// call, and then compares with the unbounded read.
TEST_F(EventReadsTest, PagesStopAtOneHundredItemsAndResumeAtTheNextLine) {
  const auto run = uuid_v4();
  std::string log;
  std::vector<uint64_t> line_start;  // by seq of the served events
  // The index is the loop's i, from 1 to 250, with slot 0 unused. It parts from the line's seq at
  // i = 50, where three unserved lines take numbers 50 to 52 and the served event gets 53.
  line_start.resize(251);
  uint64_t seq = 0;
  for (int i = 1; i <= 250; ++i) {
    // Unserved events sit between served ones: never returned, but their bytes are passed over.
    if (i % 50 == 0) {
      for (const char* type : {"raw", "goal_update", "ralph_started"}) log += bus_line(++seq, typed_event(run, type));
    }
    // Taken after the unserved lines are appended, so the offset points at the served line itself.
    line_start[static_cast<size_t>(i)] = log.size();
    log += bus_line(++seq, delta_event(run, std::to_string(i)));
  }
  write_text(log_of(run), log);

  struct Expect {
    size_t count;
    bool has_more;
    uint64_t next_offset;
  };
  // A full page ends right behind its hundredth item, so the first resumes at the line of event
  // 101 and the second at that of event 201. The unserved batches come before events 50, 100, 150,
  // 200 and 250, so none lies at a page boundary. The third page takes the last 50 and ends at the
  // end of the log.
  std::vector<Expect> expected = {{100, true, line_start[101]}, {100, true, line_start[201]}, {50, false, log.size()}};
  uint64_t since = 0;
  std::optional<uint64_t> offset;
  std::vector<std::string> texts;
  for (const auto& e : expected) {
    auto page = list_bus_events_page(run, since, offset);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->events.size(), e.count);
    EXPECT_EQ(page->has_more, e.has_more);
    EXPECT_EQ(page->next_offset, e.next_offset);
    EXPECT_EQ(page->last_seq, page->events.back()["_seq"].get<uint64_t>());
    for (const auto& item : page->events) {
      EXPECT_EQ(item["type"], "message_delta");
      texts.push_back(item["text"]);
    }
    // Both values move on together: the offset says where reading resumes, the number which events
    // the reader already holds.
    since = page->last_seq;
    offset = page->next_offset;
  }
  ASSERT_EQ(texts.size(), 250u);
  EXPECT_EQ(texts.front(), "1");
  EXPECT_EQ(texts.back(), "250");

  // The whole-log read gives the same items, unbounded.
  auto all = list_bus_events(run, std::nullopt);
  ASSERT_EQ(all.size(), 250u);
  // Comparing the serialised text also pins the sorted key order and the two members taken from
  // the line around the event, _seq and ts.
  EXPECT_EQ(dump_compact(all[0]), R"({"_seq":1,"run_id":")" + run +
                                      R"(","text":"1","ts":"2025-01-01T00:00:00.000Z","type":"message_delta"})");
  // Five batches of three unserved lines bring seq to 265, and the last served event holds that
  // number, so asking after 264 leaves one item.
  EXPECT_EQ(list_bus_events(run, seq - 1).size(), 1u);
}

// Covers pages that come back empty or nearly so, where last_seq and next_offset must still be
// usable for the next call.
TEST_F(EventReadsTest, PageOffsetsAndMissingLogs) {
  const auto run = uuid_v4();
  const std::string log = bus_line(1, delta_event(run, "a")) + bus_line(2, delta_event(run, "b"));
  write_text(log_of(run), log);
  struct Case {
    const char* name;
    std::string run;
    uint64_t since;
    std::optional<uint64_t> offset;
    std::string error;  // empty: a page with the fields below
    size_t count = 0;
    uint64_t last_seq = 0, next_offset = 0;
  };
  const auto missing = uuid_v4();
  // With no log, the page echoes the caller's position: since 7 comes back as last_seq 7, and the
  // offset as given, or 0 when none was. An offset equal to the log's size is valid and gives an
  // empty page, while one byte further is an error.
  std::vector<Case> cases = {
      {"no log yet", missing, 7, std::nullopt, "", 0, 7, 0},
      {"no log yet, offset kept", missing, 7, 42, "", 0, 7, 42},
      {"offset at the end", run, 2, log.size(), "", 0, 2, log.size()},
      {"offset past the end", run, 2, log.size() + 1,
       "HISTORY_PROJECTION_REQUIRED: bus event offset is outside the current event log"},
      {"since skips what the reader holds", run, 1, std::nullopt, "", 1, 2, log.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = list_bus_events_page(c.run, c.since, c.offset);
    if (!c.error.empty()) {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error(), c.error);
      continue;
    }
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->events.size(), c.count);
    EXPECT_EQ(page->last_seq, c.last_seq);
    EXPECT_FALSE(page->has_more);
    EXPECT_EQ(page->next_offset, c.next_offset);
  }
}

TEST_F(EventReadsTest, PageByteBudgetAndItemLimit) {
  struct Case {
    const char* name;
    std::vector<size_t> item_sizes;
    std::string error;
    std::vector<size_t> first_page = {};  // seqs taken by the first page
    bool has_more = false;
  };
  // In the first case 1000000 + 50000 bytes pass the budget although each item fits by itself, so
  // the page closes after item 1 with has_more set. The other two sit on either side of the limit
  // for one item: 1048574 bytes are served and 1048575 are refused with an error naming the event
  // and its size.
  std::vector<Case> cases = {
      {"an item that would pass the budget waits for the next page", {1000000, 50000}, "", {1}, true},
      {"the largest item fits alone", {1048574}, "", {1}, false},
      {"one byte more sends the reader to the history store",
       {1048575},
       "HISTORY_PROJECTION_REQUIRED: bus event 1 exceeds catch-up page limit: 1048575 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = uuid_v4();
    std::string log;
    // The "t" timestamp and the number i + 1 match those the sizes were measured with.
    for (size_t i = 0; i < c.item_sizes.size(); ++i) log += bus_line(i + 1, delta_with_item_size(run, i + 1, c.item_sizes[i]), "t");
    write_text(log_of(run), log);
    auto page = list_bus_events_page(run, 0, std::nullopt);
    if (!c.error.empty()) {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error(), c.error);
      continue;
    }
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->events.size(), c.first_page.size());
    // Confirms that the padding gave the size meant, since the boundary cases prove nothing if it
    // is off by a byte.
    EXPECT_EQ(dump_compact(page->events[0]).size(), c.item_sizes[0]);
    EXPECT_EQ(page->has_more, c.has_more);
    if (c.has_more) {
      // The item held back must come first on the following page, neither lost nor served twice.
      auto next = list_bus_events_page(run, page->last_seq, page->next_offset);
      ASSERT_TRUE(next);
      EXPECT_EQ(seqs_of(next->events), (std::vector<uint64_t>{2}));
    }
  }
}

// An over-long line may be passed over when its own number shows the reader has it; otherwise the
// whole page fails, so that no event goes missing unnoticed.
TEST_F(EventReadsTest, OverLongLinesAreSkippedOnlyWhenTheReaderHasThem) {
  const std::string huge(3 << 20, 'h');
  auto overlong = [&](const std::string& run, std::optional<uint64_t> seq, const std::string& data) {
    // The data member comes before the 3 MiB text and the line's own number after it, so a nested
    // "seq" near the front is met long before the real one.
    std::string line = R"({"_bus":true,"event":{"data":)" + data + R"(,"run_id":")" + run + R"(","text":")" + huge +
                       R"(","type":"message_delta"})";
    if (seq) line += ",\"seq\":" + std::to_string(*seq);
    return line + ",\"ts\":\"t\"}\n";
  };
  struct Case {
    const char* name;
    std::optional<uint64_t> seq;
    std::string data;
    uint64_t since;
    bool fails;
  };
  // In the fourth case, taking the nested 1 for the line's number would skip event 500, which a
  // reader at 10 does not have. In the fifth, taking the nested 900 would fail the page although
  // the line is number 5 and already held. Without a number the page fails even for a since of
  // 100, because nothing shows that the reader has the line.
  std::vector<Case> cases = {
      {"seq at since is skipped", 5, "null", 5, false},
      {"seq above since", 5, "null", 4, true},
      {"no seq to be found", std::nullopt, "null", 100, true},
      {"a seq inside the event does not hide the line's own", 500, R"({"seq":1})", 10, true},
      {"a large seq inside the event does not stop a skip", 5, R"({"seq":900})", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = uuid_v4();
    // The line numbered 600 lies above each since used here, so its arrival proves that reading
    // went on past the skipped line.
    write_text(log_of(run), overlong(run, c.seq, c.data) + bus_line(600, delta_event(run, "after")));
    auto page = list_bus_events_page(run, c.since, std::nullopt);
    if (c.fails) {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error(), "HISTORY_PROJECTION_REQUIRED: bus event exceeds bounded catch-up line limit");
      continue;
    }
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(seqs_of(page->events), (std::vector<uint64_t>{600}));
    EXPECT_EQ(page->next_offset, std::filesystem::file_size(log_of(run)));
  }
}

// Mixes empty, blank, malformed and non-UTF-8 lines and an unserved type among good ones; the good
// ones must all arrive, from the page and from the whole-log read alike.
TEST_F(EventReadsTest, DamagedLinesDoNotEndTheCatchUp) {
  const auto run = uuid_v4();
  const std::string log = bus_line(1, delta_event(run, "a")) + "\n" + bus_line(2, delta_event(run, "b")) +
                          "{\"_bus\":true,\"event\":{\"text\":\"\xff\xfe\",\"type\":\"message_delta\"},\"seq\":3}\n" +
                          bus_line(4, delta_event(run, "c")) + "   \n" + "{not json\n" +
                          bus_line(5, typed_event(run, "codex_turn_diff")) + bus_line(6, delta_event(run, "d"));
  write_text(log_of(run), log);
  test::LogCapture logs;
  auto page = list_bus_events_page(run, 0, std::nullopt);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(seqs_of(page->events), (std::vector<uint64_t>{1, 2, 4, 6}));
  EXPECT_FALSE(page->has_more);
  // The damaged lines are complete, so the offset moves past them and they are not read again.
  EXPECT_EQ(page->next_offset, log.size());
  EXPECT_TRUE(logs.contains("[storage/events] skipped bus event line with invalid UTF-8"));
  EXPECT_EQ(seqs_of(list_bus_events(run, std::nullopt)), (std::vector<uint64_t>{1, 2, 4, 6}));
}

// A torn tail is not damage: the page stops before it without an error and leaves its offset at
// the start of that line.
TEST_F(EventReadsTest, ALineStillBeingWrittenIsLeftForTheNextPage) {
  const auto run = uuid_v4();
  const std::string first = bus_line(1, delta_event(run, "a"));
  const std::string second = bus_line(2, delta_event(run, "b"));
  const std::string third = bus_line(3, delta_event(run, "c"));
  write_text(log_of(run), first + second.substr(0, 20));
  auto page = list_bus_events_page(run, 0, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(seqs_of(page->events), (std::vector<uint64_t>{1}));
  EXPECT_FALSE(page->has_more);
  // Had the offset moved into the 20 bytes of the torn line, the next page would start in the
  // middle of event 2 and lose it.
  EXPECT_EQ(page->next_offset, first.size());

  // Once whole (even before its newline) the line is served from where the last page stopped.
  write_text(log_of(run), first + second + third.substr(0, third.size() - 1));
  auto next = list_bus_events_page(run, page->last_seq, page->next_offset);
  ASSERT_TRUE(next);
  EXPECT_EQ(seqs_of(next->events), (std::vector<uint64_t>{2, 3}));
  // The third line parses as complete JSON, so it is served without its newline, and the offset
  // stops where the file does. A newline written later then reads as an empty line, which is
  // passed over.
  EXPECT_EQ(next->next_offset, first.size() + second.size() + third.size() - 1);
}

TEST_F(EventReadsTest, CatchUpItemsCarrySeqAndTheLineTimestamp) {
  const auto run = uuid_v4();
  // Of these five lines two are served: the others have a false _bus, a negative number or an
  // unknown type.
  write_text(log_of(run), R"({"_bus":true,"event":{"type":"run_state","run_id":"r","state":"idle","Z":1},"seq":1})" "\n" +
                              bus_line(2, delta_event(run, "x"), "2025-03-01T09:15:27.123Z") +
                              R"({"_bus":false,"event":{"type":"run_state"},"seq":3})" "\n" +
                              R"({"_bus":true,"event":{"type":"run_state"},"seq":-4})" "\n" +
                              R"({"_bus":true,"event":{"type":"nope"},"seq":5})" "\n");
  auto items = list_bus_events(run, 0);
  ASSERT_EQ(items.size(), 2u);
  // The first line has no ts, so its item gets none. Keys sort by byte value, which puts "Z"
  // before "_seq" and that before the lower-case names.
  EXPECT_EQ(dump_compact(items[0]), R"({"Z":1,"_seq":1,"run_id":"r","state":"idle","type":"run_state"})");
  EXPECT_EQ(items[1]["ts"], "2025-03-01T09:15:27.123Z");
  auto page = list_bus_events_page(run, 0, std::nullopt);
  ASSERT_TRUE(page);
  // lastSeq is that of the last served item, while nextOffset is the file's full size, past the
  // three unserved lines at the end.
  EXPECT_EQ(dump_compact(bus_events_page_to_json(*page)),
            R"({"events":[{"Z":1,"_seq":1,"run_id":"r","state":"idle","type":"run_state"},{"_seq":2,"run_id":")" +
                run + R"(","text":"x","ts":"2025-03-01T09:15:27.123Z","type":"message_delta"}],"lastSeq":2,)"
                      R"("hasMore":false,"nextOffset":)" +
                std::to_string(std::filesystem::file_size(log_of(run))) + "}");
}

// The copy drops lifecycle events, numbers the rest from 1 without gaps and points their run_id at
// the target; other event members and the line's ts stay as they were.
TEST_F(EventReadsTest, ForkCopiesContentEventsRenumberedIntoTheNewRun) {
  const auto source = uuid_v4();
  const auto target = uuid_v4();
  const std::vector<std::string> content = {"message_delta", "message_complete", "tool_start",      "tool_end",
                                            "user_message",  "tool_input_delta", "command_output"};
  std::string log;
  uint64_t seq = 0;
  for (int i = 0; i < 40; ++i) {
    Json event = typed_event(source, content[static_cast<size_t>(i) % content.size()]);
    event["n"] = i;
    log += bus_line(++seq, event, "ts" + std::to_string(i));
    // Every fourth round adds a lifecycle event, ten in all, so the source numbers run to 50 while
    // the copy must end at 40.
    if (i % 4 == 0) log += bus_line(++seq, typed_event(source, i % 8 == 0 ? "run_state" : "usage_update"));
  }
  // A line in the older run event form is neither copied nor counted: the skipped total checked
  // below stays at 10.
  log += R"({"id":"aaaaaaaa-aaa","task_id":"r","seq":99,"type":"user","payload":{},"timestamp":"t"})" "\n";
  log += R"({"_bus":true,"event":{"type":"message_delta","run_id":"s","n":40},"seq":100)";  // torn tail
  write_text(log_of(source), log);
  // The target starts with content of its own, to show that the copy replaces the log and does not
  // append to it.
  write_text(log_of(target), "old content of the target\n");

  EventWriter writer;
  test::LogCapture logs;
  auto copied = copy_bus_events(writer, source, target);
  ASSERT_TRUE(copied) << copied.error();
  auto lines = test::parsed_lines(log_of(target));
  ASSERT_EQ(lines.size(), 40u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["seq"], i + 1);
    EXPECT_EQ(lines[i]["event"]["run_id"], target);
    EXPECT_EQ(lines[i]["event"]["n"], i);
    EXPECT_EQ(lines[i]["ts"], "ts" + std::to_string(i));
  }
  EXPECT_TRUE(logs.contains("[storage/events] copy_bus_events: " + source + " → " + target +
                            " (copied 40 content events, skipped 10 lifecycle, new max_seq=40)"));
  // Writing through the same writer checks that its next number for the target follows the copied
  // events.
  auto next = writer.write_bus_value_with_ts(target, delta_event(target, "new"), "t");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 41u);
  // Nothing is left beside the logs, and the source's torn tail was cut by its snapshot.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(runs_dir() / target), {}), 1);
  EXPECT_EQ(read_text(log_of(source)), log.substr(0, log.rfind('\n') + 1));
}

// The copy keeps what another writer put in a line (key order aside: the copy writes sorted keys) and
// passes over what is no bus line without counting it.
TEST_F(EventReadsTest, ForkCopiesOddLinesByTheirValue) {
  // The first two lines are copied. Of the remaining four, which are broken or have no usable
  // event, one enters the skipped count.
  const auto source = uuid_v4();
  const auto target = uuid_v4();
  write_text(log_of(source),
             R"({"seq":7,"extra":[1],"event":{"type":"user_message","text":"hi"},"_bus":true,"ts":"t"})" "\n"
             R"({"_bus":true,"event":{"type":"message_delta","text":"no ts"},"seq":8})" "\n"
             R"({"_bus":true,"event":{"type":"message_delta"},"seq":)" "\n"
             R"({"_bus":"yes","event":{"type":"message_delta"},"seq":10})" "\n"
             R"({"_bus":true,"event":"message_delta","seq":11})" "\n"
             R"([1,2])" "\n");
  EventWriter writer;
  test::LogCapture logs;
  ASSERT_TRUE(copy_bus_events(writer, source, target));
  // Numbers 7 and 8 become 1 and 2, the unknown member "extra" survives, run_id is added where the
  // source had none, and the line without a ts stays without one.
  EXPECT_EQ(read_text(log_of(target)),
            R"({"_bus":true,"event":{"run_id":")" + target + R"(","text":"hi","type":"user_message"},"extra":[1],"seq":1,"ts":"t"})" "\n"
            R"({"_bus":true,"event":{"run_id":")" + target + R"(","text":"no ts","type":"message_delta"},"seq":2})" "\n");
  EXPECT_TRUE(logs.contains("(copied 2 content events, skipped 1 lifecycle, new max_seq=2)"));
}

// The state that ended a turn the user stopped goes with the branch, as that mark alone; other states
// stay behind.
TEST_F(EventReadsTest, ForkKeepsTheMarkOfAStoppedTurn) {
  const auto source = uuid_v4();
  const auto target = uuid_v4();
  // Three run states differ in their interrupted member. The boolean true is kept, while false and
  // the string "yes" are counted as skipped, so a merely truthy value is not enough.
  write_text(log_of(source),
             R"({"_bus":true,"event":{"type":"user_message","text":"go"},"seq":1,"ts":"t"})" "\n"
             R"({"_bus":true,"event":{"type":"message_complete","text":"par"},"seq":2,"ts":"t"})" "\n"
             R"({"_bus":true,"event":{"type":"run_state","state":"idle","exit_code":null,"error":"x","interrupted":true},"seq":3,"ts":"t2"})" "\n"
             R"({"_bus":true,"event":{"type":"run_state","state":"stopped","interrupted":false},"seq":4,"ts":"t"})" "\n"
             R"({"_bus":true,"event":{"type":"run_state","state":"idle","interrupted":"yes"},"seq":5,"ts":"t"})" "\n");
  EventWriter writer;
  test::LogCapture logs;
  ASSERT_TRUE(copy_bus_events(writer, source, target));
  auto lines = test::parsed_lines(log_of(target));
  ASSERT_EQ(lines.size(), 3u);
  // exit_code and error are gone: the mark carries the state and the interrupted flag, plus the
  // type and the new run_id.
  EXPECT_EQ(lines[2]["event"], (Json{{"type", "run_state"}, {"state", "idle"}, {"interrupted", true}, {"run_id", target}}));
  EXPECT_EQ(lines[2]["seq"], 3);
  EXPECT_EQ(lines[2]["ts"], "t2");
  EXPECT_TRUE(logs.contains("(copied 3 content events, skipped 2 lifecycle, new max_seq=3)"));
}

// Opening a snapshot cuts a torn tail, and the length it records stays fixed while the log grows.
TEST_F(EventReadsTest, SnapshotEndsOnACompleteLine) {
  const auto run = uuid_v4();
  const std::string whole = bus_line(1, delta_event(run, "a"));
  write_text(log_of(run), whole + R"({"_bus":tr)");
  EventWriter writer;
  auto snap = open_event_log_snapshot(writer, run);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->length, whole.size());
  char buf[4096];
  // The buffer is larger than the line, so a read returning exactly its size shows that the file
  // itself ends there, not just the recorded length.
  EXPECT_EQ(::pread(snap->fd, buf, sizeof buf, 0), static_cast<ssize_t>(whole.size()));
  // The next write gets number 2, following the one whole line, and the snapshot's length does not
  // take it in.
  auto seq = writer.write_bus_value_with_ts(run, delta_event(run, "b"), "t");
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, 2u);
  EXPECT_EQ(snap->length, whole.size());
  // A run id that is a path step is answered with the not-found error instead of a snapshot.
  auto refused = open_event_log_snapshot(writer, "..");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Run .. not found");
}

}  // namespace
}  // namespace qd
