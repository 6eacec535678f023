#pragma once
// Session actors driven through the fake agent programs: a run record in the shared temporary home, a
// fake `claude` or `vq` following a scenario, the actor with a recording web view and notification
// sink, and helpers that wait (bounded) for what the actor does. Time limits run 100 times faster.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent/process/child_process.hpp"
#include "agent/session/notify.hpp"
#include "agent/session/session_actor.hpp"
#include "platform/notifications.hpp"
#include "platform/shell.hpp"
#include "storage/dirs.hpp"
#include "storage/events.hpp"
#include "storage/runs.hpp"
#include "temp_home.hpp"
#include "test_support.hpp"
#include "wait_until.hpp"
#include "util/clock.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"
#include "bus/broadcaster.hpp"

namespace qd::test {

using namespace std::chrono_literals;

inline bool is_uuid_v4(const std::string& text) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, form);
}

// Stands in for the web view: records every event pushed to the page.
class RecordingShell : public Shell {
 public:
  void emit_json(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), Json::parse(payload_json));
  }
  Status create_tray(const std::vector<MenuItem>&) override { return Err{"no tray"}; }
  std::optional<WindowState> main_window_state() const override {
    std::lock_guard lock(mutex_);
    return window_;
  }
  void set_window(std::optional<WindowState> w) {
    std::lock_guard lock(mutex_);
    window_ = w;
  }
  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  std::optional<WindowState> window_ = WindowState{false, false};
};

// Records the notifications that would have been shown.
class RecordingSink : public NotificationSink {
 public:
  void show(std::string title, std::string body) override {
    std::lock_guard lock(mutex_);
    shown_.emplace_back(std::move(title), std::move(body));
  }
  std::vector<std::pair<std::string, std::string>> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

// One fake agent process following a scenario; its record lists its arguments and stdin lines.
struct FakeAgent {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  std::filesystem::path log_path() const { return dir->path() / "agent.log"; }
  std::optional<ChildProcess> process;
  int pid = -1;

  std::vector<Json> records() const {
    std::vector<Json> out;
    std::istringstream in(read_text(log_path()));
    std::string line;
    while (std::getline(in, line))
      if (auto v = parse_json(line)) out.push_back(*v);
    return out;
  }
  // Every stdin line as JSON (a line that is not JSON becomes a string).
  std::vector<Json> stdin_lines() const {
    std::vector<Json> out;
    for (const auto& r : records()) {
      if (r.value("event", "") != "stdin") continue;
      auto text = r.value("line", "");
      auto v = parse_json(text);
      out.push_back(v ? *v : Json(text));
    }
    return out;
  }
  bool alive() const { return pid > 0 && ::kill(pid, 0) == 0; }
};

// What a test may choose about the actor it spawns.
struct ActorOptions {
  std::optional<std::chrono::seconds> user_hard_timeout{};
  std::optional<CodexAppServerState> codex{};
  std::vector<Json> startup_frames{};
  bool is_resume = false;
  std::optional<std::string> platform_id{};
  OneshotSender<Status> handshake_done{};
};

class ActorTest : public TempHomeTest {
 protected:
  void SetUp() override {
    // RUST_LOG shows the actor's log lines while a test is being looked into.
    if (std::getenv("RUST_LOG")) log::init_from_env();
    clear_data_dir();
    ASSERT_TRUE(ensure_dir(runs_dir()));
    qd::test::set_test_time_scale(0.01);
    notifier = std::make_shared<DesktopNotifier>(shell, sink);
  }
  void TearDown() override {
    for (auto& handle : handles_) stop(handle);
    handles_.clear();
  }

  // ---- Waiting ----

  // Bounds widened for a slow build (wait_until.hpp).
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return qd::test::wait_until(done, limit);
  }

  // Runs a task on the run time; none when it has not finished within `limit` (widened for a slow build).
  template <class T>
  std::optional<T> run(Task<T> task, std::chrono::milliseconds limit = 10s) {
    auto future = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
    if (future.wait_for(widened(limit)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // ---- Runs ----

  std::string new_run(const std::string& id, RunStatus status = RunStatus::Running) {
    RunMeta m;
    m.id = id;
    m.prompt = "prompt of " + id;
    m.cwd = "/tmp";
    m.agent = "claude";
    m.status = status;
    m.started_at = now_rfc3339();
    EXPECT_TRUE(save_meta(m));
    return id;
  }
  static RunMeta meta(const std::string& id) { return read_run_meta(id).value_or(RunMeta{}); }

  // The stored bus events of the run, in order.
  static std::vector<Json> events(const std::string& run_id) {
    std::vector<Json> out;
    std::istringstream in(read_text(events_path(run_id)));
    std::string line;
    while (std::getline(in, line)) {
      auto v = parse_json(line);
      if (v && v->contains("event")) out.push_back((*v)["event"]);
    }
    return out;
  }
  static std::vector<Json> events_of(const std::string& run_id, const std::string& type) {
    std::vector<Json> out;
    for (auto& e : events(run_id))
      if (e.value("type", "") == type) out.push_back(e);
    return out;
  }
  // "run_state" texts in order.
  static std::vector<std::string> states(const std::string& run_id) {
    std::vector<std::string> out;
    for (auto& e : events_of(run_id, "run_state")) out.push_back(e.value("state", ""));
    return out;
  }

  // ---- Agents and actors ----

  FakeAgent start_fake(const std::string& program, const std::vector<Json>& scenario) {
    FakeAgent agent;
    std::string text;
    for (const auto& step : scenario) text += dump_compact(step) + "\n";
    write_text(agent.dir->path() / "scenario.jsonl", text);
    auto env = current_environment();
    env["FAKE_AGENT_SCENARIO"] = (agent.dir->path() / "scenario.jsonl").string();
    env["FAKE_AGENT_LOG"] = agent.log_path().string();
    auto spawned = spawn_child(rt.executor(), ChildSpec{.program = built_program(program).string(),
                                                        .args = {},
                                                        .cwd = agent.dir->path(),
                                                        .env = env,
                                                        .stdin_mode = StdinMode::Pipe});
    EXPECT_TRUE(spawned) << spawned.error.text;
    if (spawned) {
      agent.pid = spawned.child->pid();
      agent.process = std::move(*spawned.child);
    }
    return agent;
  }

  SessionActorHandle spawn_actor(const std::string& run_id, FakeAgent& agent, ActorOptions options = {}) {
    SessionActorSpawn input;
    input.runtime = &rt;
    input.emitter = emitter;
    input.sessions = &sessions;
    input.run_id = run_id;
    input.process = std::move(agent.process);
    input.is_resume = options.is_resume;
    input.platform_id = std::move(options.platform_id);
    input.app_cancel = app_cancel;
    input.user_hard_timeout = options.user_hard_timeout;
    input.codex = std::move(options.codex);
    input.startup_frames = std::move(options.startup_frames);
    input.handshake_done = std::move(options.handshake_done);
    input.shell = &shell;
    input.notifier = notifier;
    auto handle = session_actor::spawn(std::move(input));
    run([](SessionMap& map, SessionActorHandle h) -> Task<int> {
      auto guard = co_await map.mutex.lock();
      map.actors[h.run_id] = h;
      co_return 0;
    }(sessions, handle));
    handles_.push_back(handle);
    return handle;
  }

  // Sends a command without waiting for its answer.
  void send(const SessionActorHandle& handle, ActorCommand command) {
    auto sent = run(handle.commands.send(std::move(command)));
    ASSERT_TRUE(sent && *sent);
  }

  // Sends a message; the receiver of its reply.
  OneshotReceiver<Status> send_message(const SessionActorHandle& handle, std::string text,
                                       std::vector<AttachmentData> attachments = {},
                                       std::vector<CodexSkillRef> skills = {}) {
    auto [reply, answer] = make_oneshot<Status>();
    send(handle, actor_cmd::SendMessage{std::move(text), std::move(attachments), std::move(skills), std::move(reply)});
    return std::move(answer);
  }

  // Waits for a reply; none when it did not come in time, an inner none when the actor dropped it.
  template <class T>
  std::optional<std::optional<T>> reply_of(OneshotReceiver<T>& answer, std::chrono::milliseconds limit = 10s) {
    return run(answer.receive(), limit);
  }

  template <class T>
  std::optional<std::optional<T>> reply_of(OneshotReceiver<T>&& answer, std::chrono::milliseconds limit = 10s) {
    auto kept = std::move(answer);
    return run(kept.receive(), limit);
  }

  // Asks the actor to stop and waits for its end.
  void stop(const SessionActorHandle& handle) {
    auto [reply, answer] = make_oneshot<Status>();
    (void)run(handle.commands.send(actor_cmd::Stop{std::move(reply)}), 5s);
    (void)run(answer.receive(), 10s);
    wait_finished(handle);
  }
  bool wait_finished(const SessionActorHandle& handle, std::chrono::milliseconds limit = 10s) {
    return wait_until([&] { return handle.finished.is_cancelled(); }, limit);
  }
  bool in_session_map(const std::string& run_id) {
    auto present = run([](SessionMap& map, std::string id) -> Task<bool> {
      auto guard = co_await map.mutex.lock();
      co_return map.actors.count(id) > 0;
    }(sessions, run_id));
    return present && *present;
  }

  Runtime rt{3, 2};
  SessionMap sessions;
  RecordingShell shell;
  std::shared_ptr<EventWriter> writer = std::make_shared<EventWriter>();
  std::shared_ptr<BroadcastEmitter> emitter = std::make_shared<BroadcastEmitter>(shell, writer, new_broadcast_channels());
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<DesktopNotifier> notifier;
  CancellationToken app_cancel;

 private:
  std::vector<SessionActorHandle> handles_;
};

// A Claude result line that ends a turn successfully.
inline Json result_line(const std::string& text = "done") {
  return Json{{"type", "result"},
              {"subtype", "success"},
              {"is_error", false},
              {"result", text},
              {"session_id", "sess-1"},
              {"total_cost_usd", 0.001},
              {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}};
}

}  // namespace qd::test
