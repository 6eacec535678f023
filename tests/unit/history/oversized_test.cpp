// Event lines over the in-memory limit: the streaming scanner and their projection.
#include <gtest/gtest.h>

#include "history_home.hpp"
#include "history/oversized.hpp"

namespace qd::test {
namespace {

// gtest makes a new fixture for each test, so the folder and the counter start afresh. SetUp here
// replaces an inherited one and does not call it.
class OversizedTest : public HistoryTest {
 protected:
  void SetUp() override { dir_ = std::make_unique<TempDir>(); }
  // The counter is shared with spool(), so no two paths of a test are the same even when several
  // lines are scanned.
  std::filesystem::path file(const std::string& text) {
    auto p = dir_->path() / ("line-" + std::to_string(++n_) + ".bin");
    write_text(p, text);
    return p;
  }
  // Gives a path without creating the file: a spool refuses a path that already exists when it has
  // to move to disk.
  std::filesystem::path spool() { return dir_->path() / ("spool-" + std::to_string(++n_) + ".bin"); }
  std::unique_ptr<TempDir> dir_;
  int n_ = 0;
};

// A spool holds a short value in memory and a long one in its file, so the text must be taken from
// whichever is in use.
std::string spool_text(const history::HistorySpool& s) {
  return s.in_file() ? read_text(s.path()) : s.buffer();
}

TEST_F(OversizedTest, MetadataScanKeepsTheSmallKeys) {
  std::string big(3 * 1024 * 1024, 'o');
  auto meta = history::scan_oversized_event_metadata(file(
      R"({"_bus":true,"event":{"type":"tool_end","output":")" + big +
      R"(","tool_use_id":"t","duration_ms":12,"nested":{"type":"x"},"status":7},"seq":5,"ts":"T"})"));
  ASSERT_TRUE(meta.ok()) << meta.error();
  // The event's keys and the envelope's seq and ts come back in one flat object. The large output
  // is dropped, status is not kept, and the type inside nested does not replace the event's own.
  EXPECT_EQ(*meta, (Json{{"duration_ms", 12}, {"seq", 5}, {"tool_use_id", "t"}, {"ts", "T"}, {"type", "tool_end"}}));

  // Small keys with an unsuitable value (a negative or object duration, a seq in quotes) are left
  // out without an error, while attachments are kept whole. The timestamp limit counts the quotes:
  // 65534 characters make 65536 bytes and pass, 65535 make 65537 and fail.
  struct Case {
    std::string line;
    std::string error;  // empty: scans
    Json expected = Json::object();
  } cases[] = {
      {R"({"event":{"duration_ms":-1,"uuid":"u"},"seq":"7"})", "", {{"uuid", "u"}}},
      {R"({"event":{"duration_ms":{"a":1},"attachments":[{"n":"a"}]}})", "", {{"attachments", {{{"n", "a"}}}}}},
      {R"([1])", "oversized event envelope must be an object"},
      {R"({"event":{"type":"x"},)", "unterminated oversized event envelope"},
      {R"({"event":{"type":"x"})", "invalid oversized event envelope delimiter"},
      {R"({"event":{"type":"x"} 1})", "invalid oversized event envelope delimiter"},
      {R"({"event":{"type":"x",)", "unterminated oversized event object"},
      {R"({"ts":")" + std::string(65534, 't') + R"("})", "", {{"ts", std::string(65534, 't')}}},
      {R"({"ts":")" + std::string(65535, 't') + R"("})", "oversized JSON timestamp exceeds hard limit: 65536"},
      {R"({"x":)" + std::string(513, '[') + std::string(513, ']') + "}",
       "oversized JSON metadata nesting exceeds hard limit: 512"},
  };
  for (const auto& c : cases) {
    auto r = history::scan_oversized_event_metadata(file(c.line));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.line.substr(0, 80) << ": " << r.error();
      EXPECT_EQ(*r, c.expected);
    } else {
      // An unexpected success turns into an empty string here, which differs from the expected
      // error, so error() is not called on a good result.
      EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.line.substr(0, 80);
    }
  }
}

TEST_F(OversizedTest, ExtractionCopiesOnlyKeysDirectlyInsideTheEvent) {
  // The key occurs in the envelope, in a nested object and in the event itself; the last of these
  // is the one to be copied.
  auto p = file(R"({"output":"envelope","event":{"meta":{"output":"nested"},"output":{"a":"x\"y"}},"seq":1})");
  auto v = history::extract_oversized_event_value(p, "output", spool());
  ASSERT_TRUE(v.ok()) << v.error();
  ASSERT_TRUE(v->has_value());
  // The value is copied as raw JSON, so the backslash before the inner quote is still there.
  EXPECT_EQ(spool_text(**v), R"({"a":"x\"y"})");
  // A key that is missing from the event is a success with an empty optional, even though the
  // envelope and a nested object have it.
  auto absent = history::extract_oversized_event_value(file(R"({"output":1,"event":{"meta":{"output":2}}})"), "output", spool());
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  // The raw literals hand the escapes to the extractor undecoded. The pair d83d, de00 gives
  // 0x10000 + 0x3d * 0x400 + 0x200 = 0x1F600. In the last case the closing braces added below
  // become part of the unfinished string.
  struct Case {
    std::string text;  // the JSON string as written, quotes included
    std::string decoded;
    std::string error;
  } cases[] = {
      {R"("a\u00e9b")", "a\u00e9b", ""},
      {R"("\ud83d\ude00")", "\U0001F600", ""},
      {R"("\n\t\/")", "\n\t/", ""},
      {R"("\ude00")", "", "unpaired low surrogate in oversized JSON string"},
      {R"("\ud83dx")", "", "unpaired high surrogate in oversized JSON string"},
      {R"("\ud83d\ud83d")", "", "consecutive high surrogates in oversized JSON string"},
      {R"("\q")", "", "invalid escape in oversized JSON string"},
      {R"("abc)", "", "unterminated oversized JSON string"},
  };
  for (const auto& c : cases) {
    auto r = history::extract_oversized_event_string(file(R"({"event":{"text":)" + c.text + "}}"), "text", spool());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok() && r->has_value()) << c.text << ": " << (r.ok() ? "absent" : r.error());
      EXPECT_EQ(spool_text(**r), c.decoded);
    } else {
      EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.text;
    }
  }
}

TEST_F(HistoryTest, OversizedLinesProjectWithTheirLargeValuesInBlobs) {
  std::string text(3 * 1024 * 1024, 'u');
  std::string output(3 * 1024 * 1024, 'o');
  std::string id = make_run({
      bus(1, ev("user_message", {{"text", text}})),
      bus(2, ev("tool_start", {{"tool_use_id", "t"}, {"tool_name", "Read"}, {"input", {{"path", "a"}}}})),
      bus(3, ev("tool_end", {{"tool_use_id", "t"}, {"output", output}, {"duration_ms", 4}})),
      bus(4, ev("session_init", {{"blob", std::string(3 * 1024 * 1024, 's')}})),
      bus(5, ev("tool_end", {{"tool_use_id", "never"}, {"output", output}})),
      bus(6, ev("message_complete", {{"message_id", "m"}, {"text", text}})),
      bus(7, ev("message_complete", {{"message_id", "m"}, {"text", text}})),
  });
  auto s = build(id);
  auto entries = all_entries(id, s);
  // Seven lines make four entries: the tool's start and end share one, the end of a tool that was
  // not started makes none, and the two completions of message m make one.
  ASSERT_EQ(entries.size(), 4u);
  // Asks for ten bytes, since the reply states the size of the whole content anyway. EXPECT is
  // used because ASSERT cannot return from a lambda that yields a value.
  auto full = [&](const history::HistoryContent& c) {
    auto chunk = history::read_history_content_chunk(writer, id, s.generation_id, *c.content_id, 0, 10);
    EXPECT_TRUE(chunk.ok()) << chunk.error();
    return chunk.ok() ? chunk->total_bytes : 0;
  };
  EXPECT_EQ(entries[0].kind, history::EntryKind::User);
  EXPECT_EQ(entries[0].content.byte_length, text.size());
  // A text is stored decoded, so the blob equals the message itself, without quotes.
  EXPECT_EQ(read_text(gen_dir(id, s.generation_id) / "blobs" / (*entries[0].content.content_id + ".bin")), text);

  EXPECT_EQ(entries[1].status, "success");
  EXPECT_EQ(entries[1].duration_ms, 4u);
  ASSERT_TRUE(entries[1].output_content);
  EXPECT_EQ(full(*entries[1].output_content), output.size() + 2) << "the raw JSON string, quotes included";

  EXPECT_EQ(entries[2].kind, history::EntryKind::Placeholder);
  // The line has no projection of its own at this size, so a placeholder with a JSON content
  // stands in its place.
  EXPECT_EQ(entries[2].id, "oversized-line-4");
  EXPECT_EQ(entries[2].content.encoding, "json");
  EXPECT_TRUE(s.state_events.empty()) << "an oversized state event is not kept as state";

  EXPECT_EQ(entries[3].id, "m");
  EXPECT_EQ(entries[3].content.byte_length, text.size());
}

}  // namespace
}  // namespace qd::test
