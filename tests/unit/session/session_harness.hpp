#pragma once
// The session commands run in this process against the fake `claude` and `vq` (found through the
// settings' paths, following the scenario named in this process's environment, which every agent
// started here inherits). Time limits run 20 times faster.
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../actor/actor_harness.hpp"
#include "agent/process/spawn_locks.hpp"
#include "commands/session.hpp"
#include "commands/session_requests.hpp"
#include "storage/settings.hpp"

namespace qd::test {

// What every fake agent started by a test recorded, in order (several processes share the log).
class AgentLog {
 public:
  explicit AgentLog(std::filesystem::path path) : path_(std::move(path)) {}
  std::vector<Json> records() const {
    std::vector<Json> out;
    std::istringstream in(read_file());
    std::string line;
    while (std::getline(in, line))
      if (auto v = parse_json(line)) out.push_back(*v);
    return out;
  }
  std::vector<Json> starts() const { return of("start"); }
  // Every stdin line as JSON (a line that is not JSON becomes a string).
  std::vector<Json> stdin_lines() const {
    std::vector<Json> out;
    for (const auto& r : of("stdin")) {
      auto text = r.value("line", "");
      auto v = parse_json(text);
      out.push_back(v ? *v : Json(text));
    }
    return out;
  }
  std::vector<Json> requests(const std::string& method) const {
    std::vector<Json> out;
    for (auto& l : stdin_lines())
      if (l.is_object() && l.value("method", "") == method) out.push_back(l);
    return out;
  }
  std::vector<Json> of(const std::string& event) const {
    std::vector<Json> out;
    for (auto& r : records())
      if (r.value("event", "") == event) out.push_back(r);
    return out;
  }

 private:
  std::string read_file() const {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::filesystem::path path_;
};

class SessionTest : public ActorTest {
 protected:
  void SetUp() override {
    ActorTest::SetUp();
    qd::test::set_test_time_scale(0.05);
    ASSERT_TRUE(update_user_settings_store(Json{{"claude_path", built_program("claude").string()},
                                                {"agent_binary_path", built_program("vq").string()}})
                    .ok());
    ::setenv("FAKE_AGENT_LOG", log_path().c_str(), 1);
    scenario({Json{{"drain", true}}});
  }
  void TearDown() override {
    // Sessions started through the commands end with the test, before its files go.
    for (const auto& run_id : started_) stop_session(run_id);
    ActorTest::TearDown();
    ::unsetenv("FAKE_AGENT_SCENARIO");
    ::unsetenv("FAKE_AGENT_LOG");
  }

  // The steps every agent started from now on follows.
  void scenario(const std::vector<Json>& steps) {
    std::string text;
    for (const auto& step : steps) text += dump_compact(step) + "\n";
    auto path = dir_.path() / fmt::format("scenario-{}.jsonl", ++scenarios_);
    write_text(path, text);
    ::setenv("FAKE_AGENT_SCENARIO", path.c_str(), 1);
  }
  std::filesystem::path log_path() const { return dir_.path() / "agents.log"; }
  AgentLog agents() const { return AgentLog(log_path()); }

  SessionContext context() {
    return SessionContext{.runtime = &rt,
                          .emitter = emitter,
                          .sessions = &sessions,
                          .spawn_locks = spawn_locks,
                          .app_cancel = app_cancel,
                          .shell = &shell,
                          .notifier = notifier};
  }

  // A run of `agent` in a folder of its own, stored with `status`.
  std::string session_run(const std::string& id, const std::string& agent = "claude",
                          RunStatus status = RunStatus::Pending) {
    RunMeta m;
    m.id = id;
    m.prompt = "prompt of " + id;
    m.cwd = dir_.path().string();
    m.agent = agent;
    m.status = status;
    m.started_at = now_rfc3339();
    m.execution_path = ExecutionPath::SessionActor;
    EXPECT_TRUE(save_meta(m));
    return id;
  }

  std::optional<Status> start(cmd::StartSessionArgs args, std::chrono::milliseconds limit = 20s) {
    started_.push_back(args.run_id);
    return run(cmd::start_session(context(), std::move(args)), limit);
  }
  std::optional<Status> start(const std::string& run_id) { return start(cmd::StartSessionArgs{.run_id = run_id}); }
  // `run` for results without an empty state; none when the task did not finish within `limit`.
  template <class T>
  std::optional<T> finish(Task<T> task, std::chrono::milliseconds limit = 20s) {
    auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> { co_return co_await std::move(inner); };
    auto out = run(wrapped(std::move(task)), limit);
    if (!out) return std::nullopt;
    return std::move(*out);
  }
  // Runs stop_session; false when it did not return within 20 s.
  bool stop_session(const std::string& run_id) {
    auto stopped = run(
        [](SessionContext ctx, std::string id) -> Task<bool> {
          co_await cmd::stop_session(std::move(ctx), std::move(id));
          co_return true;
        }(context(), run_id),
        20s);
    return stopped.has_value();
  }
  // A run whose session the test starts by itself, stopped at the end like the others.
  void track_session(const std::string& run_id) { started_.push_back(run_id); }

  std::shared_ptr<SpawnLocks> spawn_locks = std::make_shared<SpawnLocks>();

 private:
  TempDir dir_;
  int scenarios_ = 0;
  std::vector<std::string> started_;
};

}  // namespace qd::test
