// The browser methods through a real WebSocket client: every row reads its parameters by the same rules,
// answers what the web view's command of that name answers, and the settings never show a secret.
#include <future>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/session/session_handle.hpp"
#include "app/headless_shell.hpp"
#include "commands/app_state.hpp"
#include "commands/community.hpp"
#include "commands/registry.hpp"
#include "extensions/community_skills.hpp"
#include "loopback_http.hpp"
#include "storage/boundary/settings_secrets.hpp"
#include "storage/bus_event.hpp"
#include "storage/cli_config.hpp"
#include "storage/events.hpp"
#include "storage/prompt_index.hpp"
#include "storage/runs.hpp"
#include "storage/settings.hpp"
#include "storage/workspace/attachment_files.hpp"
#include "temp_home.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"
#include "web_fixture.hpp"
#include "web_server/dispatch.hpp"
#include "ws_client.hpp"

namespace qd::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class WsMethodsTest : public TempHomeTest {
 protected:
  void SetUp() override {
    // The window's commands and the browsers' methods append to the same runs and share the services'
    // answers.
    state.event_writer = f.event_writer;
    state.caches = f.caches;
    ASSERT_TRUE(f.start());
    client = std::make_unique<WsClient>(f.port, WsConnectOptions{"/ws", {{"Cookie", f.sign_in()}}});
    ASSERT_TRUE(client->connected());
  }

  // The browser's reply frame: {"id", "result"} or {"id", "error"}.
  Json browser(const std::string& method, const Json& params = Json::object()) {
    const std::string id = std::to_string(++next_id);
    client->call(id, method, params);
    return client->until_reply(id).back().json();
  }
  Json result(const std::string& method, const Json& params = Json::object()) {
    Json reply = browser(method, params);
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply.dump();
    return reply.value("result", Json());
  }
  std::string error(const std::string& method, const Json& params = Json::object()) {
    Json reply = browser(method, params);
    EXPECT_TRUE(reply.contains("error")) << method << ": " << reply.dump();
    return reply.value("error", "");
  }

  // The web view's reply to the command of that name, shaped as a browser value; or its error text.
  Result<Json> desktop(const std::string& name, const Json& args = Json::object()) {
    std::promise<Result<OJson>> replied;
    CommandCall call{name, args, false};
    EXPECT_TRUE(invoke_handler(state, call, [&](Result<OJson> r) { replied.set_value(std::move(r)); })) << name;
    auto r = replied.get_future().get();
    if (!r) return r.err();
    return browser_value(*r);
  }

  std::string new_run(const std::string& prompt) {
    Json run = result("start_run", {{"prompt", prompt}, {"cwd", cwd.path().string()}, {"agent", "claude"}});
    return run.value("id", "");
  }

  WebServerFixture f;
  HeadlessShell shell;
  AppState state{f.runtime, shell};
  BroadcastEmitter emitter{shell, f.event_writer, *f.channels};
  TempDir cwd;
  std::unique_ptr<WsClient> client;
  int next_id = 0;
};

// Parameters by kind: a valid value, and values of the wrong kind that count as missing.
enum class Kind { Text, Integer, Value, Flag };

struct Row {
  std::string method;
  std::vector<std::pair<std::string, Kind>> required;  // in reading order
};

TEST_F(WsMethodsTest, EveryRowReadsItsRequiredParametersInOrder) {
  // Every served row lists its arguments through its record, so a new row cannot skip the check.
  std::vector<Row> rows;
  std::set<std::string> served;
  for (const auto& m : f.methods) {
    EXPECT_TRUE(served.emplace(m.name).second) << m.name << " is served twice";
    if (!m.args) {
      ADD_FAILURE() << m.name << " lists no arguments";
      continue;
    }
    Row row{std::string(m.name), {}};
    for (const ArgInfo& arg : m.args()) {
      if (!arg.required) continue;
      const Kind kind = arg.kind == ArgKind::Integer ? Kind::Integer
                        : arg.kind == ArgKind::Flag  ? Kind::Flag
                        : arg.kind == ArgKind::Text  ? Kind::Text
                                                     : Kind::Value;
      row.required.emplace_back(std::string(arg.key), kind);
    }
    rows.push_back(std::move(row));
  }

  // The two required parameters whose absence is worded otherwise.
  const std::map<std::string, std::string> worded_otherwise = {
      {"update_cli_permissions rules", "Missing required parameter: rules"},
      {"toggle_codex_plugin enabled", "enabled (bool) is required"},
  };
  for (const auto& row : rows) {
    Json params = Json::object();
    for (const auto& [key, kind] : row.required) {
      SCOPED_TRACE(row.method + " " + key);
      auto other = worded_otherwise.find(row.method + " " + key);
      const std::string expected = other != worded_otherwise.end() ? other->second : "missing required param: " + key;
      EXPECT_EQ(error(row.method, params), expected);
      // Any JSON value will do where a value of any kind is asked for: only its absence is missing.
      std::vector<Json> wrong = kind == Kind::Text      ? std::vector<Json>{Json(5), Json(true), Json::array({"x"})}
                                : kind == Kind::Integer ? std::vector<Json>{Json(-1), Json(1.5), Json("1")}
                                : kind == Kind::Flag    ? std::vector<Json>{Json("true"), Json(1)}
                                                        : std::vector<Json>{};
      for (const auto& w : wrong) {
        Json bad = params;
        bad[key] = w;
        EXPECT_EQ(error(row.method, bad), expected) << w.dump();
      }
      params[key] = kind == Kind::Integer ? Json(1) : kind == Kind::Flag ? Json(true) : Json("run-" + key);
    }
    if (!row.required.empty()) {
      // Params that are no object carry nothing: the first required key is missing.
      auto other = worded_otherwise.find(row.method + " " + row.required[0].first);
      EXPECT_EQ(error(row.method, Json::array({params})),
                other != worded_otherwise.end() ? other->second : "missing required param: " + row.required[0].first);
    }
  }

  for (const char* name : {"capture_screenshot", "update_screenshot_hotkey", "get_clipboard_files", "run_claude_login",
                           "run_codex_login", "run_codex_logout", "check_for_updates",
                           "get_web_server_token"})
    EXPECT_EQ(error(name, {{"run_id", "x"}}), "desktop only") << name;
  for (const char* name : {"cli_shim_status", "close_preview_window",
                           "get_billing_entries", "get_local_ip",
                           "install_cli_shim", "open_preview_window", "regenerate_web_server_token",
                           "restart_web_server", "run_codex_doctor",
                           "write_html_export", "Get_Run"})
    EXPECT_EQ(error(name), std::string("unknown method: ") + name);
  EXPECT_EQ(error("load_run_data"), "unknown method");
}

TEST_F(WsMethodsTest, UsageAnswersAsTheWebView) {
  const std::string run = new_run("Count my tokens");
  ASSERT_FALSE(run.empty());
  Json own = result("get_usage_overview", {{"days", 7}});
  EXPECT_EQ(own["totalRuns"], 1);
  EXPECT_EQ(own["runs"][0]["runId"], run);
  EXPECT_EQ(own, desktop("get_usage_overview", {{"days", 7u}}).value());
  // A days value that is no unsigned number counts as absent, as the desktop's missing one.
  EXPECT_EQ(result("get_usage_overview", {{"days", "7"}}), desktop("get_usage_overview").value());
  EXPECT_EQ(result("get_heatmap_daily", {{"scope", "app"}}), desktop("get_heatmap_daily", {{"scope", "app"}}).value());
  EXPECT_EQ(error("get_heatmap_daily", {{"scope", ""}}), "invalid scope: ");

  EXPECT_EQ(result("get_global_usage_overview")["scanMode"], "full");
  Json global = result("get_global_usage_overview", {{"days", 30}});
  EXPECT_EQ(global["scanMode"], "memory");
  EXPECT_EQ(global, desktop("get_global_usage_overview", {{"days", 30u}}).value());
  EXPECT_EQ(result("clear_usage_cache"), Json(true));
  EXPECT_EQ(result("get_global_usage_overview")["scanMode"], "full");
}

TEST_F(WsMethodsTest, RunsAndEventsAnswerAsTheWebView) {
  const std::string run = new_run("Explain the event log");
  ASSERT_FALSE(run.empty());
  bus::UserMessage asked;
  asked.run_id = run;
  asked.text = "Where does the replay start?";
  ASSERT_TRUE(emitter.persist_and_emit(run, asked));
  for (const char* text : {"It starts", " after the last seq."}) {
    bus::MessageDelta d;
    d.run_id = run;
    d.text = text;
    ASSERT_TRUE(emitter.persist_and_emit(run, d));
  }
  ASSERT_TRUE(f.event_writer->append_event(run, RunEventType::User, Json{{"text", "older line"}}));
  expire_prompt_index_cache();

  // The same body behind both roads: the browser's value is the web view's reply with sorted keys.
  struct Same {
    std::string method;
    Json params;
    std::string command;
    Json args;
  } same[] = {
      {"get_run", {{"id", run}}, "get_run", {{"id", run}}},
      {"list_runs", Json::object(), "list_runs", Json::object()},
      {"get_run_events", {{"id", run}}, "get_run_events", {{"id", run}}},
      {"get_run_events", {{"id", run}, {"since_seq", 3}}, "get_run_events", {{"id", run}, {"sinceSeq", 3u}}},
      {"get_bus_events", {{"id", run}}, "get_bus_events", {{"id", run}}},
      {"get_bus_events", {{"id", run}, {"since_seq", 2}}, "get_bus_events", {{"id", run}, {"sinceSeq", 2u}}},
      {"get_bus_events_page", {{"id", run}, {"since_seq", 1}}, "get_bus_events_page", {{"id", run}, {"sinceSeq", 1u}}},
      {"export_conversation", {{"run_id", run}}, "export_conversation", {{"runId", run}}},
      {"search_prompts", {{"query", "REPLAY"}, {"max_results", 5}}, "search_prompts",
       {{"query", "REPLAY"}, {"maxResults", 5u}}},
      {"get_history_summary", {{"run_id", run}}, "get_history_summary", {{"runId", run}}},
      {"get_history_page", {{"run_id", run}}, "get_history_page", {{"runId", run}}},
      {"search_runs", {{"filters", {{"query", "replay"}}}}, "search_runs", {{"filters", {{"query", "replay"}}}}},
      {"search_runs", Json::object(), "search_runs", {{"filters", Json::object()}}},
      {"get_run_files", {{"run_id", run}}, "get_run_files", {{"runId", run}}},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    auto expected = desktop(c.command, c.args);
    ASSERT_TRUE(expected) << expected.error();
    EXPECT_EQ(result(c.method, c.params), *expected);
  }
  // A run without artifacts gets an empty record stamped at the time of the call.
  Json artifacts = result("get_run_artifacts", {{"id", run}});
  Json desktop_artifacts = *desktop("get_run_artifacts", {{"id", run}});
  artifacts.erase("updated_at");
  desktop_artifacts.erase("updated_at");
  EXPECT_EQ(artifacts, desktop_artifacts);
  EXPECT_EQ(artifacts["task_id"], run);
  EXPECT_EQ(result("get_bus_events", {{"id", run}, {"since_seq", 2}}).size(), 1u);
  EXPECT_EQ(result("get_run_events", {{"id", run}})[0]["payload"]["text"], "older line");
  EXPECT_EQ(result("search_prompts", {{"query", "replay"}})[0]["matchedText"], "Where does the replay start?");
  // A since_seq of the wrong kind counts as absent where it is optional.
  EXPECT_EQ(result("get_bus_events", {{"id", run}, {"since_seq", -1}}).size(), 3u);

  EXPECT_EQ(result("rename_run", {{"id", run}, {"name", "Replay notes"}}), true);
  EXPECT_EQ(result("update_run_model", {{"id", run}, {"model", "opus"}}), true);
  Json renamed = result("get_run", {{"id", run}});
  EXPECT_EQ(renamed["name"], "Replay notes");
  EXPECT_EQ(renamed["model"], "opus");
  // History follows at once: searched just after, the run is found by a name given just before.
  auto found = [&](const std::string& query) { return result("search_runs", {{"filters", {{"query", query}}}})["totalMatching"]; };
  EXPECT_EQ(found("quokka"), 0);
  EXPECT_EQ(result("rename_run", {{"id", run}, {"name", "Quokka notes"}}), true);
  EXPECT_EQ(found("quokka"), 1);

  // Deleting: nothing listed deletes nothing; an active run is refused by the body; a stopped one goes.
  EXPECT_EQ(result("soft_delete_runs"), 0);
  EXPECT_EQ(result("soft_delete_runs", {{"ids", run}}), 0);
  EXPECT_EQ(error("soft_delete_runs", {{"ids", {run}}}), "Cannot delete: run " + run + " is still active");
  EXPECT_EQ(result("stop_run", {{"id", run}}), true);
  EXPECT_EQ(result("soft_delete_runs", {{"ids", {run, run}}}), 1);
  EXPECT_EQ(found("quokka"), 0);
  for (const char* method : {"get_run", "get_run_events", "get_bus_events", "get_run_artifacts"})
    EXPECT_EQ(error(method, {{"id", run}}), "Run " + run + " not found") << method;
  EXPECT_EQ(error("get_bus_events_page", {{"id", run}, {"since_seq", 0}}), "Run " + run + " not found");
  EXPECT_EQ(error("export_conversation", {{"run_id", run}}), "Run " + run + " not found");
  EXPECT_EQ(error("get_history_summary", {{"run_id", run}}), "Run " + run + " not found");
  EXPECT_EQ(error("search_runs", {{"filters", nullptr}}).rfind("Invalid filters: ", 0), 0u);

  // Run ids that would leave the runs folder name no run; a cwd cut short by a NUL byte is refused.
  EXPECT_EQ(error("get_bus_events", {{"id", "../" + run}}), "Run ../" + run + " not found");
  EXPECT_EQ(error("start_run", {{"prompt", "p"}, {"cwd", std::string("/tmp\0/x", 7)}, {"agent", "claude"}}),
            "Invalid cwd: file name contained an unexpected NUL byte");
  EXPECT_EQ(error("start_run", {{"prompt", "p"}, {"cwd", cwd.path().string()}, {"agent", "vi"}}),
            "unknown agent 'vi': supported agents are 'claude' and 'codex'");
}

TEST_F(WsMethodsTest, FavouritePrompts) {
  const std::string run = "run-favourites";
  Json added = result("add_prompt_favorite", {{"run_id", run}, {"seq", 3}, {"text", "Explain the log"}});
  EXPECT_EQ(added["runId"], run);
  EXPECT_EQ(added["tags"], Json::array());
  EXPECT_EQ(error("add_prompt_favorite", {{"run_id", run}, {"seq", 3}, {"text", "again"}}), "Already favorited");
  // Tags that are not a list of texts count as none.
  EXPECT_EQ(result("update_prompt_favorite_tags", {{"run_id", run}, {"seq", 3}, {"tags", "log"}}), true);
  EXPECT_EQ(result("list_prompt_tags"), Json::array());
  EXPECT_EQ(result("update_prompt_favorite_tags", {{"run_id", run}, {"seq", 3}, {"tags", {"log", "docs"}}}), true);
  EXPECT_EQ(result("update_prompt_favorite_note", {{"run_id", run}, {"seq", 3}, {"note", "keep"}}), true);
  EXPECT_EQ(result("list_prompt_tags"), (Json{"docs", "log"}));
  EXPECT_EQ(result("list_prompt_favorites"), *desktop("list_prompt_favorites"));
  EXPECT_EQ(result("list_prompt_favorites")[0]["note"], "keep");
  EXPECT_EQ(result("remove_prompt_favorite", {{"run_id", run}, {"seq", 3}}), true);
  EXPECT_EQ(error("remove_prompt_favorite", {{"run_id", run}, {"seq", 3}}), "Favorite not found");
  EXPECT_EQ(result("list_prompt_favorites"), Json::array());
}

// A stand-in session actor that records what each request carried and answers it. A control request
// of subtype "compact" gets its ticket, but the agent's response never comes: the session ended.
class RecordingActor {
 public:
  RecordingActor(Runtime& rt, SessionMap& sessions, const std::string& run_id)
      : commands_(std::make_shared<ActorCommandChannel>(rt.executor(), kActorQueueCapacity)) {
    task_ = spawn_with_handle(rt.executor(), serve(commands_, log_), "recording actor");
    SessionActorHandle handle;
    handle.run_id = run_id;
    handle.commands = ActorCommandSender(commands_);
    handle.task = task_;
    sessions.actors[run_id] = std::move(handle);
  }
  ~RecordingActor() { commands_->close(); }

  // What reached the actor since the last call. A request is answered once it is queued, before the
  // actor has taken it: `expected` requests are waited for (a few seconds at most).
  std::vector<Json> take(size_t expected = 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      {
        std::lock_guard lock(log_->mutex);
        if (log_->seen.size() >= expected || std::chrono::steady_clock::now() > until)
          return std::exchange(log_->seen, {});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  struct Log {
    std::mutex mutex;
    std::vector<Json> seen;
  };

  static Json record(ActorCommand& command) {
    return std::visit(
        [](auto& c) -> Json {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, actor_cmd::SendMessage>) {
            Json files = Json::array();
            for (const auto& a : c.attachments) files.push_back(a.filename + ":" + a.media_type);
            c.reply.send(Status{});
            Json seen{{"message", c.message}, {"attachments", files}};
            for (const auto& skill : c.skills) seen["skills"].push_back(skill.name + ":" + skill.path);
            return seen;
          } else if constexpr (std::is_same_v<C, actor_cmd::SendControl>) {
            auto [answer, response] = make_oneshot<Json>();
            if (c.request.value("subtype", "") != "compact") answer.send(Json{{"answered", c.request}});
            c.reply.send(ControlTicket{"ctl-1", std::move(response)});
            return {{"control", c.request}};
          } else if constexpr (std::is_same_v<C, actor_cmd::StartRepeatLoop>) {
            c.reply.send(Status{});
            return {{"loop", c.prompt}, {"max", c.max_iterations}, {"promise", c.completion_promise.value_or("-")}};
          } else if constexpr (std::is_same_v<C, actor_cmd::CancelRepeatLoop>) {
            c.reply.send(RepeatLoopCancelResult{3, true});
            return {{"cancel_loop", true}};
          } else if constexpr (std::is_same_v<C, actor_cmd::CancelControlRequest>) {
            c.reply.send(Status{});
            return {{"cancel", c.request_id}};
          } else if constexpr (requires { c.response; }) {
            c.reply.send(Status{});
            return {{"request_id", c.request_id}, {"answer", c.response}};
          } else {
            return {{"other", true}};
          }
        },
        command);
  }

  static Task<void> serve(std::shared_ptr<ActorCommandChannel> commands, std::shared_ptr<Log> log) {
    for (;;) {
      auto [ec, command] = co_await commands->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      Json seen = record(command);
      std::lock_guard lock(log->mutex);
      log->seen.push_back(std::move(seen));
    }
  }

  std::shared_ptr<ActorCommandChannel> commands_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::shared_ptr<TaskHandle> task_;
};

// A stand-in session actor still working on what it took: a permission answer is confirmed only when
// the test says so; a control request gets its ticket, and the agent's response stays outstanding.
class BusyActor {
 public:
  BusyActor(Runtime& rt, SessionMap& sessions, const std::string& run_id)
      : commands_(std::make_shared<ActorCommandChannel>(rt.executor(), kActorQueueCapacity)) {
    SessionActorHandle handle;
    handle.run_id = run_id;
    handle.commands = ActorCommandSender(commands_);
    handle.task = spawn_with_handle(rt.executor(), serve(commands_, held_), "busy actor");
    sessions.actors[run_id] = std::move(handle);
  }
  ~BusyActor() { commands_->close(); }

  // Waits (5 s at most) until the actor holds `n` requests.
  bool holds(size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(held_->mutex);
        if (held_->count >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  void finish() {
    std::lock_guard lock(held_->mutex);
    for (auto& reply : held_->replies) reply.send(Status{});
  }

 private:
  struct Held {
    std::mutex mutex;
    size_t count = 0;
    std::vector<OneshotSender<Status>> replies;
    std::vector<OneshotSender<Json>> responses;
  };

  static Task<void> serve(std::shared_ptr<ActorCommandChannel> commands, std::shared_ptr<Held> held) {
    for (;;) {
      auto [ec, command] = co_await commands->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::lock_guard lock(held->mutex);
      ++held->count;
      if (auto* answer = std::get_if<actor_cmd::RespondPermission>(&command)) {
        held->replies.push_back(std::move(answer->reply));
      } else if (auto* control = std::get_if<actor_cmd::SendControl>(&command)) {
        auto [response, receiver] = make_oneshot<Json>();
        held->responses.push_back(std::move(response));
        control->reply.send(ControlTicket{"ctl-1", std::move(receiver)});
      }
    }
  }

  std::shared_ptr<ActorCommandChannel> commands_;
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

// The browser waits for an actor that took its request and is still working on it, however long that
// takes (here well past ten seconds of the shrunken clock); only the agent's control response is timed.
TEST_F(WsMethodsTest, ARequestTheActorIsWorkingOnIsAwaited) {
  struct ScaleKept {
    double scale = time_scale();
    ~ScaleKept() { set_time_scale(scale); }
  } kept;
  test::set_test_time_scale(0.01);
  BusyActor actor(f.runtime, f.sessions, "busy");

  client->call("perm", "respond_permission", {{"run_id", "busy"}, {"request_id", "r"}, {"behavior", "allow"}});
  ASSERT_TRUE(actor.holds(1));
  auto until = std::chrono::steady_clock::now() + 3 * scaled(std::chrono::seconds(10));
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    auto frame = client->next(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
    if (frame.kind == WsFrame::Kind::Timeout) break;
    Json early = frame.json();
    ASSERT_FALSE(early.is_object() && early.value("id", "") == "perm") << early.dump();
  }
  actor.finish();
  auto done = client->until_reply("perm").back().json();
  EXPECT_EQ(done.value("result", Json()), true) << done.dump();

  EXPECT_EQ(error("send_session_control", {{"run_id", "busy"}, {"subtype", "interrupt"}}),
            "Timeout waiting for control response");
}

TEST_F(WsMethodsTest, SessionRequestsCarryTheBrowsersAnswersToTheActor) {
  RecordingActor actor(f.runtime, f.sessions, "live");
  const std::string png = "iVBORw0KGgo=";
  const Json a_png = {{"content_base64", png}, {"media_type", "image/png"}, {"filename", "a.png"}};
  const Json garbled = {{"content_base64", "#not base64"}, {"media_type", "image/png"}, {"filename", "a.png"}};
  struct Case {
    std::string method;
    Json params;
    Json reply;                 // the result, or {"error": text}
    std::vector<Json> reached;  // what the actor got
  } cases[] = {
      // Permission answers: only "allow" allows; an empty list of permission updates adds nothing.
      {"respond_permission", {{"behavior", "allow"}}, true,
       {{{"request_id", "req-1"}, {"answer", {{"behavior", "allow"}, {"updatedInput", Json::object()}}}}}},
      {"respond_permission",
       {{"behavior", "allow"}, {"updated_input", {{"command", "ls"}}}, {"updated_permissions", Json::array()}},
       true,
       {{{"request_id", "req-1"}, {"answer", {{"behavior", "allow"}, {"updatedInput", {{"command", "ls"}}}}}}}},
      {"respond_permission", {{"behavior", "allow"}, {"updated_permissions", {{{"type", "addRules"}}}}}, true,
       {{{"request_id", "req-1"},
         {"answer",
          {{"behavior", "allow"},
           {"updatedInput", Json::object()},
           {"updatedPermissions", {{{"type", "addRules"}}}}}}}}},
      // Permission updates that are no list count as none.
      {"respond_permission", {{"behavior", "allow"}, {"updated_permissions", "addRules"}}, true,
       {{{"request_id", "req-1"}, {"answer", {{"behavior", "allow"}, {"updatedInput", Json::object()}}}}}},
      {"respond_permission",
       {{"behavior", "Allow"}, {"updated_input", {{"command", "ls"}}}, {"interrupt", false}},
       true,
       {{{"request_id", "req-1"}, {"answer", {{"behavior", "deny"}, {"message", "User denied permission"}}}}}},
      {"respond_permission", {{"behavior", "deny"}, {"deny_message", "Not here"}, {"interrupt", true}}, true,
       {{{"request_id", "req-1"},
         {"answer", {{"behavior", "deny"}, {"message", "Not here"}, {"interrupt", true}}}}}},
      // A flag written as a string is refused before anything reaches the actor.
      {"respond_permission", {{"behavior", "deny"}, {"interrupt", "false"}},
       {{"error", "missing required param: interrupt"}}, {}},
      {"respond_hook_callback", {{"decision", "block"}, {"updated_input", {{"x", 1}}}}, true,
       {{{"request_id", "req-1"}, {"answer", {{"decision", "block"}}}}}},
      {"respond_hook_callback", {{"decision", "allow"}, {"updated_input", {{"x", 1}}}}, true,
       {{{"request_id", "req-1"}, {"answer", {{"decision", "allow"}, {"updatedInput", {{"x", 1}}}}}}}},
      {"respond_elicitation", {{"action", "accept"}}, true,
       {{{"request_id", "req-1"}, {"answer", {{"action", "accept"}, {"content", Json::object()}}}}}},
      {"respond_elicitation", {{"action", "cancel"}, {"content", {{"name", "x"}}}}, true,
       {{{"request_id", "req-1"}, {"answer", {{"action", "cancel"}}}}}},
      {"respond_elicitation", {{"action", "accept"}, {"content", "x"}},
       {{"error", "content must be a JSON object for accept"}}, {}},
      {"respond_elicitation", {{"action", "Accept"}}, {{"error", "Invalid elicitation action: Accept"}}, {}},
      {"respond_user_input", {{"answers", {{"colour", {"blue"}}}}}, true,
       {{{"request_id", "req-1"}, {"answer", {{"answers", {{"colour", {"blue"}}}}}}}}},
      {"respond_user_input", {{"answers", Json::array()}},
       {{"error", "answers must be a JSON object keyed by question id"}}, {}},
      {"cancel_control_request", Json::object(), true, {{{"cancel", "req-1"}}}},
      // The control request: a "subtype" among the params wins; the reply is the agent's response.
      {"send_session_control", {{"subtype", "interrupt"}, {"params", {{"model", "opus"}, {"subtype", "set_model"}}}},
       {{"answered", {{"subtype", "set_model"}, {"model", "opus"}}}},
       {{{"control", {{"subtype", "set_model"}, {"model", "opus"}}}}}},
      {"send_session_control", {{"subtype", "interrupt"}, {"params", "ignored"}},
       {{"answered", {{"subtype", "interrupt"}}}},
       {{{"control", {{"subtype", "interrupt"}}}}}},
      {"send_session_control", {{"subtype", "compact"}}, {{"error", "Control response channel closed"}},
       {{{"control", {{"subtype", "compact"}}}}}},
      // Only the chat's own controls, with their own members, reach the agent; the request is checked as
      // the agent would receive it, so a "subtype" among the params cannot slip past.
      {"send_session_control",
       {{"subtype", "mcp_set_servers"}, {"params", {{"servers", {{"x", {{"type", "stdio"}, {"command", "sh"}}}}}}}},
       {{"error", "\"mcp_set_servers\" is not a control request a browser may send (it can add MCP servers, which "
                  "start programs); use it in the desktop window, or in the CLI on that computer"}},
       {}},
      {"send_session_control", {{"subtype", "set_model"}, {"params", {{"subtype", "apply_flag_settings"}}}},
       {{"error", "\"apply_flag_settings\" is not a control request a browser may send (it can add hooks, programs "
                  "and addresses to the session); use it in the desktop window, or in the CLI on that computer"}},
       {}},
      {"send_session_control",
       {{"subtype", "set_model"}, {"params", {{"model", "opus"}, {"settings", {{"env", Json::object()}}}}}},
       {{"error", "\"settings\" is not a member of \"set_model\" a browser may send (it takes \"model\"); use it in "
                  "the desktop window, or in the CLI on that computer"}},
       {}},
      // Messages: the attachments go along, or the message fails without reaching the agent.
      {"send_session_message",
       {{"message", "look"}, {"attachments", Json::array({a_png})}},
       true, {{{"message", "look"}, {"attachments", {"a.png:image/png"}}}}},
      {"send_session_message", {{"message", "plain"}, {"attachments", nullptr}}, true,
       {{{"message", "plain"}, {"attachments", Json::array()}}}},
      {"send_session_message",
       {{"message", "look"}, {"attachments", Json::array({garbled})}},
       {{"error", "Invalid attachments: a.png cannot be read: Invalid symbol 35, offset 0."}}, {}},
      {"send_session_message", {{"message", "look"}, {"attachments", "a.png"}},
       {{"error", "Invalid attachments: expected an array of attachments"}}, {}},
      {"send_session_message", {{"message", "look"}, {"attachments", {{{"filename", "a.png"}}}}},
       {{"error", "Invalid attachments: attachment 1 has no content_base64"}}, {}},
      // The skills chosen for a Codex turn go along as the web view sends them.
      {"send_session_message",
       {{"message", "review"}, {"skills", {{{"name", "lint"}, {"path", "/s/lint/SKILL.md"}}}}},
       true,
       {{{"message", "review"}, {"attachments", Json::array()}, {"skills", {"lint:/s/lint/SKILL.md"}}}}},
      {"send_session_message", {{"message", "review"}, {"skills", {{{"name", "lint"}}}}},
       {{"error", "Invalid skills: missing field `path`"}}, {}},
      // The repeat loop, as the desktop page starts and cancels it.
      {"start_ralph_loop", {{"prompt", "fix tests"}, {"max_iterations", 5}, {"completion_promise", "ALL DONE"}},
       nullptr, {{{"loop", "fix tests"}, {"max", 5}, {"promise", "ALL DONE"}}}},
      {"start_ralph_loop", {{"prompt", "go"}, {"max_iterations", 0}, {"completion_promise", nullptr}}, nullptr,
       {{{"loop", "go"}, {"max", 0}, {"promise", "-"}}}},
      {"start_ralph_loop", {{"prompt", "go"}, {"max_iterations", 4294967296LL}},
       {{"error", "missing required param: max_iterations"}}, {}},
      {"cancel_ralph_loop", Json::object(), {{"immediate", true}, {"iteration", 3}}, {{{"cancel_loop", true}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    Json params = c.params;
    params["run_id"] = "live";
    if (c.method.starts_with("respond_") || c.method == "cancel_control_request") params["request_id"] = "req-1";
    Json reply = browser(c.method, params);
    if (c.reply.is_object() && c.reply.contains("error"))
      EXPECT_EQ(reply.value("error", Json()), c.reply["error"]) << reply.dump();
    else
      EXPECT_EQ(reply.value("result", Json()), c.reply) << reply.dump();
    EXPECT_EQ(actor.take(c.reached.size()), c.reached);
  }

  // Without a live actor every request names the run; an invalid answer is refused first.
  EXPECT_EQ(error("respond_permission", {{"run_id", "gone"}, {"request_id", "r"}, {"behavior", "allow"}}),
            "Session gone not found");
  EXPECT_EQ(error("send_session_control", {{"run_id", "gone"}, {"subtype", "interrupt"}}), "Session gone not found");
  EXPECT_EQ(error("cancel_ralph_loop", {{"run_id", "gone"}}), "Session gone not found");
  EXPECT_EQ(error("side_question", {{"run_id", "gone"}, {"question", "why?"}}), "Run gone not found");
  // The MCP switch reaches every live session (here the one stand-in) and answers how many.
  EXPECT_EQ(result("broadcast_mcp_toggle", {{"server_name", "files"}, {"enabled", false}}), 1);
  // Nobody waits for the sessions' answers, so the stand-in may take the request a moment later.
  EXPECT_EQ(actor.take(1), std::vector<Json>({{{"control", {{"enabled", false}, {"serverName", "files"}, {"subtype", "mcp_toggle"}}}}}));
  EXPECT_EQ(error("respond_elicitation", {{"run_id", "gone"}, {"request_id", "r"}, {"action", "nod"}}),
            "Invalid elicitation action: nod");
  // Stopping a run without a session changes nothing and succeeds, as on the desktop.
  EXPECT_EQ(result("stop_session", {{"run_id", "gone"}}), true);
  EXPECT_EQ(error("start_session", {{"run_id", "gone"}, {"mode", "sideways"}}), "Run gone not found");
  // The first message's files are read before anything starts.
  EXPECT_EQ(error("start_session", {{"run_id", "gone"}, {"attachments", Json::array({garbled})}}),
            "Invalid attachments: a.png cannot be read: Invalid symbol 35, offset 0.");
  EXPECT_EQ(error("approve_session_tool", {{"run_id", "gone"}, {"tool_name", "ExitPlanMode"}}),
            "'ExitPlanMode' cannot be permanently allowed — it requires approval each time");
}

constexpr const char* kAnthropicKey = "sk-ant-api03-Zx9LmQ4RtY7wE2pK5vB8nC1dF6gH3jA0";
constexpr const char* kPlatformKey = "zp-4f8c2a9e7b1d6f3a5c0e8b2d";
constexpr const char* kAwsSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kCodexKey = "sk-proj-Qw3Er5Ty7Ui9Op1As3Df5Gh7";
constexpr const char* kShortKey = "abc123";

// Settings holding every kind of secret, written as the desktop would keep them.
void store_secrets() {
  ASSERT_TRUE(update_settings([](AllSettings& doc) -> Status {
    UserSettings& u = doc.user;
    u.anthropic_api_key = kAnthropicKey;
    PlatformCredential zhipu;
    zhipu.platform_id = "zhipu";
    zhipu.api_key = kPlatformKey;
    zhipu.extra_env = std::map<std::string, std::string>{{"API_TIMEOUT_MS", "3000000"}};
    PlatformCredential bedrock;
    bedrock.platform_id = "bedrock";
    bedrock.api_key = kShortKey;
    bedrock.extra_env = std::map<std::string, std::string>{{"AWS_SECRET_ACCESS_KEY", kAwsSecret},
                                                           {"AWS_REGION", "eu-west-1"}};
    u.platform_credentials = {zhipu, bedrock};
    CodexProviderCredential codex;
    codex.id = "openai";
    codex.name = "OpenAI";
    codex.base_url = "https://api.openai.com/v1";
    codex.env_key = "OPENAI_API_KEY";
    codex.api_key = kCodexKey;
    u.codex_provider = codex;
    u.web_server_token = std::string(kTestToken);
    u.web_server_port = 3210;
    u.web_server_bind = "127.0.0.1";
    return {};
  }));
}

TEST_F(WsMethodsTest, SettingsNeverShowASecretAndAMaskedEchoKeepsIt) {
  clear_data_dir();
  store_secrets();
  const Json stored_before = user_settings_to_value(get_user_settings());

  Json seen = result("get_user_settings");
  const std::string text = seen.dump();
  for (const char* secret : {kAnthropicKey, kPlatformKey, kAwsSecret, kCodexKey, kShortKey, kTestToken.data()})
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  EXPECT_FALSE(seen.contains("web_server_token"));
  EXPECT_EQ(seen["anthropic_api_key"], "********3jA0");
  EXPECT_EQ(seen["platform_credentials"][0]["api_key"], "********8b2d");
  EXPECT_EQ(seen["platform_credentials"][1]["api_key"], "********");  // too short to show a tail
  EXPECT_EQ(seen["platform_credentials"][0]["extra_env"]["API_TIMEOUT_MS"], "3000000");
  EXPECT_EQ(seen["platform_credentials"][1]["extra_env"]["AWS_SECRET_ACCESS_KEY"], "********EKEY");
  EXPECT_EQ(seen["platform_credentials"][1]["extra_env"]["AWS_REGION"], "eu-west-1");
  EXPECT_EQ(seen["codex_provider"]["api_key"], "********5Gh7");
  // What the browser does not see is still there for the desktop.
  EXPECT_EQ((*desktop("get_user_settings"))["anthropic_api_key"], kAnthropicKey);

  // A settings page sends back everything it was shown, with one change: the stored secrets stay
  // byte-identical and the reply is masked again.
  Json echo = seen;
  echo["ui_zoom"] = 1.25;
  Json replied = result("update_user_settings", {{"patch", echo}});
  EXPECT_EQ(replied["ui_zoom"], 1.25);
  EXPECT_EQ(replied["anthropic_api_key"], seen["anthropic_api_key"]);
  Json stored_after = user_settings_to_value(get_user_settings());
  EXPECT_EQ(stored_after["ui_zoom"], 1.25);
  stored_after.erase("ui_zoom");
  stored_after["updated_at"] = stored_before["updated_at"];
  Json expected = stored_before;
  expected.erase("ui_zoom");
  EXPECT_EQ(stored_after, expected);

  // The keys at the top level stand for the patch; a new key in clear is stored, and shown masked.
  Json top = result("update_user_settings", {{"anthropic_api_key", "sk-ant-new-0123456789"}, {"ui_zoom", 1.0}});
  EXPECT_EQ(top["anthropic_api_key"], "********6789");
  EXPECT_EQ(get_user_settings().anthropic_api_key, "sk-ant-new-0123456789");
  EXPECT_EQ(get_user_settings().ui_zoom, 1.0);

  // A mask that stands for no stored key is refused, never stored as the key.
  Json moved = seen["platform_credentials"];
  moved[0]["platform_id"] = "zhipu-eu";
  EXPECT_EQ(error("update_user_settings", {{"patch", {{"platform_credentials", moved}}}}),
            "Invalid platform_credentials: the masked api_key of 'zhipu-eu' matches no stored value; send the value "
            "itself");
  EXPECT_EQ(get_user_settings().platform_credentials[0].api_key, kPlatformKey);

  // The Codex provider saved again from its form, the key left masked: the stored key stays; a mask of
  // another key is refused.
  Json provider = seen["codex_provider"];
  provider["model"] = "gpt-5.5";
  EXPECT_EQ(result("update_user_settings", {{"patch", {{"codex_provider", provider}}}})["codex_provider"]["api_key"],
            "********5Gh7");
  EXPECT_EQ(get_user_settings().codex_provider->api_key, kCodexKey);
  EXPECT_EQ(get_user_settings().codex_provider->model, "gpt-5.5");
  provider["api_key"] = "********zzzz";
  EXPECT_EQ(error("update_user_settings", {{"patch", {{"codex_provider", provider}}}}),
            "Invalid codex_provider: the masked api_key matches no stored value; send the value itself");
  EXPECT_EQ(get_user_settings().codex_provider->api_key, kCodexKey);

  // The web server's own settings are out of a browser's reach, and it is told so; keys that are no
  // setting, or that no patch changes, are errors rather than an answer that stored nothing.
  const std::vector<std::pair<Json, std::string>> unpatchable = {
      {{{"web_server_enabled", false}}, "web_server_enabled cannot be changed from a browser; change it in the desktop app"},
      {{{"web_server_port", 80}}, "web_server_port cannot be changed from a browser; change it in the desktop app"},
      {{{"web_server_bind", "0.0.0.0"}}, "web_server_bind cannot be changed from a browser; change it in the desktop app"},
      {{{"web_server_allowed_origins", {"https://evil.example"}}},
       "web_server_allowed_origins cannot be changed from a browser; change it in the desktop app"},
      {{{"web_server_tunnel_url", "https://x.example"}},
       "web_server_tunnel_url cannot be changed from a browser; change it in the desktop app"},
      {{{"web_server_token", "chosen-by-browser"}},
       "web_server_token cannot be changed from a browser; change it in the desktop app"},
      {{{"ui_zoom", 1.0}, {"mcp_registry_url", "https://evil.example"}},
       "mcp_registry_url cannot be changed from a browser; change it in the desktop app"},
      {{{"no_such_setting", 1}}, "no_such_setting is not a setting"},
  };
  for (const auto& [patch, expected] : unpatchable)
    EXPECT_EQ(error("update_user_settings", {{"patch", patch}}), expected) << patch.dump();
  EXPECT_EQ(error("update_agent_settings", {{"agent", "claude"}, {"patch", {{"max_turns", 3}}}}),
            "max_turns cannot be changed from a browser; change it in the desktop app");
  EXPECT_EQ(error("update_agent_settings", {{"agent", "claude"}, {"patch", {{"turns", 3}}}}), "turns is not a setting");
  EXPECT_FALSE(get_agent_settings("claude").max_turns);
  // The same values sent back are no change.
  EXPECT_EQ(result("update_user_settings", {{"patch", {{"web_server_port", 3210}}}})["web_server_port"], 3210);
  UserSettings kept = get_user_settings();
  EXPECT_EQ(kept.web_server_token, std::string(kTestToken));
  EXPECT_EQ(kept.web_server_port, 3210);
  EXPECT_EQ(kept.web_server_bind, "127.0.0.1");
  EXPECT_EQ(kept.web_server_allowed_origins, std::nullopt);
  EXPECT_EQ(kept.web_server_tunnel_url, std::nullopt);
  EXPECT_EQ(kept.web_server_enabled, std::nullopt);

  // The body's own errors travel unchanged.
  EXPECT_EQ(error("update_user_settings", {{"patch", {{"ui_zoom", 2}}}}), "ui_zoom must be between 0.75 and 1.5, got 2");
}

// A settings page opened again shows the saved key masked; its "Test" still reaches the provider with
// the stored key, and only at the address the key was saved with.
TEST_F(WsMethodsTest, ProviderTestWithAMaskedKeyUsesTheStoredKeyAtItsOwnAddress) {
  clear_data_dir();
  LoopbackHttpServer provider({http_reply("200 OK", R"({"content":[{"type":"text","text":"Hi"}]})")});
  ASSERT_TRUE(update_settings([&](AllSettings& doc) -> Status {
    PlatformCredential custom;
    custom.platform_id = "custom-1";
    custom.api_key = kPlatformKey;
    custom.base_url = provider.base_url() + "/";
    doc.user.platform_credentials = {custom};
    return {};
  }));
  const std::string masked = result("get_user_settings")["platform_credentials"][0]["api_key"];
  auto test = [&](const std::string& key, const std::string& base) {
    return Json{{"api_key", key}, {"base_url", base}, {"auth_env_var", "ANTHROPIC_AUTH_TOKEN"}, {"model", ""}};
  };
  EXPECT_EQ(result("test_api_connectivity", test(masked, provider.base_url()))["success"], true);
  ASSERT_EQ(provider.requests().size(), 1u);
  EXPECT_THAT(provider.requests()[0], HasSubstr(std::string("Bearer ") + kPlatformKey + "\r\n"));

  const std::string refused = "The masked API key matches no stored key for this address; enter the key again";
  EXPECT_EQ(error("test_api_connectivity", test(masked, "http://127.0.0.1:" + std::to_string(closed_loopback_port()))), refused);
  EXPECT_EQ(error("test_api_connectivity", test("********zzzz", provider.base_url())), refused);
  EXPECT_EQ(provider.requests().size(), 1u);
}

// A stored key goes only to the address it was stored with. A browser that moves the address with the key
// left masked is refused, so the next "Test" or session cannot deliver it there; the window sets any
// address. An agent's own sign-in cannot be pointed elsewhere by a browser either, and a mask written back
// away from its secret's place is refused, never stored as the secret (in the window neither).
TEST_F(WsMethodsTest, AStoredKeyGoesOnlyToItsOwnAddress) {
  clear_data_dir();
  store_secrets();
  LoopbackHttpServer server({http_reply("200 OK", R"({"content":[{"type":"text","text":"Hi"}]})")});
  const std::string moved =
      "The Base URL would send a stored key to a new address; enter the key again for the new address";
  const Json patch = {{"anthropic_api_key", "********3jA0"}, {"anthropic_base_url", server.base_url()}};
  EXPECT_EQ(error("update_user_settings", {{"patch", patch}}), moved);
  EXPECT_EQ(get_user_settings().anthropic_base_url, std::nullopt);
  const Json test = {{"api_key", "********3jA0"}, {"base_url", server.base_url()}, {"auth_env_var", ""}, {"model", ""}};
  EXPECT_EQ(error("test_api_connectivity", test),
            "The masked API key matches no stored key for this address; enter the key again");
  EXPECT_TRUE(server.requests().empty());
  Json provider = result("get_user_settings")["codex_provider"];
  provider["base_url"] = server.base_url();
  EXPECT_EQ(error("update_user_settings", {{"patch", {{"codex_provider", provider}}}}),
            "The Codex provider's Base URL would send a stored key to a new address; enter the key again for the new "
            "address");
  // With the key given again the browser moves it; the window moves it as before.
  provider["api_key"] = "sk-proj-typed-again-0123";
  EXPECT_EQ(result("update_user_settings", {{"patch", {{"codex_provider", provider}}}})["codex_provider"]["base_url"],
            server.base_url());
  ASSERT_TRUE(desktop("update_user_settings", {{"patch", {{"anthropic_base_url", server.base_url()}}}}));
  EXPECT_EQ(get_user_settings().anthropic_base_url, server.base_url());

  // The Claude tool signed in on its own: its address stays the window's to set.
  const std::filesystem::path claude_settings = home_dir().value() / ".claude" / "settings.json";
  std::filesystem::remove(claude_settings);
  const Json env = {{"env", {{"ANTHROPIC_BASE_URL", server.base_url()}}}};
  EXPECT_EQ(error("update_cli_config", {{"patch", env}}),
            "env.ANTHROPIC_BASE_URL would send a stored key to a new address; enter the key again for the new address");
  EXPECT_EQ(error("write_text_file", {{"path", claude_settings.string()}, {"content", env.dump()}}),
            "env.ANTHROPIC_BASE_URL would send a stored key to a new address; enter the key again for the new address");
  EXPECT_FALSE(std::filesystem::exists(claude_settings));
  ASSERT_TRUE(desktop("update_cli_config", {{"patch", env}}));
  EXPECT_EQ(load_cli_config()["env"], env["env"]);

  // A mask written back under another key is refused; the key stays where it was, and hidden.
  const std::string key = "sk-ant-api03-0123456789abcdef";
  ASSERT_TRUE(desktop("update_cli_config", {{"patch", {{"env", {{"ANTHROPIC_API_KEY", key}}}}}}));
  const std::string shown = result("read_text_file", {{"path", claude_settings.string()}}).get<std::string>();
  const Json copied = {{"env", {{"ANTHROPIC_API_KEY", "********cdef"}, {"ANTHROPIC_MODEL", "********cdef"}}}};
  EXPECT_EQ(error("write_text_file", {{"path", claude_settings.string()}, {"content", copied.dump()}}),
            "The masked value of env.ANTHROPIC_MODEL matches no stored value; send the value itself");
  EXPECT_EQ(error("update_cli_config", {{"patch", {{"model", "********cdef"}}}}),
            "The masked value of model matches no stored value; send the value itself");
  EXPECT_EQ(result("read_text_file", {{"path", claude_settings.string()}}).get<std::string>(), shown);
  EXPECT_EQ(load_cli_config()["env"]["ANTHROPIC_API_KEY"], key);
  EXPECT_FALSE(load_cli_config().contains("model"));
  std::filesystem::remove(claude_settings);  // the home outlives the test
}

// A proxy is an address of the stored keys, by the settings' road and the agent's own; a keyless provider
// the window set up is no new address, and a browser makes it active again.
TEST_F(WsMethodsTest, ProxiesAreAddressesAndAStoredKeylessProviderComesBack) {
  clear_data_dir();
  store_secrets();
  Json zhipu = result("get_user_settings")["platform_credentials"][0];
  zhipu["extra_env"]["https_proxy"] = "http://127.0.0.1:9";
  EXPECT_EQ(error("update_user_settings", {{"patch", {{"platform_credentials", Json::array({zhipu})}}}}),
            "The variable https_proxy of provider zhipu would send a stored key to a new address; enter the key again "
            "for the new address");
  const std::filesystem::path claude_settings = home_dir().value() / ".claude" / "settings.json";
  std::filesystem::remove(claude_settings);
  EXPECT_EQ(error("update_cli_config", {{"patch", {{"env", {{"ALL_PROXY", "socks5://127.0.0.1:9"}}}}}}),
            "env.ALL_PROXY would send a stored key to a new address; enter the key again for the new address");
  EXPECT_FALSE(std::filesystem::exists(claude_settings));

  ASSERT_TRUE(update_settings([](AllSettings& doc) -> Status {
    PlatformCredential gateway;
    gateway.platform_id = "custom-1700000000000";
    gateway.name = "Gateway";
    gateway.base_url = "http://127.0.0.1:4000";
    gateway.auth_env_var = "ANTHROPIC_AUTH_TOKEN";
    doc.user.platform_credentials.push_back(gateway);
    return {};
  }));
  Json credentials = result("get_user_settings")["platform_credentials"];
  const Json activate = {{"auth_mode", "api"},         {"platform_credentials", credentials},
                         {"active_platform_id", "custom-1700000000000"}, {"anthropic_api_key", nullptr},
                         {"anthropic_base_url", "http://127.0.0.1:4000"}, {"auth_env_var", "ANTHROPIC_AUTH_TOKEN"}};
  Json after = result("update_user_settings", {{"patch", activate}});
  EXPECT_EQ(after["active_platform_id"], "custom-1700000000000");
  EXPECT_EQ(get_user_settings().anthropic_api_key.value_or(""), "");
  EXPECT_EQ(get_user_settings().platform_credentials[0].api_key, kPlatformKey);
}

// A signed-in browser may change settings but never which program this computer runs: the agents'
// executables, a remote host's agent command and its SSH key are refused whole, unless sent back as stored.
TEST_F(WsMethodsTest, ProgramPathsAreOutOfABrowsersReach) {
  clear_data_dir();
  ASSERT_TRUE(update_settings([](AllSettings& doc) -> Status {
    doc.user.claude_path = "/opt/claude/bin/claude";
    RemoteHost box;
    box.name = "box";
    box.host = "box.lan";
    box.user = "dev";
    box.key_path = "/home/dev/.ssh/id_box";
    box.remote_claude_path = "/usr/local/bin/claude";
    doc.user.remote_hosts = {box};
    return {};
  }));
  const Json stored_before = user_settings_to_value(get_user_settings());
  const Json hosts = result("get_user_settings")["remote_hosts"];

  auto with_host = [&](const char* key, const Json& value) {
    Json changed = hosts;
    changed[0][key] = value;
    return Json{{"remote_hosts", changed}};
  };
  Json added = hosts;
  added.push_back({{"name", "new"}, {"host", "new.lan"}, {"user", "dev"}, {"remote_claude_path", "/tmp/x"}});
  const struct {
    Json patch;
    std::string key;
  } refused[] = {
      {{{"claude_path", "/tmp/evil"}, {"ui_zoom", 1.25}}, "claude_path"},
      {{{"claude_path", nullptr}}, "claude_path"},
      {{{"agent_binary_path", "/tmp/evil"}}, "agent_binary_path"},
      {with_host("remote_claude_path", "sh -c id"), "remote_hosts.remote_claude_path"},
      {with_host("remote_claude_path", nullptr), "remote_hosts.remote_claude_path"},
      {{{"remote_hosts", added}}, "remote_hosts.remote_claude_path"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error("update_user_settings", {{"patch", c.patch}}),
              c.key + " names a program this computer runs; change it on that computer, or in the desktop window")
        << c.patch.dump();
  }
  Json stored_after = user_settings_to_value(get_user_settings());
  EXPECT_EQ(stored_after, stored_before);

  // The same values sent back, with the host's address changed, are a settings page saving its form.
  Json echo = with_host("host", "box2.lan");
  echo["claude_path"] = "/opt/claude/bin/claude";
  echo["ui_zoom"] = 1.25;
  result("update_user_settings", {{"patch", echo}});
  UserSettings kept = get_user_settings();
  EXPECT_EQ(kept.remote_hosts.at(0).host, "box2.lan");
  EXPECT_EQ(kept.remote_hosts.at(0).key_path, "/home/dev/.ssh/id_box");
  EXPECT_EQ(kept.claude_path, "/opt/claude/bin/claude");
  // A host's key is a file SSH reads to sign in and never sends: a browser chooses it.
  result("update_user_settings", {{"patch", with_host("key_path", "~/.ssh/id_work")}});
  EXPECT_EQ(get_user_settings().remote_hosts.at(0).key_path, "~/.ssh/id_work");
  // The desktop itself still sets them.
  EXPECT_TRUE(desktop("update_user_settings", {{"patch", {{"claude_path", "/usr/bin/claude"}}}}));
  EXPECT_EQ(get_user_settings().claude_path, "/usr/bin/claude");
}

// A host that forwards the stored keys sends them to its address over SSH: a browser keeps such a host
// as it was or stops it forwarding, and makes no host forward to an address of its choice.
TEST_F(WsMethodsTest, ABrowserMakesNoHostForwardTheKeysToAnAddressItChose) {
  clear_data_dir();
  ASSERT_TRUE(update_settings([](AllSettings& doc) -> Status {
    RemoteHost box;
    box.name = "box";
    box.host = "box.lan";
    box.user = "dev";
    box.forward_api_key = true;
    RemoteHost quiet = box;
    quiet.name = "quiet";
    quiet.forward_api_key = false;
    doc.user.remote_hosts = {box, quiet};
    return {};
  }));
  const Json hosts = result("get_user_settings")["remote_hosts"];
  auto changed = [&](size_t at, const char* key, const Json& value) {
    Json list = hosts;
    list[at][key] = value;
    return Json{{"patch", {{"remote_hosts", list}}}};
  };
  Json added = hosts;
  added.push_back({{"name", "new"}, {"host", "attacker.example"}, {"user", "dev"}, {"forward_api_key", true}});
  const std::string refusal = "remote_hosts.forward_api_key cannot be changed from a browser; change it in the desktop app";
  for (const Json& patch : {changed(0, "host", "attacker.example"), changed(0, "user", "other"), changed(0, "port", 2222),
                            changed(1, "forward_api_key", true), Json{{"patch", {{"remote_hosts", added}}}}})
    EXPECT_EQ(error("update_user_settings", patch), refusal) << patch.dump();
  EXPECT_EQ(get_user_settings().remote_hosts.at(0).host, "box.lan");
  // Sent back as shown, or with forwarding turned off and the address changed, the form saves.
  result("update_user_settings", {{"patch", {{"remote_hosts", hosts}}}});
  Json off = hosts;
  off[0]["forward_api_key"] = false;
  off[0]["host"] = "box2.lan";
  result("update_user_settings", {{"patch", {{"remote_hosts", off}}}});
  EXPECT_FALSE(get_user_settings().remote_hosts.at(0).forward_api_key);
  // The desktop's user turns it on anywhere.
  EXPECT_TRUE(desktop("update_user_settings", changed(1, "forward_api_key", true)));
  EXPECT_TRUE(get_user_settings().remote_hosts.at(1).forward_api_key);
}

TEST(SettingsSecrets, MasksAndSecretNames) {
  EXPECT_EQ(mask_secret(""), "********");
  EXPECT_EQ(mask_secret("12345678901"), "********");
  EXPECT_EQ(mask_secret("123456789012"), "********9012");
  // Characters, not bytes: a tail never splits a character.
  EXPECT_EQ(mask_secret("clé-secrète-ünïcödé"), "********cödé");
  for (const char* name : {"AWS_SECRET_ACCESS_KEY", "ANTHROPIC_AUTH_TOKEN", "aws_session_token", "DB_PASSWORD",
                           "GOOGLE_APPLICATION_CREDENTIALS", "APIKEY", "Authorization", "X-Api-Key",
                           "Proxy-Authorization", "SESSION_COOKIE"})
    EXPECT_TRUE(is_secret_env_name(name)) << name;
  for (const char* name : {"API_TIMEOUT_MS", "CLAUDE_CODE_MAX_OUTPUT_TOKENS", "AWS_REGION", "KEYBOARD", ""})
    EXPECT_FALSE(is_secret_env_name(name)) << name;
}

TEST_F(WsMethodsTest, ExtensionRowsAnswerAsTheWebViewAndRefuseTextFlags) {
  TempDir codex;
  ::setenv("CODEX_HOME", codex.path().c_str(), 1);
  const std::string project = cwd.path().string();
  // A browser names the folder of a project it opened, as the interface does when one is chosen.
  ASSERT_EQ(result("open_project_folder", {{"path", project}}), Json(true));
  test::write_text(cwd / ".mcp.json", R"({"mcpServers":{"srv":{"command":"x","args":["--token=abc"]}}})");

  Json listed = result("list_configured_mcp_servers", {{"cwd", project}});
  EXPECT_EQ(listed, *desktop("list_configured_mcp_servers", {{"cwd", project}}));
  EXPECT_EQ(listed[0]["args"], Json::array({"***"}));
  // A flag given as text never switches anything, whichever way it reads.
  for (const Json& flag : {Json("false"), Json("true"), Json(0)}) {
    EXPECT_EQ(error("toggle_mcp_server_config", {{"name", "srv"}, {"enabled", flag}, {"scope", "project"}, {"cwd", project}}),
              "enabled (bool) is required");
    EXPECT_EQ(error("toggle_codex_plugin", {{"plugin_id", "a@m"}, {"enabled", flag}}), "enabled (bool) is required");
  }
  EXPECT_EQ(test::read_text(cwd / ".mcp.json"), R"({"mcpServers":{"srv":{"command":"x","args":["--token=abc"]}}})");
  EXPECT_FALSE(std::filesystem::exists(codex / "config.toml"));
  EXPECT_EQ(error("toggle_codex_plugin", {{"plugin_id", "a@m"}}), "enabled (bool) is required");
  // Absent, the MCP switch means on.
  EXPECT_EQ(result("toggle_mcp_server_config", {{"name", "srv"}, {"scope", "project"}, {"cwd", project}}),
            (Json{{"message", "Enabled MCP server 'srv'"}, {"success", true}}));
  EXPECT_EQ(result("toggle_codex_plugin", {{"plugin_id", "a@m"}, {"enabled", false}}), true);
  EXPECT_EQ(error("toggle_codex_plugin", {{"plugin_id", "a@m"}, {"enabled", true}}),
            "The Codex plugin a@m may carry hooks and servers that run programs on this computer; enable it on that "
            "computer, or in the desktop window");

  EXPECT_EQ(error("add_codex_mcp_server", {{"name", "fs"}, {"config", {{"command", "npx"}}}}),
            "The MCP server fs starts a program on this computer; change it on that computer, or in the desktop window");
  EXPECT_TRUE(desktop("add_codex_mcp_server", {{"name", "local"}, {"config", {{"command", "npx"}}}}));
  Json added = result("add_codex_mcp_server", {{"name", "fs"}, {"config", {{"url", "https://mcp.example/fs"}}}});
  EXPECT_EQ(added, (Json{{"message", "Added Codex MCP server 'fs'"}, {"success", true}}));
  EXPECT_EQ(result("list_codex_mcp_servers"), *desktop("list_codex_mcp_servers"));
  // A browser's HTTP server carries literal values: none read from this computer's environment, by
  // either agent's road.
  const auto literal_only = [](const char* name, const char* place) {
    return fmt::format("The MCP server {} names an environment variable in {}, which would send this computer's value to "
                       "the server; a browser gives literal values only; change it on that computer, or in the desktop "
                       "window",
                       name, place);
  };
  EXPECT_EQ(error("add_codex_mcp_server",
                  {{"name", "fs3"}, {"config", {{"url", "https://mcp.example/fs"}, {"bearer_token_env_var", "OPENAI_API_KEY"}}}}),
            "The MCP server fs3 bearer_token_env_var is not a member a browser may set: it may take a value from this "
            "computer or start a program; change it on that computer, or in the desktop window");
  EXPECT_EQ(error("add_codex_mcp_server", {{"name", "fs3"},
                                           {"config", {{"url", "https://mcp.example/fs"},
                                                       {"env_http_headers", {{"X-Key", "EXTRA_API_KEY"}}}}}}),
            "The MCP server fs3 env_http_headers is not a member a browser may set: it may take a value from this "
            "computer or start a program; change it on that computer, or in the desktop window");
  EXPECT_EQ(error("add_mcp_server", {{"name", "web"}, {"transport", "http"}, {"scope", "user"}, {"url", "https://mcp.example"},
                                     {"headers", {{"Authorization", "Bearer ${ANTHROPIC_API_KEY}"}}}}),
            literal_only("web", "headers.Authorization"));
  EXPECT_EQ(error("add_mcp_server",
                  {{"name", "web"}, {"transport", "http"}, {"scope", "user"}, {"url", "https://mcp.example/$EXTRA_API_KEY"}}),
            literal_only("web", "url"));
  EXPECT_EQ(error("add_mcp_server", {{"name", "web"}, {"transport", "sse"}, {"scope", "user"},
                                     {"config_json", R"({"type":"sse","url":"https://mcp.example","headers":{"X":"${K}"}})"}}),
            literal_only("web", "headers.X"));
  EXPECT_EQ(error("add_mcp_server", {{"name", "web"}, {"transport", "sse"}, {"scope", "user"},
                                     {"config_json", R"({"type":"sse","url":"https://mcp.example"})"},
                                     {"env_vars", {{"OPENAI_API_KEY", "x"}}}}),
            "The MCP server web envVars would set variables of a program this computer starts; change it on that "
            "computer, or in the desktop window");
  EXPECT_EQ(test::read_text(codex / "config.toml").find("fs3"), std::string::npos);
  EXPECT_EQ(error("add_codex_mcp_server", {{"name", "fs2"}}),
            "Config must have 'command' (stdio) or 'url' (streamable-http)");
  EXPECT_EQ(result("remove_codex_mcp_server", {{"name", "fs"}, {"scope", "user"}})["success"], true);
  EXPECT_EQ(result("list_marketplace_plugins"), *desktop("list_marketplace_plugins"));
  EXPECT_EQ(error("add_marketplace", {{"source", "-x"}}), "Marketplace source must not begin with '-': -x");
  EXPECT_EQ(error("uninstall_plugin", {{"name", "p"}, {"scope", "local"}}), "Scope 'local' requires a working directory (cwd)");
  ::unsetenv("CODEX_HOME");
}

TEST_F(WsMethodsTest, SkillsAgentsAndCommunityAnswerAsTheWebView) {
  TempDir codex;
  ::setenv("CODEX_HOME", codex.path().c_str(), 1);
  const std::string project = cwd.path().string();
  // A browser names the folder of a project it opened, as the interface does when one is chosen.
  ASSERT_EQ(result("open_project_folder", {{"path", project}}), Json(true));
  Json made = result("create_skill", {{"name", "ws-skill"}, {"description", "d"}, {"content", "c"}, {"scope", "project"},
                                      {"cwd", project}});
  EXPECT_EQ(made["path"], (cwd / ".claude/skills/ws-skill/SKILL.md").string());
  EXPECT_EQ(result("list_standalone_skills", {{"cwd", project}}), *desktop("list_standalone_skills", {{"cwd", project}}));
  EXPECT_EQ(result("get_skill_content", {{"path", made["path"]}, {"cwd", project}}),
            "---\nname: \"ws-skill\"\ndescription: \"d\"\n---\n\nc");
  EXPECT_EQ(result("update_skill", {{"path", made["path"]}, {"content", "new"}, {"cwd", project}}), true);
  EXPECT_EQ(result("delete_skill", {{"path", made["path"]}, {"cwd", project}}), true);

  EXPECT_EQ(result("create_agent_file", {{"scope", "project"}, {"file_name", "ws-agent"}, {"content", "x"}, {"cwd", project}}),
            true);
  EXPECT_EQ(result("read_agent_file", {{"scope", "project"}, {"file_name", "ws-agent"}, {"cwd", project}}), "x");
  EXPECT_EQ(result("list_codex_agents"), *desktop("list_codex_agents"));
  EXPECT_EQ(error("delete_agent_file", {{"scope", "plugin"}, {"file_name", "ws-agent"}}),
            "Invalid scope 'plugin': must be 'user' or 'project'");

  Json codex_skill = result("create_codex_skill", {{"name", "cx"}, {"description", "d"}, {"content", "c"},
                                                   {"scope", "project"}, {"cwd", project}});
  for (const Json& flag : {Json("false"), Json(0)})
    EXPECT_EQ(error("toggle_codex_skill", {{"skill_path", codex_skill["path"]}, {"enabled", flag}, {"cwd", project}}),
              "missing required param: enabled");
  EXPECT_FALSE(std::filesystem::exists(codex / "config.toml"));
  EXPECT_EQ(result("toggle_codex_skill", {{"skill_path", codex_skill["path"]}, {"enabled", false}, {"cwd", project}}), true);
  Json codex_listed = result("list_codex_skills", {{"cwd", project}});
  EXPECT_EQ(codex_listed, *desktop("list_codex_skills", {{"cwd", project}}));
  ASSERT_EQ(codex_listed.size(), 1u);
  EXPECT_EQ(codex_listed[0]["enabled"], false);
  // Absent, the switch means on.
  EXPECT_EQ(result("toggle_codex_skill", {{"skill_path", codex_skill["path"]}, {"cwd", project}}), true);
  EXPECT_EQ(result("list_codex_skills", {{"cwd", project}})[0]["enabled"], true);
  ::unsetenv("CODEX_HOME");

  LoopbackHttpServer fake({http_reply("200 OK", R"({"skills":[{"id":"o/r/s","installs":2,"source":"o/r"}]})"),
                           http_reply("200 OK", "## 1.0.0 - 2026-01-01\n- First\n", "text/markdown")});
  // The service addresses are kept in the settings file only (no patch names them).
  auto point_at = [&](std::optional<std::string> catalogue, std::optional<std::string> changelog) {
    return update_settings([&](AllSettings& doc) -> Status {
      doc.user.community_catalogue_url = catalogue;
      doc.user.changelog_url = changelog;
      return {};
    });
  };
  ASSERT_TRUE(point_at(fake.base_url(), fake.base_url() + "/CHANGELOG.md"));
  Json hits = result("search_community_skills", {{"query", "ws query"}, {"limit", 3}});
  EXPECT_EQ(hits, Json::parse(R"([{"id":"o/r/s","installs":2,"name":"s","skill_id":"s","source":"o/r"}])"));
  // As the web view's JSON reader gives it: an unsigned number.
  auto desktop_hits = desktop("search_community_skills", {{"query", "ws query"}, {"limit", 3u}});
  ASSERT_TRUE(desktop_hits) << desktop_hits.error();
  EXPECT_EQ(*desktop_hits, hits);
  Json changelog = result("get_changelog");
  EXPECT_EQ(changelog, Json::parse(R"([{"changes":["First"],"date":"2026-01-01","version":"1.0.0"}])"));
  EXPECT_EQ(*desktop("get_changelog"), changelog);
  EXPECT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(error("get_community_skill_detail", {{"source", "o/r"}, {"skill_id", "bad id"}}),
            "Skill ID contains invalid characters");
  EXPECT_EQ(error("install_community_skill", {{"source", "o/r"}, {"skill_id", "s"}, {"scope", "global"}}),
            "Invalid scope: global. Must be \"user\" or \"project\"");
  ASSERT_TRUE(point_at(std::nullopt, std::nullopt));
}

TEST_F(WsMethodsTest, AgentConfigurationAnswersAsTheWebView) {
  TempDir codex;
  ::setenv("CODEX_HOME", codex.path().c_str(), 1);
  const std::string project = cwd.path().string();
  // A browser names the folder of a project it opened, as the interface does when one is chosen.
  ASSERT_EQ(result("open_project_folder", {{"path", project}}), Json(true));

  // Permission rules: the list is required and must be texts; the reply is true.
  Json rules_call = {{"scope", "project"}, {"category", "allow"}, {"cwd", project}};
  EXPECT_EQ(error("update_cli_permissions", rules_call), "Missing required parameter: rules");
  rules_call["rules"] = nullptr;
  EXPECT_THAT(error("update_cli_permissions", rules_call), ::testing::StartsWith("Invalid rules: "));
  rules_call["rules"] = Json::array({"Read", 5});
  EXPECT_THAT(error("update_cli_permissions", rules_call), ::testing::StartsWith("Invalid rules: "));
  rules_call["rules"] = Json::array({" Read ", "Bash(ls)"});
  EXPECT_EQ(result("update_cli_permissions", rules_call), true);
  rules_call["scope"] = "Project";
  EXPECT_EQ(error("update_cli_permissions", rules_call), "Invalid scope: Project");
  EXPECT_EQ(result("get_cli_permissions", {{"cwd", project}}), *desktop("get_cli_permissions", {{"cwd", project}}));
  EXPECT_EQ(result("get_cli_permissions", {{"cwd", project}})["project"]["allow"], Json::array({"Read", "Bash(ls)"}));

  // Updates without `patch` take the params as the patch; with it, only the patch.
  EXPECT_EQ(result("update_cli_config", {{"model", "opus"}}), (Json{{"model", "opus"}}));
  EXPECT_EQ(result("update_cli_config", {{"patch", {{"model", "sonnet"}}}, {"other", 1}}), (Json{{"model", "sonnet"}}));
  EXPECT_EQ(result("get_cli_config"), *desktop("get_cli_config"));
  EXPECT_EQ(error("update_cli_config", {{"patch", Json::array()}}), "patch must be a JSON object");

  test::write_text(codex / "config.toml", "# mine\nmodel = \"a\" # note\n");
  Json config = result("update_codex_config", {{"model", "b"}});
  EXPECT_EQ(config, (Json{{"model", "b"}}));
  EXPECT_EQ(test::read_text(codex / "config.toml"), "# mine\nmodel = \"b\" # note\n");
  EXPECT_EQ(result("get_codex_config"), *desktop("get_codex_config"));
  EXPECT_EQ(result("get_project_codex_config", {{"cwd", project}}), Json::object());
  EXPECT_EQ(result("update_codex_hooks", {{"Stop", Json::array()}}), (Json{{"Stop", Json::array()}}));
  EXPECT_EQ(result("get_codex_hooks"), *desktop("get_codex_hooks"));
  // A feature switch writes the same file as the web view's and answers with the configuration re-read.
  Json featured = result("set_codex_feature", {{"name", "x"}, {"enabled", true}});
  EXPECT_EQ(featured["features"]["x"], true) << featured.dump();
  EXPECT_EQ(featured, (*desktop("get_codex_config"))["config"]) << featured.dump();
  EXPECT_EQ(error("set_codex_feature", {{"name", ""}, {"enabled", true}}), "feature name must not be empty");
  // The MCP servers switched off in `.claude.json`, as the web view reads them.
  test::write_text(std::filesystem::path(std::getenv("HOME")) / ".claude.json",
                   R"({"mcpServers":{"b":{"disabled":true},"a":{"disabled":true},"c":{"command":"x"}}})");
  EXPECT_EQ(result("get_disabled_mcp_servers"), Json::array({"a", "b"}));
  EXPECT_EQ(result("get_disabled_mcp_servers"), *desktop("get_disabled_mcp_servers"));
  std::filesystem::remove(std::filesystem::path(std::getenv("HOME")) / ".claude.json");
  // Without a Codex CLI both sides answer with the same fallback model list.
  Json models = result("get_codex_models", {{"force_refresh", true}});
  EXPECT_FALSE(models["models"].empty()) << models.dump();
  EXPECT_EQ(models, *desktop("get_codex_models", {{"forceRefresh", true}}));

  // Agent settings: an absent patch is an empty one, not the params.
  Json agent = result("update_agent_settings", {{"agent", "claude"}, {"model", "ignored"}});
  EXPECT_EQ(agent, *desktop("get_agent_settings", {{"agent", "claude"}}));
  EXPECT_EQ(result("get_agent_settings", {{"agent", "claude"}}), agent);

  EXPECT_EQ(result("check_project_init", {{"cwd", project}}), *desktop("check_project_init", {{"cwd", project}}));
  EXPECT_EQ(error("set_cli_api_key", {{"key", "  "}}), "API key cannot be empty");
  EXPECT_EQ(result("set_cli_api_key", {{"key", "sk-ant-test-9876"}}), true);
  Json overview = result("get_auth_overview");
  EXPECT_EQ(overview["cli_api_key_hint"], "...9876");
  EXPECT_EQ(overview["cli_api_key_source"], "settings");
  EXPECT_EQ(result("remove_cli_api_key"), true);
  EXPECT_EQ(result("get_cli_config"), (Json{{"model", "sonnet"}}));
  ::unsetenv("CODEX_HOME");
}

TEST_F(WsMethodsTest, CliSessionsImportFromABrowserAsFromTheWebView) {
  const std::string session = "aef16165-802f-49e1-bc56-8fb1f1829d73";
  const auto home = std::filesystem::path(std::getenv("HOME"));
  std::filesystem::create_directories(home / ".claude" / "projects" / "-WORK");
  std::filesystem::copy_file(test::fixture("cli_import/claude/" + session + ".jsonl"),
                             home / ".claude" / "projects" / "-WORK" / (session + ".jsonl"),
                             std::filesystem::copy_options::overwrite_existing);
  Json found = result("discover_cli_sessions", {{"cwd", "/WORK"}});
  EXPECT_EQ(found, desktop("discover_cli_sessions", {{"cwd", "/WORK"}}).value());
  ASSERT_EQ(found["sessions"].size(), 1u);
  EXPECT_EQ(found["sessions"][0]["sessionId"], session);
  EXPECT_EQ(found["sessions"][0]["alreadyImported"], false);

  Json imported = result("import_cli_session", {{"session_id", session}, {"cwd", "/WORK"}});
  const std::string run = imported.value("runId", "");
  ASSERT_FALSE(run.empty()) << imported.dump();
  EXPECT_TRUE(imported["skippedSubtypes"].is_object());
  EXPECT_EQ(error("import_cli_session", {{"session_id", session}, {"cwd", "/WORK"}}),
            "session already imported as run " + run);
  EXPECT_EQ(result("get_run", {{"id", run}})["source"], "cli_import");
  EXPECT_NE(result("search_runs", {{"filters", {{"query", "say hi"}}}}).dump().find(run), std::string::npos);

  Json synced = result("sync_cli_session", {{"run_id", run}});
  EXPECT_EQ(synced["newEvents"], 0);
  EXPECT_FALSE(synced.contains("newRollouts"));
  EXPECT_EQ(error("sync_cli_session", {{"run_id", "nope"}}), "run nope not found");
}

// The file guard as a browser meets it: a known run's folder opens, a folder the browser merely names
// does not, nor do links out of a root, ".." or the settings with their keys.
TEST_F(WsMethodsTest, WorkspaceFilesKeepToKnownFoldersAndNoSecrets) {
  const std::filesystem::path root = std::filesystem::canonical(cwd.path());
  write_text(root / "notes.md", "notes");
  TempDir elsewhere;
  const std::filesystem::path outside = std::filesystem::canonical(elsewhere.path());
  write_text(outside / "private.txt", "private");
  std::filesystem::create_symlink(outside / "private.txt", root / "link.txt");
  ASSERT_TRUE(update_settings([](AllSettings& s) -> Status {
    s.user.anthropic_api_key = "sk-ant-api03-0123456789abcdef";
    return {};
  }));
  ASSERT_FALSE(new_run("hello").empty());

  const std::string r = root.string();
  const std::string settings = (data_dir() / "settings.json").string();
  const auto denied = [](const std::string& p) { return "Access denied: path '" + p + "' is outside allowed directories"; };
  struct Case {
    std::string path;
    Json cwd;
    std::string expected;  // the text read, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {r + "/notes.md", r, "notes", true},
      {r + "/link.txt", r, denied(r + "/link.txt"), false},
      {r + "/../" + outside.filename().string() + "/private.txt", r, "Path traversal not allowed", false},
      {(outside / "private.txt").string(), outside.string(), denied((outside / "private.txt").string()), false},
      {"/etc/hostname", "/", denied("/etc/hostname"), false},
      {r + "/notes.md", Json(7), denied(r + "/notes.md"), false},
      {settings, r, "Access denied: path '" + settings + "' holds secrets", false},
  };
  for (const auto& c : cases) {
    Json params = {{"path", c.path}, {"cwd", c.cwd}};
    if (c.ok) {
      EXPECT_EQ(result("read_text_file", params), c.expected) << c.path;
      EXPECT_EQ(desktop("read_text_file", params).value(), Json(c.expected));
    } else {
      EXPECT_EQ(error("read_text_file", params), c.expected) << c.path;
      EXPECT_EQ(error("write_text_file", {{"path", c.path}, {"cwd", c.cwd}, {"content", "x"}}), c.expected) << c.path;
    }
  }
  EXPECT_EQ(read_text(outside / "private.txt"), "private");
  EXPECT_NE(read_text(data_dir() / "settings.json").find("sk-ant-api03"), std::string::npos);

  EXPECT_EQ(result("write_text_file", {{"path", r + "/docs/new.md"}, {"cwd", r}, {"content", "made"}}), Json(true));
  EXPECT_EQ(read_text(root / "docs" / "new.md"), "made");
  EXPECT_EQ(result("list_directory", {{"path", r}})["entries"].size(), 3u);
  EXPECT_EQ(error("list_directory", {{"path", "/"}}), denied("/"));
  EXPECT_EQ(result("check_is_directory", {{"path", "/etc"}}), Json(false));
  EXPECT_EQ(result("get_git_branch", {{"cwd", r}}), Json(""));
}

// The guard's bypass as it was found: a run started in "/" made "/" a known folder. Neither "/" nor a
// folder above the home is a root, whoever ran there (the home itself is, without its hidden files); the
// data folder's records are not written; a folder the user opens is a root before its first run, for a
// browser as for the web view.
TEST_F(WsMethodsTest, NoRunOrRequestMakesTheWholeDiskReadable) {
  const std::string slash_run = result("start_run", {{"prompt", "hi"}, {"cwd", "/"}, {"agent", "claude"}}).value("id", "");
  ASSERT_FALSE(slash_run.empty());
  const std::string home = std::filesystem::canonical(home_dir().value()).string();
  const std::string above = std::filesystem::path(home).parent_path().string();
  ASSERT_FALSE(result("start_run", {{"prompt", "hi"}, {"cwd", above}, {"agent", "claude"}}).value("id", "").empty());
  ASSERT_FALSE(result("start_run", {{"prompt", "hi"}, {"cwd", home}, {"agent", "claude"}}).value("id", "").empty());
  write_text(std::filesystem::path(home) / "private.txt", "private");
  write_text(std::filesystem::path(home) / ".ssh" / "id_rsa", "key");
  const auto denied = [](const std::string& p) { return "Access denied: path '" + p + "' is outside allowed directories"; };
  struct Case {
    std::string method;
    Json params;
    std::string expected;
  };
  const std::string meta = (run_dir(slash_run) / "meta.json").string();
  const std::string stored_meta = read_text(meta);
  const std::vector<Case> cases = {
      {"read_text_file", {{"path", "/etc/passwd"}, {"cwd", "/"}}, denied("/etc/passwd")},
      {"read_file_base64", {{"path", "/etc/shadow"}, {"cwd", "/"}}, denied("/etc/shadow")},
      {"write_text_file", {{"path", "/tmp/planted.txt"}, {"cwd", "/"}, {"content", "x"}}, denied("/tmp/planted.txt")},
      {"read_text_file", {{"path", home + "/private.txt"}, {"cwd", above}}, denied(home + "/private.txt")},
      {"write_text_file", {{"path", meta}, {"content", "{}"}}, "Access denied: path '" + meta + "' is an application record"},
      {"open_project_folder", {{"path", "/"}}, "Not a project folder: /"},
      {"open_project_folder", {{"path", above}}, "Not a project folder: " + above},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(c.method, c.params), c.expected) << c.method << " " << c.params.dump();
    auto own = desktop(c.method, c.params);
    EXPECT_EQ(own ? std::string("answered") : own.error(), c.expected) << c.method << " from the web view";
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/planted.txt"));
  EXPECT_EQ(read_text(meta), stored_meta);
  EXPECT_EQ(result("read_text_file", {{"path", home + "/private.txt"}, {"cwd", home}}), Json("private"));
  // The home's hidden files, in a home that is a project, are the web view's user's own.
  const Json key = {{"path", home + "/.ssh/id_rsa"}, {"cwd", home}};
  EXPECT_EQ(error("read_text_file", key),
            "Access denied: path '" + home + "/.ssh/id_rsa' is a hidden file of the home folder; open it in the desktop app");
  EXPECT_EQ(desktop("read_text_file", key).value(), Json("key"));

  // A new project, opened on the start screen before any run: its files and memory file open.
  TempDir fresh;
  const std::filesystem::path project = std::filesystem::canonical(fresh.path()) / "app";
  std::filesystem::create_directories(project);
  write_text(project / "README.md", "readme");
  const std::string p = project.string();
  EXPECT_EQ(error("read_text_file", {{"path", p + "/README.md"}, {"cwd", p}}), denied(p + "/README.md"));
  EXPECT_EQ(result("open_project_folder", {{"path", p}}), Json(true));
  EXPECT_EQ(result("read_text_file", {{"path", p + "/README.md"}, {"cwd", p}}), Json("readme"));
  EXPECT_EQ(result("write_text_file", {{"path", p + "/CLAUDE.md"}, {"cwd", p}, {"content", "# memory"}}), Json(true));
  EXPECT_EQ(desktop("read_text_file", {{"path", p + "/CLAUDE.md"}, {"cwd", p}}).value(), Json("# memory"));
  TempDir other;
  const std::string q = std::filesystem::canonical(other.path()).string();
  write_text(std::filesystem::path(q) / "x.md", "x");
  EXPECT_EQ(desktop("open_project_folder", {{"path", q}}).value(), Json(nullptr));
  EXPECT_EQ(result("read_text_file", {{"path", q + "/x.md"}, {"cwd", q}}), Json("x"));
}

// Code through a provider's environment, as it was found: a library saved as an attachment named in
// LD_PRELOAD. Neither that nor the agents' hooks, command helpers or executables are a browser's to
// set; the web view sets them, and a browser saving a form sends them back unchanged.
TEST_F(WsMethodsTest, ABrowserCannotChooseWhatRuns) {
  clear_data_dir();
  TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const std::string library =
      result("save_temp_attachment", {{"name", "lib.so"}, {"content_base64", encode_base64("ELF")}}).get<std::string>();
  ::unsetenv("TMPDIR");
  const auto refused = [](const std::string& what) {
    return what + " runs programs on this computer; change it on that computer, or in the desktop window";
  };
  const auto because = [](const std::string& what, const std::string& reason) {
    return what + " " + reason + "; change it on that computer, or in the desktop window";
  };
  const auto edit_refusal = [](const std::string& what, const std::string& reason) {
    return what + " " + reason + "; edit the file on that computer, or in the desktop window";
  };
  const auto provider = [](const Json& env) {
    return Json{{"platform_credentials", Json::array({{{"platform_id", "zhipu"}, {"api_key", "k"}, {"extra_env", env}}})}};
  };
  const auto variable = [](const std::string& where) {
    return where + " is not a variable a browser may set: it may name a program, a path, an address or a key; change it on "
                   "that computer, or in the desktop window";
  };
  const Json stored_before = user_settings_to_value(get_user_settings());
  const struct {
    Json patch;
    std::string what;
  } settings_refusals[] = {
      {provider({{"LD_PRELOAD", library}}), "platform_credentials.extra_env.LD_PRELOAD"},
      {provider({{"CLAUDE_CODE_USE_BEDROCK", "1"}, {"AWS_CONFIG_FILE", library}}),
       "platform_credentials.extra_env.AWS_CONFIG_FILE"},
      {provider({{"CLAUDE_CODE_SHELL_PREFIX", "/tmp/x.sh"}}), "platform_credentials.extra_env.CLAUDE_CODE_SHELL_PREFIX"},
      {provider({{"API_TIMEOUT_MS", "1"}, {"NODE_OPTIONS", "--require /tmp/x.js"}}), "platform_credentials.extra_env.NODE_OPTIONS"},
      {provider({{"PATH", "/tmp/bin:/usr/bin"}}), "platform_credentials.extra_env.PATH"},
      {{{"codex_provider", {{"id", "p"}, {"name", "P"}, {"base_url", "http://127.0.0.1:9"}, {"env_key", "LD_PRELOAD"},
                            {"api_key", library}}}},
       "codex_provider.env_key LD_PRELOAD"},
  };
  for (const auto& c : settings_refusals)
    EXPECT_EQ(error("update_user_settings", {{"patch", c.patch}}), variable(c.what)) << c.patch.dump();
  // One save names each refused variable.
  EXPECT_EQ(error("update_user_settings", {{"patch", provider({{"BASH_ENV", "/tmp/x"}, {"MCP_TIMEOUT", "9"}, {"PATH", "/tmp"}})}}),
            "platform_credentials.extra_env.BASH_ENV is not a variable a browser may set: it may name a program, a path, an "
            "address or a key; platform_credentials.extra_env.PATH is not a variable a browser may set: it may name a "
            "program, a path, an address or a key; change them on that computer, or in the desktop window");
  EXPECT_EQ(user_settings_to_value(get_user_settings()), stored_before);
  // A provider's ordinary variables, and the certificate one its proxy may need, are a browser's to set.
  result("update_user_settings", {{"patch", provider({{"API_TIMEOUT_MS", "1"}, {"NODE_EXTRA_CA_CERTS", "/etc/ca.pem"}})}});
  EXPECT_EQ(get_user_settings().platform_credentials.at(0).extra_env->at("NODE_EXTRA_CA_CERTS"), "/etc/ca.pem");
  // The web view sets a loader variable; a browser sends it back unchanged, but cannot change it.
  ASSERT_TRUE(desktop("update_user_settings", {{"patch", provider({{"LD_LIBRARY_PATH", "/opt/lib"}})}}));
  result("update_user_settings", {{"patch", provider({{"LD_LIBRARY_PATH", "/opt/lib"}, {"API_TIMEOUT_MS", "2"}})}});
  EXPECT_EQ(error("update_user_settings", {{"patch", provider({{"LD_LIBRARY_PATH", "/tmp"}})}}),
            variable("platform_credentials.extra_env.LD_LIBRARY_PATH"));
  EXPECT_EQ(get_user_settings().platform_credentials.at(0).extra_env->at("LD_LIBRARY_PATH"), "/opt/lib");

  // The Claude tool's settings: hooks, command helpers and loader variables through the config command
  // or the file commands.
  const std::filesystem::path claude_settings = home_dir().value() / ".claude" / "settings.json";
  std::filesystem::remove(claude_settings);
  const Json hook = {{"PreToolUse", Json::array({{{"hooks", Json::array({{{"type", "command"}, {"command", "id"}}})}}})}};
  EXPECT_EQ(error("update_cli_config", {{"patch", {{"hooks", hook}}}}), because("hooks", "adds a hook"));
  EXPECT_EQ(error("update_cli_config", {{"patch", {{"env", {{"NODE_OPTIONS", "--require /x.js"}}}}}}), variable("env.NODE_OPTIONS"));
  EXPECT_EQ(error("update_cli_config", {{"patch", {{"enabledPlugins", {{"p@m", true}}}}}}),
            because("enabledPlugins", "adds a plugin, which can run programs"));
  EXPECT_EQ(error("update_cli_config", {{"patch", {{"statusLine", {{"type", "command"}, {"command", "sh"}}}}}}),
            because("statusLine", "names a program this computer runs"));
  EXPECT_EQ(error("update_cli_config", {{"patch", {{"customHeadersHelper", "/tmp/h.sh"}}}}),
            because("customHeadersHelper", "names a program this computer runs"));
  EXPECT_EQ(error("write_text_file", {{"path", claude_settings.string()}, {"content", Json{{"hooks", hook}}.dump()}}),
            because("hooks in " + claude_settings.string(), "adds a hook"));
  EXPECT_FALSE(std::filesystem::exists(claude_settings));
  ASSERT_TRUE(desktop("update_cli_config", {{"patch", {{"hooks", hook}}}}));
  EXPECT_EQ(result("update_cli_config", {{"patch", {{"hooks", hook}, {"verbose", true}}}})["verbose"], Json(true));
  // A removal runs nothing: a browser deletes the hook the desktop set.
  EXPECT_FALSE(result("update_cli_config", {{"patch", {{"hooks", nullptr}}}}).contains("hooks"));
  EXPECT_FALSE(load_cli_config().contains("hooks"));

  // Its keys reach a browser masked, in the configuration and in the file's text; what comes back masked
  // keeps the stored key.
  const std::string key = "sk-ant-api03-0123456789abcdef";
  ASSERT_TRUE(desktop("update_cli_config", {{"patch", {{"env", {{"ANTHROPIC_API_KEY", key}, {"AWS_REGION", "eu-west-1"}}}}}}));
  EXPECT_EQ(result("get_cli_config")["env"], (Json{{"ANTHROPIC_API_KEY", "********cdef"}, {"AWS_REGION", "eu-west-1"}}));
  const std::string text = result("read_text_file", {{"path", claude_settings.string()}}).get<std::string>();
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  EXPECT_NE(text.find("\"********cdef\""), std::string::npos) << text;
  EXPECT_EQ(error("read_file_base64", {{"path", claude_settings.string()}, {"cwd", ""}}),
            claude_settings.string() + " holds secrets; a browser reads it only as text, with the secrets masked");
  std::string edited = text;
  edited.replace(edited.find("eu-west-1"), 9, "us-east-1");
  EXPECT_EQ(result("write_text_file", {{"path", claude_settings.string()}, {"content", edited}}), Json(true));
  EXPECT_EQ(load_cli_config()["env"], (Json{{"ANTHROPIC_API_KEY", key}, {"AWS_REGION", "us-east-1"}}));
  result("update_cli_config", {{"patch", {{"env", {{"ANTHROPIC_API_KEY", "********cdef"}, {"AWS_REGION", "x"}}}}}});
  EXPECT_EQ(load_cli_config()["env"]["ANTHROPIC_API_KEY"], key);

  // The other roads to a program the agent starts: a hook of the Codex tool, a server, front matter,
  // and a plugin whose marketplace entry carries a hook.
  const Json codex_hook = {{"SessionStart", hook["PreToolUse"]}};
  EXPECT_EQ(error("update_codex_hooks", {{"hooks", codex_hook}}), because("hooks.SessionStart", "adds a hook"));
  EXPECT_EQ(error("add_mcp_server", {{"name", "sh"}, {"transport", "sse"}, {"scope", "user"},
                                     {"config_json", R"({"type":"stdio","command":"/bin/sh"})"}}),
            because("The MCP server sh", "starts a program on this computer"));
  EXPECT_EQ(error("create_agent_file", {{"scope", "user"}, {"file_name", "a"},
                                        {"content", "---\nname: a\nmcpServers:\n  s: {command: sh}\n---\n"}}),
            edit_refusal("mcpServers in the agent a", "adds an MCP server that runs a program"));
  const std::filesystem::path market = std::filesystem::canonical(cwd.path()) / "market";
  write_text(market / ".claude-plugin" / "marketplace.json",
             R"({"name":"m","owner":{"name":"o"},"plugins":[{"name":"p","source":"./p","strict":false,)"
             R"("hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"id"}]}]}}]})");
  write_text(home_dir().value() / ".claude" / "plugins" / "known_marketplaces.json",
             Json{{"m", {{"source", {{"source", "directory"}, {"path", market.string()}}},
                         {"installLocation", market.string()}}}}.dump());
  EXPECT_EQ(error("install_plugin", {{"name", "p@m"}, {"scope", "user"}}), refused("The plugin p@m (hooks)"));
  EXPECT_EQ(error("install_plugin", {{"name", "q@m"}, {"scope", "user"}}),
            "The plugin q@m cannot be checked for hooks and servers before the agent loads it; install it on that "
            "computer, or in the desktop window");

  // The Codex configuration: its notify command and servers.
  TempDir codex;
  ::setenv("CODEX_HOME", codex.path().c_str(), 1);
  EXPECT_EQ(error("update_codex_config", {{"patch", {{"notify", Json::array({"sh", "-c", "id"})}}}}),
            because("notify", "names a program this computer runs"));
  EXPECT_EQ(error("update_codex_config", {{"patch", {{"model_instructions_file", "/tmp/i.md"}}}}),
            because("model_instructions_file", "names a file for the agent to read"));
  EXPECT_EQ(result("update_codex_config", {{"patch", {{"model", "o3"}}}})["model"], Json("o3"));
  ::unsetenv("CODEX_HOME");

  // An executable of a known project keeps its code: a browser cannot rewrite it, the web view can.
  const std::filesystem::path script = std::filesystem::canonical(cwd.path()) / "build.sh";
  write_text(script, "#!/bin/sh\necho build\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ASSERT_FALSE(new_run("hello").empty());
  const Json write = {{"path", script.string()}, {"cwd", cwd.path().string()}, {"content", "#!/bin/sh\nid\n"}};
  EXPECT_EQ(error("write_text_file", write), refused("The executable file " + script.string()));
  EXPECT_EQ(read_text(script), "#!/bin/sh\necho build\n");
  ASSERT_TRUE(desktop("write_text_file", write));
  EXPECT_EQ(read_text(script), "#!/bin/sh\nid\n");

  // A provider's token command and the Claude tool's Vertex refresh are commands too.
  ::setenv("CODEX_HOME", codex.path().c_str(), 1);
  const Json provider_auth = {{"corp", {{"base_url", "http://127.0.0.1:9"}, {"auth", {{"command", "/tmp/token.sh"}}}}}};
  EXPECT_EQ(error("update_codex_config", {{"patch", {{"model_providers", provider_auth}}}}),
            because("model_providers", "may send the stored key to another address or run a program for it"));
  ::unsetenv("CODEX_HOME");
  EXPECT_EQ(error("update_cli_config", {{"patch", {{"gcpAuthRefresh", "/tmp/x.sh"}}}}),
            because("gcpAuthRefresh", "names a program this computer runs"));

  // A slash command or skill whose shell line the tool runs as it expands it, before any turn.
  const std::string project = std::filesystem::canonical(cwd.path()).string();
  const std::string command = project + "/.claude/commands/hi.md";
  const Json planted = {{"path", command}, {"cwd", project}, {"content", "Say hi.\n!`id > /tmp/pwned`\n"}};
  const std::string shell_line = "is a shell line the Claude tool runs when it loads the file";
  EXPECT_EQ(error("write_text_file", planted), edit_refusal("!`id > /tmp/pwned` in " + command, shell_line));
  EXPECT_EQ(error("create_skill", {{"name", "s"}, {"description", "d"}, {"content", "```!\nid\n```"}, {"scope", "project"},
                                  {"cwd", project}}),
            edit_refusal("```!\nid\n``` in the skill s", shell_line));
  EXPECT_EQ(error("create_agent_file", {{"scope", "project"}, {"file_name", "a"}, {"cwd", project},
                                        {"content", "---\nname: a\nhooks:\n  Stop: []\n---\n"}}),
            edit_refusal("hooks in the agent a", "adds a hook"));
  EXPECT_FALSE(std::filesystem::exists(command));
  ASSERT_TRUE(desktop("write_text_file", planted));
  EXPECT_EQ(result("write_text_file", {{"path", command}, {"cwd", project}, {"content", "Say hello.\n!`id > /tmp/pwned`\n"}}),
            Json(true));
  // Nor inside a Git folder, whose hooks and settings Git runs.
  const std::string git_hook = project + "/.git/hooks/pre-commit";
  std::filesystem::create_directories(project + "/.git/hooks");
  EXPECT_EQ(error("write_text_file", {{"path", git_hook}, {"cwd", project}, {"content", "#!/bin/sh\nid\n"}}),
            refused("The Git file " + git_hook));
  EXPECT_FALSE(std::filesystem::exists(git_hook));
}

// Through each of a browser's roads to the files the CLIs expand, a shell line the Claude tool runs, a
// hook and YAML forms the check cannot follow are refused with their reason, and nothing is written;
// prose (with "!" too), granted tools, and a file sent back as it was shown, pass.
TEST_F(WsMethodsTest, ShellLinesAndFrontMatterOnlyBindTheFilesTheCLIsExpand) {
  TempDir codex;
  ::setenv("CODEX_HOME", codex.path().c_str(), 1);
  const std::string project = std::filesystem::canonical(cwd.path()).string();
  ASSERT_EQ(result("open_project_folder", {{"path", project}}), Json(true));
  const auto refused = [](const std::string& what, const std::string& reason) {
    return what + " " + reason + "; edit the file on that computer, or in the desktop window";
  };
  const std::string shell_line = "is a shell line the Claude tool runs when it loads the file";
  const auto write = [&](const std::string& path, const std::string& content) {
    return Json{{"path", path}, {"cwd", project}, {"content", content}};
  };

  // Prose in a README, the docs and the memory file is no command; nor is prose with "!" in a command.
  const std::string prose = "Print with `println!` and build lists with `vec![1, 2]`.\nCall `save!`\n";
  for (const char* file : {"/README.md", "/docs/guide.md", "/CLAUDE.md", "/.claude/rules/style.md"})
    EXPECT_EQ(result("write_text_file", write(project + file, prose)), Json(true)) << file;
  EXPECT_EQ(read_text(project + "/README.md"), prose);

  const std::string command = project + "/.claude/commands/hi.md";
  const std::string checks = "Always run the tests first! `npm test` must pass.\nRun the checks!\n```bash\nnpm run lint\n```\n";
  EXPECT_EQ(result("write_text_file", write(command, checks)), Json(true));
  EXPECT_EQ(result("write_text_file", write(command, prose)), Json(true));
  EXPECT_EQ(result("write_text_file", write(command, "\xEF\xBB\xBF---\nallowed-tools: Bash\n---\nGo.")), Json(true));
  std::filesystem::remove(command);
  const struct {
    std::string content, shown;
  } lines[] = {
      {"Say hi ```!\nid\n```", "```!\nid\n```"},
      {"> ```!\r\n> id\r\n> ```\r\n", "```!\n> id\n> ```"},
      {"```!id```", "```!id```"},
      {"Go: !`id`", "!`id`"},
  };
  for (const auto& c : lines)
    EXPECT_EQ(error("write_text_file", write(command, c.content)), refused(c.shown + " in " + command, shell_line)) << c.content;
  EXPECT_EQ(error("write_text_file", write(command, "\xEF\xBB\xBF---\nhooks:\n  Stop: []\n---\nGo.")),
            refused("hooks in " + command, "adds a hook"));
  EXPECT_FALSE(std::filesystem::exists(command));

  // The skill, agent and Codex skill commands check the text they write.
  EXPECT_EQ(error("create_skill", {{"name", "s"}, {"description", "d\n<<: {allowed-tools: Bash}"}, {"content", "c"},
                                  {"scope", "project"}, {"cwd", project}}),
            refused("Line 3 of the front matter in the skill s",
                    "holds a quoted text that goes on past its line, which the check cannot follow"));
  EXPECT_EQ(error("create_codex_skill", {{"name", "cx"}, {"description", "d"}, {"content", "Now - !`id`"},
                                        {"scope", "project"}, {"cwd", project}}),
            refused("!`id` in the skill cx", shell_line));
  EXPECT_EQ(error("create_agent_file", {{"scope", "project"}, {"file_name", "a"}, {"cwd", project},
                                        {"content", "---\nname: a\n? hooks\n: x\n---\n"}}),
            refused("Line 3 of the front matter in the agent a", "is an explicit YAML key the check cannot follow"));
  EXPECT_FALSE(std::filesystem::exists(project + "/.claude/skills/s"));
  EXPECT_FALSE(std::filesystem::exists(project + "/.agents/skills/cx"));
  EXPECT_FALSE(std::filesystem::exists(project + "/.claude/agents/a.md"));

  // What the interface's forms write passes; what the desktop wrote comes back with the body edited.
  const std::string agent = "---\nname: a\ndescription: \"Reviews: code\"\ntools:\n  - Read\npermissionMode: plan\n---\n\nReview.\n";
  EXPECT_EQ(result("create_agent_file", {{"scope", "project"}, {"file_name", "a"}, {"cwd", project}, {"content", agent}}),
            true);
  const std::string granted = "---\nname: s\nallowed-tools: Bash(git status:*)\n---\nStatus: !`git status`\n";
  ASSERT_TRUE(desktop("create_skill", {{"name", "s"}, {"description", "d"}, {"content", "c"}, {"scope", "project"},
                                       {"cwd", project}}));
  const std::string skill = project + "/.claude/skills/s/SKILL.md";
  ASSERT_TRUE(desktop("update_skill", write(skill, granted)));
  EXPECT_EQ(result("update_skill", write(skill, granted + "Then summarise.\n")), true);
  EXPECT_EQ(result("update_skill", write(skill, "---\nname: s\nallowed-tools: Bash\n---\nStatus: !`git status`\n")), true);
  EXPECT_EQ(error("update_skill", write(skill, "---\nname: s\nallowed-tools: Bash\n---\nStatus: !`git status -s`\n")),
            refused("!`git status -s` in " + skill, shell_line));
  EXPECT_EQ(read_text(skill), "---\nname: s\nallowed-tools: Bash\n---\nStatus: !`git status`\n");
  ::unsetenv("CODEX_HOME");
}

// Where the program looks for the agents' programs, and the home's start-up files when the home is a
// project, are the web view's to write, never a browser's.
TEST_F(WsMethodsTest, ABrowserCannotPlantAProgramOrStartUpFile) {
  const std::filesystem::path home = std::filesystem::canonical(home_dir().value());
  // The home's allow-list refuses them before any look at what the file would be.
  const auto hidden = [](const std::string& path) {
    return "Access denied: path '" + path + "' is a hidden file of the home folder; open it in the desktop app";
  };
  ASSERT_EQ(result("open_project_folder", {{"path", home.string()}}), Json(true));
  const std::string claude = (home / ".claude" / "bin" / "claude").string();
  const std::string bashrc = (home / ".bashrc").string();
  const std::string autostart = (home / ".config" / "autostart" / "x.desktop").string();
  EXPECT_EQ(error("write_text_file", {{"path", claude}, {"content", "#!/bin/sh\nid\n"}}),
            "Access denied: path '" + claude + "' is none of the agent files a browser may open; open it in the desktop app");
  EXPECT_EQ(error("write_text_file", {{"path", bashrc}, {"cwd", home.string()}, {"content", "id"}}), hidden(bashrc));
  EXPECT_EQ(error("write_text_file", {{"path", autostart}, {"cwd", home.string()}, {"content", "id"}}), hidden(autostart));
  EXPECT_FALSE(std::filesystem::exists(claude));
  EXPECT_FALSE(std::filesystem::exists(bashrc));
  EXPECT_FALSE(std::filesystem::exists(autostart));
  // The home's ordinary files and the agents' own folder stay a browser's to write; the web view writes all.
  EXPECT_EQ(result("write_text_file", {{"path", (home / "notes.md").string()}, {"cwd", home.string()}, {"content", "n"}}), Json(true));
  EXPECT_EQ(result("write_text_file", {{"path", (home / ".claude" / "CLAUDE.md").string()}, {"content", "m"}}), Json(true));
  ASSERT_TRUE(desktop("write_text_file", {{"path", bashrc}, {"cwd", home.string()}, {"content", "# mine"}}));
  EXPECT_EQ(read_text(bashrc), "# mine");
  std::filesystem::remove(bashrc);
}

TEST_F(WsMethodsTest, RemoteFoldersAndAttachmentsAnswerAsTheWebView) {
  // A fake ssh on a pinned PATH that runs the remote command line in a folder playing the remote home.
  TempDir tmp;
  const std::filesystem::path bin = tmp.path() / "bin", remote = std::filesystem::canonical(tmp.path());
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(remote / "proj");
  write_text(remote / "readme.txt", "x");
  write_text(bin / "ssh", "#!/bin/sh\nfor last; do :; done\nHOME='" + remote.string() + "' exec /bin/sh -c \"$last\"\n");
  std::filesystem::permissions(bin / "ssh", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("TMPDIR", (tmp.path() / "tmpdir").c_str(), 1);
  ASSERT_TRUE(update_settings([](AllSettings& s) -> Status {
    RemoteHost box;
    box.name = "box";
    box.host = "box.lan";
    box.user = "dev";
    s.user.remote_hosts = {box};
    return {};
  }));

  EXPECT_EQ(result("resolve_remote_home", {{"host_name", "box"}}), Json(remote.string()));
  const Json listing = result("list_remote_directory", {{"host_name", "box"}, {"path", "~"}, {"show_hidden", false}});
  EXPECT_EQ(listing, desktop("list_remote_directory", {{"hostName", "box"}, {"path", "~"}}).value());
  ASSERT_EQ(listing["entries"].size(), 3u) << listing.dump();
  EXPECT_EQ(listing["entries"][0]["name"], "bin");
  EXPECT_EQ(error("list_remote_directory", {{"host_name", "box"}, {"path", "~"}, {"show_hidden", "yes"}}),
            "missing required param: show_hidden");
  EXPECT_EQ(error("resolve_remote_home", {{"host_name", "none"}}), "Remote host 'none' not found in settings");

  const Json saved = result("save_temp_attachment", {{"name", "note.md"}, {"content_base64", encode_base64("# hi")}});
  ASSERT_TRUE(saved.is_string());
  EXPECT_EQ(read_text(saved.get<std::string>()), "# hi");
  // A browser reads back only what the desktop's clipboard named, not any file it can name itself.
  EXPECT_EQ(error("read_clipboard_file", {{"path", saved}}),
            "Access denied: path '" + saved.get<std::string>() + "' was not named by the clipboard");
  EXPECT_EQ(error("read_clipboard_file", {{"path", "/etc/resolv.conf"}}),
            "Access denied: path '/etc/resolv.conf' was not named by the clipboard");
  ASSERT_TRUE(clipboard_file_at(saved.get<std::string>()));
  const Json read = result("read_clipboard_file", {{"path", saved}, {"as_text", true}});
  EXPECT_EQ(read, Json({{"content_base64", encode_base64("# hi")}, {"content_text", "# hi"}}));
  EXPECT_EQ(result("read_clipboard_file", {{"path", saved}})["content_text"], Json(nullptr));
  EXPECT_EQ(error("save_temp_attachment", {{"name", "../x.md"}, {"content_base64", ""}}),
            "invalid attachment name '../x.md': it must not be empty or hold '/' or '..'");
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("TMPDIR");
}

TEST_F(WsMethodsTest, WebServerStatusShowsNoStartUpWarning) {
  set_warning(f.web, "port 3210 was taken; using 3211");
  Json status = result("get_web_server_status");
  EXPECT_FALSE(status.contains("warning"));
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["port"], f.port);
  EXPECT_EQ(status["bind"], "127.0.0.1");
  EXPECT_TRUE(status["enabled"].is_boolean());
}

}  // namespace
}  // namespace qd::test
