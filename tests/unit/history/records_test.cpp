// History entry records, cursors, contents and spools.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "history_home.hpp"
#include "history/content.hpp"
#include "history/file_queue.hpp"
#include "util/parallel.hpp"

namespace qd::test {
namespace {

using history::EntryKind;
using history::HistoryEntry;
using history::parse_history_entries;

// The writer appends to a string, so each call starts with an empty one to get a single entry's
// text.
std::string write(const HistoryEntry& e) {
  std::string out;
  history::write_history_entry(out, e);
  return out;
}

TEST(HistoryRecords, WrittenFormsKeepKeyOrderAndOmissions) {
  HistoryEntry user;
  user.kind = EntryKind::User;
  user.id = user.anchor_id = "user-1";
  user.ts = "t";
  user.content.preview = "hi";
  user.content.byte_length = 2;
  user.first_seq = user.last_seq = 1;
  // Compared as exact text because the key order is part of the stored form. Fields that were not
  // set, such as the thinking, model and attachments, leave no key behind.
  EXPECT_EQ(write(user),
            R"({"kind":"user","id":"user-1","anchorId":"user-1","ts":"t","content":{"preview":"hi","byteLength":2,"truncated":false,"encoding":"text"},"firstSeq":1,"lastSeq":1})");

  HistoryEntry tool;
  tool.kind = EntryKind::Tool;
  tool.id = tool.anchor_id = tool.tool_use_id = "t1";
  tool.tool_name = "Bash";
  tool.status = "success";
  // A duration of zero is a value and is written; the key disappears just when the optional is
  // reset, as checked below. Input and output differ from it: when unset they are written as null.
  tool.duration_ms = 0;
  EXPECT_EQ(write(tool),
            R"({"kind":"tool","id":"t1","anchorId":"t1","ts":"","toolUseId":"t1","toolName":"Bash","status":"success","input":null,"output":null,"durationMs":0,"firstSeq":0,"lastSeq":0})");
  tool.duration_ms.reset();
  EXPECT_EQ(write(tool).find("durationMs"), std::string::npos);

  // Every kind reads back as written.
  HistoryEntry assistant = user;
  assistant.kind = EntryKind::Assistant;
  // The values are the preview, byte length, truncated flag, content id and encoding, in that
  // order.
  assistant.thinking = history::HistoryContent{"hm", 2, false, std::nullopt, "text"};
  assistant.model = "m";
  HistoryEntry full_tool = tool;
  // The result and the attachments are held as JSON text, which goes into the page as it is and
  // must come back unchanged.
  full_tool.tool_use_result = R"({"a":1})";
  full_tool.output_content = history::HistoryContent{"p", 9, true, std::string(64, 'a'), "json"};
  full_tool.sub_history_id = std::string(64, 'b');
  HistoryEntry attached = user;
  attached.cli_uuid = "u";
  attached.attachments = {R"({"name":"a.png"})"};
  std::vector<HistoryEntry> page = {user, assistant, full_tool, attached};
  // All four entries go through one page, so the separators between entries are tested along with
  // the fields.
  auto back = parse_history_entries(history::write_history_page(page));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, page);
}

TEST(HistoryRecords, ReadingRules) {
  // The unknown key "extra" must be passed over, so the good case below also shows that added
  // fields do not break reading.
  const std::string content = R"("content":{"preview":"x","byteLength":1,"truncated":false,"encoding":"text","extra":1})";
  // The kind may stand after the other fields. An unknown kind is reported before the fields
  // missing beside it, and a repeated key is an error instead of the last one winning.
  struct Case {
    std::string page;
    std::string error;  // empty: reads
  } cases[] = {
      {"[]", ""},
      {" [ ] ", ""},
      {R"([{"id":"a","anchorId":"a","ts":"",)" + content + R"(,"firstSeq":1,"lastSeq":2,"kind":"user"}])", ""},
      {R"([{"kind":"assistant","id":"a","anchorId":"a","ts":"",)" + content + R"(,"firstSeq":1}])",
       "missing field `lastSeq`"},
      {R"([{"kind":"robot","id":"a"}])",
       "unknown variant `robot`, expected one of `user`, `assistant`, `tool`, `command_output`, `placeholder`"},
      {R"([{"kind":"user","kind":"user"}])", "duplicate field `kind`"},
      {R"([{"id":"a"}])", "missing field `kind`"},
      {R"([{"kind":"user","id":"a","id":"b","anchorId":"a","ts":"",)" + content + R"(,"firstSeq":1,"lastSeq":2}])",
       "duplicate field `id`"},
      {R"([{"kind":"user","id":"a","anchorId":"a","ts":"",)" + content + R"(,"firstSeq":-1,"lastSeq":2}])",
       "invalid value: integer `-1`, expected u64"},
      {R"([{"kind":"command_output","id":"a","anchorId":"a","ts":"","content":{"preview":"x","byteLength":1,"encoding":"text"},"firstSeq":1,"lastSeq":2}])",
       "missing field `truncated`"},
      {R"([3])", "invalid type: integer `3`, expected internally tagged enum HistoryEntry"},
  };
  for (const auto& c : cases) {
    auto r = parse_history_entries(c.page);
    // The macros of gtest are made to stand in an if and else without braces.
    if (c.error.empty()) EXPECT_TRUE(r.ok()) << c.page << ": " << r.error();
    else EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.page;
  }
  // A null result reads as absent and is written back without its key; a null input stays.
  auto tool = parse_history_entries(
      R"([{"kind":"tool","id":"t","anchorId":"t","ts":"","toolUseId":"t","toolName":"x","status":"running","input":null,"output":null,"toolUseResult":null,"firstSeq":1,"lastSeq":1}])");
  ASSERT_TRUE(tool.ok()) << tool.error();
  // Absent and null mean the same for the result, so the key is lost on writing. For the input,
  // null is a value to be kept.
  EXPECT_FALSE((*tool)[0].tool_use_result);
  EXPECT_EQ(write((*tool)[0]).find("toolUseResult"), std::string::npos);
  EXPECT_NE(write((*tool)[0]).find(R"("input":null)"), std::string::npos);
}

TEST(HistoryRecords, Cursors) {
  const std::string gen(32, 'a');
  // Pages count from 1, so 0 is refused, while a plus sign is accepted. 18446744073709551616 is
  // 2^64, one more than a uint64_t can hold, and must fail rather than wrap to 0. The generation
  // must be exactly 32 hex digits, which rules out 31, 33 and a g.
  struct Case {
    std::string cursor;
    std::string error;
    uint64_t page = 0;
  } cases[] = {
      {gen + ":12", "", 12},
      {gen + ":+3", "", 3},
      {std::string(32, 'A') + ":1", "", 1},
      {gen, "invalid history cursor"},
      {gen + ":0", "invalid history cursor page"},
      {gen + ":-1", "invalid history cursor page"},
      {gen + ":3a", "invalid history cursor page"},
      {gen + ":", "invalid history cursor page"},
      {gen + ":18446744073709551616", "invalid history cursor page"},
      {std::string(31, 'a') + ":1", "invalid history cursor generation"},
      {std::string(33, 'a') + ":1", "invalid history cursor generation"},
      {std::string(31, 'a') + "g:1", "invalid history cursor generation"},
  };
  for (const auto& c : cases) {
    auto r = history::parse_history_cursor(c.cursor);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.cursor << ": " << r.error();
      EXPECT_EQ(r->page, c.page);
      EXPECT_EQ(r->generation_id, gen) << "ids are used in lower case";
    } else {
      EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.cursor;
    }
  }
  EXPECT_EQ(history::format_history_cursor(gen, 12), gen + ":12");
  // The number is padded with zeros to eight digits, so the file names sort in page order.
  EXPECT_EQ(history::page_file_name(12), "00000012.json");
}

// Calls the content functions directly, with no run or build behind them.
class HistoryContentTest : public HistoryTest {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    // The scope carries the run and generation that go into every content id, and the folder under
    // which blobs are written.
    scope_ = history::ContentScope{"run", std::string(32, '1'), dir_->path()};
  }
  std::unique_ptr<TempDir> dir_;
  history::ContentScope scope_;
};

TEST_F(HistoryContentTest, TextsBeyondTheInlineLimitGoToBlobsWithHeadAndTail) {
  // Exactly 65536 bytes still stay inline, without a blob or an id; the limit is inclusive.
  auto inline_text = history::text_content(scope_, "k", std::string(65536, 'x'));
  ASSERT_TRUE(inline_text.ok());
  EXPECT_FALSE(inline_text->truncated);
  EXPECT_FALSE(inline_text->content_id);

  std::string text = std::string(65537, 'y');
  auto c = history::text_content(scope_, "k", text);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_TRUE(c->truncated);
  EXPECT_EQ(c->byte_length, 65537u);
  EXPECT_EQ(*c->content_id, history::content_id("run", scope_.generation_id, "k"));
  // The head keeps 24576 bytes and the tail 8192, together 32768, so 65537 - 32768 = 32769 bytes
  // are reported as omitted.
  EXPECT_EQ(c->preview, std::string(24576, 'y') + "\n\u2026 32769 bytes omitted \u2026\n" + std::string(8192, 'y'));
  EXPECT_EQ(read_text(history::blob_path(scope_, *c->content_id)), text);
  // Ids differ by key and by generation.
  EXPECT_NE(history::content_id("run", "g1", "k"), history::content_id("run", "g1", "k2"));
  EXPECT_NE(history::content_id("run", "g1", "k"), history::content_id("run", "g2", "k"));

  // A three-byte character across the head's cut is left out whole.
  std::string multi = std::string(24575, 'a') + "\u20ac" + std::string(70000, 'b');
  auto m = history::text_content(scope_, "m", multi);
  ASSERT_TRUE(m.ok());
  // The euro sign takes bytes 24576 to 24578, counted from 1, so a cut after 24576 would leave its
  // first byte alone. The head ends one byte earlier instead.
  EXPECT_TRUE(m->preview.starts_with(std::string(24575, 'a') + "\n"));

  // The two quotes count: 65535 characters make 65537 bytes, one over the limit.
  auto json = history::json_content(scope_, "j", "\"" + std::string(65535, 'z') + "\"");
  ASSERT_TRUE(json.ok());
  ASSERT_TRUE(json->content);
  EXPECT_EQ(json->content->encoding, "json");
  // The value in the entry is replaced by a marker built from the preview, so the large JSON is
  // not kept beside its blob.
  EXPECT_EQ(json->value, history::truncation_marker(json->content->preview));
  // A JSON preview is the plain head of 24576 bytes, without the tail and the note on omitted
  // bytes that a text gets.
  EXPECT_EQ(json->content->preview.size(), 24576u);
}

TEST_F(HistoryContentTest, SpoolsMoveToAFileBeyondTheInlineLimit) {
  history::HistorySpool small(dir_->path() / "small.bin");
  // A spool has the same inclusive limit as a text, so 65536 bytes remain in memory and publish
  // gives an inline content.
  ASSERT_TRUE(small.append(std::string(65536, 'a')).ok());
  EXPECT_FALSE(small.in_file());
  auto inline_content = small.publish(scope_, "s");
  ASSERT_TRUE(inline_content.ok());
  EXPECT_FALSE(inline_content->truncated);

  history::HistorySpool big(dir_->path() / "big.bin");
  ASSERT_TRUE(big.append(std::string(65536, 'a')).ok());
  // This one byte takes the total over the limit. What was held in memory must reach the file
  // first, which the blob's text below confirms.
  ASSERT_TRUE(big.append("b").ok());
  EXPECT_TRUE(big.in_file());
  auto c = big.publish(scope_, "b");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_TRUE(c->truncated);
  EXPECT_EQ(read_text(history::blob_path(scope_, *c->content_id)), std::string(65536, 'a') + "b");
  // The tail of the preview is the last 8192 bytes, here 8191 times a and the final b.
  EXPECT_TRUE(c->preview.ends_with(std::string(8191, 'a') + "b"));
  // After publishing, the blob is the one copy left and the spool's own file is gone.
  EXPECT_FALSE(std::filesystem::exists(dir_->path() / "big.bin"));

  // A spool creates its file and does not overwrite one, so a path in use by something else keeps
  // its contents and append reports the error.
  write_text(dir_->path() / "taken.bin", "x");
  history::HistorySpool taken(dir_->path() / "taken.bin");
  auto st = taken.append(std::string(70000, 'c'));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().starts_with("create history spool: File exists")) << st.error();
}

}  // namespace
}  // namespace qd::test

namespace qd::test {
namespace {

// A build hands its files to writer threads: a lane keeps its jobs in order (a folder before the files
// in it), and a write that fails is answered by a later call or by the drain, with its path.
TEST(HistoryFileQueue, KeepsALanesOrderAndReportsAFailureLater) {
  TempDir dir;
  {
    history::FileQueue files;
    // Each folder has a lane of its own. Within it the order matters: the folders must exist
    // before their files, and the second manifest must land after the first. Between lanes no
    // order is needed.
    for (int i = 0; i < 20; ++i) {
      auto sub = dir.path() / fmt::format("sub{}", i);
      ASSERT_TRUE(files.make_dir(i, sub).ok());
      ASSERT_TRUE(files.make_dir(i, sub / "pages").ok());
      ASSERT_TRUE(files.write(i, sub / "pages" / "00000001.json", "[]", "write {}: ").ok());
      ASSERT_TRUE(files.write(i, sub / "manifest.json", "{\"pageCount\":0}", "m: ").ok());
      ASSERT_TRUE(files.write(i, sub / "manifest.json", "{\"pageCount\":1}", "m: ").ok());
    }
    // The files may be checked just after the drain, since a write that returned ok may still be
    // waiting.
    ASSERT_TRUE(files.drain().ok());
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(read_text(dir.path() / fmt::format("sub{}/pages/00000001.json", i)), "[]");
      // Finding the second text shows that the two writes to the same path were not swapped.
      EXPECT_EQ(read_text(dir.path() / fmt::format("sub{}/manifest.json", i)), "{\"pageCount\":1}");
    }
  }
  history::FileQueue files;
  auto missing = dir.path() / "missing" / "00000001.json";
  // The folder does not exist, but the call is still ok: it hands over the job, and the failure
  // appears when the file is opened.
  ASSERT_TRUE(files.write(0, missing, "[]", "write {}: ").ok());
  auto drained = files.drain();
  // The path takes the place of the braces in the prefix given with the write.
  EXPECT_TRUE(!drained.ok() && drained.error().starts_with(fmt::format("write {}: No such file", missing.string())))
      << (drained.ok() ? "" : drained.error());
  // After a failure the queue refuses further work, even on another lane and with a good path, so
  // a build cannot carry on past a lost file.
  auto later = files.write(1, dir.path() / "other.json", "[]", "x: ");
  EXPECT_FALSE(later.ok());
}

// The queue's writers are calls of the worker pool: with every thread of the pool busy elsewhere, the
// build does its files itself (past the bound and at the drain) instead of waiting for a free thread.
TEST(HistoryFileQueue, ABusyPoolSlowsTheBuildButCannotStallIt) {
  TempDir dir;
  std::atomic<bool> release{false};
  std::atomic<size_t> blocked{0};
  // Reports that it has started and then holds its thread until the flag is set.
  const std::function<void()> block = [&] {
    blocked.fetch_add(1);
    while (!release.load()) std::this_thread::yield();
  };
  const size_t helpers = worker_pool().max_helpers();
  // The job runs on every helper and on the calling thread as well, so helpers + 1 calls must have
  // started before the pool counts as busy. A separate thread makes the call, because it does not
  // return until the release.
  std::thread busy([&] { worker_pool().run_together(helpers, block); });
  while (blocked.load() < helpers + 1) std::this_thread::yield();
  {
    history::FileQueue files;
    // Past the queue's bound of queued bytes.
    const std::string page(1 << 20, 'p');
    // Twelve files of 1 MiB, each on its own lane, so the bound is passed while no helper can take
    // a job.
    for (int i = 0; i < 12; ++i)
      ASSERT_TRUE(files.write(i, dir.path() / fmt::format("{:08}.json", i), page, "write {}: ").ok());
    // The pool is still held at this point, so the drain has to write what is left on this thread;
    // waiting for a helper would hang the test.
    ASSERT_TRUE(files.drain().ok());
  }
  for (int i = 0; i < 12; ++i) EXPECT_EQ(std::filesystem::file_size(dir.path() / fmt::format("{:08}.json", i)), 1u << 20);
  // Set after the files have been checked, so none of them can have been written by a freed
  // helper.
  release = true;
  busy.join();
}

}  // namespace
}  // namespace qd::test
