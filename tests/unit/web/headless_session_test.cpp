// A live session driven from a browser, end to end: `quillmoor-desktop --headless` on a fresh home, the
// login link's token exchanged for the session cookie, a real WebSocket client that starts a run and its
// session, follows the run's events on its subscription, answers the agent's permission prompt and stops
// the session, then finds the run stopped in the run list. Once with the fake `claude`, once (under
// tools/test-real-cli.sh) with the real one against the fake model server.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_client.hpp"
#include "storage/settings.hpp"
#include "test_support.hpp"
#include "ws_client.hpp"

namespace qd::test {
namespace {

using namespace std::chrono_literals;

// The browser's side of one WebSocket: calls with numbered replies, and every event frame kept in the
// order it arrived.
class Browser {
 public:
  Browser(uint16_t port, const std::string& cookie) : ws_(port, WsConnectOptions{"/ws", {{"Cookie", cookie}}}) {}
  bool connected() const { return ws_.connected(); }

  // The reply frame ({"id", "result"} or {"id", "error"}); {"error": "no reply"} when none came in time.
  Json call(const std::string& method, const Json& params, std::chrono::milliseconds limit = 60s) {
    const std::string id = std::to_string(++next_id_);
    ws_.call(id, method, params);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      WsFrame frame = ws_.next(200ms);
      if (frame.kind == WsFrame::Kind::Timeout) continue;
      if (frame.kind != WsFrame::Kind::Text) break;
      Json value = frame.json();
      if (value.value("id", "") == id) return value;
      keep(std::move(value));
    }
    return Json{{"error", "no reply to " + method}};
  }
  Json result(const std::string& method, const Json& params) {
    Json reply = call(method, params);
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply.dump();
    return reply.value("result", Json());
  }

  // The run's stored events as they came in on the subscription: frames that carry a sequence number.
  std::vector<Json> stored_frames(const std::string& run_id) const {
    std::vector<Json> out;
    for (const auto& f : frames_)
      if (f.value("run_id", "") == run_id && f.contains("seq")) out.push_back(f);
    return out;
  }
  // Reads frames until the run has `count` bus events of `type`; the last of them.
  std::optional<Json> wait_event(const std::string& run_id, const std::string& type, size_t count = 1,
                                 std::chrono::milliseconds limit = 90s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<Json> found;
      for (const auto& f : stored_frames(run_id))
        if (f.value("event", "") == "bus-event" && f["payload"].value("type", "") == type)
          found.push_back(f["payload"]);
      if (found.size() >= count) return found.back();
      if (std::chrono::steady_clock::now() > deadline || !read_one()) return std::nullopt;
    }
  }
  // Waits until the run's latest "run_state" is `state`, seen at least `count` times.
  bool wait_state(const std::string& run_id, const std::string& state, size_t count = 1,
                  std::chrono::milliseconds limit = 90s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string last;
      size_t seen = 0;
      for (const auto& f : stored_frames(run_id))
        if (f["payload"].value("type", "") == "run_state") {
          last = f["payload"].value("state", "");
          if (last == state) ++seen;
        }
      if (last == state && seen >= count) return true;
      if (std::chrono::steady_clock::now() > deadline || !read_one()) return false;
    }
  }

 private:
  // Waits a moment for the next frame and keeps it; false when the connection has ended.
  bool read_one() {
    WsFrame frame = ws_.next(200ms);
    if (frame.kind == WsFrame::Kind::Text) keep(frame.json());
    return frame.kind == WsFrame::Kind::Text || frame.kind == WsFrame::Kind::Timeout;
  }
  void keep(Json frame) {
    if (frame.contains("event")) frames_.push_back(std::move(frame));
  }

  WsClient ws_;
  int next_id_ = 0;
  std::vector<Json> frames_;
};

// Waits until no other process holds the data folder's lock: a child forked by an earlier instance may
// keep it until its exec.
bool data_folder_unlocked(const std::filesystem::path& home) {
  auto lock = home / ".da-deva-gui" / ".writer.lock";
  int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  bool free = false;
  for (int i = 0; i < 1000 && !free; ++i) {
    free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!free) std::this_thread::sleep_for(10ms);
  }
  ::close(fd);
  return free;
}

class HeadlessSession : public ::testing::Test {
 protected:
  // Writes the settings (a free port on loopback, the agent's binary and what `configure` adds), then
  // starts the application headless, signs in with the link's token and opens the WebSocket.
  void launch(const std::string& claude, const std::vector<std::string>& env,
              const std::function<void(AllSettings&)>& configure = {}) {
    AllSettings settings = default_settings();
    settings.user.web_server_port = static_cast<uint16_t>(free_port_run());
    settings.user.web_server_bind = "127.0.0.1";
    settings.user.claude_path = claude;
    if (configure) configure(settings);
    std::filesystem::create_directories(home_.path() / ".da-deva-gui");
    std::filesystem::create_directories(work());
    ASSERT_TRUE(save_settings_to(home_.path() / ".da-deva-gui" / "settings.json", settings).ok());
    ASSERT_TRUE(data_folder_unlocked(home_.path()));

    app_ = std::make_unique<AppProcess>(home_.path(), env, "--headless");
    ASSERT_TRUE(app_->wait_for_stdout("\n", 20)) << app_->err();
    std::smatch link;
    const std::string out = app_->out();
    const std::regex pattern(R"(^http://127\.0\.0\.1:([0-9]+)/login#token=([A-Za-z0-9]{32})\n)");
    ASSERT_TRUE(std::regex_search(out, link, pattern)) << out;
    port_ = static_cast<uint16_t>(std::stoi(link[1]));
    auto auth = http_post(fmt::format("http://127.0.0.1:{}/auth", port_), R"({"token":")" + link[2].str() + R"("})",
                          {"Content-Type: application/json"});
    ASSERT_EQ(auth.status, 200) << auth.body << auth.error;
    std::string cookie = auth.header("set-cookie");
    browser_ = std::make_unique<Browser>(port_, cookie.substr(0, cookie.find(';')));
    ASSERT_TRUE(browser_->connected());
  }

  // The real `claude` against the fake model server, tools asking before they run so that a prompt
  // reaches the browser; skipped without the real CLI.
  void launch_real_claude(std::vector<std::string> extra_env = {},
                          const std::function<void(AllSettings&)>& also_configure = {}) {
    const char* claude = std::getenv("QD_REAL_CLAUDE");
    const char* model_url = std::getenv("QD_FAKE_MODEL_URL");
    if (!claude || !model_url) {
      if (std::getenv("QD_REAL_CLI_REQUIRED")) FAIL() << "QD_REAL_CLAUDE and QD_FAKE_MODEL_URL must be set";
      GTEST_SKIP() << "needs the real CLI (tools/test-real-cli.sh)";
    }
    std::vector<std::string> env = {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_TELEMETRY=1",
                                    "DISABLE_AUTOUPDATER=1", "DISABLE_ERROR_REPORTING=1"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    launch(claude, env,
           [&](AllSettings& s) {
             s.user.auth_mode = "api";
             s.user.anthropic_api_key = "dummy";
             s.user.anthropic_base_url = model_url;
             s.agents["claude"].permission_mode = "default";
             if (also_configure) also_configure(s);
           });
  }

  void TearDown() override {
    if (!app_) return;
    browser_.reset();
    app_->send_signal(SIGTERM);
    EXPECT_EQ(app_->wait_exit(20), 0) << app_->err();
  }

  std::filesystem::path work() const { return home_.path() / "work"; }

  // start_run, then the subscription from the first event, then start_session: the run's id.
  // `trust_folder`: the browser answers the question about the folder's own configuration first, as the
  // chat's card does.
  std::string start_run_and_session(const std::string& prompt, bool trust_folder = false) {
    Json run = browser_->result("start_run", {{"prompt", prompt}, {"cwd", work().string()}, {"agent", "claude"}});
    const std::string run_id = run.value("id", "");
    EXPECT_FALSE(run_id.empty()) << run.dump();
    Json subscribed = browser_->call("_subscribe", {{"run_id", run_id}, {"last_seq", 0}});
    EXPECT_TRUE(subscribed.contains("result")) << subscribed.dump();
    if (trust_folder) {
      Json asked = browser_->result("start_session", {{"run_id", run_id}, {"mode", "new"}});
      EXPECT_TRUE(asked.contains("folderTrust")) << asked.dump();
      EXPECT_EQ(browser_->result("answer_folder_trust", {{"run_id", run_id}, {"trust", true}}), true);
    }
    EXPECT_EQ(browser_->result("start_session", {{"run_id", run_id}, {"mode", "new"}}), true) << app_->err();
    return run_id;
  }

  // Stops the session; the run ends stopped, in the run list too.
  void stop_and_check_listed(const std::string& run_id) {
    EXPECT_EQ(browser_->result("stop_session", {{"run_id", run_id}}), true);
    EXPECT_TRUE(browser_->wait_state(run_id, "stopped", 1, 20s));
    Json listed;
    for (const auto& r : browser_->result("list_runs", Json::object()))
      if (r.value("id", "") == run_id) listed = r;
    EXPECT_EQ(listed.value("status", ""), "stopped") << listed.dump();
  }

  // Every stored event reached the subscription once, in sequence order, with no gap; each agrees with
  // what a fresh catch-up read of the run gives (which leaves out the types the interface never replays).
  void check_sequence(const std::string& run_id) {
    auto frames = browser_->stored_frames(run_id);
    ASSERT_FALSE(frames.empty());
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i]["seq"], i + 1) << frames[i].dump();
    Json stored = browser_->result("get_bus_events", {{"id", run_id}});
    ASSERT_FALSE(stored.empty());
    for (Json item : stored) {
      uint64_t seq = item.value("_seq", uint64_t{0});
      ASSERT_TRUE(seq >= 1 && seq <= frames.size()) << item.dump();
      item.erase("ts");
      EXPECT_EQ(frames[seq - 1]["payload"], item);
    }
  }

  TempDir home_;
  std::unique_ptr<AppProcess> app_;
  std::unique_ptr<Browser> browser_;
  uint16_t port_ = 0;
};

Json claude_line(const Json& fields) { return Json{{"print", fields}}; }

TEST_F(HeadlessSession, ABrowserStartsASessionAnswersItsPromptAndStopsIt) {
  // The first message gets a greeting and then a tool that asks first; the answer ends the turn.
  Json init = {{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-browser"}, {"model", "claude-test"}};
  Json greeting = {{"type", "assistant"},
                   {"message",
                    {{"id", "msg-1"},
                     {"role", "assistant"},
                     {"model", "claude-test"},
                     {"content", Json::array({Json{{"type", "text"}, {"text", "Looking at the files."}}})}}}};
  Json ask = {{"type", "control_request"},
              {"request_id", "perm-1"},
              {"request",
               {{"subtype", "can_use_tool"},
                {"tool_name", "Bash"},
                {"input", {{"command", "ls"}}},
                {"tool_use_id", "toolu_1"}}}};
  Json done = {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "Listed."},
               {"session_id", "sess-browser"}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
  Json rules = Json::array({Json{{"match", "\"type\":\"user\""},
                                 {"then", Json::array({claude_line(init), claude_line(greeting), claude_line(ask)})}},
                            Json{{"match", "control_response"}, {"then", Json::array({claude_line(done)})}}});
  TempDir fake;
  write_text(fake / "scenario.jsonl", dump_compact(Json{{"serve", rules}}) + "\n");
  launch(built_program("claude").string(), {"FAKE_AGENT_SCENARIO=" + (fake / "scenario.jsonl").string(),
                                            "FAKE_AGENT_LOG=" + (fake / "agent.log").string(),
                                            "QUILLMOOR_TIME_SCALE=0.05"});
  if (HasFatalFailure()) return;

  const std::string run_id = start_run_and_session("list the files");
  auto prompt = browser_->wait_event(run_id, "permission_prompt");
  ASSERT_TRUE(prompt) << app_->err();
  EXPECT_EQ((*prompt)["tool_name"], "Bash");
  EXPECT_EQ(browser_->result("respond_permission", {{"run_id", run_id}, {"request_id", (*prompt)["request_id"]},
                                                    {"behavior", "allow"}}),
            true);
  ASSERT_TRUE(browser_->wait_state(run_id, "idle"));
  ASSERT_TRUE(browser_->wait_event(run_id, "interaction_resolved"));
  // The answer reached the agent as the browser gave it.
  std::string answered;
  std::ifstream log(fake / "agent.log");
  for (std::string line; std::getline(log, line);)
    if (line.find("control_response") != std::string::npos) answered = line;
  EXPECT_NE(answered.find(R"(\"behavior\":\"allow\")"), std::string::npos) << answered;
  EXPECT_NE(answered.find(R"(\"request_id\":\"perm-1\")"), std::string::npos) << answered;

  stop_and_check_listed(run_id);
  check_sequence(run_id);
}

// The user's checkout as a program run as root in a container sees it, bind-mounted and owned by uid
// 1000, with a memory file that is also AGENTS.md (a second name of one file): a browser opens the
// checkout and reads its files, but not the file with a second name; the window (its `--stdio` shell
// stands for it) opens the checkout and reads both.
TEST_F(HeadlessSession, ACheckoutAnotherAccountOwnsInTheBrowserAndTheWindow) {
  TempDir place;
  const std::filesystem::path checkout = std::filesystem::canonical(place.path()) / "workspace";
  std::filesystem::create_directories(checkout / "src");
  write_text(checkout / "src" / "main.c", "int main;");
  write_text(checkout / "AGENTS.md", "# shared memory");
  ASSERT_EQ(::link((checkout / "AGENTS.md").c_str(), (checkout / "CLAUDE.md").c_str()), 0);
  for (const auto& p : {checkout, checkout / "src", checkout / "src" / "main.c", checkout / "AGENTS.md"})
    ASSERT_EQ(::chown(p.c_str(), 1000, 1000), 0) << "the tests run as root";
  launch(built_program("claude").string(), {});
  if (HasFatalFailure()) return;
  const std::string cwd = checkout.string(), main_c = cwd + "/src/main.c", memory = cwd + "/CLAUDE.md";
  EXPECT_EQ(browser_->result("open_project_folder", {{"path", cwd}}), true);
  EXPECT_EQ(browser_->result("read_text_file", {{"path", main_c}, {"cwd", cwd}}), "int main;");
  EXPECT_EQ(browser_->call("read_text_file", {{"path", memory}, {"cwd", cwd}}).value("error", ""),
            "Access denied: path '" + memory + "' has more than one hard link; open it in the desktop app");

  browser_.reset();
  app_->send_signal(SIGTERM);
  ASSERT_EQ(app_->wait_exit(20), 0) << app_->err();
  app_.reset();
  std::string lines;
  const Json calls[] = {{{"cmd", "open_project_folder"}, {"args", {{"path", cwd}}}},
                        {{"cmd", "read_text_file"}, {"args", {{"path", main_c}, {"cwd", cwd}}}},
                        {{"cmd", "read_text_file"}, {"args", {{"path", memory}, {"cwd", cwd}}}}};
  for (size_t i = 0; i < std::size(calls); ++i) {
    Json call = calls[i];
    call["id"] = i + 1;
    lines += dump_compact(call) + "\n";
  }
  auto stdio = run_app_stdio(home_.path(), lines, 30);
  ASSERT_EQ(stdio.status, 0) << stdio.err;
  std::map<int, Json> replies;
  std::istringstream out(stdio.out);
  for (std::string line; std::getline(out, line);)
    if (auto v = parse_json(line); v && v->contains("id") && (*v)["id"].is_number()) replies[(*v)["id"].get<int>()] = *v;
  const auto ok = [&](int id) { return replies[id].contains("ok") ? replies[id]["ok"] : Json("no answer: " + replies[id].dump()); };
  EXPECT_EQ(ok(1), Json(nullptr)) << stdio.out;
  EXPECT_EQ(ok(2), Json("int main;"));
  EXPECT_EQ(ok(3), Json("# shared memory"));
}

TEST_F(HeadlessSession, RealClaudeFromABrowser) {
  ASSERT_NO_FATAL_FAILURE(launch_real_claude());
  if (IsSkipped()) return;

  const auto target = work() / "browser-notes.txt";
  const std::string run_id = start_run_and_session("[[write:" + target.string() + "]] write it down");
  auto prompt = browser_->wait_event(run_id, "permission_prompt");
  ASSERT_TRUE(prompt) << app_->err();
  EXPECT_EQ((*prompt)["tool_name"], "Write");
  EXPECT_EQ(browser_->result("respond_permission", {{"run_id", run_id}, {"request_id", (*prompt)["request_id"]},
                                                    {"behavior", "allow"}, {"updated_input", (*prompt)["tool_input"]}}),
            true);
  ASSERT_TRUE(browser_->wait_state(run_id, "idle")) << app_->err();
  EXPECT_EQ(read_text(target), "written by the fake model\n");
  auto reply = browser_->wait_event(run_id, "message_complete");
  ASSERT_TRUE(reply);
  std::string last;
  for (const auto& f : browser_->stored_frames(run_id))
    if (f["payload"].value("type", "") == "message_complete") last = f["payload"].value("text", "");
  EXPECT_TRUE(last.starts_with("Done. The tool said: ")) << last;

  stop_and_check_listed(run_id);
  check_sequence(run_id);
}

// A permission rule set from a browser: the real `claude` then writes without asking.
TEST_F(HeadlessSession, RealClaudeHonoursAnAllowRuleSetFromABrowser) {
  ASSERT_NO_FATAL_FAILURE(launch_real_claude());
  if (IsSkipped()) return;

  // A browser names only folders opened as projects, as the interface's start screen does first.
  EXPECT_EQ(browser_->result("open_project_folder", {{"path", work().string()}}), true);
  EXPECT_EQ(browser_->result("update_cli_permissions", {{"scope", "project"},
                                                        {"category", "allow"},
                                                        {"rules", Json::array({"Write"})},
                                                        {"cwd", work().string()}}),
            true);
  Json permissions = browser_->result("get_cli_permissions", {{"cwd", work().string()}});
  EXPECT_EQ(permissions["project"]["allow"], Json::array({"Write"})) << permissions.dump();
  const auto target = work() / "allowed-by-rule.txt";
  // The project's rule is the folder's own configuration: it takes effect once the folder is trusted.
  const std::string run_id = start_run_and_session("[[write:" + target.string() + "]] write it down", true);
  ASSERT_TRUE(browser_->wait_state(run_id, "idle")) << app_->err();
  EXPECT_EQ(read_text(target), "written by the fake model\n");
  for (const auto& f : browser_->stored_frames(run_id))
    EXPECT_NE(f["payload"].value("type", ""), "permission_prompt") << f.dump();
  stop_and_check_listed(run_id);
}

// MCP servers added from a browser: one the agent would start as a program is refused before `claude`
// runs; the real `claude` writes an HTTP server, our listings read it back, a switch (a string "true"
// refused) and the removal go through; the Codex server lands in `config.toml` beside what the file held.
TEST_F(HeadlessSession, RealClaudeMcpServerAddedFromABrowser) {
  const auto codex_home = home_.path() / "codex-home";
  std::filesystem::create_directories(codex_home);
  write_text(codex_home / "config.toml", "# kept\n[analytics]\nenabled = false\n");
  ASSERT_NO_FATAL_FAILURE(launch_real_claude({"CODEX_HOME=" + codex_home.string()}));
  if (IsSkipped()) return;

  const Json definition = {{"command", "python3"}, {"args", {fixture("mcp/echo_server.py").string()}}};
  Json stdio = browser_->call("add_mcp_server", {{"name", "web-echo"},
                                                 {"transport", "stdio"},
                                                 {"scope", "user"},
                                                 {"config_json", dump_compact(definition)}});
  EXPECT_NE(stdio.dump().find("The MCP server web-echo starts a program on this computer; change it on that computer, or in the desktop window"),
            std::string::npos)
      << stdio.dump();
  Json added = browser_->result("add_mcp_server", {{"name", "web-echo"},
                                                   {"transport", "http"},
                                                   {"scope", "user"},
                                                   {"url", "http://127.0.0.1:9/mcp"},
                                                   {"headers", {{"X-Echo-Mode", "loud"}}}});
  EXPECT_EQ(added.value("success", false), true) << added.dump() << app_->err();
  Json stored = Json::parse(read_text(home_.path() / ".claude.json"));
  EXPECT_EQ(stored["mcpServers"]["web-echo"]["url"], "http://127.0.0.1:9/mcp") << stored.dump();
  EXPECT_FALSE(stored["mcpServers"]["web-echo"].contains("command"));
  Json listed = browser_->result("list_configured_mcp_servers", Json::object());
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "web-echo");

  Json off = browser_->result("toggle_mcp_server_config", {{"name", "web-echo"}, {"enabled", false}, {"scope", "user"}});
  EXPECT_EQ(off.value("success", false), true) << off.dump();
  auto disabled = [&] { return Json::parse(read_text(home_.path() / ".claude.json"))["mcpServers"]["web-echo"]["disabled"]; };
  EXPECT_EQ(disabled(), true);
  Json string_flag = browser_->call("toggle_mcp_server_config", {{"name", "web-echo"}, {"enabled", "true"}, {"scope", "user"}});
  EXPECT_TRUE(string_flag.contains("error")) << string_flag.dump();
  EXPECT_EQ(disabled(), true);
  Json removed = browser_->result("remove_mcp_server", {{"name", "web-echo"}, {"scope", "user"}});
  EXPECT_EQ(removed.value("success", false), true) << removed.dump();
  EXPECT_EQ(browser_->result("list_configured_mcp_servers", Json::object()), Json::array());

  Json codex = browser_->result("add_codex_mcp_server", {{"name", "cx-web"}, {"config", {{"url", "http://127.0.0.1:9/mcp"}}}});
  EXPECT_EQ(codex.value("success", false), true) << codex.dump();
  EXPECT_EQ(read_text(codex_home / "config.toml").rfind("# kept\n[analytics]\nenabled = false\n", 0), 0u);
  Json codex_listed = browser_->result("list_codex_mcp_servers", Json::object());
  ASSERT_EQ(codex_listed.size(), 1u) << codex_listed.dump();
  EXPECT_EQ(codex_listed[0]["name"], "cx-web");
}

// Both real CLIs take a few turns against the fake model servers; the usage overview of both agents,
// asked over the WebSocket and then through `--stdio`, counts exactly the tokens those servers sent, each
// message once (`claude` writes a message of several content blocks as several transcript lines).
TEST_F(HeadlessSession, RealClaudeAndCodexUsageCountsWhatTheModelServersSent) {
  const char* codex = std::getenv("QD_REAL_CODEX");
  const char* model_url = std::getenv("QD_FAKE_MODEL_URL");
  const char* model_log = std::getenv("QD_FAKE_MODEL_LOG");
  if (!codex || !model_url || !model_log) {
    if (std::getenv("QD_REAL_CLI_REQUIRED")) FAIL() << "QD_REAL_CODEX, QD_FAKE_MODEL_URL and QD_FAKE_MODEL_LOG must be set";
    GTEST_SKIP() << "needs the real CLIs (tools/test-real-cli.sh)";
  }
  // The sandbox helper cannot live under the temporary folder, so the two are kept apart.
  const auto codex_home = home_.path() / "codex-home";
  std::filesystem::create_directories(codex_home);
  std::filesystem::create_directories(home_.path() / "tmp");
  write_text(codex_home / "config.toml", "[analytics]\nenabled = false\n[features]\nplugins = false\n");
  const std::vector<std::string> codex_env = {"CODEX_HOME=" + codex_home.string(),
                                              "TMPDIR=" + (home_.path() / "tmp").string()};
  std::error_code ec;
  const auto log_from = std::filesystem::file_size(model_log, ec);
  ASSERT_NO_FATAL_FAILURE(launch_real_claude(codex_env, [&](AllSettings& s) {
    s.user.agent_binary_path = codex;
    s.user.codex_provider = CodexProviderCredential{.id = "fake",
                                                    .name = "Fake",
                                                    .base_url = std::string(model_url) + "/v1",
                                                    .env_key = "FAKE_OPENAI_API_KEY",
                                                    .wire_api = "responses",
                                                    .model = "",
                                                    .api_key = "dummy"};
  }));
  if (IsSkipped()) return;

  // Claude: a greeting, then an answer in several text blocks.
  const std::string claude_run = start_run_and_session("say hi");
  ASSERT_TRUE(browser_->wait_state(claude_run, "idle")) << app_->err();
  EXPECT_EQ(browser_->result("send_session_message", {{"run_id", claude_run}, {"message", "[[long]] tell me more"}}),
            true);
  ASSERT_TRUE(browser_->wait_state(claude_run, "idle", 2)) << app_->err();
  // Codex: two turns.
  Json run = browser_->result("start_run", {{"prompt", "say hi"}, {"cwd", work().string()}, {"agent", "codex"},
                                            {"model", "gpt-5.5"}});
  const std::string codex_run = run.value("id", "");
  ASSERT_FALSE(codex_run.empty()) << run.dump();
  EXPECT_TRUE(browser_->call("_subscribe", {{"run_id", codex_run}, {"last_seq", 0}}).contains("result"));
  EXPECT_EQ(browser_->result("start_session", {{"run_id", codex_run}}), true) << app_->err();
  ASSERT_TRUE(browser_->wait_state(codex_run, "idle")) << app_->err();
  EXPECT_EQ(browser_->result("send_session_message", {{"run_id", codex_run}, {"message", "say hi again"}}), true);
  ASSERT_TRUE(browser_->wait_state(codex_run, "idle", 2)) << app_->err();
  for (const auto& id : {claude_run, codex_run}) {
    EXPECT_EQ(browser_->result("stop_session", {{"run_id", id}}), true);
    EXPECT_TRUE(browser_->wait_state(id, "stopped", 1, 20s));
  }

  // What the servers answered during this test: every answer carries 120 input and 12 output tokens.
  uint64_t claude_answers = 0, codex_answers = 0;
  {
    std::ifstream in(model_log);
    in.seekg(static_cast<std::streamoff>(ec ? 0 : log_from));
    for (std::string line; std::getline(in, line);) {
      auto v = parse_json(line);
      if (!v) continue;
      std::string path = v->value("path", "");
      claude_answers += path.starts_with("/v1/messages");
      codex_answers += path.starts_with("/v1/responses");
    }
  }
  ASSERT_GE(claude_answers, 2u);
  ASSERT_GE(codex_answers, 2u);
  auto check = [&](const Json& overview, const char* how) {
    SCOPED_TRACE(how);
    std::map<std::string, std::pair<uint64_t, uint64_t>> by_model;
    for (const auto& row : overview["byModel"])
      by_model[row["model"]] = {row["inputTokens"].get<uint64_t>(), row["outputTokens"].get<uint64_t>()};
    ASSERT_EQ(by_model.size(), 2u) << overview.dump();
    EXPECT_EQ(by_model["gpt-5.5"], std::make_pair(120 * codex_answers, 12 * codex_answers)) << overview.dump();
    by_model.erase("gpt-5.5");
    EXPECT_EQ(by_model.begin()->second, std::make_pair(120 * claude_answers, 12 * claude_answers)) << overview.dump();
    EXPECT_EQ(overview["totalTokens"], 132 * (claude_answers + codex_answers));
    EXPECT_EQ(overview["activeDays"], overview["daily"].size());
  };
  Json over_ws = browser_->result("get_global_usage_overview", Json::object());
  check(over_ws, "over the WebSocket");

  browser_.reset();
  app_->send_signal(SIGTERM);
  EXPECT_EQ(app_->wait_exit(20), 0) << app_->err();
  app_.reset();
  auto stdio = run_app_stdio(home_.path(), R"({"id":1,"cmd":"get_global_usage_overview","args":{}})" "\n", 60, codex_env);
  ASSERT_EQ(stdio.status, 0) << stdio.err;
  std::optional<Json> reply;
  std::istringstream lines(stdio.out);
  for (std::string line; std::getline(lines, line);)
    if (auto v = parse_json(line); v && v->value("id", 0) == 1) reply = *v;
  ASSERT_TRUE(reply && reply->contains("ok")) << stdio.out;
  check((*reply)["ok"], "through --stdio");
  EXPECT_EQ((*reply)["ok"]["byModel"], over_ws["byModel"]);
}

}  // namespace
}  // namespace qd::test
