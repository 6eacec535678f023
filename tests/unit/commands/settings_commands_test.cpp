// The settings commands as a script sees them through `--stdio`, with a temporary home.
#include <gtest/gtest.h>

#include <sstream>

#include "storage/settings.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

using test::read_text;
using test::write_text;

// One application under a temporary home; `call` sends a request and waits for its reply.
class App {
 public:
  // The RUST_LOG value asks for debug messages from one target and warnings from the rest; tests
  // look for such messages through `logged`.
  explicit App(const std::filesystem::path& home)
      : process_(home, {"RUST_LOG=quillmoor_desktop_lib=debug,warn"}) {}
  // Input is closed first so that a process reading requests sees the end of them; waiting first
  // would leave it expecting more.
  ~App() {
    process_.close_stdin();
    process_.wait_exit(20);
  }

  // Sends one request and returns the reply line with the same id. Failures come back as values
  // for the caller's checks to trip on: an object with the key "timeout" if nothing arrives in
  // time, or null if the text arrived but no line starts with it.
  Json call(const char* cmd, const Json& args) {
    int id = ++next_id_;
    process_.send_line(dump_compact(Json{{"id", id}, {"cmd", cmd}, {"args", args}}));
    // The comma ends the number, so id 1 does not match a reply to id 10. This relies on replies
    // being printed compactly with the id first.
    std::string prefix = fmt::format("{{\"id\":{},", id);
    if (!process_.wait_for_stdout(prefix, 20)) return Json{{"timeout", cmd}};
    // The output is scanned from its beginning on each call, so earlier replies are passed over by
    // their ids.
    std::istringstream lines(process_.out());
    std::string line;
    while (std::getline(lines, line))
      if (line.starts_with(prefix)) return Json::parse(line);
    return nullptr;
  }
  std::string err() const { return process_.err(); }
  // Standard error is read on its own thread and can trail the reply on standard output.
  bool logged(std::string_view text) { return process_.wait_for_stderr(text, 10); }

 private:
  test::AppProcess process_;
  int next_id_ = 0;
};

TEST(SettingsCommands, FreshHomeDefaultsZoomRulesAndArgumentErrors) {
  test::TempDir home;
  auto settings = home / ".da-deva-gui" / "settings.json";
  App app(home.path());

  Json user = app.call("get_user_settings", Json::object());
  ASSERT_TRUE(user.contains("ok")) << user.dump();
  EXPECT_EQ(user["ok"]["default_agent"], "codex");
  EXPECT_EQ(user["ok"]["codex_transport"], "app_server");
  EXPECT_EQ(user["ok"]["permission_mode"], "auto_read");
  EXPECT_EQ(user["ok"]["keybinding_overrides"], Json::array());
  // The file exists after a mere read in a fresh home, and its mode lets the owner alone read and
  // write it.
  EXPECT_EQ(test::file_mode(settings), 0600u);
  auto doc = parse_settings_document(read_text(settings));
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->agents.contains("claude") && doc->agents.contains("codex"));

  // The id is 2 because this is the second call on this `App`; a call added above would shift it.
  // The value 1.51 lies just past the upper bound of 1.5.
  EXPECT_EQ(app.call("update_user_settings", {{"patch", {{"ui_zoom", 1.51}}}}),
            Json({{"id", 2}, {"err", "ui_zoom must be between 0.75 and 1.5, got 1.51"}}));
  // The patch sends the integer 1, but the file must hold 1.0: the setting is stored as a
  // floating-point number whichever way it was sent.
  Json zoom = app.call("update_user_settings", {{"patch", {{"ui_zoom", 1}}}});
  ASSERT_TRUE(zoom.contains("ok")) << zoom.dump();
  EXPECT_NE(read_text(settings).find("\"ui_zoom\": 1.0,"), std::string::npos);

  EXPECT_EQ(app.call("get_agent_settings", Json::object())["err"],
            "invalid args `agent` for command `get_agent_settings`: command get_agent_settings missing required key "
            "agent");
  Json agent = app.call("update_agent_settings", {{"agent", "gemini"}, {"patch", {{"model", "g-1"}}}});
  ASSERT_TRUE(agent.contains("ok")) << agent.dump();
  EXPECT_EQ(agent["ok"]["agent"], "gemini");
  EXPECT_EQ(agent["ok"]["model"], "g-1");
  // A separate read shows that the update outlived its own reply.
  EXPECT_EQ(app.call("get_agent_settings", {{"agent", "gemini"}})["ok"]["model"], "g-1");

  // The error repeats the name exactly as sent, trailing space and capitals included.
  for (const char* name : {"load_run_data", "get_run ", "GET_RUN"})
    EXPECT_EQ(app.call(name, Json::object())["err"], fmt::format("Command {} not found", name));
}

TEST(SettingsCommands, StoredCredentialsAreMigratedOnRead) {
  test::TempDir home;
  auto settings = home / ".da-deva-gui" / "settings.json";
  // The file is in place before the application starts. The first credential has an outdated model
  // list, the second an outdated variable name.
  write_text(settings, R"({"user":{"default_agent":"claude","allowed_tools":[],"provider_mode":"api",
    "updated_at":"2025-03-01T09:15:27.123Z","platform_credentials":[
      {"platform_id":"kimi","api_key":"k","base_url":"https://k.test","models":["kimi-k2.5"]},
      {"platform_id":"deepseek","api_key":"d","auth_env_var":"ANTHROPIC_API_KEY","base_url":"https://d.test",
       "models":["deepseek-v4-flash"],"extra_env":{}}]},"agents":{}})");
  App app(home.path());
  Json user = app.call("get_user_settings", Json::object());
  ASSERT_TRUE(user.contains("ok")) << user.dump();
  const Json& creds = user["ok"]["platform_credentials"];
  // The single old model is replaced by three new ones, not joined by them.
  EXPECT_EQ(creds[0]["models"], Json({"kimi-k3[1m]", "kimi-k2.7-code", "kimi-k2.7-code-highspeed"}));
  EXPECT_EQ(creds[1]["auth_env_var"], "ANTHROPIC_AUTH_TOKEN");
  // Only the variable name changes; the stored key must come through untouched.
  EXPECT_EQ(creds[1]["api_key"], "d");
  // The file is parsed again to show that the migration was written back, beyond what the reply
  // shows.
  auto stored = parse_settings_document(read_text(settings));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->user.platform_credentials.at(1).auth_env_var, std::optional<std::string>("ANTHROPIC_AUTH_TOKEN"));
  EXPECT_TRUE(app.logged("[storage/settings] migrated obsolete built-in defaults for 'kimi'")) << app.err();
  EXPECT_TRUE(app.logged("[storage/settings] migrating auth_env_var for 'deepseek': Some(\"ANTHROPIC_API_KEY\") → "
                         "ANTHROPIC_AUTH_TOKEN"))
      << app.err();
}

TEST(SettingsCommands, PatchesNeverReplaceAnUnreadableFileWithDefaults) {
  test::TempDir home;
  auto settings = home / ".da-deva-gui" / "settings.json";
  // The text breaks off before its closing braces, so it cannot be parsed, yet it still holds a
  // key that its owner would lose if it were overwritten.
  const std::string damaged = R"({"user":{"default_agent":"claude","anthropic_api_key":"sk-precious")";
  write_text(settings, damaged);
  App app(home.path());
  // Reading still answers, but with the default "codex" and not the "claude" in the damaged text.
  EXPECT_EQ(app.call("get_user_settings", Json::object())["ok"]["default_agent"], "codex");
  // Both update commands must fail, and the error must name the file so that the user can find it.
  for (auto [cmd, args] : {std::pair<const char*, Json>{"update_user_settings", {{"patch", {{"ui_zoom", 1}}}}},
                           {"update_agent_settings", {{"agent", "claude"}, {"patch", {{"model", "m"}}}}}}) {
    Json reply = app.call(cmd, args);
    ASSERT_TRUE(reply.contains("err")) << reply.dump();
    EXPECT_NE(reply["err"].get<std::string>().find(settings.string()), std::string::npos) << reply.dump();
  }
  // The comparison is of the whole text, so even a reformatted copy would fail.
  EXPECT_EQ(read_text(settings), damaged);
  EXPECT_TRUE(app.logged("refusing to change settings")) << app.err();
}

}  // namespace
}  // namespace qd
