/*
 * Exercises the run record from its text form to its changes under a lock. The first tests parse
 * and serialize records and try which ids may name a folder; the next ones save a record, change
 * it through the update functions and read it back from disk. The last group covers the lock that
 * belongs to each run id, which the updates take around their change. Tests that touch the disk
 * must switch to the test home first, which saved_run does for its callers.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "runs_test_home.hpp"
#include "storage/runs.hpp"
#include "util/random.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "wait_until.hpp"

namespace qd {
namespace {

using test::fixture;
using test::read_text;
using test::write_text;

// The update of a result's error as production makes it: from a task, waited for here.
Status persist_result_error(const std::string& run_id, std::optional<std::string> error,
                            std::optional<std::string> subtype) {
  // The runtime lives only for this call. Waiting on the future below keeps it alive until the
  // task has finished, and an exception in the task is thrown again here.
  Runtime rt{1, 1};
  return asio::co_spawn(rt.executor(), persist_result_error_async(rt, run_id, std::move(error), std::move(subtype)),
                        asio::use_future)
      .get();
}

// Fills the required text members and leaves the status and the optional members at their
// defaults, so a test sets just what it is about.
RunMeta new_meta(std::string id, std::string agent = "claude") {
  RunMeta m;
  m.id = std::move(id);
  m.prompt = "hello";
  m.cwd = "/w";
  m.agent = std::move(agent);
  m.started_at = "2025-03-01T09:15:27.123Z";
  return m;
}

// Switches to the test home before saving, so the record lands there. The check is an EXPECT
// because gtest's ASSERT macros need a function that returns nothing.
std::string saved_run(RunMeta m) {
  test::runs_test_home();
  EXPECT_TRUE(save_meta(m).ok());
  return m.id;
}

TEST(RunMetaFile, FullRecordRoundTripsByteForByte) {
  auto text = read_text(fixture("runs/meta_full.json"));
  auto meta = parse_run_meta(text);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->status, RunStatus::Failed);
  EXPECT_EQ(meta->exit_code, -9);
  // This value is above 2^53, so a parser that went through a double would lose its last digits.
  EXPECT_EQ(meta->cli_import_watermark->mtime_ns, 1740820527123456789u);
  EXPECT_EQ(meta->remote_host_snapshot->port, 2222);
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(meta->conversation_ref, (ConversationRef{ConversationRef::Kind::CodexThread, "thr_1"}));
  ASSERT_EQ(meta->codex_imported_rollouts->size(), 2u);
  EXPECT_FALSE((*meta->codex_imported_rollouts)[1].last_event_ts);
  EXPECT_EQ(meta->codex_thread_usage, (CodexThreadUsage{"thr_1", 240, 40, 24}));
  EXPECT_EQ(meta->permission_mode, "acceptEdits");
  // Equal text also pins the member order, the spacing and the way absent members are written,
  // which the checks above cannot see.
  EXPECT_EQ(serialize_run_meta(*meta), text);
}

TEST(RunMetaFile, OlderRecordReadsWithDefaultsAndSavesInTheCurrentForm) {
  test::runs_test_home();
  auto meta = parse_run_meta(read_text(fixture("runs/meta_older.json")));
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->auth_mode, "cli");
  EXPECT_FALSE(meta->no_session_persistence);
  EXPECT_FALSE(meta->ended_at);
  EXPECT_FALSE(meta->model);
  // Defaults written out, nulls and unknown keys dropped, "lastUuid" kept as null, [] kept.
  ASSERT_TRUE(save_meta(*meta));
  auto path = run_dir(meta->id) / "meta.json";
  // The fixture holds the complete expected text, so a change to the written form has to be made
  // there as well.
  EXPECT_EQ(read_text(path), read_text(fixture("runs/meta_older_saved.json")));
  EXPECT_EQ(test::file_mode(path), 0600u);
  EXPECT_EQ(test::file_mode(run_dir(meta->id)), 0700u);
  // The folder was made by this save, so meta.json must be its one entry.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(run_dir(meta->id))) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file may stay behind";
}

TEST(RunMetaFile, UnreadableRecords) {
  // Has the other required members but no status, so a case built on it adds a status and a single
  // fault. Alone in braces it is the "missing status" case.
  const std::string base =
      R"("id":"r","prompt":"p","cwd":"/w","agent":"claude","started_at":"2025-03-01T09:15:27.123Z")";
  // The number cases sit at the edges of their types: 4294967296 is 2^32 and would turn into 0 if
  // it were cut to 32 bits, and -1 would wrap to a huge count if it were read as unsigned. A
  // repeated key is refused even when both values agree, and also inside a nested object.
  const std::pair<const char*, std::string> cases[] = {
      {"missing status", "{" + base + "}"},
      {"missing id", R"({"prompt":"p","cwd":"/w","agent":"a","status":"idle","started_at":"t"})"},
      {"null required member", R"({"id":null,"prompt":"p","cwd":"/w","agent":"a","status":"idle","started_at":"t"})"},
      {"unknown status", "{" + base + R"(,"status":"paused"})"},
      {"unknown execution path", "{" + base + R"(,"status":"idle","execution_path":"both"})"},
      {"unknown conversation kind", "{" + base + R"(,"status":"idle","conversation_ref":{"kind":"x","id":"1"})"},
      {"conversation ref without id", "{" + base + R"(,"status":"idle","conversation_ref":{"kind":"codex_thread"})"},
      {"fractional exit code", "{" + base + R"(,"status":"idle","exit_code":1.5})"},
      {"exit code beyond 32 bits", "{" + base + R"(,"status":"idle","exit_code":4294967296})"},
      {"negative codex_process_seq", "{" + base + R"(,"status":"idle","codex_process_seq":-1})"},
      {"negative mtimeNs", "{" + base +
                               R"(,"status":"idle","cli_import_watermark":{"offset":1,"mtimeNs":-2,"fileSize":3}})"},
      {"rollout mtimeNs as number", "{" + base +
                                        R"(,"status":"idle","codex_imported_rollouts":[{"path":"p","size":1,"mtimeNs":5}]})"},
      {"duplicate key", "{" + base + R"(,"status":"idle","status":"idle"})"},
      {"duplicate key in nested object",
       "{" + base + R"(,"status":"idle","conversation_ref":{"kind":"codex_thread","id":"1","id":"2"}})"},
      {"null auth_mode", "{" + base + R"(,"status":"idle","auth_mode":null})"},
      {"text after the object", "{" + base + R"(,"status":"idle"} x)"},
      {"not an object", "[]"},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_run_meta(text)) << name;
  // The counterpart of the " x" case: spaces and a line feed may follow the object, other text may
  // not.
  EXPECT_TRUE(parse_run_meta("{" + base + R"(,"status":"idle"}  )" "\n")) << "trailing white space is fine";
}

TEST(RunIds, OnlySingleComponentsNameARun) {
  test::runs_test_home();
  // The last id needs its explicit length of 3, since a plain literal would end at the NUL and
  // pass as "a".
  const std::string_view refused[] = {"", ".", "..", "a/b", "../x", "/abs", std::string_view("a\0b", 3)};
  for (auto id : refused) {
    EXPECT_FALSE(is_valid_run_id(id));
    EXPECT_FALSE(checked_run_dir(id));
    EXPECT_FALSE(read_run_meta(id));
    // A refused id still yields a path, but one below /dev/null. That is not a directory, so
    // nothing can be created or found there by a caller that skipped the check.
    EXPECT_EQ(run_dir(id), "/dev/null/invalid-run-id");
    auto st = update_status(id, RunStatus::Stopped, std::nullopt, std::nullopt);
    EXPECT_EQ(st.error(), fmt::format("Run {} not found", id));
    // The update above fails as if the run did not exist; the save has to refuse the id by itself,
    // before it makes a folder.
    EXPECT_FALSE(save_meta(new_meta(std::string(id))));
  }
  // Dots and spaces are fine as long as the whole id is one ordinary folder name: "..." has no
  // special meaning to the file system, unlike "." and "..".
  for (auto id : {"...", "a.b", "0b5e3c1a-9f7d-4e2b-8a61-3c4d5e6f7a8b", " x"}) {
    EXPECT_TRUE(is_valid_run_id(id));
    EXPECT_EQ(*checked_run_dir(id), runs_dir() / id);
  }
  // This is where "../x" would have landed, one level above the runs folder, had the save in the
  // loop followed it.
  EXPECT_FALSE(std::filesystem::exists(runs_dir().parent_path() / "x"));
}

TEST(RunLookup, ReadGetAndList) {
  auto home = test::runs_test_home();
  auto live = saved_run(new_meta(uuid_v4()));
  auto deleted_meta = new_meta(uuid_v4());
  deleted_meta.deleted_at = "2025-03-02T00:00:00.000Z";
  auto deleted = saved_run(deleted_meta);
  // A folder whose record names another run, a folder without a record, a plain file.
  auto stray = uuid_v4();
  (void)ensure_dir(runs_dir() / stray);
  // The folder is named by one id and its record by another. Reading it by folder name must fail,
  // and the listing must not show the live run twice because of it.
  write_text(runs_dir() / stray / "meta.json", serialize_run_meta(new_meta(live)));
  (void)ensure_dir(runs_dir() / uuid_v4());
  write_text(runs_dir() / "notes.txt", "x");

  EXPECT_TRUE(get_run(live));
  // Reading gives back a soft-deleted record, while get_run below hides it and logs why.
  EXPECT_TRUE(read_run_meta(deleted));
  {
    test::LogCapture logs;
    EXPECT_FALSE(get_run(deleted));
    EXPECT_TRUE(logs.contains(fmt::format("[storage/runs] get_run: id={} is soft-deleted", deleted)));
  }
  EXPECT_FALSE(read_run_meta(stray));
  auto listed = list_run_metas();
  // Counts by id rather than checking the size of the listing, because the home may hold runs of
  // other tests. A count of 2 for the live run would mean the stray folder was listed too.
  auto count = [&](const std::string& id) {
    return std::count_if(listed.begin(), listed.end(), [&](const RunMeta& m) { return m.id == id; });
  };
  EXPECT_EQ(count(live), 1);
  EXPECT_EQ(count(deleted), 0);
}

TEST(UpdateStatus, EndedAtAndResultSubtypeFollowTheStatus) {
  struct Case {
    RunStatus to;
    bool ended;
    bool keeps_subtype;
  };
  // The end time is set for the three ended statuses and removed for the active ones. The subtype
  // is dropped on Completed and Stopped, and kept on Failed and on the active statuses.
  const Case cases[] = {{RunStatus::Completed, true, false}, {RunStatus::Stopped, true, false},
                        {RunStatus::Failed, true, true},     {RunStatus::Running, false, true},
                        {RunStatus::Idle, false, true},      {RunStatus::Pending, false, true}};
  for (const auto& c : cases) {
    auto m = new_meta(uuid_v4());
    // Every case starts from a failed run with all the optional results filled in, so a value that
    // should go is there to be removed.
    m.status = RunStatus::Failed;
    m.ended_at = "2020-01-01T00:00:00.000Z";
    m.result_subtype = "error_max_turns";
    m.exit_code = 7;
    m.error_message = "old";
    auto id = saved_run(m);
    // Taken before the update, so the old end time of 2020 cannot pass for a new one. The times
    // are compared as text, which works because their form sorts by time.
    auto before = now_rfc3339();
    ASSERT_TRUE(update_status(id, c.to, std::nullopt, std::nullopt));
    auto after = read_run_meta(id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, c.to);
    EXPECT_EQ(after->ended_at.has_value(), c.ended) << run_status_text(c.to);
    if (c.ended) {
      EXPECT_GE(*after->ended_at, before);
    }
    EXPECT_EQ(after->result_subtype.has_value(), c.keeps_subtype) << run_status_text(c.to);
    EXPECT_FALSE(after->exit_code) << "an absent argument removes the stored value";
    EXPECT_FALSE(after->error_message);
  }
}

TEST(FieldUpdates, SetTheirMembersAndLogTheDebugForms) {
  auto id = saved_run(new_meta(uuid_v4()));
  test::LogCapture logs;
  ASSERT_TRUE(update_status(id, RunStatus::Failed, -1, "boom"));
  // Replaces the message "boom" but leaves the status and the exit code of the update above, as
  // the checks below show.
  ASSERT_TRUE(persist_result_error(id, "bad \"result\"", "error_during_execution"));
  // An empty model is a value: it is stored as "" and does not remove the member.
  ASSERT_TRUE(update_run_model(id, ""));
  auto m = read_run_meta(id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, RunStatus::Failed);
  EXPECT_EQ(m->exit_code, -1);
  EXPECT_EQ(m->error_message, "bad \"result\"");
  EXPECT_EQ(m->result_subtype, "error_during_execution");
  EXPECT_EQ(m->model, "");
  EXPECT_TRUE(logs.contains(fmt::format("[storage/runs] update_status: id={}, status=Failed, exit_code=Some(-1)", id)));
  // The quotes inside the message appear escaped in the log line, while the stored message keeps
  // them as they are.
  EXPECT_TRUE(logs.contains(fmt::format(
      R"([storage/runs] persist_result_error: id={}, error=Some("bad \"result\""), subtype=Some("error_during_execution"))",
      id)));
  EXPECT_TRUE(logs.contains(fmt::format("[storage/runs] update_run_model: id={}, model=", id)));

  // Absent arguments clear both members instead of leaving them alone.
  ASSERT_TRUE(persist_result_error(id, std::nullopt, std::nullopt));
  m = read_run_meta(id);
  EXPECT_FALSE(m->error_message);
  EXPECT_FALSE(m->result_subtype);
  EXPECT_EQ(m->status, RunStatus::Failed) << "the status is not touched";
}

TEST(FieldUpdates, MissingUnreadableAndSoftDeletedRunsAreNotFound) {
  test::runs_test_home();
  auto deleted = new_meta(uuid_v4());
  deleted.deleted_at = "2025-03-02T00:00:00.000Z";
  saved_run(deleted);
  auto broken = uuid_v4();
  (void)ensure_dir(runs_dir() / broken);
  // The id matches the folder, but prompt, cwd, agent and started_at are missing, so the record
  // does not parse.
  write_text(runs_dir() / broken / "meta.json", R"({"id":")" + broken + R"(","status":"running"})");
  // A soft-deleted run, an unreadable one and an id that was never used must all give the same
  // error.
  for (const auto& id : {deleted.id, broken, uuid_v4()}) {
    // Compared again after the three refused updates: a record that cannot be read must not be
    // overwritten or repaired along the way.
    auto before = read_text(runs_dir() / id / "meta.json");
    EXPECT_EQ(update_status(id, RunStatus::Stopped, 1, "x").error(), fmt::format("Run {} not found", id));
    EXPECT_EQ(update_run_model(id, "m").error(), fmt::format("Run {} not found", id));
    EXPECT_EQ(persist_result_error(id, "e", "s").error(), fmt::format("Run {} not found", id));
    EXPECT_EQ(read_text(runs_dir() / id / "meta.json"), before);
  }
}

TEST(SaveMeta, FailuresLeaveTheOldRecordAndNameTheirStep) {
  auto id = saved_run(new_meta(uuid_v4()));
  auto path = run_dir(id) / "meta.json";
  auto before = read_text(path);
  // The target is a folder now: the write succeeds, the rename cannot replace it.
  std::filesystem::rename(path, run_dir(id) / "kept.json");
  // The inner folder makes the target a directory that is not empty, which a rename of a file
  // cannot replace.
  std::filesystem::create_directories(path / "inner");
  auto st = save_meta(new_meta(id));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("rename: ")) << st.error();
  size_t tmp_files = 0;
  // After the failed rename the temporary copy must be gone too, or each failed save would leave
  // one more in the folder.
  for (auto& e : std::filesystem::directory_iterator(run_dir(id)))
    if (e.path().extension() == ".tmp") ++tmp_files;
  EXPECT_EQ(tmp_files, 0u);
  EXPECT_EQ(read_text(run_dir(id) / "kept.json"), before);

  // The run folder's place is taken by a file: the folder error comes back unchanged.
  auto blocked = uuid_v4();
  write_text(runs_dir() / blocked, "x");
  // Error 20 is ENOTDIR on Linux. The failure comes before any file is written, so the text has no
  // step name such as "rename: " in front.
  EXPECT_EQ(save_meta(new_meta(blocked)).error(), "Not a directory (os error 20)");
}

TEST(RecordRules, PipeExecAndResumeReference) {
  struct Case {
    std::string agent;
    std::optional<ExecutionPath> path;
    bool pipe;
  };
  // Without a stored path the agent's name decides, and it must be exactly "claude": "Claude"
  // counts as another agent and uses the pipe. A stored path wins over the name, as the last two
  // cases show in both directions.
  const Case cases[] = {{"claude", std::nullopt, false},
                        {"codex", std::nullopt, true},
                        {"Claude", std::nullopt, true},
                        {"claude", ExecutionPath::PipeExec, true},
                        {"codex", ExecutionPath::SessionActor, false}};
  for (const auto& c : cases) {
    auto m = new_meta("r", c.agent);
    m.execution_path = c.path;
    EXPECT_EQ(uses_pipe_exec(m), c.pipe) << c.agent;
  }
  auto m = new_meta("r", "codex");
  EXPECT_FALSE(resume_conversation_ref(m));
  m.session_id = "s1";
  // An id from session_id alone is taken for a Claude session even though this run's agent is
  // codex. Once a conversation_ref is stored, it goes first, and the session id "s1" no longer
  // matters.
  EXPECT_EQ(resume_conversation_ref(m), (ConversationRef{ConversationRef::Kind::ClaudeSession, "s1"}));
  m.conversation_ref = ConversationRef{ConversationRef::Kind::CodexThread, "t1"};
  EXPECT_EQ(resume_conversation_ref(m), m.conversation_ref);

  EXPECT_TRUE(parse_execution_path("pipe_exec"));
  EXPECT_EQ(parse_execution_path("PIPE_EXEC").error(),
            "invalid execution_path 'PIPE_EXEC': expected 'session_actor' or 'pipe_exec'");
}

TEST(MetaLock, OneLockPerRunSharedByThreadsAndTasks) {
  auto a = run_meta_lock("lock-a");
  EXPECT_EQ(a, run_meta_lock("lock-a"));
  EXPECT_NE(a, run_meta_lock("lock-b"));

  // A blocking holder keeps a task's change of the record waiting; the change is made once it is released.
  auto id = saved_run(new_meta(uuid_v4()));
  Runtime rt(2, 1);
  // Held by the test's own thread until the release below, so the task cannot make its change
  // before then.
  auto held = RunMetaLock::lock(run_meta_lock(id));
  ASSERT_TRUE(held);
  const auto lock = run_meta_lock(id);
  // Read before the task starts, so it counts only the references that exist without a waiter. A
  // higher count later means the task has fetched the lock.
  const auto holders = lock.use_count();
  std::atomic<int> stage{0};
  std::promise<bool> changed_after_release;
  // The task gets its state as parameters and not as captures: the lambda object is gone after
  // this statement, while the parameters live on in the coroutine. The id is copied; the runtime,
  // stage and promise are references to the test's locals.
  spawn_detached(
      rt.executor(),
      [](Runtime& rt, std::string id, std::atomic<int>& stage, std::promise<bool>& done) -> Task<void> {
        stage = 1;
        bool seen_release = false;
        auto change = [&stage, &seen_release](RunMeta& m) {
          // Runs while the task holds the lock. Stage 2 is set just before the release, so any
          // other value means the change did not wait.
          seen_release = stage == 2;
          m.name = "changed";
          return true;
        };
        auto outcome = co_await change_run_async(rt, id, std::move(change));
        done.set_value(outcome && *outcome == RunChangeOutcome::Saved && seen_release);
      }(rt, id, stage, changed_after_release),
      "meta lock test");
  // Whoever waits for the lock holds it by a reference of its own while it waits.
  ASSERT_TRUE(test::wait_until([&] { return lock.use_count() > holders; })) << "the change never asked for the lock";
  // Reading does not wait for the lock, so the holder can look at the record and see that it is
  // unchanged.
  EXPECT_FALSE(read_run_meta(id)->name);
  // Must come before the release. In the other order the task could make its change while the
  // stage is still 1, and the test would fail without cause.
  stage = 2;
  held->release();
  auto fut = changed_after_release.get_future();
  // The time limit turns a task that is never woken into a failed test instead of one that hangs.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  EXPECT_EQ(read_run_meta(id)->name, "changed");
  EXPECT_TRUE(RunMetaLock::lock(run_meta_lock(id))) << "the task's change released the lock";
}

// Locks nobody holds or awaits leave the table as it grows; held and poisoned ones stay.
TEST(MetaLock, TheLockTableKeepsOnlyLocksInUse) {
  auto held = RunMetaLock::lock(run_meta_lock("held-across-sweeps"));
  ASSERT_TRUE(held);
  // A plain pointer keeps the address for the comparison below without adding a reference that
  // would itself keep the lock in use.
  const RunMetaLock* held_lock = run_meta_lock("held-across-sweeps").get();
  try {
    // The guard is destroyed while the exception unwinds, which marks the lock as poisoned.
    auto g = RunMetaLock::lock(run_meta_lock("poisoned-across-sweeps"));
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  // Each id is new and its guard ends with the iteration, so 20000 unused locks would pile up if
  // none were dropped. The limit of 1000 leaves room for a table that is cleared only now and
  // then.
  for (int i = 0; i < 20000; ++i) {
    auto g = RunMetaLock::lock(run_meta_lock(fmt::format("churn-{}", i)));
    ASSERT_TRUE(g);
  }
  EXPECT_LT(run_meta_lock_count(), 1000u);
  // A different address would mean that a second lock was made for the same run, and two holders
  // could then change its record at once.
  EXPECT_EQ(run_meta_lock("held-across-sweeps").get(), held_lock);
  // Had the poisoned lock been dropped, a fresh one would be made for this id, and the lock would
  // succeed as if nothing had failed.
  EXPECT_FALSE(RunMetaLock::lock(run_meta_lock("poisoned-across-sweeps")));
}

TEST(MetaLock, AHolderLeavingByExceptionPoisonsTheLock) {
  auto id = saved_run(new_meta(uuid_v4()));
  try {
    auto g = RunMetaLock::lock(run_meta_lock(id));
    ASSERT_TRUE(g);
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  auto again = RunMetaLock::lock(run_meta_lock(id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "meta lock: poisoned lock: another task failed inside");
  // The update takes the same lock and passes its error on unchanged, so a caller can tell this
  // failure from "Run ... not found".
  EXPECT_EQ(update_status(id, RunStatus::Stopped, std::nullopt, std::nullopt).error(),
            "meta lock: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace qd
