#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "agent/session/session_handle.hpp"
#include "commands/app_state.hpp"
#include "commands/runs.hpp"
#include "runcmds_home.hpp"
#include "storage/settings.hpp"
#include "wait_until.hpp"

namespace qd {
namespace {

using test::make_run;
using test::read_text;
using test::store_run;

namespace fs = std::filesystem;

std::atomic<int> g_probe_calls{0};
bool probe_says_supported() {
  ++g_probe_calls;
  return true;
}

size_t run_folder_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(runs_dir())) ++n;
  return n;
}

class StartRun : public test::RunsHomeTest {
 protected:
  void SetUp() override {
    test::RunsHomeTest::SetUp();
    AllSettings doc = default_settings();
    doc.user.remote_hosts = {test::remote_host("box", "/srv/work"), test::remote_host("bare")};
    doc.user.codex_transport = "app_server";
    ASSERT_TRUE(save_settings(doc));
    g_probe_calls = 0;
  }
  void set_codex_transport(std::optional<std::string> transport) {
    AllSettings doc = load_settings();
    doc.user.codex_transport = std::move(transport);
    ASSERT_TRUE(save_settings(doc));
  }
};

TEST_F(StartRun, RefusalsWriteNothing) {
  struct Case {
    const char* agent;
    std::optional<std::string> path;
    std::optional<std::string> remote;
    const char* error;
  };
  const Case cases[] = {
      {"nope", "PIPE_EXEC", std::nullopt,
       "invalid execution_path 'PIPE_EXEC': expected 'session_actor' or 'pipe_exec'"},
      {"claude", "", std::nullopt, "invalid execution_path '': expected 'session_actor' or 'pipe_exec'"},
      {"Claude", std::nullopt, std::nullopt, "unknown agent 'Claude': supported agents are 'claude' and 'codex'"},
      {"gemini", std::nullopt, "box", "unknown agent 'gemini': supported agents are 'claude' and 'codex'"},
      {"claude", std::nullopt, "Box", "Remote host 'Box' not found in settings"},
      // Either way of running Codex would start it on this computer, in the host's folder.
      {"codex", std::nullopt, "box", kCodexRemoteRefusal.data()},
      {"codex", "pipe_exec", "box", kCodexRemoteRefusal.data()},
  };
  for (const auto& c : cases) {
    auto r = cmd::start_run({"hi", "/tmp", c.agent, std::nullopt, c.remote, std::nullopt, c.path});
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(run_folder_count(), 0u);
}

TEST_F(StartRun, StoresTheChosenPathAndRemoteFolder) {
  struct Case {
    const char* agent;
    std::optional<std::string> path;
    std::optional<std::string> transport;
    CodexAppServerProbe probe;
    std::string cwd;
    std::optional<std::string> remote;
    const char* stored_path;
    std::optional<std::string> remote_cwd;
    int probe_calls;
  };
  const Case cases[] = {
      {"claude", std::nullopt, std::nullopt, nullptr, "/tmp", std::nullopt, "session_actor", std::nullopt, 0},
      {"claude", "pipe_exec", std::nullopt, nullptr, "/tmp", std::nullopt, "pipe_exec", std::nullopt, 0},
      {"codex", "session_actor", std::nullopt, nullptr, "/tmp", std::nullopt, "session_actor", std::nullopt, 0},
      {"codex", std::nullopt, "exec", probe_says_supported, "/tmp", std::nullopt, "pipe_exec", std::nullopt, 0},
      {"codex", std::nullopt, std::nullopt, probe_says_supported, "/tmp", std::nullopt, "session_actor", std::nullopt,
       1},
      {"codex", std::nullopt, "EXEC", probe_says_supported, "/tmp", std::nullopt, "session_actor", std::nullopt, 1},
      {"codex", std::nullopt, std::nullopt, nullptr, "/tmp", std::nullopt, "pipe_exec", std::nullopt, 0},
      {"claude", std::nullopt, std::nullopt, nullptr, "/", "box", "session_actor", "/srv/work", 0},
      {"claude", std::nullopt, std::nullopt, nullptr, "", "box", "session_actor", "/srv/work", 0},
      {"claude", std::nullopt, std::nullopt, nullptr, "/work", "box", "session_actor", "/work", 0},
      {"claude", std::nullopt, std::nullopt, nullptr, "/", "bare", "session_actor", std::nullopt, 0},
  };
  const std::regex uuid_v4_form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& c : cases) {
    set_codex_transport(c.transport);
    g_probe_calls = 0;
    auto summary = cmd::start_run({"hi", c.cwd, c.agent, std::string("m"), c.remote, std::nullopt, c.path}, c.probe);
    ASSERT_TRUE(summary) << summary.error();
    std::string what = std::string(c.agent) + " " + c.cwd + " " + c.stored_path;
    EXPECT_TRUE(std::regex_match(summary->id, uuid_v4_form)) << summary->id;
    EXPECT_EQ(g_probe_calls, c.probe_calls) << what;

    auto meta_path = runs_dir() / summary->id / "meta.json";
    EXPECT_EQ(test::file_mode(meta_path), 0600u);
    auto json = Json::parse(read_text(meta_path));
    EXPECT_EQ(json["execution_path"], c.stored_path) << what;
    EXPECT_EQ(json["status"], "pending");
    EXPECT_EQ(json["cwd"], c.cwd);
    EXPECT_EQ(json.contains("remote_cwd"), c.remote_cwd.has_value()) << what;
    if (c.remote_cwd) {
      EXPECT_EQ(json["remote_cwd"], *c.remote_cwd) << what;
    }
    EXPECT_EQ(json.contains("remote_host_snapshot"), c.remote.has_value()) << what;

    auto reply = run_summary_to_json(*summary);
    EXPECT_EQ(reply["execution_path"], c.stored_path);
    EXPECT_EQ(reply["model"], "m");
    for (const char* key : {"last_activity_at", "message_count", "last_message_preview"})
      EXPECT_FALSE(reply.contains(key)) << key;
  }
}

class RunCommands : public test::RunsHomeTest {};

TEST_F(RunCommands, RenameAndModel) {
  const std::string id = "11111111-1111-4111-8111-111111111111";
  store_run(make_run(id));
  const auto meta_path = runs_dir() / id / "meta.json";

  ASSERT_TRUE(cmd::rename_run(id, " "));
  EXPECT_EQ(Json::parse(read_text(meta_path))["name"], " ");
  ASSERT_TRUE(cmd::rename_run(id, ""));
  EXPECT_FALSE(Json::parse(read_text(meta_path)).contains("name"));
  ASSERT_TRUE(cmd::update_run_model(id, ""));
  EXPECT_EQ(Json::parse(read_text(meta_path))["model"], "");

  auto deleted = make_run("22222222-2222-4222-8222-222222222222");
  deleted.deleted_at = now_rfc3339();
  store_run(deleted);
  for (std::string bad : {std::string("33333333-3333-4333-8333-333333333333"), deleted.id, std::string("../x"),
                          std::string("")}) {
    auto r = cmd::rename_run(bad, "n");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Run " + bad + " not found");
    auto m = cmd::update_run_model(bad, "n");
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error(), "Run " + bad + " not found");
  }
}

TEST_F(RunCommands, SoftDeleteChecksEverythingBeforeWriting) {
  const std::string stopped = "11111111-1111-4111-8111-111111111111";
  const std::string running = "22222222-2222-4222-8222-222222222222";
  const std::string gone = "33333333-3333-4333-8333-333333333333";
  store_run(make_run(stopped, RunStatus::Stopped));
  store_run(make_run(running, RunStatus::Running));
  auto deleted = make_run(gone, RunStatus::Failed);
  deleted.deleted_at = "2025-01-01T00:00:00.000Z";
  store_run(deleted);
  const auto stopped_before = read_text(runs_dir() / stopped / "meta.json");

  struct Case {
    std::vector<std::string> ids;
    const char* error;
  };
  const Case refusals[] = {
      {{stopped, running}, "Cannot delete: run 22222222-2222-4222-8222-222222222222 is still active"},
      {{stopped, "unknown"}, "Run unknown not found"},
      {{stopped, "../etc"}, "Run ../etc not found"},
  };
  for (const auto& c : refusals) {
    auto r = cmd::soft_delete_runs(c.ids);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_text(runs_dir() / stopped / "meta.json"), stopped_before);
  }

  auto already = cmd::soft_delete_runs({gone});
  ASSERT_TRUE(already);
  EXPECT_EQ(*already, 0u);
  EXPECT_EQ(read_run_meta(gone)->deleted_at, "2025-01-01T00:00:00.000Z");

  auto twice = cmd::soft_delete_runs({stopped, stopped, gone});
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(*twice, 1u);
  EXPECT_FALSE(cmd::get_run(stopped));
  auto marked = read_run_meta(stopped);
  ASSERT_TRUE(marked && marked->deleted_at);
  EXPECT_TRUE(parse_rfc3339(*marked->deleted_at));
}

// Unknown ids cost a check each and no lock: a caller cannot fill the lock table with ids of its own
// making, nor hold the main thread with a long list of them.
TEST_F(RunCommands, SoftDeleteOfUnknownIdsTakesNoLock) {
  const std::string stopped = "11111111-1111-4111-8111-111111111111";
  store_run(make_run(stopped, RunStatus::Stopped));
  std::vector<std::string> ids{stopped};
  for (int i = 0; i < 200000; ++i) ids.push_back(fmt::format("{:08x}-ffff-4fff-8fff-ffffffffffff", i));
  const size_t locks_before = run_meta_lock_count();
  auto r = cmd::soft_delete_runs(ids);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Run 00000000-ffff-4fff-8fff-ffffffffffff not found");
  EXPECT_EQ(run_meta_lock_count(), locks_before);
  EXPECT_FALSE(read_run_meta(stopped)->deleted_at);
}

// A symbolic link where a run folder or its record should be names no run: nothing is read through
// it and nothing is written where it points.
TEST_F(RunCommands, LinkedRunFoldersAndRecordsAreNoRuns) {
  test::TempDir outside;
  const std::string linked_folder = "11111111-1111-4111-8111-111111111111";
  const std::string linked_record = "22222222-2222-4222-8222-222222222222";
  fs::create_directories(outside / linked_folder);
  test::write_text(outside / linked_folder / "meta.json", serialize_run_meta(make_run(linked_folder)));
  fs::create_directory_symlink(outside / linked_folder, runs_dir() / linked_folder);
  test::write_text(outside / "record.json", serialize_run_meta(make_run(linked_record)));
  fs::create_directories(runs_dir() / linked_record);
  fs::create_symlink(outside / "record.json", runs_dir() / linked_record / "meta.json");
  const std::string folder_record = read_text(outside / linked_folder / "meta.json");
  const std::string file_record = read_text(outside / "record.json");

  for (const auto& id : {linked_folder, linked_record}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(read_run_meta(id));
    EXPECT_FALSE(cmd::get_run(id));
    auto renamed = cmd::rename_run(id, "moved");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), "Run " + id + " not found");
    EXPECT_EQ(cmd::soft_delete_runs({id}).error(), "Run " + id + " not found");
  }
  auto saved = save_meta(make_run(linked_folder));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(list_run_metas().empty());
  EXPECT_TRUE(list_runs_worker().empty());
  EXPECT_EQ(read_text(outside / linked_folder / "meta.json"), folder_record);
  EXPECT_EQ(read_text(outside / "record.json"), file_record);
  EXPECT_EQ(fs::directory_iterator(outside / linked_folder)->path().filename(), "meta.json");
}

TEST_F(RunCommands, FailedSoftDeleteRestoresWhatItChanged) {
  const std::string small = "11111111-1111-4111-8111-111111111111";
  const std::string large = "22222222-2222-4222-8222-222222222222";
  const std::string after = "33333333-3333-4333-8333-333333333333";
  store_run(make_run(small));
  auto big = make_run(large);
  big.prompt = std::string(256 * 1024, 'p');
  store_run(big);
  store_run(make_run(after));
  const auto small_before = read_text(runs_dir() / small / "meta.json");
  const auto after_before = read_text(runs_dir() / after / "meta.json");

  Result<uint32_t> r = 0u;
  {
    test::FileSizeLimit limit(64 * 1024);
    r = cmd::soft_delete_runs({small, large, after});
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to delete run " + large +
                           ": write tmp: File too large (os error 27). Rollback attempted.");
  EXPECT_EQ(read_text(runs_dir() / small / "meta.json"), small_before);
  EXPECT_FALSE(read_run_meta(large)->deleted_at);
  EXPECT_EQ(read_text(runs_dir() / after / "meta.json"), after_before);
}

TEST_F(RunCommands, OverlappingSoftDeletesDoNotDeadlock) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(fmt::format("{:08x}-0000-4000-8000-000000000000", i));
    store_run(make_run(ids.back()));
  }
  std::vector<std::string> reversed(ids.rbegin(), ids.rend());
  // Detached workers, so that a deadlock fails the test instead of hanging it.
  auto total = std::make_shared<std::atomic<uint32_t>>(0);
  auto worker = [total](std::vector<std::string> list, std::promise<void> done) {
    for (int round = 0; round < 200; ++round) {
      auto r = cmd::soft_delete_runs(list);
      if (r) *total += *r;
    }
    done.set_value();
  };
  std::promise<void> a_done, b_done;
  auto a = a_done.get_future();
  auto b = b_done.get_future();
  std::thread(worker, ids, std::move(a_done)).detach();
  std::thread(worker, reversed, std::move(b_done)).detach();
  ASSERT_EQ(a.wait_for(test::widened(std::chrono::seconds(30))), std::future_status::ready);
  ASSERT_EQ(b.wait_for(test::widened(std::chrono::seconds(30))), std::future_status::ready);
  EXPECT_EQ(total->load(), ids.size());
}

class StopRun : public test::RunsHomeTest {
 protected:
  Runtime rt{2, 2};
  SessionMap sessions;
  ProcessMap processes;
  Result<bool> stop(const std::string& id) { return test::run_task(rt, cmd::stop_run(rt, id, sessions, processes)); }
};

TEST_F(StopRun, MarksActiveRunsAndLeavesEndedOnesAlone) {
  struct Case {
    RunStatus status;
    bool marked;
  };
  const Case cases[] = {
      {RunStatus::Pending, true},    {RunStatus::Running, true}, {RunStatus::Idle, true},
      {RunStatus::Completed, false}, {RunStatus::Failed, false}, {RunStatus::Stopped, false},
  };
  for (const auto& c : cases) {
    auto m = make_run(std::string(run_status_text(c.status)) + "-run", c.status);
    m.exit_code = 3;
    m.error_message = "earlier";
    m.result_subtype = "error_max_turns";
    if (!is_active(c.status)) m.ended_at = "2025-01-01T00:00:00.000Z";
    store_run(m);
    const auto before = read_text(runs_dir() / m.id / "meta.json");

    auto r = stop(m.id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    if (!c.marked) {
      EXPECT_EQ(read_text(runs_dir() / m.id / "meta.json"), before) << m.id;
      continue;
    }
    auto after = read_run_meta(m.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, RunStatus::Stopped);
    EXPECT_EQ(after->error_message, "Stopped by user");
    EXPECT_FALSE(after->exit_code);
    EXPECT_FALSE(after->result_subtype);
    ASSERT_TRUE(after->ended_at);
    EXPECT_TRUE(parse_rfc3339(*after->ended_at));
  }
}

TEST_F(StopRun, NothingToMarkStillSucceeds) {
  auto deleted = make_run("deleted-run", RunStatus::Running);
  deleted.deleted_at = now_rfc3339();
  store_run(deleted);
  const auto before = read_text(runs_dir() / deleted.id / "meta.json");
  for (std::string id : {std::string("unknown-run"), deleted.id, std::string("..")}) {
    test::LogCapture log;
    auto r = stop(id);
    ASSERT_TRUE(r) << id;
    EXPECT_TRUE(*r);
    EXPECT_TRUE(log.contains("[runs] stop_run: failed to update status: Run " + id + " not found")) << id;
  }
  EXPECT_EQ(read_text(runs_dir() / deleted.id / "meta.json"), before);
}

TEST_F(StopRun, ARecordThatCannotBeWrittenIsReported) {
  auto m = make_run("big-run", RunStatus::Running);
  m.prompt = std::string(256 * 1024, 'p');
  store_run(m);
  const auto before = read_text(runs_dir() / m.id / "meta.json");
  Result<bool> r = true;
  {
    test::FileSizeLimit limit(64 * 1024);
    r = stop(m.id);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write tmp: File too large (os error 27)");
  EXPECT_EQ(read_text(runs_dir() / m.id / "meta.json"), before);
}

TEST_F(StopRun, StopsALiveActor) {
  store_run(make_run("live-run", RunStatus::Running));
  auto channel = std::make_shared<ActorCommandChannel>(rt.executor(), kActorQueueCapacity);
  auto received = std::make_shared<std::atomic<bool>>(false);
  auto task = spawn_with_handle(
      rt.executor(),
      [](std::shared_ptr<ActorCommandChannel> channel, std::shared_ptr<std::atomic<bool>> received) -> Task<void> {
        auto command = co_await channel->async_receive(asio::use_awaitable);
        auto* stop = std::get_if<actor_cmd::Stop>(&command);
        *received = stop != nullptr;
        if (stop) stop->reply.send(Status{});
      }(channel, received),
      "test actor");
  sessions.actors["live-run"] =
      SessionActorHandle{"live-run", ActorCommandSender(channel), std::make_shared<ActorIdentity>(), task, {}};

  test::LogCapture log;
  auto r = stop("live-run");
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(*received);
  EXPECT_TRUE(sessions.actors.empty());
  EXPECT_TRUE(log.contains("[runs] stop_run: stopped actor session for id=live-run"));
  EXPECT_FALSE(log.contains("[stream] stop_process"));
  EXPECT_EQ(read_run_meta("live-run")->status, RunStatus::Stopped);
}

}  // namespace
}  // namespace qd
