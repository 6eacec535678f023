// The extension commands end to end with the real CLIs, through `quillmoor-desktop --stdio` the way the
// interface calls them: an MCP server (a few lines of Python speaking MCP over stdio, a fixture) added,
// seen by the CLI's own `mcp list`, switched, removed, for both agents; a plugin installed from a local
// marketplace folder; and the onboarding checks of both CLIs. Run by tools/test-real-cli.sh; skipped
// elsewhere.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "stdio_client.hpp"
#include "wait_until.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;
using test::StdioApp;
namespace fs = std::filesystem;

// Each test changes something through the application's commands and then checks it from another
// side: the text a CLI prints, the configuration file on disk, the first event of a live session
// or the Codex app server's own answer. `env` for the application and `cli_output` for a CLI run
// by hand name the same home and Codex home, and must go on doing so, or the two sides would read
// different configurations. A test sets the CLI paths it needs before the commands that use them.
// Replies with a `success` field go through `ok`, others through `StdioApp::failed` or a
// comparison with null.
class RealCliExtensions : public ::testing::Test {
 protected:
  void SetUp() override {
    claude_ = std::getenv("QD_REAL_CLAUDE");
    codex_ = std::getenv("QD_REAL_CODEX");
    // Only the two CLIs are required here; the one test that also needs the fake model server
    // checks for it itself.
    if (!claude_ || !codex_) {
      if (std::getenv("QD_REAL_CLI_REQUIRED")) FAIL() << "QD_REAL_CLAUDE and QD_REAL_CODEX must be set";
      GTEST_SKIP() << "needs the real CLIs (tools/test-real-cli.sh)";
    }
    fs::create_directories(home_.path() / "codex-home");
    // The comment and the table are a marker: after a server has been added and removed, the file
    // must still begin with exactly this text.
    test::write_text(home_.path() / "codex-home" / "config.toml", "# kept\n[analytics]\nenabled = false\n");
  }
  // A stdio MCP server with one tool, `echo`.
  fs::path server() const { return test::fixture("mcp/echo_server.py"); }
  std::vector<std::string> env() const {
    return {"CODEX_HOME=" + (home_.path() / "codex-home").string(), "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
            "DISABLE_TELEMETRY=1", "DISABLE_AUTOUPDATER=1"};
  }
  // What a CLI prints for `args`, run under the test's home.
  std::string cli_output(const std::string& program, const std::string& args) const {
    // In the home folder, which the CLI trusts without asking.
    std::string command = "cd '" + home_.path().string() + "' && HOME='" + home_.path().string() + "' CODEX_HOME='" + (home_.path() / "codex-home").string() +
                          "' timeout 60 '" + program + "' " + args + " 2>&1";
    std::string out;
    // Standard error is merged into the pipe, so a CLI's complaint lands in the returned text and
    // in the assertion messages. The exit status is not passed on. The read loop lasts until the
    // CLI closes its output, which the 60 second timeout bounds.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    ::pclose(pipe);
    return out;
  }
  // The type is tested first because `value` throws on anything but an object. A reply without the
  // field counts as a failure.
  static bool ok(const Json& reply) { return reply.is_object() && reply.value("success", false); }

  const char* claude_ = nullptr;
  const char* codex_ = nullptr;
  test::TempDir home_;
};

TEST_F(RealCliExtensions, McpServersOfBothAgents) {
  StdioApp app(home_.path(), env());
  ASSERT_FALSE(StdioApp::failed(
      app.call("update_user_settings", {{"patch", {{"claude_path", claude_}, {"agent_binary_path", codex_}}}})));
  // One definition serves both agents: Claude's command takes it as JSON text in `configJson`,
  // Codex's as an object in `config`.
  Json definition = {{"command", "python3"}, {"args", {server().string()}}};
  Json added = app.call("add_mcp_server", {{"name", "echo-srv"}, {"transport", "stdio"}, {"scope", "user"},
                                           {"configJson", dump_compact(definition)},
                                           {"envVars", {{"ECHO_MODE", "loud"}}}}, 90s);
  ASSERT_TRUE(ok(added)) << added.dump();
  std::string listed = cli_output(claude_, "mcp list");
  EXPECT_NE(listed.find("echo-srv"), std::string::npos) << listed;
  // This says more than the name does: the CLI started the Python server and got through to it.
  EXPECT_NE(listed.find("Connected"), std::string::npos) << listed;
  Json ours = app.call("list_configured_mcp_servers", Json::object());
  ASSERT_EQ(ours.size(), 1u) << ours.dump();
  EXPECT_EQ(ours[0]["name"], "echo-srv");
  // The variable was given in `envVars`, apart from the definition, and is listed by its name.
  EXPECT_EQ(ours[0]["env_keys"], Json::array({"ECHO_MODE"}));

  // The server is switched off and on again before it is removed, so the empty list of disabled
  // servers below comes from the switch and not from the removal.
  EXPECT_TRUE(ok(app.call("toggle_mcp_server_config", {{"name", "echo-srv"}, {"enabled", false}, {"scope", "user"}})));
  EXPECT_EQ(app.call("get_disabled_mcp_servers", Json::object()), Json::array({"echo-srv"}));
  EXPECT_TRUE(ok(app.call("toggle_mcp_server_config", {{"name", "echo-srv"}, {"enabled", true}, {"scope", "user"}})));
  EXPECT_EQ(app.call("get_disabled_mcp_servers", Json::object()), Json::array());
  EXPECT_TRUE(ok(app.call("remove_mcp_server", {{"name", "echo-srv"}, {"scope", "user"}}, 90s)));
  listed = cli_output(claude_, "mcp list");
  EXPECT_EQ(listed.find("echo-srv"), std::string::npos) << listed;

  Json codex_added = app.call("add_codex_mcp_server", {{"name", "cx-echo"}, {"config", definition}});
  ASSERT_TRUE(ok(codex_added)) << codex_added.dump();
  listed = cli_output(codex_, "mcp list");
  EXPECT_NE(listed.find("cx-echo"), std::string::npos) << listed;
  Json codex_ours = app.call("list_codex_mcp_servers", Json::object());
  ASSERT_EQ(codex_ours.size(), 1u) << codex_ours.dump();
  EXPECT_EQ(codex_ours[0]["server_type"], "stdio");
  EXPECT_TRUE(ok(app.call("remove_codex_mcp_server", {{"name", "cx-echo"}, {"scope", "user"}})));
  std::string config = test::read_text(home_.path() / "codex-home" / "config.toml");
  // `rfind` with position 0 can match only at the start of the text, which makes this a test for a
  // prefix. Together with the next check it shows that the removal took its own table out and left
  // the earlier lines alone.
  EXPECT_EQ(config.rfind("# kept\n[analytics]\nenabled = false\n", 0), 0u) << config;
  EXPECT_EQ(config.find("mcp_servers"), std::string::npos) << config;
  listed = cli_output(codex_, "mcp list");
  EXPECT_EQ(listed.find("cx-echo"), std::string::npos) << listed;
}

TEST_F(RealCliExtensions, PluginFromALocalMarketplace) {
  fs::path market = home_.path() / "market";
  // The plugin's `source` is relative to the marketplace folder, so `./plugins/hello` is where the
  // next two files go.
  test::write_text(market / ".claude-plugin/marketplace.json",
                   R"({"name":"localmk","owner":{"name":"t"},"plugins":[{"name":"hello","source":"./plugins/hello",)"
                   R"("description":"Says hello"}]})");
  test::write_text(market / "plugins/hello/.claude-plugin/plugin.json", R"({"name":"hello","version":"0.1.0"})");
  test::write_text(market / "plugins/hello/commands/greet.md", "---\ndescription: Greet\n---\nSay hello.\n");
  StdioApp app(home_.path(), env());
  ASSERT_FALSE(StdioApp::failed(app.call("update_user_settings", {{"patch", {{"claude_path", claude_}}}})));

  Json added = app.call("add_marketplace", {{"source", market.string()}}, 90s);
  ASSERT_TRUE(ok(added)) << added.dump();
  Json markets = app.call("list_marketplaces", Json::object());
  ASSERT_EQ(markets.size(), 1u) << markets.dump();
  EXPECT_EQ(markets[0]["name"], "localmk");
  EXPECT_EQ(markets[0]["plugin_count"], 1);
  Json offered = app.call("list_marketplace_plugins", Json::object());
  ASSERT_EQ(offered.size(), 1u) << offered.dump();
  // Neither manifest mentions this command; its name comes from the file `commands/greet.md`.
  EXPECT_EQ(offered[0]["components"]["commands"], Json::array({"greet"}));

  // The identifier joins the plugin's name and the marketplace's declared name, "localmk", which
  // is not the name of its folder, "market".
  Json installed = app.call("install_plugin", {{"name", "hello@localmk"}, {"scope", "user"}}, 90s);
  ASSERT_TRUE(ok(installed)) << installed.dump();
  Json list = app.call("list_installed_plugins", Json::object(), 90s);
  ASSERT_TRUE(list.is_array()) << list.dump();
  bool found = false;
  for (const auto& p : list) found = found || p.value("name", "") == "hello@localmk";
  EXPECT_TRUE(found) << list.dump();
}

// The onboarding checks of the agent CLIs: the versions they print, and the Codex login status before
// and after a key is saved with the CLI's own `login --with-api-key`.
TEST_F(RealCliExtensions, AgentCliChecksAndCodexLogin) {
  StdioApp app(home_.path(), env());
  ASSERT_FALSE(StdioApp::failed(
      app.call("update_user_settings", {{"patch", {{"claude_path", claude_}, {"agent_binary_path", codex_}}}})));

  EXPECT_EQ(app.call("check_agent_cli", {{"agent", "claude"}}, 60s),
            (Json{{"agent", "claude"}, {"found", true}, {"path", claude_}, {"version", "2.1.346"}}));
  EXPECT_EQ(app.call("check_agent_cli", {{"agent", "codex"}}, 60s),
            (Json{{"agent", "codex"}, {"found", true}, {"path", codex_}, {"version", "codex-cli 0.172.0"}}));

  // The pinned Codex CLI prints its login status on standard error ("Not logged in", "API key configured
  // - sk-…"), which the check leaves to the log: only the exit status tells.
  Json before = app.call("check_codex_auth", Json::object(), 60s);
  EXPECT_EQ(before, (Json{{"installed", true},
                          {"version", "codex-cli 0.172.0"},
                          {"logged_in", false},
                          {"auth_method", nullptr},
                          {"status_text", ""}}));
  // The login has to use the Codex home that `env` gives the application; in another one the key
  // would be saved where the second check does not look. The single quotes keep paths with spaces
  // whole.
  std::string login = "cd '" + home_.path().string() + "' && echo sk-test-real-cli-1234 | HOME='" +
                      home_.path().string() + "' CODEX_HOME='" + (home_.path() / "codex-home").string() + "' timeout 60 '" + codex_ +
                      "' login --with-api-key >/dev/null 2>&1";
  // A pipeline's status is that of its last command, here `timeout`: a refused login and one
  // killed after 60 seconds both fail at this point.
  ASSERT_EQ(std::system(login.c_str()), 0);
  // The same application process is asked again, so an answer remembered from before the login
  // would show up as `logged_in` false.
  Json after = app.call("check_codex_auth", Json::object(), 60s);
  EXPECT_EQ(after, (Json{{"installed", true},
                         {"version", "codex-cli 0.172.0"},
                         {"logged_in", true},
                         {"auth_method", "unknown"},
                         {"status_text", ""}}));
}

TEST_F(RealCliExtensions, SkillAndAgentFileReachTheRealClaude) {
  const char* model_url = std::getenv("QD_FAKE_MODEL_URL");
  if (!model_url) {
    if (std::getenv("QD_REAL_CLI_REQUIRED")) FAIL() << "QD_FAKE_MODEL_URL must be set";
    GTEST_SKIP() << "needs the fake model server (tools/test-real-cli.sh)";
  }
  fs::path work = home_.path() / "work";
  fs::create_directories(work);
  StdioApp app(home_.path(), env());
  ASSERT_FALSE(StdioApp::failed(app.call("update_user_settings",
                                         {{"patch", {{"claude_path", claude_}, {"auth_mode", "api"},
                                                     {"anthropic_api_key", "dummy"}, {"anthropic_base_url", model_url}}}})));
  // The skill is made in the user's scope and the agent file in the project's, both before the
  // session starts, because the CLI reports what it found in the session's first event.
  Json skill = app.call("create_skill", {{"name", "qm-notes"}, {"description", "Keeps notes for the test"},
                                         {"content", "Write the notes down.\n"}, {"scope", "user"}});
  ASSERT_FALSE(StdioApp::failed(skill)) << skill.dump();
  Json agent = app.call("create_agent_file",
                        {{"scope", "project"}, {"fileName", "qm-helper"}, {"cwd", work.string()},
                         {"content", "---\nname: qm-helper\ndescription: Helps the test along\ntools: [Read]\n---\nYou help.\n"}});
  ASSERT_EQ(agent, nullptr) << agent.dump();
  Json listed = app.call("list_agents", {{"cwd", work.string()}}, 90s);
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  // The list in the file's front matter, `tools: [Read]`, comes back as a JSON array.
  EXPECT_EQ(listed[0]["tools"], Json::array({"Read"}));

  auto run = app.call("start_run", {{"prompt", "say hi"}, {"cwd", work.string()}, {"agent", "claude"}});
  ASSERT_FALSE(StdioApp::failed(run)) << run;
  const std::string run_id = run["id"];
  ASSERT_EQ(app.call("start_session", {{"runId", run_id}, {"mode", "new"}, {"sessionId", nullptr},
                                       {"initialMessage", nullptr}}),
            nullptr);
  // The lists are in this event, so there is no need to wait for the turn to end.
  auto init = app.wait_event(run_id, "session_init");
  ASSERT_TRUE(init) << app.process().err();
  // Entries that are not strings are skipped, since `get` would throw on them. A missing list
  // reads as null, which has nothing to loop over and so gives false.
  auto has = [](const Json& list, const std::string& name) {
    for (const auto& item : list)
      if (item.is_string() && item.get<std::string>() == name) return true;
    return false;
  };
  EXPECT_TRUE(has((*init)["skills"], "qm-notes")) << init->dump();
  EXPECT_TRUE(has((*init)["agents"], "qm-helper")) << init->dump();
  EXPECT_EQ(app.call("stop_session", {{"runId", run_id}}), nullptr);
}

TEST_F(RealCliExtensions, CodexSkillCreatedAndSwitchedOffShowsInTheRealSkillList) {
  fs::path work = home_.path() / "work";
  fs::create_directories(work);
  StdioApp app(home_.path(), env());
  Json made = app.call("create_codex_skill", {{"name", "qm-codex"}, {"description", "A test skill"},
                                              {"content", "Do the test thing.\n"}, {"scope", "user"}});
  ASSERT_FALSE(StdioApp::failed(made)) << made.dump();
  // The skill is switched by the path that its creation returned, not by its name.
  ASSERT_EQ(app.call("toggle_codex_skill", {{"skillPath", made["path"]}, {"enabled", false}}), nullptr);
  Json ours = app.call("list_codex_skills", {{"cwd", work.string()}});
  bool seen_off = false;
  // Both conditions must hold for the same entry; the name alone would not show that the switch
  // was stored.
  for (const auto& s : ours) seen_off = seen_off || (s["name"] == "qm-codex" && s["enabled"] == false);
  EXPECT_TRUE(seen_off) << ours.dump();

  // The app server's own list, asked as the interface's sessions ask it, in the working folder.
  test::write_text(home_.path() / "init.jsonl",
                   R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"t","version":"1"}}})" "\n");
  // Each request is one line ended by a newline. The ids 1 and 2 tie the requests to the answers
  // that the loops below wait for.
  test::write_text(home_.path() / "list.jsonl", R"({"jsonrpc":"2.0","id":2,"method":"skills/list","params":{}})" "\n");
  // Each request is written once the answer before it arrived, and the input stays open until the list
  // came: a server that starts slowly on a loaded machine is waited for, within a widened bound.
  std::string h = home_.path().string();
  const std::string out = h + "/app-server.out";
  const long bound_s = std::chrono::duration_cast<std::chrono::seconds>(test::widened(60s)).count();
  // The loop looks every 0.1 seconds, `bound_s` * 10 times: a bound of 60 seconds gives 600 tries.
  // The comma or brace after the number keeps id 1 from matching an id such as 10. When the tries
  // run out the loop just ends and the next step goes ahead.
  const auto waiting = [&](int id) {
    return "for i in $(seq " + std::to_string(bound_s * 10) + "); do grep -q '\"id\":" + std::to_string(id) +
           "[,}]' '" + out + "' && break; sleep 0.1; done";
  };
  // The output file is emptied first so that `grep` has a file to read even if it runs before the
  // server's side of the pipe has opened it. The end of the bracketed commands closes the server's
  // input. The outer timeout leaves room for both waits: with a bound of 60 seconds it is 130.
  std::string command = "cd '" + work.string() + "' && : > '" + out + "' && (cat '" + h + "/init.jsonl'; " +
                        waiting(1) + "; cat '" + h + "/list.jsonl'; " + waiting(2) + ") | HOME='" + h +
                        "' CODEX_HOME='" + h + "/codex-home' timeout " + std::to_string(bound_s * 2 + 10) + " '" +
                        codex_ + "' app-server > '" + out + "' 2>/dev/null";
  // Only a shell that could not be started gives -1. The server's own exit status is not judged,
  // because the listing it wrote decides.
  ASSERT_GE(std::system(command.c_str()), 0);
  const std::string listing = test::read_text(out);
  std::optional<Json> skills;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    auto v = parse_json(line);
    // Notifications carry no id, so they read as 0 and are passed over. An error answer has no
    // `result`, which leaves `skills` empty and makes the check below print the whole listing.
    if (v && v->is_object() && v->value("id", 0) == 2 && v->contains("result")) skills = (*v)["result"];
  }
  ASSERT_TRUE(skills) << listing;
  // Two flags tell the failures apart: a skill that is missing from the list and one that is
  // listed but still on.
  bool off = false, found = false;
  for (const auto& entry : (*skills)["data"])
    for (const auto& s : entry["skills"])
      if (s.value("name", "") == "qm-codex") {
        found = true;
        // An entry without the field counts as enabled, so the server has to say outright that the
        // skill is off.
        off = s.value("enabled", true) == false;
      }
  EXPECT_TRUE(found) << skills->dump();
  EXPECT_TRUE(off) << skills->dump();
}

}  // namespace
}  // namespace qd
