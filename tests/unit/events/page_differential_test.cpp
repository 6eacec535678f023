// The catch-up page reader (and the whole-log reply) held to the earlier one (read from the start,
// nlohmann for every line):
// the same logs, read from the same offsets or sequence numbers, give the same pages, bytes for bytes,
// and the same errors.
#include <random>
#include <thread>

#include "events_home.hpp"
#include "reference_paths.hpp"

namespace qd {
namespace {

using test::bus_line;
using test::write_text;

class PageDifferential : public test::EventsHomeTest {};

// Everything a page reply shows, as text.
std::string page_text(const Result<BusEventsPage>& page) {
  if (!page) return "error: " + page.error();
  return dump_compact(bus_events_page_to_json(*page));
}

std::string page_text(const Result<BusEventsPageText>& page) {
  if (!page) return "error: " + page.error();
  return dump_compact(bus_events_page_text_to_json(*page));
}

// The writer that mends a run's sequence index when a page finds it stale, as the program's one does.
EventWriter& index_keeper() {
  static EventWriter writer;
  return writer;
}

void expect_same_page(const std::string& run, uint64_t since, std::optional<uint64_t> offset) {
  SCOPED_TRACE(fmt::format("since={} offset={}", since, offset ? std::to_string(*offset) : "none"));
  auto reference_page = reference::list_bus_events_page(run, since, offset);
  auto expected = page_text(reference_page);
  EXPECT_EQ(page_text(list_bus_events_page(run, since, offset, &index_keeper())), expected);
  auto text_page = list_bus_events_page_text(run, since, offset, &index_keeper());
  EXPECT_EQ(page_text(text_page), expected);
  // Each item's number beside it, as the replay frames carry it.
  if (reference_page && text_page) {
    std::vector<uint64_t> seqs;
    for (const auto& item : reference_page->events) seqs.push_back(item.at("_seq").get<uint64_t>());
    EXPECT_EQ(text_page->seqs, seqs);
  }
}

// Follows the pages from `since` to the end of the log on both readers.
void expect_same_walk(const std::string& run, uint64_t since) {
  std::optional<uint64_t> offset;
  for (int guard = 0; guard < 1000; ++guard) {
    auto expected = reference::list_bus_events_page(run, since, offset);
    auto actual = list_bus_events_page_text(run, since, offset, &index_keeper());
    ASSERT_EQ(page_text(actual), page_text(expected));
    if (!expected || !expected->has_more) return;
    since = expected->last_seq;
    offset = expected->next_offset;
  }
}

// The whole-log reply written from the stored lines is the text of the list read line by line as values
// (what the reply was built from before), bytes for bytes.
void expect_same_whole_log(const std::string& run, std::optional<uint64_t> since) {
  SCOPED_TRACE(fmt::format("whole log since={}", since ? std::to_string(*since) : "none"));
  Json expected = Json::array();
  for (auto& item : list_bus_events(run, since)) expected.push_back(std::move(item));
  const auto text = list_bus_events_text(run, since);
  EXPECT_EQ(std::string(text.begin(), text.end()), dump_compact(expected));
}

// Stored lines of every kind the reader may meet, numbered in file order.
struct LogBuilder {
  std::string run = uuid_v4();
  std::string text;
  uint64_t seq = 0;
  std::vector<uint64_t> line_starts;

  void add(const std::string& line) {
    line_starts.push_back(text.size());
    text += line;
  }
  void bus(const Json& event, const std::string& ts = "2025-03-01T09:15:27.123Z") { add(bus_line(++seq, event, ts)); }
  void raw(const std::string& line) { add(line + "\n"); }
};

LogBuilder varied_log(uint32_t seed, size_t count) {
  std::mt19937 rng(seed);
  LogBuilder log;
  const std::vector<std::string> types = {"message_delta", "message_complete", "tool_start", "tool_end",
                                          "user_message", "run_state",        "usage_update", "raw",
                                          "goal_update",  "ralph_started",    "codex_turn_diff", "nope"};
  for (size_t i = 0; i < count; ++i) {
    const auto& type = types[rng() % types.size()];
    Json event{{"type", type}, {"run_id", log.run}, {"text", fmt::format("piece {} \u00e9\U0001F600", i)}};
    switch (rng() % 16) {
      case 0: event["input"] = Json{{"z", 1}, {"a", {1.5, -2, 0.1, 1e21, 123456789012345678ULL}}}; break;
      case 1: event["ts"] = "own"; break;
      case 2: event["_seq"] = 99; break;
      case 3: event["data"] = Json{{"nested", {{"deep", {nullptr, true, false, "x\"y\\z\n\t\x01"}}}}}; break;
      default: break;
    }
    switch (rng() % 24) {
      case 0: log.raw(""); break;
      case 1: log.raw("   \t"); break;
      case 2: log.raw("{not json"); break;
      case 3: log.raw("{\"_bus\":true,\"event\":{\"type\":\"message_delta\",\"text\":\"\xff\"},\"seq\":" +
                      std::to_string(++log.seq) + "}");
        break;
      case 4:
        // Written by hand: keys unsorted and repeated, escapes and spaces the writer never makes.
        log.raw(fmt::format(R"( {{ "seq" : {}, "event" : {{"type":"message_delta","text":"\u0041\/b","run_id":"r","text":"second","n":-0,"f":1E2}}, "_bus" : true , "ts":"t1","ts":["x",1] }} )",
                            ++log.seq));
        break;
      case 5:
        log.raw(fmt::format(R"({{"id":"aaaaaaaa-aaa","task_id":"r","seq":{},"type":"user","payload":{{"text":"legacy"}},"timestamp":"t"}})",
                            ++log.seq));
        break;
      case 6: log.raw(fmt::format(R"({{"_bus":true,"event":{},"seq":{}}})", dump_compact(event), ++log.seq)); break;
      case 7: log.raw(fmt::format(R"({{"_bus":false,"event":{},"seq":{}}})", dump_compact(event), ++log.seq)); break;
      case 8: log.raw(fmt::format(R"({{"_bus":true,"event":{},"seq":{}.0}})", dump_compact(event), ++log.seq)); break;
      case 9: log.raw(fmt::format(R"({{"_bus":true,"event":"text","seq":{}}})", ++log.seq)); break;
      case 10: log.raw("[1,2,3]"); break;
      case 11: log.raw(std::string(1100, '[') + std::string(1100, ']')); break;
      case 12: {
        // A byte order mark before a line only nlohmann reads.
        auto line = bus_line(++log.seq, event);
        log.raw("\xEF\xBB\xBF" + line.substr(0, line.size() - 1));
        break;
      }
      default: log.bus(event, rng() % 10 == 0 ? "" : "2025-03-01T09:15:27.123Z");
    }
  }
  return log;
}

TEST_F(PageDifferential, VariedLogsFromEveryStart) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    auto log = varied_log(seed, 600);
    write_text(log_of(log.run), log.text);
    for (uint64_t since : {uint64_t{0}, uint64_t{1}, uint64_t{7}, log.seq / 3, log.seq / 2, log.seq - 1, log.seq,
                           log.seq + 5}) {
      expect_same_page(log.run, since, std::nullopt);
      expect_same_walk(log.run, since);
      expect_same_whole_log(log.run, since);
    }
    expect_same_whole_log(log.run, std::nullopt);
    std::mt19937 rng(seed);
    for (int i = 0; i < 40; ++i) {
      // Offsets at line starts and in the middle of lines, with any number.
      uint64_t offset = i % 2 ? log.line_starts[rng() % log.line_starts.size()] : rng() % (log.text.size() + 2);
      expect_same_page(log.run, rng() % (log.seq + 1), offset);
    }
  }
}

TEST_F(PageDifferential, LargeLogSoughtFromAnyNumber) {
  LogBuilder log;
  for (int i = 0; i < 8000; ++i) {
    if (i % 997 == 0) log.raw("{damaged");
    if (i % 1499 == 0) log.raw("");
    log.bus(Json{{"type", i % 5 ? "message_delta" : "raw"}, {"run_id", log.run}, {"text", std::string(i % 300, 'x')}});
  }
  write_text(log_of(log.run), log.text);
  std::mt19937 rng(7);
  for (int i = 0; i < 25; ++i) expect_same_page(log.run, rng() % (log.seq + 3), std::nullopt);
  for (uint64_t since : {uint64_t{1}, uint64_t{2}, log.seq - 100, log.seq - 1, log.seq}) expect_same_page(log.run, since, std::nullopt);
}

TEST_F(PageDifferential, TailsLimitsAndOverLongLines) {
  const std::string huge(3 << 20, 'h');
  struct Case {
    const char* name;
    std::function<std::string(const std::string& run)> log;
  };
  auto delta = [](const std::string& run, const std::string& text) {
    return Json{{"type", "message_delta"}, {"run_id", run}, {"text", text}};
  };
  std::vector<Case> cases = {
      {"complete last line without newline",
       [&](const std::string& run) {
         auto last = bus_line(2, delta(run, "b"));
         return bus_line(1, delta(run, "a")) + last.substr(0, last.size() - 1);
       }},
      {"torn last line",
       [&](const std::string& run) { return bus_line(1, delta(run, "a")) + bus_line(2, delta(run, "b")).substr(0, 30); }},
      {"over-long line read and skipped",
       [&](const std::string& run) {
         return bus_line(1, delta(run, "a")) + bus_line(2, delta(run, huge)) + bus_line(3, delta(run, "c"));
       }},
      {"over-long line without a number",
       [&](const std::string& run) { return R"({"_bus":true,"event":{"text":")" + huge + "\"}}\n" + bus_line(6, delta(run, "d")); }},
      {"over-long last line without newline",
       [&](const std::string& run) { return bus_line(1, delta(run, "a")) + R"({"_bus":true,"event":{"text":")" + huge; }},
      {"items at the budget",
       [&](const std::string& run) {
         std::string out;
         for (int i = 1; i <= 5; ++i) out += bus_line(static_cast<uint64_t>(i), delta(run, std::string(300000, 'a' + i)));
         return out;
       }},
      {"item over the limit", [&](const std::string& run) { return bus_line(1, delta(run, std::string(1100000, 'z'))); }},
      {"long lines across reads",
       [&](const std::string& run) {
         std::string out;
         for (int i = 1; i <= 40; ++i) out += bus_line(static_cast<uint64_t>(i), delta(run, std::string(20000 + i * 997, 'q')));
         return out;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = uuid_v4();
    write_text(log_of(run), c.log(run));
    for (uint64_t since : {0, 1, 2, 3, 5}) {
      expect_same_page(run, since, std::nullopt);
      expect_same_walk(run, since);
      expect_same_whole_log(run, since);
    }
  }
}

// Lines in the writer's own frame, whose event text is copied when it is exactly what writing the
// parsed event would give and rewritten otherwise: both ways match reading every line as a value.
TEST_F(PageDifferential, StoredEventTextCopiedOnlyWhenTheWriterWouldWriteIt) {
  struct Case {
    const char* name;
    std::string event;  // the event's text as stored
  };
  const std::vector<Case> cases = {
      {"writer's form", R"({"run_id":"r","text":"a","type":"message_delta"})"},
      {"no members but the type", R"({"type":"message_delta"})"},
      {"members either side of _seq and ts", R"({"A":1,"_a":2,"a":3,"type":"message_delta","u":4,"z":5})"},
      {"own _seq replaced", R"({"_seq":7,"type":"message_delta"})"},
      {"own ts replaced", R"({"ts":"mine","type":"message_delta"})"},
      {"keys out of order", R"({"type":"message_delta","run_id":"r"})"},
      {"repeated key", R"({"text":"a","text":"b","type":"message_delta"})"},
      {"escaped key", R"({"t\u0065xt":"a","type":"message_delta"})"},
      {"non-ASCII keys", R"({"type":"message_delta","\u00e9":1,"é":2,"z":3})"},
      {"writer's escapes", R"({"text":"q\"b\\n\nt\tc\u0001\u001f\b\f\r","type":"message_delta"})"},
      {"escaped slash", R"({"text":"a\/b","type":"message_delta"})"},
      {"upper-case hex escape", R"({"text":"\u001F","type":"message_delta"})"},
      {"escaped letter", R"({"text":"\u0041","type":"message_delta"})"},
      {"short form written long", R"({"text":"\u000a","type":"message_delta"})"},
      {"raw non-ASCII and DEL", "{\"text\":\"\xc3\xa9\xf0\x9f\x98\x80\x7f\",\"type\":\"message_delta\"}"},
      {"numbers as written",
       R"({"n":[0,-1,12,9223372036854775807,-9223372036854775808,18446744073709551615,1.5,-0.25,1e+21,1e-07,0.1],"type":"message_delta"})"},
      {"minus zero", R"({"n":-0,"type":"message_delta"})"},
      {"float spelled otherwise", R"({"n":1.50,"type":"message_delta"})"},
      {"exponent spelled otherwise", R"({"n":1E2,"type":"message_delta"})"},
      {"integer as float", R"({"n":2.0,"type":"message_delta"})"},
      {"beyond 64 bits", R"({"n":18446744073709551616,"type":"message_delta"})"},
      {"below the smallest", R"({"n":-9223372036854775809,"type":"message_delta"})"},
      {"nested out of order", R"({"data":{"b":1,"a":[{"y":1,"x":2}]},"type":"message_delta"})"},
      {"nested in order", R"({"data":{"a":[{"x":2,"y":1}],"b":[],"c":{}},"type":"message_delta"})"},
      {"white space inside", R"({"text": "a","type":"message_delta"})"},
      {"literals", R"({"a":true,"b":false,"c":null,"type":"tool_end"})"},
  };
  struct Frame {
    const char* name;
    std::string tail;  // what follows the number
  };
  const std::vector<Frame> frames = {{"with ts", R"(,"ts":"2025-03-01T09:15:27.123Z"})"},
                                     {"without ts", "}"},
                                     {"number ts", R"(,"ts":12})"},
                                     {"ts spelled otherwise", R"(,"ts":"\u0074"})"},
                                     {"ts then more", R"(,"ts":"t","zz":1})"},
                                     {"space before the brace", R"(,"ts":"t" })"}};
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame.name);
    const auto run = uuid_v4();
    std::string log;
    uint64_t seq = 0;
    for (const auto& c : cases) {
      ASSERT_TRUE(parse_json(c.event)) << c.name;
      log += R"({"_bus":true,"event":)" + c.event + R"(,"seq":)" + std::to_string(++seq) + frame.tail + "\n";
    }
    write_text(log_of(run), log);
    // One page from each line, so that a mismatch names its case.
    for (uint64_t since = 0; since < seq; ++since) {
      SCOPED_TRACE(cases[since].name);
      auto expected = reference::list_bus_events_page(run, since, std::nullopt);
      auto actual = list_bus_events_page_text(run, since, std::nullopt);
      ASSERT_TRUE(expected && actual);
      ASSERT_FALSE(expected->events.empty());
      EXPECT_EQ(dump_compact(expected->events.front()), actual->events.front());
    }
    expect_same_walk(run, 0);
    expect_same_whole_log(run, 0);
  }
}

// Lines that open with the writer's own frame but are not what the writer writes, or not JSON at all:
// the reader that takes the frame by a scan must give, line for line, what parsing every line gives.
TEST_F(PageDifferential, LinesInTheWritersFrameThatTheWriterDidNotWrite) {
  const std::string head = R"({"_bus":true,"event":)";
  const std::string ts = R"(,"ts":"2025-03-01T09:15:27.123Z"})";
  auto nested = [](size_t depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  // Event texts, each stored as head + event + ,"seq":N + ts.
  const std::vector<std::string> events = {
      R"({"run_id":"r","text":"a","type":"message_delta"})",
      "{\"text\":\"a\x01" "b\",\"type\":\"message_delta\"}",
      "{\"text\":\"a\tb\",\"type\":\"message_delta\"}",
      "{\"te\x02xt\":\"a\",\"type\":\"message_delta\"}",
      "{\"text\":\"\xff\",\"type\":\"message_delta\"}",
      "{\"text\":\"\xc0\xaf\",\"type\":\"message_delta\"}",
      "{\"text\":\"\xe2\x82\",\"type\":\"message_delta\"}",
      "{\"text\":\"\xed\xa0\x80\",\"type\":\"message_delta\"}",
      "{\"text\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\",\"type\":\"message_delta\"}",
      R"({"n":01,"type":"message_delta"})",
      R"({"n":-,"type":"message_delta"})",
      R"({"n":1.,"type":"message_delta"})",
      R"({"n":.5,"type":"message_delta"})",
      R"({"n":+1,"type":"message_delta"})",
      R"({"n":1e400,"type":"message_delta"})",
      R"({"n":1e20,"type":"message_delta"})",
      R"({"n":-0.0,"type":"message_delta"})",
      R"({"n":tru,"type":"message_delta"})",
      R"({"n":[1,],"type":"message_delta"})",
      R"({"n":1,"type":"message_delta",})",
      R"({"":1,"type":"message_delta"})",
      R"({"type":"message_delta","type":"nope"})",
      R"({"type":"nope","type":"message_delta"})",
      R"({"type":"message\u005fdelta"})",
      R"({"type":"message_delta\"x"})",
      R"({"type":"message_delt\u0061"})",
      R"({"type":""})",
      R"({"type":7})",
      R"({"type":null})",
      R"({"type":{"type":"message_delta"}})",
      R"({"text":"no type"})",
      R"({"type":"nope"})",
      R"({"type":"raw"})",
      R"({"type":"tool_end","z":1})",
      R"({})",
      R"( {"type":"message_delta"})",
  };
  // What follows the event, with the number written in place of the first {}.
  const std::vector<std::string> tails = {
      R"(,"seq":{})" + ts,
      R"(,"seq":{}})",
      R"(,"seq":0{})" + ts,
      R"(,"seq":{}.0)" + ts,
      R"(,"seq":"{}")" + ts,
      std::string(R"(,"seq":{},"ts":"t)") + "\x01\"}",
      R"(,"seq":{},"ts":{"b":1,"a":2}})",
      R"(,"seq":{},"ts":)" + nested(300, "") + "}",
      R"(,"seq":{},"ts":"t"} )",
      R"(,"seq":{},"ts":"t"})" "\r",
      R"(,"seq":{},"ts":"t"}})",
      R"(,"seq":{},"ts":"t","zz":1})",
      R"(,"ts":"t","seq":{}})",
  };
  // One log per tail, and one for the rest, so that each page read stays short.
  struct Log {
    std::string text;
    std::vector<uint64_t> starts;
    uint64_t seq = 0;
    void add(const std::string& line) {
      starts.push_back(text.size());
      text += line;
    }
  };
  std::vector<Log> logs;
  for (const auto& tail : tails) {
    Log& log = logs.emplace_back();
    for (const auto& event : events) {
      std::string line = head + event + tail + "\n";
      line.replace(line.find("{}", head.size() + event.size()), 2, std::to_string(++log.seq));
      log.add(line);
    }
    // Lines of other kinds between them: an old run event, a line without a number, bus lines numbered
    // out of the 64 bits or below zero, and a frame cut short.
    log.add(fmt::format(R"({{"id":"aaaaaaaa-aaa","task_id":"r","seq":{},"type":"user","payload":{{"text":"legacy"}},"timestamp":"t"}})",
                        ++log.seq) + "\n");
    log.add(head + R"({"type":"message_delta"}})" + "\n");
    log.add(head + R"({"type":"message_delta"},"seq":18446744073709551616})" + "\n");
    log.add(head + R"({"type":"message_delta"},"seq":-3})" + "\n");
    log.add(head + "{\"type\":\"mess\n");
    log.add(head + R"({"type":"message_delta"},"seq":)" + std::to_string(++log.seq) + ts + "\n");
  }
  Log& rest = logs.emplace_back();
  // An empty type first, for a reader that has met no type yet (see below).
  rest.add(head + R"({"type":""},"seq":)" + std::to_string(++rest.seq) + ts + "\n");
  // Events nested about the depths where the scan and the parser give up.
  for (size_t depth : {250, 300, 1021, 1022, 1100})
    rest.add(head + R"({"a":)" + nested(depth, "1") + R"(,"type":"message_delta"},"seq":)" + std::to_string(++rest.seq) +
             ts + "\n");
  // A line longer than a read, then a last line torn in the writer's frame.
  rest.add(head + R"({"text":")" + std::string(100000, 'w') + R"(","type":"message_delta"},"seq":)" +
           std::to_string(++rest.seq) + ts + "\n");
  rest.add(head + R"({"type":"message_delta"},"seq":)" + std::to_string(++rest.seq));
  for (size_t l = 0; l < logs.size(); ++l) {
    const auto& log = logs[l];
    const auto run = uuid_v4();
    write_text(log_of(run), log.text);
    // Read first on a thread of its own, which keeps nothing from earlier reads.
    std::thread([&] { expect_same_page(run, 0, std::nullopt); }).join();
    for (size_t i = 0; i < log.starts.size(); ++i) {
      SCOPED_TRACE(fmt::format("log {} line {}", l, i));
      expect_same_page(run, 0, log.starts[i]);
    }
    for (uint64_t since : {uint64_t{0}, uint64_t{5}, log.seq - 1}) {
      SCOPED_TRACE(fmt::format("log {} since {}", l, since));
      expect_same_page(run, since, std::nullopt);
      expect_same_walk(run, since);
      expect_same_whole_log(run, since);
    }
  }
}

// The sequence index beside the log only says where a page may start: missing, short, damaged or left
// from another log, it gives the pages of the log, and a wrong one is built again from the log.
TEST_F(PageDifferential, PagesAreTheLogsWhateverItsSeqIndexHolds) {
  LogBuilder log;
  for (int i = 0; i < 3000; ++i) {
    if (i % 401 == 0) log.raw("{damaged");
    if (i % 977 == 0) log.raw(fmt::format(R"({{"id":"aaaaaaaa-aaa","task_id":"r","seq":{},"type":"user","payload":{{}},"timestamp":"t"}})", ++log.seq));
    log.bus(Json{{"type", i % 7 ? "message_delta" : "raw"}, {"run_id", log.run}, {"text", std::string(i % 200, 'x')}});
  }
  write_text(log_of(log.run), log.text);
  const auto index_path = run_dir(log.run) / event_log::kSeqIndexName;
  // A first read without an index builds it.
  expect_same_page(log.run, 1000, std::nullopt);
  const std::string built = read_text(index_path);
  ASSERT_EQ(built.size(), event_log::seq_index_slot_offset(log.seq / event_log::kSeqIndexStride + 1));

  // Another log of the same numbers whose lines are longer: every record of its index lies elsewhere.
  LogBuilder other;
  for (uint64_t i = 0; i < log.seq; ++i) other.bus(Json{{"type", "message_delta"}, {"run_id", other.run}, {"text", std::string(300, 'y')}});
  write_text(log_of(other.run), other.text);
  (void)list_bus_events_page_text(other.run, 5, std::nullopt, &index_keeper());
  const std::string foreign = read_text(run_dir(other.run) / event_log::kSeqIndexName);

  // Each record's offset moved on to the next record's line, its number kept.
  auto shifted = built;
  for (size_t at = event_log::kSeqIndexHeaderBytes; at + 32 <= shifted.size(); at += 16)
    std::copy_n(built.begin() + static_cast<std::ptrdiff_t>(at + 16), 8, shifted.begin() + static_cast<std::ptrdiff_t>(at));
  auto swapped = built;
  std::swap_ranges(swapped.begin() + 16, swapped.begin() + 32, swapped.begin() + 48);
  auto zeroed = built;
  std::fill(zeroed.begin() + 16, zeroed.end(), '\0');
  struct Case {
    const char* name;
    std::optional<std::string> index;  // none: no index file
    bool rebuilt;                      // the reads leave the index as a build from the log makes it
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, true},
      {"short", built.substr(0, event_log::seq_index_slot_offset(20)), true},
      {"cut inside a record", built.substr(0, built.size() - 7), true},
      {"header only", built.substr(0, 16), true},
      {"foreign header", "not an index at all", true},
      {"offsets shifted", shifted, true},
      {"records swapped", swapped, true},
      {"another log's", foreign, true},
      {"records left empty", zeroed, false},
  };
  std::mt19937 rng(11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.index) write_text(index_path, *c.index);
    else std::filesystem::remove(index_path);
    for (uint64_t since : {uint64_t{31}, uint64_t{32}, uint64_t{33}, uint64_t{640}, log.seq / 2, log.seq - 40,
                           log.seq - 1, log.seq, log.seq + 100, uint64_t(rng() % log.seq)})
      expect_same_page(log.run, since, std::nullopt);
    expect_same_walk(log.run, 700);
    if (c.rebuilt) {
      EXPECT_EQ(read_text(index_path), built);
    }
  }
}

// The one departure of the search: a line that holds no number and is too long to read lies before
// a line the reader already has. Reading from the start stops at it with the line-limit error; the
// search starts after the numbered line and never meets it.
TEST_F(PageDifferential, AnUnnumberedOverLongLineBeforeWhatTheReaderHasIsNotMet) {
  const auto run = uuid_v4();
  const std::string log = R"({"_bus":true,"event":{"text":")" + std::string(3 << 20, 'h') + "\"}}\n" +
                          bus_line(4, Json{{"type", "message_delta"}, {"run_id", run}, {"text", "d"}});
  write_text(log_of(run), log);
  auto old = reference::list_bus_events_page(run, 5, std::nullopt);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), "HISTORY_PROJECTION_REQUIRED: bus event exceeds bounded catch-up line limit");
  auto page = list_bus_events_page_text(run, 5, std::nullopt);
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->events.empty());
  EXPECT_EQ(page->next_offset, log.size());
  // Read from the start (an offset given), the line is met as before.
  EXPECT_EQ(page_text(list_bus_events_page_text(run, 5, 0)), page_text(old));
}

}  // namespace
}  // namespace qd
