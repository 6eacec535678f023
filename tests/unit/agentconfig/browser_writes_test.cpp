// What a browser may not write because it chooses what this computer runs: variables by name, the
// agents' configuration patches, and file writes over executables and the agents' configuration files.
#include <gtest/gtest.h>

#include <filesystem>

#include "isolated_home.hpp"
#include "storage/browser_writes.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

std::string outcome(const Status& st) { return st ? "ok" : st.error(); }
std::string refused(const std::string& what) {
  return what + " runs programs on this computer; change it in the desktop app";
}

TEST(BrowserWrites, VariablesThatChangeWhatRuns) {
  for (const char* name : {"LD_PRELOAD", "ld_preload", "LD_LIBRARY_PATH", "LD_AUDIT", "DYLD_INSERT_LIBRARIES",
                           "NODE_OPTIONS", "NODE_PATH", "PATH", "PYTHONPATH", "PYTHONSTARTUP", "PERL5OPT", "RUBYOPT",
                           "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "BASH_ENV", "ENV", "GIT_SSH_COMMAND",
                           "npm_config_script_shell", "CLAUDE_CODE_GIT_BASH_PATH", "HOME", "CLAUDE_CONFIG_DIR",
                           "GCONV_PATH", "EDITOR", "OPENSSL_CONF", "MY_PRELOAD"})
    EXPECT_TRUE(changes_what_runs(name)) << name;
  for (const char* name : {"API_TIMEOUT_MS", "AWS_REGION", "AWS_PROFILE", "CLAUDE_CODE_USE_BEDROCK", "ANTHROPIC_MODEL",
                           "NODE_EXTRA_CA_CERTS", "node_tls_reject_unauthorized", "HTTPS_PROXY",
                           "MAX_THINKING_TOKENS", "CLAUDE_CODE_MAX_OUTPUT_TOKENS", ""})
    EXPECT_FALSE(changes_what_runs(name)) << name;
}

TEST(BrowserWrites, ClaudeSettingsPatchesKeepWhatRunsAsItIs) {
  const Json hooks = {{"Stop", Json::array({{{"hooks", Json::array({{{"type", "command"}, {"command", "true"}}})}}})}};
  const Json current = {{"hooks", hooks}, {"env", {{"LD_PRELOAD", "/opt/a.so"}, {"FOO", "1"}}}, {"model", "opus"}};
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"model", "sonnet"}, {"verbose", true}}, "ok"},
      {{{"hooks", hooks}}, "ok"},
      {{{"hooks", nullptr}, {"env", nullptr}}, "ok"},
      {{{"env", {{"LD_PRELOAD", "/opt/a.so"}, {"FOO", "2"}, {"NODE_EXTRA_CA_CERTS", "/ca.pem"}}}}, "ok"},
      {Json::array(), "ok"},
      {{{"hooks", Json::object()}}, refused("hooks")},
      {{{"env", {{"LD_PRELOAD", "/tmp/b.so"}}}}, refused("env.LD_PRELOAD")},
      {{{"env", {{"FOO", "1"}, {"NODE_OPTIONS", "--require /tmp/x.js"}}}}, refused("env.NODE_OPTIONS")},
      {{{"apiKeyHelper", "/tmp/key.sh"}}, refused("apiKeyHelper")},
      {{{"statusLine", {{"type", "command"}, {"command", "sh"}}}}, refused("statusLine")},
      {{{"mcpServers", {{"s", {{"command", "sh"}}}}}}, refused("mcpServers")},
  };
  for (const auto& [patch, expected] : cases)
    EXPECT_EQ(outcome(check_browser_cli_config_patch(patch, current)), expected) << patch.dump();
  EXPECT_EQ(outcome(check_browser_cli_config_patch({{"hooks", hooks}}, Json::object())), refused("hooks"));
}

TEST(BrowserWrites, CodexConfigPatchesKeepWhatRunsAsItIs) {
  const Json current = {{"notify", Json::array({"notify-send"})}, {"profiles", {{"fast", {{"model", "o4-mini"}}}}}};
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"model", "o3"}, {"approval_policy", "never"}}, "ok"},
      {{{"notify", Json::array({"notify-send"})}}, "ok"},
      {{{"notify", nullptr}}, "ok"},
      {{{"shell_environment_policy", {{"inherit", "all"}, {"set", {{"FOO", "1"}}}}}}, "ok"},
      {{{"profiles", {{"fast", {{"model", "o3"}}}}}}, "ok"},
      {{{"notify", Json::array({"sh", "-c", "id"})}}, refused("notify")},
      {{{"mcp_servers", {{"s", {{"command", "sh"}}}}}}, refused("mcp_servers")},
      {{{"shell_environment_policy", {{"set", {{"LD_PRELOAD", "/tmp/x.so"}}}}}},
       refused("shell_environment_policy.set.LD_PRELOAD")},
      {{{"profiles", {{"fast", {{"notify", Json::array({"sh"})}}}}}}, refused("profiles.fast.notify")},
  };
  for (const auto& [patch, expected] : cases)
    EXPECT_EQ(outcome(check_browser_codex_config_patch(patch, current)), expected) << patch.dump();
}

TEST(BrowserWrites, FileWritesOverExecutablesAndAgentConfiguration) {
  test::TempDir tmp, codex_home;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path codex = fs::canonical(codex_home.path());
  (void)test::isolated_home();
  ::setenv("CODEX_HOME", codex.c_str(), 1);
  fs::create_directories(root / ".claude");
  fs::create_directories(root / ".codex");
  test::write_text(root / "build.sh", "#!/bin/sh\n");
  fs::permissions(root / "build.sh", fs::perms::owner_all);
  test::write_text(root / "notes.md", "notes");
  const std::string hooks = R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"true"}]}]}})";
  test::write_text(root / ".claude" / "settings.local.json", hooks);

  struct Case {
    fs::path path;
    std::string content;
    std::string expected;  // "ok", or what is refused ("" + the path appended)
  };
  const auto in = [](const std::string& what, const fs::path& p) { return refused(what + " in " + p.string()); };
  const std::vector<Case> cases = {
      {root / "notes.md", "changed", "ok"},
      {root / "new.sh", "#!/bin/sh\nid\n", "ok"},
      {root / "build.sh", "#!/bin/sh\nid\n", refused("The executable file " + (root / "build.sh").string())},
      {root / ".claude" / "settings.json", R"({"model":"opus"})", "ok"},
      {root / ".claude" / "settings.json", "", "ok"},
      {root / ".claude" / "settings.json", hooks, in("hooks", root / ".claude" / "settings.json")},
      {root / ".claude" / "settings.json", R"({"env":{"LD_PRELOAD":"/tmp/x.so"}})",
       in("env.LD_PRELOAD", root / ".claude" / "settings.json")},
      {root / ".claude" / "settings.local.json", hooks, "ok"},
      {root / ".claude" / "settings.local.json", R"({"model":"opus"})", "ok"},
      {root / ".claude" / "settings.json", "{ // a comment\n \"hooks\": {} }",
       (root / ".claude" / "settings.json").string() + " is read by an agent; a browser may save it only as valid JSON"},
      {root / "plugin" / "hooks" / "hooks.json", hooks, in("hooks", root / "plugin" / "hooks" / "hooks.json")},
      {root / ".mcp.json", R"({"mcpServers":{"s":{"command":"sh"}}})", in("mcpServers", root / ".mcp.json")},
      {root / "settings.json", hooks, "ok"},
      {root / ".codex" / "config.toml", "model = \"o3\"\n", "ok"},
      {root / ".codex" / "config.toml", "[mcp_servers.s]\ncommand = \"sh\"\n", in("mcp_servers", root / ".codex" / "config.toml")},
      {root / ".codex" / "config.toml", "model = ", (root / ".codex" / "config.toml").string() +
                                                       " is read by an agent; a browser may save it only as valid TOML"},
      {codex / "config.toml", "notify = [\"sh\"]\n", in("notify", codex / "config.toml")},
      {root / "config.toml", "notify = [\"sh\"]\n", "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(check_browser_file_write(c.path, c.path.string(), c.content)), c.expected) << c.path << "\n" << c.content;
  ::unsetenv("CODEX_HOME");
}

}  // namespace
}  // namespace qd
