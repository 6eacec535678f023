#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>
#include <thread>

#include "events_home.hpp"

namespace qd {
namespace {

using test::bus_line;
using test::delta_event;
using test::read_text;
using test::write_text;

class EventWriterTest : public test::EventsHomeTest {};

std::string legacy_line(uint64_t seq, const std::string& type, const std::string& payload = R"({"text":"x"})") {
  return R"({"id":"aaaaaaaa-aaa","task_id":"r","seq":)" + std::to_string(seq) + R"(,"type":")" + type +
         R"(","payload":)" + payload + R"(,"timestamp":"2025-01-01T00:00:00.000Z"})" + "\n";
}

TEST_F(EventWriterTest, FirstAppendCreatesTheLogAndBothKindsShareOneCounter) {
  const auto run = uuid_v4();
  EventWriter writer;
  mode_t old_mask = ::umask(022);
  auto first = writer.write_bus_value_with_ts(
      run, Json{{"type", "message_delta"}, {"run_id", run}, {"text", "hi"}, {"parent_tool_use_id", "p"}},
      "2025-03-01T09:15:27.123Z");
  ::umask(old_mask);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(test::file_mode(runs_dir() / run), 0700u);
  EXPECT_EQ(test::file_mode(log_of(run)), 0644u);

  auto legacy = writer.append_event(run, RunEventType::Stdout, Json{{"b", 1}, {"a", "x"}});
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ(legacy->seq, 2u);
  EXPECT_EQ(legacy->task_id, run);
  EXPECT_TRUE(std::regex_match(legacy->id, std::regex("[0-9a-f]{8}-[0-9a-f]{3}"))) << legacy->id;
  EXPECT_TRUE(std::regex_match(legacy->timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  auto third = writer.write_bus_value_with_ts(run, test::typed_event(run, "run_state"), "t3");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 3u);

  std::string expected = R"({"_bus":true,"event":{"parent_tool_use_id":"p","run_id":")" + run +
                         R"(","text":"hi","type":"message_delta"},"seq":1,"ts":"2025-03-01T09:15:27.123Z"})" "\n" +
                         R"({"id":")" + legacy->id + R"(","task_id":")" + run +
                         R"(","seq":2,"type":"stdout","payload":{"a":"x","b":1},"timestamp":")" + legacy->timestamp +
                         "\"}\n" + R"({"_bus":true,"event":{"run_id":")" + run +
                         R"(","type":"run_state"},"seq":3,"ts":"t3"})" "\n";
  EXPECT_EQ(read_text(log_of(run)), expected);

  // A new writer (the next process) continues from the file.
  EventWriter restarted;
  auto fourth = restarted.append_event(run, RunEventType::User, Json::object());
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->seq, 4u);
}

TEST_F(EventWriterTest, FirstAppendRepairsTheTailAndContinuesFromTheLargestSeq) {
  const std::string big(5000, 'x');
  struct Case {
    const char* name;
    std::string initial;
    std::string kept;  // the log before the new line
    uint64_t next;
    std::string log;   // a fragment of the expected log line ("" for none)
  };
  const std::string one = bus_line(1, delta_event("r", "a"));
  const std::string two = bus_line(2, delta_event("r", "b"));
  const std::string two_unterminated = two.substr(0, two.size() - 1);
  std::vector<Case> cases = {
      {"complete last line without newline", one + two_unterminated, one + two, 3,
       "[storage/events] normalized complete final event: path="},
      {"half-written last line", one + two + R"({"_bus":true,"event":{"ty)", one + two, 3,
       ", removed_bytes=25"},
      {"no newline at all, incomplete", R"({"_bus":tr)", "", 1, ", removed_bytes=10"},
      {"long last line without a number", one + two + "{\"note\":\"" + big + "\"}\n", one + two + "{\"note\":\"" + big + "\"}\n",
       3, ""},
      {"invalid UTF-8 in the last line", one + "{\"_bus\":true,\"event\":{\"text\":\"a\xff\"},\"seq\":7,\"ts\":\"t\"}\n",
       one + "{\"_bus\":true,\"event\":{\"text\":\"a\xff\"},\"seq\":7,\"ts\":\"t\"}\n", 8, ""},
      {"older lines and RunEvent lines count", legacy_line(4, "user") + one, legacy_line(4, "user") + one, 5, ""},
      // The number of a line is taken only from a line that parses, whatever its frame or key order.
      {"a damaged line's number is not taken", one + R"({"_bus":true,"event":{"type":,"seq":9,"ts":"t"})" "\n" + two,
       one + R"({"_bus":true,"event":{"type":,"seq":9,"ts":"t"})" "\n" + two, 3, ""},
      {"another writer's key order", one + R"({"seq":6,"_bus":true,"event":{"type":"x"}})" "\n",
       one + R"({"seq":6,"_bus":true,"event":{"type":"x"}})" "\n", 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = uuid_v4();
    write_text(log_of(run), c.initial);
    test::LogCapture logs;
    EventWriter writer;
    auto seq = writer.write_bus_value_with_ts(run, delta_event(run, "new"), "ts");
    ASSERT_TRUE(seq) << seq.error();
    EXPECT_EQ(*seq, c.next);
    EXPECT_EQ(read_text(log_of(run)), c.kept + bus_line(c.next, delta_event(run, "new"), "ts"));
    if (c.log.empty()) {
      EXPECT_FALSE(logs.contains("[storage/events] repaired incomplete tail"));
      EXPECT_FALSE(logs.contains("[storage/events] normalized complete final event"));
    } else {
      EXPECT_TRUE(logs.contains(c.log));
    }
  }
}

TEST_F(EventWriterTest, FailedAppendsDoNotUseUpANumber) {
  const auto run = uuid_v4();
  EventWriter writer;
  ASSERT_TRUE(writer.write_bus_value_with_ts(run, delta_event(run, "a"), "t"));
  const std::string kept = read_text(log_of(run));

  // The log cannot be opened: nothing is written and the number is not used.
  std::filesystem::remove(log_of(run));
  std::filesystem::create_directory(log_of(run));
  test::let_the_recheck_interval_pass();
  auto refused = writer.write_bus_value_with_ts(run, delta_event(run, "b"), "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "open " + log_of(run).string() + " failed: Is a directory (os error 21)");
  std::filesystem::remove(log_of(run));
  write_text(log_of(run), kept);

  // The disk refuses the middle of a line: the next append cuts the torn line and reuses its number.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = kept.size() + 10;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto torn = writer.append_event(run, RunEventType::Stdout, Json{{"text", std::string(100, 'y')}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error(), "File too large (os error 27)");
  EXPECT_EQ(read_text(log_of(run)).size(), kept.size() + 10);

  test::LogCapture logs;
  auto next = writer.write_bus_value_with_ts(run, delta_event(run, "c"), "t");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, 2u);
  EXPECT_TRUE(logs.contains(", removed_bytes=10"));
  EXPECT_EQ(read_text(log_of(run)), kept + bus_line(2, delta_event(run, "c"), "t"));

  // An id that is not one path component names no run and no file.
  auto escaped = writer.write_bus_value_with_ts("../x", delta_event("../x", "d"), "t");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error(), "Run ../x not found");
  EXPECT_FALSE(std::filesystem::exists(runs_dir().parent_path() / "x"));
}

TEST_F(EventWriterTest, ConcurrentWritersGetGapFreeNumbersPerRun) {
  constexpr int kThreads = 64, kPerThread = 1000, kRuns = 8;
  std::vector<std::string> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(uuid_v4());
  EventWriter writer;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto& run = runs[t % kRuns];
      for (int i = 0; i < kPerThread; ++i) {
        bool ok = i % 10 == 0 ? writer.append_event(run, RunEventType::Stdout, Json{{"t", t}, {"i", i}}).ok()
                              : writer.write_bus_value_with_ts(run, delta_event(run, std::to_string(i)), "t").ok();
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& run : runs) {
    auto lines = test::parsed_lines(log_of(run));
    ASSERT_EQ(lines.size(), size_t(kThreads / kRuns * kPerThread));
    for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i]["seq"].get<uint64_t>(), i + 1) << run;
  }
}

TEST_F(EventWriterTest, IdleRunStatesAreDroppedAndRebuiltFromTheFile) {
  EventWriter writer;
  std::vector<std::string> runs;
  for (int i = 0; i < 60; ++i) {
    runs.push_back(uuid_v4());
    ASSERT_TRUE(writer.write_bus_value_with_ts(runs.back(), delta_event(runs.back(), "a"), "t"));
  }
  EXPECT_LE(writer.cached_runs(), 51u);
  auto again = writer.write_bus_value_with_ts(runs.front(), delta_event(runs.front(), "b"), "t");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 2u);
}

// The records of a run's sequence index, slot by slot ({seq, offset}; zeros for an empty slot).
std::vector<std::pair<uint64_t, uint64_t>> seq_index_records(const std::string& run) {
  const auto bytes = read_text(run_dir(run) / event_log::kSeqIndexName);
  EXPECT_EQ(bytes.substr(0, event_log::kSeqIndexHeaderBytes), event_log::seq_index_header());
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (size_t at = event_log::kSeqIndexHeaderBytes; at + event_log::kSeqIndexRecordBytes <= bytes.size();
       at += event_log::kSeqIndexRecordBytes) {
    const auto record = event_log::seq_index_record_from(bytes.data() + at);
    out.emplace_back(record.seq, record.offset);
  }
  return out;
}

// What the index should hold for the log as it is: the start of every line numbered a multiple of the
// stride, up to the last such line.
std::vector<std::pair<uint64_t, uint64_t>> expected_seq_index(const std::string& run, uint64_t last_seq) {
  const auto text = read_text(events_path(run));
  std::vector<std::pair<uint64_t, uint64_t>> out;
  uint64_t start = 0, seq = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    ++seq;
    if (seq % event_log::kSeqIndexStride == 0 && seq <= last_seq) out.emplace_back(seq, start);
    start = nl + 1;
  }
  return out;
}

// The writer keeps the sequence index as it appends; a writer of a later process takes up an index that
// reaches the log's last stride, and leaves one that falls short to the readers, which bring it up.
TEST_F(EventWriterTest, KeepsTheSeqIndexOfWhatItAppends) {
  const auto run = uuid_v4();
  auto append = [&](int count) {
    EventWriter writer;
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(writer.write_bus_value_with_ts(run, delta_event(run, std::string(static_cast<size_t>(i % 50), 'x')), "t"));
  };
  append(100);
  EXPECT_EQ(seq_index_records(run), expected_seq_index(run, 100));
  append(100);
  EXPECT_EQ(seq_index_records(run), expected_seq_index(run, 200));

  // Lines appended behind the writers' backs, then more by a writer: the index misses line 224.
  std::string by_hand;
  for (uint64_t seq = 201; seq <= 240; ++seq) by_hand += bus_line(seq, delta_event(run, "by hand"));
  write_text(events_path(run), read_text(events_path(run)) + by_hand);
  append(10);
  EXPECT_EQ(seq_index_records(run), expected_seq_index(run, 200));
  EventWriter keeper;
  auto page = list_bus_events_page_text(run, 230, std::nullopt, &keeper);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->seqs.front(), 231u);
  EXPECT_EQ(seq_index_records(run), expected_seq_index(run, 250));
}

TEST_F(EventWriterTest, CountsUserMessagesForTurnNumbering) {
  auto user = [](uint64_t seq, const Json& text) {
    Json event{{"type", "user_message"}, {"run_id", "r"}};
    if (!text.is_null()) event["text"] = text;
    return bus_line(seq, event);
  };
  struct Case {
    const char* name;
    std::optional<std::string> log;
    uint32_t total, not_slash;
    bool skipped_logged;
  };
  std::vector<Case> cases = {
      {"plain, slash and indented slash", user(1, "hello") + user(2, "/compact") + user(3, "   /model x"), 3, 1, false},
      {"empty, missing and non-text texts are not slash commands", user(1, "") + user(2, nullptr) + user(3, 5), 3, 3,
       false},
      {"other lines and a torn line mentioning user_message",
       bus_line(1, delta_event("r", "a")) + legacy_line(2, "user", R"({"type":"user_message"})") +
           R"({"_bus":true,"event":{"type":"user_message")" "\n" + user(4, "/x"),
       1, 0, true},
      {"a user message in another writer's key order, with or without the bus flag",
       R"({"ts":"t","seq":1,"event":{"text":"/x","type":"user_message"},"_bus":true})" "\n"
       R"({"event":{"type":"user_message","text":"hi"},"seq":2})" "\n",
       2, 1, false},
      {"no log", std::nullopt, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = uuid_v4();
    if (c.log) write_text(log_of(run), *c.log);
    test::LogCapture logs;
    auto counts = count_user_messages(run);
    EXPECT_EQ(counts.total, c.total);
    EXPECT_EQ(counts.not_slash, c.not_slash);
    EXPECT_EQ(logs.contains("[events] count_user_messages: skipped 1 unparseable lines"), c.skipped_logged);
  }
}

TEST_F(EventWriterTest, ListsOnlyWellFormedRunEventLines) {
  const auto run = uuid_v4();
  write_text(log_of(run), legacy_line(1, "user") + bus_line(2, delta_event(run, "a")) + legacy_line(3, "assistant") +
                              "not json\n\n" + legacy_line(4, "tool") +
                              R"({"id":"x","task_id":"r","seq":5,"type":"stdout","timestamp":"t"})" "\n" +
                              R"({"id":"x","task_id":"r","seq":6,"seq":6,"type":"stdout","payload":1,"timestamp":"t"})" "\n" +
                              legacy_line(7, "stderr", "null"));
  auto seqs = [&](uint64_t since) {
    std::vector<uint64_t> out;
    for (const auto& e : list_run_events(run, since)) out.push_back(e.seq);
    return out;
  };
  EXPECT_EQ(seqs(0), (std::vector<uint64_t>{1, 3, 7}));
  EXPECT_EQ(seqs(3), (std::vector<uint64_t>{7}));
  auto events = list_run_events(run, 0);
  EXPECT_EQ(dump_compact(run_event_to_json(events[1])),
            R"({"id":"aaaaaaaa-aaa","task_id":"r","seq":3,"type":"assistant","payload":{"text":"x"},)"
            R"("timestamp":"2025-01-01T00:00:00.000Z"})");
  EXPECT_TRUE(list_run_events(uuid_v4(), 0).empty());
  const auto bus_only = uuid_v4();
  write_text(log_of(bus_only), bus_line(1, delta_event(bus_only, "a")));
  EXPECT_TRUE(list_run_events(bus_only, 0).empty());
}

// A long log is searched block by block for the marks of a RunEvent line: lines cut by a block's end, a
// line longer than a block, escapes in bus lines and a last line without its newline give what reading
// and parsing every line gives, and a line too deep to read is reported under its own line number.
TEST_F(EventWriterTest, ALongLogListsWhatAParseOfEveryLineLists) {
  const auto run = uuid_v4();
  std::string log;
  std::vector<std::string> lines;
  auto add = [&](std::string line) {
    log += line + "\n";
    lines.push_back(std::move(line));
  };
  const std::string deep = std::string(1100, '[') + std::string(1100, ']');
  uint64_t seq = 0, deep_line = 0;
  while (log.size() < (1u << 20)) {
    ++seq;
    if (seq % 29 == 0) {
      auto legacy = legacy_line(seq, seq % 2 ? "user" : "stdout");
      legacy.pop_back();
      add(legacy);
    } else if (seq % 89 == 0) {
      // A bus line with an escape and the keys in its text: looked at, and passed over.
      add(R"({"_bus":true,"event":{"text":"caf\u00e9 \"task_id\" \"payload\" \"timestamp\"","type":"message_delta"},"seq":)" +
          std::to_string(seq) + "}");
    } else if (seq == 500) {
      add(R"({"id":"x","task_id":"r","seq":)" + std::to_string(seq) + R"(,"type":"user","payload":{"text":")" +
          std::string(300000, 'y') + R"("},"timestamp":"t"})");
    } else if (seq == 1000) {
      deep_line = lines.size() + 1;
      add(R"({"id":"x","task_id":"r","seq":)" + std::to_string(seq) + R"(,"type":"user","payload":)" + deep +
          R"(,"timestamp":"t"})");
    } else {
      auto bus = bus_line(seq, delta_event(run, std::string(seq % 400, 'z')));
      bus.pop_back();
      add(bus);
    }
  }
  auto last = legacy_line(seq + 1, "assistant");
  last.pop_back();
  log += last;
  lines.push_back(last);
  write_text(log_of(run), log);

  std::vector<std::string> expected;
  for (const auto& line : lines)
    if (auto event = parse_run_event(line)) expected.push_back(dump_compact(run_event_to_json(*event)));
  ASSERT_GT(expected.size(), 50u);
  test::LogCapture logs;
  std::vector<std::string> listed;
  for (const auto& event : list_run_events(run, 0)) listed.push_back(dump_compact(run_event_to_json(event)));
  EXPECT_EQ(listed, expected);
  EXPECT_TRUE(logs.contains(fmt::format("line={}", deep_line))) << deep_line;
}

// Lines are told apart by their text before any parse: the tell must never drop a RunEvent line,
// whatever its key order or escapes, and must keep passing over bus lines that merely mention the keys.
TEST_F(EventWriterTest, TheTextTellKeepsEveryRunEventLine) {
  struct Case {
    const char* what;
    std::string line;
    bool listed;
  };
  const Case cases[] = {
      {"as written", legacy_line(1, "user"), true},
      {"keys in another order",
       R"({"timestamp":"t","payload":{},"type":"user","seq":1,"task_id":"r","id":"x"})" "\n", true},
      {"a key written with escapes",
       R"({"id":"x","task\u005fid":"r","seq":1,"type":"user","payload":{},"time\u0073tamp":"t"})" "\n", true},
      {"spaces around the members",
       R"({ "id" : "x" , "task_id" : "r" , "seq" : 1 , "type" : "user" , "payload" : {} , "timestamp" : "t" })" "\n",
       true},
      {"a bus line whose event names every key",
       R"({"_bus":true,"event":{"id":"x","task_id":"r","type":"user","payload":{},"timestamp":"t"},"seq":1})" "\n",
       false},
      {"a bus line mentioning the keys in a text",
       R"({"_bus":true,"event":{"text":"\"task_id\" \"payload\" \"timestamp\"","type":"message_delta"},"seq":1})" "\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = uuid_v4();
    write_text(log_of(run), c.line);
    EXPECT_EQ(list_run_events(run, 0).size(), c.listed ? 1u : 0u);
    // What a parse of the line alone says.
    EXPECT_EQ(parse_run_event(std::string_view(c.line).substr(0, c.line.size() - 1)).has_value(), c.listed);
  }
}

}  // namespace
}  // namespace qd
