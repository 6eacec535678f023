#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runs_test_home.hpp"
#include "storage/leftovers.hpp"
#include "storage/reconcile.hpp"
#include "storage/run_stamps.hpp"
#include "storage/dirs.hpp"
#include "storage/runs.hpp"
#include "test_support.hpp"
#include "wait_until.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/time.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::read_text;

struct Expected {
  const char* id;
  RunStatus status;
  const char* error;
};

TEST(Reconcile, StartUpRepairsRunsLeftActive) {
  test::TempDir home;
  auto runs = home / ".da-deva-gui" / "runs";
  fs::create_directories(runs);
  fs::copy(test::fixture("runs/reconcile"), runs, fs::copy_options::recursive);
  auto completed = runs / "44444444-4444-4444-8444-444444444444" / "meta.json";
  auto stopped = runs / "66666666-6666-4666-8666-666666666666" / "meta.json";
  auto broken = runs / "55555555-5555-4555-8555-555555555555" / "meta.json";
  auto completed_before = read_text(completed);
  auto stopped_before = read_text(stopped);
  auto broken_before = read_text(broken);
  auto before = now_rfc3339();

  auto out = test::run_app_stdio(home.path(), "", 20, {"RUST_LOG=quillmoor_desktop_lib=debug,warn"});
  EXPECT_EQ(out.status, 0) << out.err;

  const Expected repaired[] = {
      {"11111111-1111-4111-8111-111111111111", RunStatus::Stopped, "Recovered after app restart"},
      {"22222222-2222-4222-8222-222222222222", RunStatus::Stopped, "Recovered after app restart"},
      {"33333333-3333-4333-8333-333333333333", RunStatus::Failed, "Session never started"},
  };
  for (const auto& e : repaired) {
    auto meta = parse_run_meta(read_text(runs / e.id / "meta.json"));
    ASSERT_TRUE(meta) << e.id;
    EXPECT_EQ(meta->status, e.status) << e.id;
    EXPECT_EQ(meta->error_message, e.error) << e.id;
    ASSERT_TRUE(meta->ended_at) << e.id;
    EXPECT_GE(*meta->ended_at, before);
    EXPECT_EQ(test::file_mode(runs / e.id / "meta.json"), 0600u);
  }
  // Only status, ended_at and error_message change.
  auto running = parse_run_meta(read_text(runs / repaired[0].id / "meta.json"));
  EXPECT_EQ(running->exit_code, 3);
  EXPECT_EQ(running->result_subtype, "error_during_execution");
  EXPECT_EQ(running->session_id, "sess-1");

  EXPECT_EQ(read_text(completed), completed_before);
  EXPECT_EQ(read_text(stopped), stopped_before);
  EXPECT_EQ(read_text(broken), broken_before);

  EXPECT_NE(out.err.find("[storage/runs] reconcile: pending orphan 33333333-3333-4333-8333-333333333333 -> failed"),
            std::string::npos)
      << out.err;
  EXPECT_EQ(out.err.find("reconcile: pending orphan 1111"), std::string::npos);
}

// The repair runs beside the first requests: a listing and a lookup sent as the start's very first lines
// must already see the run stopped, among enough ended runs that the repair is still going when they
// arrive.
TEST(Reconcile, FirstRequestsSeeRunsRepaired) {
  test::TempDir home;
  auto runs = home / ".da-deva-gui" / "runs";
  auto write_run = [&runs](RunStatus status) {
    RunMeta m;
    m.id = uuid_v4();
    m.prompt = "p";
    m.cwd = "/tmp";
    m.agent = "claude";
    m.status = status;
    m.started_at = now_rfc3339();
    fs::create_directories(runs / m.id);
    test::write_text(runs / m.id / "meta.json", serialize_run_meta(m));
    test::write_text(runs / m.id / "events.jsonl",
                     R"({"_bus":true,"event":{"run_id":"r","text":"hi","type":"user_message"},"seq":1,"ts":"2025-03-01T09:15:27.123Z"})"
                     "\n");
    return m.id;
  };
  for (int i = 0; i < 1000; ++i) write_run(RunStatus::Completed);
  const std::string running = write_run(RunStatus::Running);

  auto out = test::run_app_stdio(home.path(),
                                 R"({"id":1,"cmd":"list_runs","args":{}})"
                                 "\n" +
                                     fmt::format(R"({{"id":2,"cmd":"get_run","args":{{"id":"{}"}}}})", running) + "\n");
  EXPECT_EQ(out.status, 0) << out.err;
  std::optional<Json> listed, got;
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) {
    auto reply = Json::parse(line, nullptr, false);
    if (!reply.is_object() || !reply.contains("id")) continue;
    (reply["id"] == 1 ? listed : got) = reply["ok"];
  }
  ASSERT_TRUE(listed && got) << out.out;
  ASSERT_EQ(listed->size(), 1001u);
  size_t shown = 0;
  for (const auto& row : *listed) {
    if (row["id"] != running) continue;
    ++shown;
    EXPECT_EQ(row["status"], "stopped");
    EXPECT_EQ(row["error_message"], "Recovered after app restart");
  }
  EXPECT_EQ(shown, 1u);
  EXPECT_EQ((*got)["status"], "stopped");
  EXPECT_EQ((*got)["error_message"], "Recovered after app restart");
}

TEST(Reconcile, StartUpWithoutRunsFolderGoesOn) {
  test::TempDir home;
  auto out = test::run_app_stdio(home.path(), "");
  EXPECT_EQ(out.status, 0) << out.err;
}

// Records are passed over on their text when it cannot hold an active status: the tell must find an
// active status however it is written, and leave ended records byte for byte.
TEST(Reconcile, EveryActiveRecordIsFoundWhateverItsText) {
  test::runs_test_home();
  struct Case {
    const char* what;
    const char* status;  // the member as written in the record
    std::string prompt;
    RunStatus after;
  };
  const Case cases[] = {
      {"as written", R"("status": "running")", "p", RunStatus::Stopped},
      {"without spaces", R"("status":"idle")", "p", RunStatus::Stopped},
      {"an escaped value", R"("status": "\u0070ending")", "p", RunStatus::Failed},
      {"an escaped key", R"("st\u0061tus": "running")", "p", RunStatus::Stopped},
      {"ended, its prompt naming a status", R"("status": "completed")", R"(keep "running" and idle)",
       RunStatus::Completed},
  };
  std::vector<std::pair<std::string, std::string>> written;
  for (const auto& c : cases) {
    RunMeta m;
    m.id = uuid_v4();
    m.prompt = c.prompt;
    m.cwd = "/tmp";
    m.agent = "claude";
    m.status = RunStatus::Completed;
    m.started_at = now_rfc3339();
    auto text = serialize_run_meta(m);
    auto at = text.find(R"("status": "completed")");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string_view(R"("status": "completed")").size(), c.status);
    fs::create_directories(run_dir(m.id));
    test::write_text(run_dir(m.id) / "meta.json", text);
    written.emplace_back(m.id, text);
  }
  reconcile_active_runs();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto meta = read_run_meta(written[i].first);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->status, cases[i].after);
    if (cases[i].after == RunStatus::Completed) {
      EXPECT_EQ(read_text(run_dir(written[i].first) / "meta.json"), written[i].second);
    }
  }
}

// ---- Starts that read only what changed ----
// A start keeps the stamps of the records it found ended and of the folders it found clean, and reads
// only the others at the next start. Every way a record can change while the program is down must
// still reach the repair.

// A run with `status`, its record written in place; its id.
std::string write_run_record(RunStatus status) {
  RunMeta m;
  m.id = uuid_v4();
  m.prompt = "p";
  m.cwd = "/tmp";
  m.agent = "claude";
  m.status = status;
  m.started_at = now_rfc3339();
  if (!is_active(status)) m.ended_at = m.started_at;
  test::write_text(run_dir(m.id) / "meta.json", serialize_run_meta(m));
  return m.id;
}

// The record of `id` given `status`, keeping every other member.
std::string record_with_status(const std::string& id, RunStatus status) {
  auto meta = read_run_meta(id);
  EXPECT_TRUE(meta);
  meta->status = status;
  return serialize_run_meta(*meta);
}

struct ShortSettling {
  ShortSettling() { set_run_stamps_settle_delay(std::chrono::nanoseconds(0)); }
  ~ShortSettling() { set_run_stamps_settle_delay(std::chrono::seconds(2)); }
};

TEST(Reconcile, ARecordChangedWhileTheProgramWasDownIsRepaired) {
  test::runs_test_home();
  ShortSettling settling;
  struct Case {
    const char* what;
    RunStatus left;  // as the crash left it
    bool by_rename;
    Expected after;
  };
  const Case cases[] = {
      {"rewritten in place", RunStatus::Running, false, {"", RunStatus::Stopped, "Recovered after app restart"}},
      // "stopped" and "running" are as long: only the file's identity tells.
      {"replaced by a rename, same size", RunStatus::Running, true,
       {"", RunStatus::Stopped, "Recovered after app restart"}},
      {"turned pending", RunStatus::Pending, false, {"", RunStatus::Failed, "Session never started"}},
  };
  std::vector<std::string> ids;
  for (size_t i = 0; i < std::size(cases); ++i) ids.push_back(write_run_record(RunStatus::Stopped));
  // The first start finds them ended and keeps their stamps.
  reconcile_active_runs();
  for (const auto& id : ids) ASSERT_TRUE(load_run_stamps()[id].quiet_meta) << id;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto record = run_dir(ids[i]) / "meta.json";
    const auto written = cases[i].by_rename ? run_dir(ids[i]) / "meta.json.edit" : record;
    test::write_text(written, record_with_status(ids[i], cases[i].left));
    if (cases[i].by_rename) fs::rename(written, record);
  }
  // And a run the last start never saw, left running by a crash.
  const std::string unseen = write_run_record(RunStatus::Running);
  reconcile_active_runs();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto meta = read_run_meta(ids[i]);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->status, cases[i].after.status);
    EXPECT_EQ(meta->error_message, cases[i].after.error);
  }
  auto meta = read_run_meta(unseen);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, RunStatus::Stopped);
  EXPECT_EQ(meta->error_message, "Recovered after app restart");
  // A repaired record is rewritten, so it is read once more before its stamp is kept; then it is.
  EXPECT_FALSE(load_run_stamps()[unseen].quiet_meta);
  reconcile_active_runs();
  EXPECT_TRUE(load_run_stamps()[unseen].quiet_meta);
}

// A fork waits for its first message on a conversation that exists: a restart leaves it pending, with no
// end, however many times the program starts; a pending run without a conversation never started.
TEST(Reconcile, AForkThatNeverRanStaysPending) {
  test::runs_test_home();
  const std::string fork = write_run_record(RunStatus::Pending);
  auto meta = read_run_meta(fork);
  ASSERT_TRUE(meta);
  meta->parent_run_id = "parent";
  meta->session_id = "sess-fork";
  meta->conversation_ref = ConversationRef{ConversationRef::Kind::ClaudeSession, "sess-fork"};
  ASSERT_TRUE(save_meta(*meta));
  const std::string before = read_text(run_dir(fork) / "meta.json");
  const std::string orphan = write_run_record(RunStatus::Pending);
  for (int start = 0; start < 2; ++start) {
    reconcile_active_runs();
    EXPECT_EQ(read_text(run_dir(fork) / "meta.json"), before);
  }
  auto failed = read_run_meta(orphan);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, RunStatus::Failed);
  EXPECT_EQ(failed->error_message, "Session never started");

  // A fork an earlier start failed so waits again; the run that never started stays failed.
  meta->status = RunStatus::Failed;
  meta->error_message = "Session never started";
  meta->ended_at = "2026-12-15T07:00:00Z";
  ASSERT_TRUE(save_meta(*meta));
  reconcile_active_runs();
  EXPECT_EQ(read_text(run_dir(fork) / "meta.json"), before);
  reconcile_active_runs();
  EXPECT_EQ(read_text(run_dir(fork) / "meta.json"), before);
  EXPECT_EQ(read_run_meta(orphan)->status, RunStatus::Failed);
}

// The stamps are derived data: whatever became of their file, the next start reads every record, and
// keeps stamps that hold again.
TEST(Reconcile, DamagedStampsFallBackToReadingTheRecords) {
  test::runs_test_home();
  ShortSettling settling;
  const auto file = data_dir() / "run-stamps.jsonl";
  struct Case {
    const char* what;
    std::function<std::string(const std::string& kept)> damage;
  };
  const Case cases[] = {
      {"cut short", [](const std::string& kept) { return kept.substr(0, kept.size() / 2); }},
      {"emptied", [](const std::string&) { return std::string(); }},
      {"of another version", [](const std::string& kept) {
         auto out = kept;
         out.replace(out.rfind(R"("version":2)"), 11, R"("version":9)");
         return out;
       }},
      {"stamps of the wrong shape", [](const std::string& kept) {
         auto out = kept;
         for (size_t at = 0; (at = out.find(":[", at)) != std::string::npos; at += 7) out.replace(at, 2, R"(:{"x":[)");
         return out;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = write_run_record(RunStatus::Completed);
    reconcile_active_runs();
    ASSERT_TRUE(load_run_stamps()[id].quiet_meta);
    test::write_text(file, c.damage(read_text(file)));
    test::write_text(run_dir(id) / "meta.json", record_with_status(id, RunStatus::Running));
    reconcile_active_runs();
    auto meta = read_run_meta(id);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->status, RunStatus::Stopped);
    reconcile_active_runs();
    EXPECT_TRUE(load_run_stamps()[id].quiet_meta) << read_text(file).substr(0, 200);
  }
}

// A folder kept as clean is passed over; one that changed since is swept again, and one that held a
// write this process had in progress (which its crash would leave behind) is never kept as clean.
TEST(Reconcile, TheSweepPassesOverOnlyFoldersUnchangedSinceFoundClean) {
  test::runs_test_home();
  ShortSettling settling;
  const uint64_t pid = static_cast<uint64_t>(::getpid());
  const uint64_t started = unix_nanos_now();
  const std::string clean = write_run_record(RunStatus::Completed);
  const std::string in_progress = write_run_record(RunStatus::Completed);
  const auto own_write = run_dir(in_progress) / fmt::format("meta.json.{}.{}.tmp", pid, started + 1);
  test::write_text(own_write, "copy");
  RunStampMap stamps;
  sweep_run_leftovers(pid, started, {}, &stamps);
  EXPECT_TRUE(stamps[clean].clean_folder);
  EXPECT_FALSE(stamps[in_progress].clean_folder);
  EXPECT_TRUE(fs::exists(own_write));

  // The next start (another process): the write left behind goes, and a leftover made since in the
  // clean folder changed its stamp, so it goes too.
  const auto later = run_dir(clean) / "meta.json.1.1.tmp";
  test::write_text(later, "copy");
  sweep_run_leftovers(pid + 1, started, {}, &stamps);
  EXPECT_FALSE(fs::exists(own_write));
  EXPECT_FALSE(fs::exists(later));
  EXPECT_TRUE(stamps[clean].clean_folder);
  EXPECT_TRUE(stamps[in_progress].clean_folder);
}

// Run folders that each hold a temporary record an earlier process left behind, for the sweep to remove.
std::vector<fs::path> folders_with_leftovers(size_t count) {
  std::vector<fs::path> leftovers;
  for (size_t i = 0; i < count; ++i) {
    const auto run = run_dir(uuid_v4());
    fs::create_directories(run);
    leftovers.push_back(run / "meta.json.1.1.tmp");
    test::write_text(leftovers.back(), "{}");
  }
  return leftovers;
}

size_t still_there(const std::vector<fs::path>& files) {
  size_t n = 0;
  for (const auto& f : files) n += fs::exists(f) ? 1 : 0;
  return n;
}

// Whether thread `tid` of this process is asleep (in a wait, not running or runnable).
bool thread_asleep(pid_t tid) {
  const std::string stat = read_text(fs::path("/proc/self/task") / std::to_string(tid) / "stat");
  const auto after_name = stat.rfind(") ");
  return after_name != std::string::npos && stat.compare(after_name + 2, 1, "S") == 0;
}

// The sweep runs on after the first replies; the end of the process stops it and waits for its thread,
// so nothing in the data folder changes once the process has said it is done.
TEST(Reconcile, FinishingStopsTheSweepAndWaitsForIt) {
  test::runs_test_home();
  constexpr size_t kFolders = 100;
  const auto leftovers = folders_with_leftovers(kFolders);
  test::LogCapture logs;
  // The sweep is held at its first removal until the finish has asked it to stop and waits for it: a
  // finish that did not wait would return while the sweep is held.
  std::mutex mutex;
  std::condition_variable changed;
  bool sweeping = false;
  bool release = false;
  const int observer = log::add_observer([&](log::Level, std::string_view, std::string_view message) {
    if (!message.starts_with("[storage/leftovers] removed /")) return;
    std::unique_lock lock(mutex);
    if (sweeping) return;
    sweeping = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  start_run_reconciliation(static_cast<uint64_t>(::getpid()), unix_nanos_now());
  bool began = false;
  {
    std::unique_lock lock(mutex);
    began = changed.wait_for(lock, test::widened(std::chrono::seconds(30)), [&] { return sweeping; });
  }
  std::atomic<pid_t> finisher_tid = 0;
  std::atomic<bool> finished = false;
  std::thread finisher([&] {
    finisher_tid = ::gettid();
    finish_run_reconciliation();
    finished = true;
  });
  // Nothing else puts the finishing thread to sleep while the sweep is held: only the wait for it.
  const bool waited = began && test::wait_until([&] { return finished || (finisher_tid != 0 && thread_asleep(finisher_tid)); });
  const bool returned_early = finished;
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  finisher.join();
  log::remove_observer(observer);
  ASSERT_TRUE(began) << "the sweep never removed a file";
  EXPECT_TRUE(waited && !returned_early) << "the finish did not wait for the held sweep";

  // Released after the stop, the sweep goes no further than the folder it was in (which may be one an
  // earlier test left).
  EXPECT_GE(still_there(leftovers), kFolders - 1) << "the sweep was not stopped";
  // The sweep writes its count as its last act: the finish returned after it.
  const auto lines = logs.lines();
  const auto removed = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("[storage/leftovers] removed /") != std::string::npos;
  });
  EXPECT_TRUE(logs.contains("[storage/leftovers] removed " + std::to_string(removed) +
                            " temporary files of interrupted writes"))
      << "the sweep was still going when the finish returned";
}

// A process that exits in the middle of the sweep, through the statics' destruction rather than the
// application's own end, exits cleanly.
TEST(ReconcileDeathTest, AProcessExitingWhileTheSweepRunsExitsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::runs_test_home();
        (void)folders_with_leftovers(1500);
        start_run_reconciliation(static_cast<uint64_t>(::getpid()), unix_nanos_now());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qd
