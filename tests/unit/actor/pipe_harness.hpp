#pragma once
// Runs of one process per message driven through `send_chat_message` and the fake agent programs: the
// application's shared state around the recording web view, runs on the `pipe_exec` path, the
// scenario the next agent process follows, and bounded waits for the events the run task sends.
#include <cstdlib>

#include "actor_harness.hpp"
#include "agent/launch/path_cache.hpp"
#include "agent/process/process_map.hpp"
#include "commands/app_state.hpp"
#include "commands/chat.hpp"
#include "storage/settings.hpp"

namespace qd::test {

class PipeTest : public ActorTest {
 protected:
  void SetUp() override {
    ActorTest::SetUp();
    app.event_writer = writer;
    app.emitter = emitter;
    use_agents(built_program("claude").string(), built_program("vq").string());
    ::setenv("FAKE_AGENT_LOG", agent_log().c_str(), 1);
    scenario({});
  }
  void TearDown() override {
    // No run task may outlive the test's state, nor its scenario the test.
    (void)run(stop_all());
    ::unsetenv("FAKE_AGENT_SCENARIO");
    ::unsetenv("FAKE_AGENT_LOG");
    ActorTest::TearDown();
  }

  void use_agents(const std::string& claude, const std::string& codex) {
    ASSERT_TRUE(update_user_settings_store(Json{{"claude_path", claude}, {"agent_binary_path", codex}}).ok());
    invalidate_claude_path_cache();
    invalidate_codex_path_cache();
  }

  // The steps every agent process started from now on follows.
  void scenario(const std::vector<Json>& steps) {
    std::string text;
    for (const auto& step : steps) text += dump_compact(step) + "\n";
    auto path = dir.path() / ("scenario-" + std::to_string(++scenarios_) + ".jsonl");
    write_text(path, text);
    ::setenv("FAKE_AGENT_SCENARIO", path.c_str(), 1);
  }
  std::filesystem::path agent_log() const { return dir.path() / "agent.log"; }
  // The records of every fake agent process started so far.
  std::vector<Json> agent_records(const std::string& event) const {
    std::vector<Json> out;
    if (!std::filesystem::exists(agent_log())) return out;
    std::istringstream in(read_text(agent_log()));
    for (std::string line; std::getline(in, line);)
      if (auto v = parse_json(line); v && v->value("event", "") == event) out.push_back(*v);
    return out;
  }
  std::vector<std::string> last_argv() const {
    auto starts = agent_records("start");
    if (starts.empty()) return {};
    return starts.back()["argv"].get<std::vector<std::string>>();
  }

  std::string pipe_run(const std::string& id, const std::string& agent,
                       std::optional<ExecutionPath> path = ExecutionPath::PipeExec) {
    RunMeta m;
    m.id = id;
    m.prompt = "first";
    m.cwd = dir.path().string();
    m.agent = agent;
    m.started_at = now_rfc3339();
    m.execution_path = path;
    if (agent == "codex") m.codex_process_seq = 0;
    EXPECT_TRUE(save_meta(m));
    return id;
  }

  Status send(const std::string& run_id, const std::string& message,
              std::optional<std::vector<ChatAttachment>> attachments = std::nullopt,
              std::optional<std::string> client_uuid = std::nullopt) {
    cmd::SendChatMessageArgs args;
    args.run_id = run_id;
    args.message = message;
    args.attachments = std::move(attachments);
    args.client_uuid = std::move(client_uuid);
    auto sent = run(cmd::send_chat_message(cmd::chat_run_deps(app), std::move(args)));
    if (!sent) return Err{"send_chat_message did not answer"};
    return *sent;
  }

  // Events the run task sent to the web view under `name`, in order.
  std::vector<Json> shell_events(const std::string& name) const {
    std::vector<Json> out;
    for (auto& [event, payload] : shell.events())
      if (event == name) out.push_back(payload);
    return out;
  }
  bool wait_chat_done(size_t count = 1, std::chrono::milliseconds limit = 10s) {
    return wait_until([&] { return shell_events("chat-done").size() >= count; }, limit);
  }
  size_t live_processes(const std::string& run_id) {
    auto n = run([](ProcessMap& map, std::string id) -> Task<size_t> {
      auto guard = co_await map.mutex.lock();
      co_return map.processes.count(id);
    }(app.processes, run_id));
    return n.value_or(0);
  }
  Task<int> stop_all() {
    std::vector<std::string> ids;
    {
      auto guard = co_await app.processes.mutex.lock();
      for (auto& [id, process] : app.processes.processes) ids.push_back(id);
    }
    for (auto& id : ids) co_await stop_process(app.processes, id);
    co_return 0;
  }

  // The legacy lines of the run: type and payload.
  static std::vector<std::pair<std::string, Json>> legacy(const std::string& run_id) {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& e : list_run_events(run_id, 0))
      out.emplace_back(std::string(run_event_type_name(e.type)), e.payload);
    return out;
  }
  static std::vector<std::string> legacy_texts(const std::string& run_id, const std::string& type) {
    std::vector<std::string> out;
    for (auto& [t, payload] : legacy(run_id))
      if (t == type) out.push_back(payload.value("text", payload.value("message", "")));
    return out;
  }

  TempDir dir;
  AppState app{rt, shell};

 private:
  int scenarios_ = 0;
};

}  // namespace qd::test
