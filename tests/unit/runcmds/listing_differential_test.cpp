// The run listing, which keeps each run's summary between listings and reads only what changed, held
// to the earlier listing that read every folder whole: after every kind of change to the runs folder
// both give the same runs and the same reply text.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

#include "commands/runs.hpp"
#include "reference_paths.hpp"
#include "runcmds_home.hpp"
#include "util/random.hpp"

namespace qd {
namespace {

using test::make_run;
using test::started_seconds_ago;
using test::store_run;

class ListingDifferential : public test::RunsHomeTest {
 protected:
  void SetUp() override {
    RunsHomeTest::SetUp();
    // The files of these tests change within milliseconds of each listing: their stamps are trusted
    // at once, as long-settled files are.
    set_listing_settle_delay(std::chrono::nanoseconds(0));
  }
  void TearDown() override { set_listing_settle_delay(std::chrono::seconds(2)); }

  static void expect_same_listing(const std::string& when) {
    SCOPED_TRACE(when);
    const auto expected = reference::list_runs_reply();
    EXPECT_EQ(list_runs_reply_worker().text(), expected);
    OJson summaries = OJson::array();
    for (const auto& s : list_runs_worker()) summaries.push_back(run_summary_to_json(s));
    EXPECT_EQ(dump_compact(summaries), expected);
    EXPECT_EQ(list_runs_reply_worker().count, reference::list_runs_worker().size());
    // Read cold, from nothing kept, the listing is the same too.
    forget_run_listing();
    EXPECT_EQ(list_runs_reply_worker().text(), expected);
    // The listing after a cold one starts the folders' watches, which the next change is held to.
    EXPECT_EQ(list_runs_reply_worker().text(), expected);
  }
};

std::filesystem::path log_path(const std::string& id) { return runs_dir() / id / "events.jsonl"; }

void append(const std::string& id, std::string_view text) {
  std::ofstream(log_path(id), std::ios::app | std::ios::binary) << text;
}

std::string bus(uint64_t seq, const std::string& type, const std::string& text, const std::string& ts) {
  return dump_compact(Json{{"_bus", true}, {"event", {{"type", type}, {"text", text}}}, {"seq", seq}, {"ts", ts}}) +
         "\n";
}

TEST_F(ListingDifferential, EveryKindOfChangeBetweenListings) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    ids.push_back(fmt::format("run-{:02}", i));
    auto meta = make_run(ids.back(), i % 4 == 0 ? RunStatus::Running : RunStatus::Completed,
                         i % 3 == 0 ? started_seconds_ago(3 * 3600) : started_seconds_ago(60 * i));
    if (i == 5) meta.name = "named";
    store_run(meta);
  }
  for (int i = 0; i < 12; i += 2) append(ids[i], bus(1, "user_message", "hello " + ids[i], "T1"));
  expect_same_listing("first listing");
  expect_same_listing("nothing changed");

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"a whole message line appended", [&] { append(ids[0], bus(2, "message_complete", "answer", "T2")); }},
      {"a half-written line appended", [&] { append(ids[0], R"({"_bus":true,"event":{"type":"message_com)"); }},
      {"the half-written line finished", [&] { append(ids[0], R"(plete","text":"x"},"seq":3,"ts":"T3"})" "\n"); }},
      {"blank lines and carriage returns", [&] { append(ids[0], "\r\n   \n\t\n"); }},
      {"six lines without messages", [&] {
         for (int k = 0; k < 6; ++k) append(ids[0], bus(10 + k, "tool_start", "", fmt::format("T{}", 10 + k)));
       }},
      {"a message in a partial last line", [&] { append(ids[2], R"({"type":"user","payload":{"text":"legacy"},"timestamp":"T9")"); }},
      {"its newline", [&] { append(ids[2], "\n"); }},
      {"invalid UTF-8 in the whole part", [&] { append(ids[4], "\xff\xfe\n"); }},
      {"a log for a run that had none", [&] { append(ids[1], bus(1, "user_message", "late", "T1")); }},
      {"an empty log for a stale run", [&] { append(ids[3], ""); }},
      {"a message for the stale empty run", [&] { append(ids[3], bus(1, "user_message", "now", "T1")); }},
      {"the record saved anew", [&] {
         auto meta = *read_run_meta(ids[6]);
         meta.name = "renamed";
         store_run(meta);
       }},
      {"the record soft-deleted", [&] {
         auto meta = *read_run_meta(ids[7]);
         meta.deleted_at = now_rfc3339();
         store_run(meta);
       }},
      {"the record damaged", [&] { test::write_text(runs_dir() / ids[8] / "meta.json", "{broken"); }},
      {"the record repaired", [&] { store_run(make_run(ids[8])); }},
      {"the log rewritten in place, longer", [&] {
         test::write_text(log_path(ids[0]), bus(1, "user_message", "rewritten and longer than before, by far, " +
                                                                       std::string(2000, 'x'), "R1"));
       }},
      {"the log rewritten in place, shorter", [&] { test::write_text(log_path(ids[0]), bus(1, "user_message", "s", "R2")); }},
      {"the log replaced by a rename", [&] {
         auto tmp = runs_dir() / ids[10] / "replacement";
         test::write_text(tmp, bus(1, "message_complete", "replaced", "P1") + bus(2, "user_message", "too", "P2"));
         std::filesystem::rename(tmp, log_path(ids[10]));
       }},
      {"the log removed", [&] { std::filesystem::remove(log_path(ids[2])); }},
      {"the log turned into a folder", [&] { std::filesystem::create_directory(log_path(ids[2])); }},
      {"the record turned into a link", [&] {
         auto target = runs_dir() / ids[9] / "elsewhere.json";
         std::filesystem::rename(runs_dir() / ids[9] / "meta.json", target);
         std::filesystem::create_symlink(target, runs_dir() / ids[9] / "meta.json");
       }},
      // Changes that the run folder's own entries never see: made through another link to the file.
      {"a second link to a record", [&] {
         std::filesystem::create_hard_link(runs_dir() / ids[5] / "meta.json", runs_dir() / "record-link");
       }},
      {"the record rewritten in place through that link", [&] {
         auto meta = *read_run_meta(ids[5]);
         meta.name = "through the link";
         std::ofstream(runs_dir() / "record-link", std::ios::binary | std::ios::trunc) << serialize_run_meta(meta);
       }},
      {"the log a link to a file elsewhere", [&] {
         test::write_text(runs_dir() / "log-elsewhere", bus(1, "user_message", "linked", "L1"));
         std::filesystem::remove(log_path(ids[6]));
         std::filesystem::create_symlink(runs_dir() / "log-elsewhere", log_path(ids[6]));
       }},
      {"the linked file grown", [&] {
         std::ofstream(runs_dir() / "log-elsewhere", std::ios::app | std::ios::binary)
             << bus(2, "message_complete", "grown behind the link", "L2");
       }},
      {"a run folder removed", [&] { std::filesystem::remove_all(runs_dir() / ids[11]); }},
      {"a new run", [&] {
         store_run(make_run("run-new"));
         append("run-new", bus(1, "user_message", "new", "N1"));
       }},
      {"a file beside the folders", [&] { test::write_text(runs_dir() / "stray.txt", "x"); }},
      // The runs folder itself sees nothing when a folder above it moves.
      {"the data folder moved away and another put in its place", [&] {
         std::filesystem::rename(runs_dir().parent_path(), runs_dir().parent_path().string() + ".old");
         std::filesystem::create_directories(runs_dir());
         store_run(make_run("run-after-move"));
         append("run-after-move", bus(1, "user_message", "moved", "M1"));
       }},
  };
  for (const auto& step : steps) {
    step.change();
    expect_same_listing(step.what);
  }
}

// Logs growing line by line through many listings, with lines cut at every possible place.
TEST_F(ListingDifferential, LogsGrowingInPieces) {
  std::mt19937 rng(42);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(uuid_v4());
    store_run(make_run(ids.back()));
  }
  std::string pending;
  uint64_t seq = 0;
  for (int round = 0; round < 150; ++round) {
    const auto& id = ids[rng() % ids.size()];
    if (pending.empty()) {
      static const char* kTypes[] = {"user_message", "message_complete", "tool_start", "message_delta"};
      ++seq;
      pending = bus(seq, kTypes[rng() % 4], fmt::format("text \u00e9 {}", seq), fmt::format("T{}", seq));
      if (rng() % 7 == 0) pending.assign(1, '\n');
    }
    size_t cut = 1 + rng() % pending.size();
    append(id, pending.substr(0, cut));
    pending.erase(0, cut);
    expect_same_listing("round " + std::to_string(round));
  }
}

// Enough runs that the folders are read on several threads: the runs, their order (starts shared by
// many runs keep the folder's order) and the reply text stay those of the one-by-one reading.
TEST_F(ListingDifferential, ManyRunsReadSideBySide) {
  std::mt19937 rng(5);
  std::vector<std::string> ids;
  const std::vector<std::string> starts = {started_seconds_ago(10), started_seconds_ago(20), started_seconds_ago(9000)};
  for (int i = 0; i < 1500; ++i) {
    ids.push_back(uuid_v4());
    RunMeta m = make_run(ids.back(), i % 11 == 0 ? RunStatus::Running : RunStatus::Completed, starts[rng() % starts.size()]);
    if (i % 97 == 0) m.deleted_at = m.started_at;
    // Written plainly: the test needs the files, not a file sync for each.
    std::filesystem::create_directories(runs_dir() / m.id);
    std::ofstream(runs_dir() / m.id / "meta.json", std::ios::binary) << serialize_run_meta(m);
    if (i % 3 != 0) append(m.id, bus(1, i % 2 ? "user_message" : "message_complete", "hello " + std::to_string(i), "T1"));
  }
  expect_same_listing("first");
  for (int i = 0; i < 40; ++i) append(ids[rng() % ids.size()], bus(2, "message_complete", "more", "T2"));
  for (int i = 0; i < 5; ++i) std::filesystem::remove_all(runs_dir() / ids[rng() % ids.size()]);
  expect_same_listing("after changes");
}

}  // namespace
}  // namespace qd
