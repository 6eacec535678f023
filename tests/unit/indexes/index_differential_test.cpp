// The run and prompt index builds, which keep what they wrote (and, for the prompt index, what each run
// record said) and read logs with simdjson, held to the earlier builds that read both index files and
// every record back and every wanted line with nlohmann: after each kind of change to the runs folder
// both give the same entries and the same index files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "data_home.hpp"
#include "reference_paths.hpp"
#include "storage/prompt_index.hpp"
#include "storage/run_index.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::write_text;

// A free function beside the fixture's own bus helper, because the log generator below is no
// member of the fixture and cannot reach that one.
std::string bus_line(uint64_t seq, const std::string& ts, const Json& event) {
  return dump_compact(Json{{"_bus", true}, {"event", event}, {"seq", seq}, {"ts", ts}});
}

// Compares two builds of the same runs folder. Only the output is kept apart, so a difference in
// entries or files comes from the builds and not from their input.
class IndexDifferential : public test::DataHomeTest {
 protected:
  // The reference build keeps its index files here for the length of a test, so it too starts each
  // build from what its last one wrote.
  test::TempDir reference_data;

  // Both builds on the current folder; their entries and their files must agree.
  void expect_same_builds(const std::string& when) {
    SCOPED_TRACE(when);
    // Both caches are expired first, so that the loads below look at the folder again instead of
    // answering from memory.
    expire_run_index_cache();
    expire_prompt_index_cache();
    auto runs = load_run_index();
    auto expected_runs = reference::rebuild_run_index(runs_dir(), reference_data.path());
    // A failed assertion leaves this helper only; the calling test goes on with its next step.
    ASSERT_EQ(runs.ok(), expected_runs.ok());
    if (runs) {
      EXPECT_TRUE(*runs == *expected_runs);
      // The comparison above settles equality; dumping entry by entry shows which one differs. The
      // shorter length bounds the loop, as the lists may differ in size when that comparison
      // fails.
      for (size_t i = 0; i < std::min(runs->size(), expected_runs->size()); ++i)
        EXPECT_EQ(dump_compact(run_index_entry_to_json((*runs)[i])), dump_compact(run_index_entry_to_json((*expected_runs)[i])));
    } else {
      EXPECT_EQ(runs.error(), expected_runs.error());
    }
    auto prompts = load_prompt_index();
    auto expected_prompts = reference::rebuild_prompt_index(runs_dir(), reference_data.path());
    ASSERT_EQ(prompts.ok(), expected_prompts.ok());
    if (prompts) {
      EXPECT_TRUE(*prompts == *expected_prompts);
    } else {
      EXPECT_EQ(prompts.error(), expected_prompts.error());
    }
    // Files are compared as text, so line order and number form count too. A file that is absent
    // on both sides is agreement, and the second check keeps a file missing on one side from being
    // read.
    for (const char* name : {"run-index.jsonl", "run-index-manifest.json", "prompt-index.jsonl", "prompt-index-manifest.json"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(fs::exists(data() / name), fs::exists(reference_data / name));
      if (fs::exists(data() / name) && fs::exists(reference_data / name)) {
        EXPECT_EQ(test::read_text(data() / name), test::read_text(reference_data / name));
      }
    }
  }
};

// Type and run id are set last and so win over members of the same name. The run id is a fixed
// "r", which matches no run folder used in these tests.
Json event(const std::string& type, Json members = Json::object()) {
  members["type"] = type;
  members["run_id"] = "r";
  return members;
}

// Logs that reach every branch of the entry builders, and lines where the JSON readers could part.
std::vector<std::string> varied_lines(std::mt19937& rng, int count) {
  auto bus = bus_line;
  std::vector<std::string> out;
  uint64_t seq = 0;
  for (int i = 0; i < count; ++i) {
    const std::string ts = "2025-01-01T00:00:" + std::to_string(10 + i % 50) + ".000Z";
    // One of 22 kinds is drawn for each line: 0 to 20 have a case, and 21 falls to the default.
    switch (rng() % 22) {
      case 0: out.push_back(bus(++seq, ts, event("user_message", {{"text", "/cmd please"}, {"uuid", "u" + std::to_string(i)}}))); break;
      // Prompt uuids and reply ids each their own, as a live session logs them (a repeated one marks a
      // turn logged twice, which the run index counts once).
      case 1: out.push_back(bus(++seq, ts, event("message_complete", {{"text", std::string(600, 'm')}, {"message_id", "m" + std::to_string(i)}}))); break;
      // A reply with a parent tool id, next to the plain replies of the case above.
      case 2: out.push_back(bus(++seq, ts, event("message_complete", {{"text", "sub"}, {"parent_tool_use_id", "t"}}))); break;
      // Only five file names are possible, so a log of some length touches the same file more than
      // once.
      case 3: out.push_back(bus(++seq, ts, event("tool_start", {{"tool_name", "Read"}, {"input", {{"file_path", "/w/f" + std::to_string(rng() % 5)}}}}))); break;
      case 4: out.push_back(bus(++seq, ts, event("tool_end", {{"tool_use_result", {{"filePath", "/w/g"}}}}))); break;
      // The 3 among the files is no object; both builds must treat it, and the file named after
      // it, in the same way.
      case 5: out.push_back(bus(++seq, ts, event("files_persisted", {{"files", {{{"filename", "a"}}, 3, {{"filename", "b"}}}}}))); break;
      case 6: out.push_back(bus(++seq, ts, event("run_state", {{"state", "idle"}, {"error", std::string(300, 'e')}}))); break;
      case 7: out.push_back(bus(++seq, ts, event("permission_denied"))); break;
      case 8:
        // Sevenths mostly have no short decimal form, so costs and their sums show up any
        // difference in how numbers are read, added or written. Cost is marked available in about
        // half of these lines.
        out.push_back(bus(++seq, ts,
                          event("usage_update", {{"total_cost_usd", (rng() % 100) / 7.0}, {"input_tokens", rng() % 1000},
                                                 {"output_tokens", 5}, {"num_turns", rng() % 4}, {"duration_ms", 10},
                                                 {"cache_read_tokens", 2}, {"cost_available", rng() % 2 == 0}})));
        break;
      case 9:
        // Written by hand: numbers and keys as no writer of ours writes them.
        out.push_back(fmt::format(R"({{"_bus":true,"event":{{"type":"usage_update","input_tokens":-0,"output_tokens":7,"output_tokens":-3,"num_turns":2.0,"total_cost_usd":1E-1,"duration_ms":18446744073709551615}},"seq":{}}})", ++seq));
        break;
      // The escape stands for an underscore, so the type equals tool_start only once the string is
      // decoded; a search of the raw line for that name finds nothing.
      case 10: out.push_back(R"({"_bus":true,"event":{"type":"tool\u005fstart","tool_name":"Hidden"}})"); break;
      // The tool name is given twice, and both readers must settle on the same one.
      case 11: out.push_back(R"({"_bus":true,"event":{"type":"tool_start","tool_name":"A","tool_name":"B"},"seq":1})"); break;
      // The text holds a byte that is not valid UTF-8, so the two readers must agree on whether
      // the line counts.
      case 12: out.push_back("{\"_bus\":true,\"event\":{\"type\":\"user_message\",\"text\":\"\xff\"}}"); break;
      // A line without the bus wrapper, where the text sits in a payload and the time has another
      // member name.
      case 13: out.push_back(R"({"type":"user","payload":{"text":"legacy user"},"timestamp":"T"})"); break;
      case 14: out.push_back(R"({"type":"usage_update","total_cost_usd":2,"input_tokens":9})"); break;
      // The wrapper is marked false while both the inner event and the line itself look like a
      // tool start. The two names differ, so the entry shows which one a build took.
      case 15: out.push_back(R"({"_bus":false,"event":{"type":"tool_start","tool_name":"NotBus"},"type":"tool_start","tool_name":"Top"})"); break;
      // The event is a string that equals a type name, not an object with a type.
      case 16: out.push_back(R"({"_bus":true,"event":"user_message"})"); break;
      // Spaces before the object and a carriage return after it, as in a file with other line
      // ends.
      case 17: out.push_back("  " + bus(++seq, ts, event("user_message", {{"text", "padded"}})) + " \r"); break;
      // One name of 70000 characters makes a line far longer than the rest.
      case 18: out.push_back(bus(++seq, ts, event("tool_start", {{"tool_name", std::string(70000, 'L')}}))); break;
      // Cut off before its two closing braces, like a line whose writing was interrupted.
      case 19: out.push_back(R"({"_bus":true,"event":{"type":"usage_update","input_tokens":1)"); break;
      case 20: out.push_back(""); break;
      // The wanted type name appears only inside the text, so a line picked by searching for that
      // name must still be turned down by its real type.
      default: out.push_back(bus(++seq, ts, event("message_delta", {{"text", "streamed user_message text"}}))); break;
    }
  }
  return out;
}

TEST_F(IndexDifferential, EntriesOfVariedLogs) {
  // The seed is fixed, so a failure comes back with the same logs on the next run.
  std::mt19937 rng(11);
  for (int run = 0; run < 20; ++run) {
    const std::string id = "run-" + std::to_string(run);
    // The local variable hides the fixture's function of the same name, hence the explicit this.
    Json meta = this->meta(id);
    // The three variations overlap in places: run 15 is both a codex run and an import, and run 9
    // is a codex run with an end time.
    if (run % 3 == 0) meta["agent"] = "codex";
    if (run % 5 == 0) meta["source"] = "cli_import";
    if (run % 4 == 1) meta["ended_at"] = "2025-01-01T01:00:00.000Z";
    write_run(id, meta, varied_lines(rng, 120));
    const auto log = run_path(id) / "events.jsonl";
    // The entry builders are called directly, without index files or caches, so a difference found
    // here lies in how a log is read.
    EXPECT_TRUE(build_run_index_entry(id, log, meta) == reference::build_run_index_entry(id, log, meta)) << id;
    EXPECT_TRUE(prompt_entries_of_log(id, log) == reference::prompt_entries_of_log(id, log)) << id;
  }
}

TEST_F(IndexDifferential, BuildsAgreeThroughEveryKindOfChange) {
  std::mt19937 rng(5);
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    // Two digits keep the ids in number order when sorted as text, and give the name run-09 that a
    // damaged line below uses.
    ids.push_back(fmt::format("run-{:02}", i));
    write_run(ids.back(), meta(ids.back(), i % 3 == 0 ? Json{{"agent", "codex"}} : Json::object()), varied_lines(rng, 40));
  }
  expect_same_builds("first build");
  // This build starts from files and memory that are up to date, and must still give what the
  // reference gives.
  expect_same_builds("nothing changed");

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // The steps add up: each starts from the folder and index files left by the one before. Most
  // take a run of their own, so the effect of one does not cover that of another. Steps that
  // damage the index files do so in both data folders, since each build must start from the same
  // state.
  const std::vector<Step> steps = {
      {"a line appended that no index reads", [&] { append_lines(ids[0], {bus(900, "T", event("message_delta"))}); }},
      {"a user message appended", [&] { append_lines(ids[1], {bus(901, "T", event("user_message", {{"text", "new"}}))}); }},
      {"a usage update appended", [&] { append_lines(ids[2], {bus(902, "T", event("usage_update", {{"total_cost_usd", 0.01}}))}); }},
      {"a record renamed", [&] { write_text(run_path(ids[3]) / "meta.json", dump_pretty(meta(ids[3], {{"name", "renamed run"}}))); }},
      {"a record soft-deleted", [&] { write_text(run_path(ids[4]) / "meta.json", dump_pretty(meta(ids[4], {{"deleted_at", "now"}}))); }},
      {"a record damaged", [&] { write_text(run_path(ids[5]) / "meta.json", "{damaged"); }},
      {"a record that is no object", [&] { write_text(run_path(ids[6]) / "meta.json", "[1,2]"); }},
      {"a log removed", [&] { fs::remove(run_path(ids[7]) / "events.jsonl"); }},
      {"a run folder removed", [&] { fs::remove_all(run_path(ids[8])); }},
      {"a new run", [&] { write_run("run-new", meta("run-new"), varied_lines(rng, 30)); }},
      {"a run without a log", [&] { write_text(run_path("run-bare") / "meta.json", dump_pretty(meta("run-bare"))); }},
      {"the run index file removed", [&] {
         fs::remove(data() / "run-index.jsonl");
         fs::remove(reference_data / "run-index.jsonl");
       }},
      {"the prompt manifest removed", [&] {
         fs::remove(data() / "prompt-index-manifest.json");
         fs::remove(reference_data / "prompt-index-manifest.json");
       }},
      {"a damaged line in each index", [&] {
         for (const auto& dir : {data(), reference_data.path()}) {
           for (const char* name : {"run-index.jsonl", "prompt-index.jsonl"}) {
             auto text = test::read_text(dir / name);
             // The broken line goes in after the first line, between good ones. Without a newline
             // in the file, find gives npos, adding 1 wraps it to 0, and the line goes in at the
             // front.
             text.insert(text.find('\n') + 1, "{\"run_id\":\"run-09\",\"broken\n");
             write_text(dir / name, text);
           }
         }
       }},
      {"manifests of another version", [&] {
         for (const auto& dir : {data(), reference_data.path()})
           for (const char* name : {"run-index-manifest.json", "prompt-index-manifest.json"})
             write_text(dir / name, R"({"version":2,"runs":{}})");
       }},
      {"a log rewritten shorter", [&] { write_text(run_path(ids[9]) / "events.jsonl", bus(1, "T", event("user_message", {{"text", "only"}})) + "\n"); }},
      {"nothing changed again", [] {}},
  };
  for (const auto& step : steps) {
    step.change();
    // Checked after each step, so that a disagreement is reported under the change that caused it.
    expect_same_builds(step.what);
  }
}

// Enough changed runs that they are read on several threads: entries, their order and the files stay
// those of the one-by-one builds, first and after changes to some of the runs.
TEST_F(IndexDifferential, ManyRunsReadSideBySide) {
  std::mt19937 rng(9);
  std::vector<std::string> ids;
  for (int i = 0; i < 150; ++i) {
    ids.push_back(fmt::format("run-{:03}", i));
    Json extra = i % 3 == 0 ? Json{{"agent", "codex"}} : Json::object();
    // Nine runs, from 0 to 136 in steps of 17, are already deleted when the first build sees them.
    if (i % 17 == 0) extra["deleted_at"] = "then";
    write_run(ids.back(), meta(ids.back(), extra), varied_lines(rng, 12));
  }
  expect_same_builds("first build");
  // Appends to the logs of the 75 even runs and leaves the odd ones, so changed and unchanged runs
  // alternate.
  for (int i = 0; i < 150; i += 2) append_lines(ids[i], {bus(800 + i, "T", event("user_message", {{"text", "more"}}))});
  // Marks runs 1, 30, 59, 88, 117 and 146 as deleted. The even three have a longer log as well, so
  // record and log change together there, and 78 runs differ in all.
  for (int i = 1; i < 150; i += 29) write_text(run_path(ids[i]) / "meta.json", dump_pretty(meta(ids[i], {{"deleted_at", "now"}})));
  expect_same_builds("half the runs changed");
  expect_same_builds("nothing changed");
}

// A record rewritten to the same size as before, for the changes a build must not miss behind what it
// kept from the last one: padded in its "pad" member.
Json padded_to(const fs::path& meta_path, Json record) {
  // The size has to be taken while the old record is still in place, so callers pad before they
  // write.
  const size_t size = fs::file_size(meta_path);
  // An empty pad is measured first, since the member's name and quotes take room too. Each x then
  // adds one byte: for a file of 300 bytes and a bare record of 270, the pad gets 30.
  record["pad"] = "";
  const size_t bare = dump_pretty(record).size();
  EXPECT_LE(bare, size) << meta_path;
  // With a bare record larger than the file, the unsigned subtraction would wrap to a huge length;
  // min makes it 0, and the check above reports the case.
  record["pad"] = std::string(size - std::min(bare, size), 'x');
  return record;
}

// Rewrites a record in place, same size, with a modification time one second on.
void rewrite_in_place(const fs::path& meta_path, const Json& record) {
  // The old time is read before writing, as the write sets a new one. A full second on top of it
  // is a difference that even coarse file times can show.
  const auto before = fs::last_write_time(meta_path);
  write_text(meta_path, dump_pretty(padded_to(meta_path, record)));
  fs::last_write_time(meta_path, before + std::chrono::seconds(1));
}

// Replaces a record by renaming a new file over it, with the same size and modification time: only
// the inode tells it apart.
void replace_by_rename(const fs::path& meta_path, const Json& record) {
  const auto before = fs::last_write_time(meta_path);
  // The new file lies in the same folder, so the rename stays within one file system. Both files
  // exist at once, which is why their inodes differ.
  const fs::path fresh = meta_path.parent_path() / "meta.json.new";
  write_text(fresh, dump_pretty(padded_to(meta_path, record)));
  // The time is set before the rename, which carries it along, so the record never shows a newer
  // time under its final name.
  fs::last_write_time(fresh, before);
  fs::rename(fresh, meta_path);
}

TEST_F(IndexDifferential, RecordsChangedBehindWhatTheLastBuildKeptAreSeen) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(fmt::format("run-{}", i));
    // The pad leaves room for the deletion mark. A deleted record gains 25 bytes over one named
    // "first", since the mark takes more than the name it replaces, so the pad shrinks from 40 to
    // 15 and the size stays.
    write_run(ids.back(), meta(ids.back(), {{"name", "first"}, {"pad", std::string(40, 'x')}}),
              {bus(1, "T", event("user_message", {{"text", "hello " + ids.back()}}))});
  }
  // Loads the prompt index afresh and gives the ids of the runs that have prompts in it. A deleted
  // run must be absent from this set, which shows directly whether its changed record was noticed.
  auto indexed = [&]() {
    std::set<std::string> runs;
    expire_prompt_index_cache();
    auto prompts = load_prompt_index();
    EXPECT_TRUE(prompts);
    if (prompts)
      for (const auto& e : *prompts) runs.insert(e.run_id);
    return runs;
  };
  // The counter keeps growing, so callers take its value before a load and compare the difference.
  auto record_reads = [] { return prompt_index_read_counts().run_records; };
  const Json deleted = {{"deleted_at", "2025-01-02T00:00:00.000Z"}};
  expect_same_builds("first build");
  auto reads = record_reads();
  EXPECT_EQ(indexed(), std::set<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(record_reads(), reads) << "no record changed, none is read";

  // Each step names the runs expected afterwards and how many records the build may read. A
  // changed, new or missing record costs one, while a longer log or a removed folder costs none. A
  // run whose record is gone but whose log remains is still listed.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::set<std::string> expected;
    uint64_t records_read;
  };
  const std::vector<Step> steps = {
      {"soft-deleted in place, same size",
       [&] { rewrite_in_place(run_path(ids[0]) / "meta.json", meta(ids[0], deleted)); },
       {ids[1], ids[2], ids[3], ids[4]}, 1},
      {"restored in place, same size",
       [&] { rewrite_in_place(run_path(ids[0]) / "meta.json", meta(ids[0], {{"name", "first"}})); },
       {ids[0], ids[1], ids[2], ids[3], ids[4]}, 1},
      {"soft-deleted by a record renamed into place, same size and time",
       [&] { replace_by_rename(run_path(ids[1]) / "meta.json", meta(ids[1], deleted)); },
       {ids[0], ids[2], ids[3], ids[4]}, 1},
      {"renamed in place, same size",
       [&] { rewrite_in_place(run_path(ids[2]) / "meta.json", meta(ids[2], {{"name", "other"}})); },
       {ids[0], ids[2], ids[3], ids[4]}, 1},
      {"a deleted run's log grew", [&] { append_lines(ids[1], {bus(2, "T", event("user_message", {{"text", "more"}}))}); },
       {ids[0], ids[2], ids[3], ids[4]}, 0},
      {"a run folder removed", [&] { fs::remove_all(run_path(ids[3])); }, {ids[0], ids[2], ids[4]}, 0},
      {"the folder made again under the same id, deleted",
       [&] { write_run(ids[3], meta(ids[3], deleted), {bus(1, "T", event("user_message", {{"text", "back"}}))}); },
       {ids[0], ids[2], ids[4]}, 1},
      {"a record removed", [&] { fs::remove(run_path(ids[4]) / "meta.json"); }, {ids[0], ids[2], ids[4]}, 1},
      {"the record back, deleted", [&] { write_text(run_path(ids[4]) / "meta.json", dump_pretty(meta(ids[4], deleted))); },
       {ids[0], ids[2]}, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Taken anew in each step, because the comparison at the end of the step before builds the
    // index too.
    reads = record_reads();
    // This load must come before the comparison below, which would take in the change itself and
    // leave no record to be read and counted here.
    EXPECT_EQ(indexed(), step.expected);
    EXPECT_EQ(record_reads() - reads, step.records_read);
    expect_same_builds(step.what);
  }
}

// Random changes to records and logs between builds, many of them keeping a record's size (and, when
// renamed into place, its time): each build gives the entries and files of the build that reads every
// record.
TEST_F(IndexDifferential, RandomChangesToRecordsBetweenBuilds) {
  std::mt19937 rng(23);
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    ids.push_back(fmt::format("run-{:02}", i));
    // The pad of 80 has room for either form of the record written later. Rewrites keep the file
    // size and new runs get the same pad, so that room never shrinks.
    write_run(ids.back(), meta(ids.back(), {{"pad", std::string(80, 'x')}}), varied_lines(rng, 10));
  }
  expect_same_builds("first build");
  for (int round = 0; round < 30; ++round) {
    // Up to three changes fall between two builds, and they may hit the same run, for example a
    // rewrite followed by a removal.
    for (int k = 0; k < 3; ++k) {
      const auto& id = ids[rng() % ids.size()];
      const auto record = run_path(id) / "meta.json";
      Json next = meta(id, rng() % 2 ? Json{{"deleted_at", "2025-01-02T00:00:00.000Z"}} : Json{{"name", "n"}});
      switch (rng() % 6) {
        case 0:
          // An earlier change may have removed the record, and its size and time can be read only
          // while it exists.
          if (fs::exists(record)) rewrite_in_place(record, next);
          break;
        case 1:
          if (fs::exists(record)) replace_by_rename(record, next);
          break;
        // A missing log is started anew, so a removed run can come back with a log but no record.
        case 2: append_lines(id, varied_lines(rng, 2)); break;
        case 3: fs::remove_all(run_path(id)); break;
        case 4:
          // Only a run whose whole folder is gone is made again, which brings an old id back with
          // a new record and a new log.
          if (!fs::exists(run_path(id))) write_run(id, meta(id, {{"pad", std::string(80, 'x')}}), varied_lines(rng, 5));
          break;
        // Removing a record that is not there does nothing and raises no error.
        default: fs::remove(record); break;
      }
    }
    expect_same_builds(fmt::format("round {}", round));
  }
}

TEST_F(IndexDifferential, AnUnchangedBuildWritesNothingButStillReportsAFolderItCannotWrite) {
  write_run("a", meta("a"), {bus(1, "T", event("user_message", {{"text", "x"}}))});
  expire_run_index_cache();
  expire_prompt_index_cache();
  ASSERT_TRUE(load_run_index());
  ASSERT_TRUE(load_prompt_index());
  const auto index_time = fs::last_write_time(data() / "run-index.jsonl");
  const auto prompt_time = fs::last_write_time(data() / "prompt-index.jsonl");
  // Without this the second loads could answer from memory, and the unchanged file times would
  // prove nothing about a build.
  expire_run_index_cache();
  expire_prompt_index_cache();
  ASSERT_TRUE(load_run_index());
  ASSERT_TRUE(load_prompt_index());
  // The same modification time as before shows that the index was not written again, not even with
  // equal content.
  EXPECT_EQ(fs::last_write_time(data() / "run-index.jsonl"), index_time);
  EXPECT_EQ(fs::last_write_time(data() / "prompt-index.jsonl"), prompt_time);
  EXPECT_FALSE(fs::exists(data() / "run-index.tmp"));
  // A folder under the name of the temporary manifest cannot be opened for writing as a file,
  // which makes the write fail whatever rights the test runs with. The runs are still unchanged,
  // yet the load must give an error and not the index it already has.
  fs::create_directories(data() / "run-index-manifest.tmp");
  expire_run_index_cache();
  auto failed = load_run_index();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::StartsWith("write tmp: "));
}

}  // namespace
}  // namespace qd
