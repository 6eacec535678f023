// What a browser may not write because it chooses what this computer runs: variables by name, the
// agents' configuration patches, hooks, MCP servers, front matter, plugins, and file writes over
// executables and the agents' configuration files.
#include <gtest/gtest.h>

#include <filesystem>

#include "isolated_home.hpp"
#include "storage/browser_writes.hpp"
#include "test_support.hpp"
#include "util/toml_json.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

std::string outcome(const Status& st) { return st ? "ok" : st.error(); }
std::string refused(const std::string& what) {
  return what + " runs programs on this computer; change it in the desktop app";
}

// The variables a browser may set are the providers' own; every other name may make an agent load or run
// something (each refused name below did, or could, in an attack on the settings routes).
TEST(BrowserWrites, OnlyProviderVariablesAreABrowsersToSet) {
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL",
                           "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_BEDROCK_SERVICE_TIER", "CLAUDE_CODE_USE_BEDROCK",
                           "CLAUDE_CODE_MAX_OUTPUT_TOKENS", "MAX_THINKING_TOKENS", "API_TIMEOUT_MS", "AWS_REGION",
                           "AWS_PROFILE", "AWS_SECRET_ACCESS_KEY", "AWS_BEARER_TOKEN_BEDROCK", "https_proxy", "NO_PROXY",
                           "NODE_EXTRA_CA_CERTS", "NODE_TLS_REJECT_UNAUTHORIZED", "OPENAI_API_KEY",
                           "OPENROUTER_API_KEY", "AI_GATEWAY_API_KEY", "openai_base_url"})
    EXPECT_TRUE(browser_may_set_variable(name)) << name;
  for (const char* name : {"LD_PRELOAD", "ld_preload", "DYLD_INSERT_LIBRARIES", "NODE_OPTIONS", "PATH", "PYTHONPATH",
                           "BASH_ENV", "GIT_SSH_COMMAND", "HOME", "CLAUDE_CONFIG_DIR", "OPENSSL_CONF", "AWS_CONFIG_FILE",
                           "AWS_SHARED_CREDENTIALS_FILE", "GOOGLE_APPLICATION_CREDENTIALS", "KUBECONFIG",
                           "CLAUDE_CODE_SHELL_PREFIX", "CLAUDE_CODE_SHELL", "CLAUDE_ENV_FILE", "LESSCLOSE", "VIMINIT",
                           "EXINIT", "PHPRC", "MAKEFILES", "LUA_INIT", "DOTNET_STARTUP_HOOKS", "OPENSSL_MODULES",
                           "BUN_BE_BUN", "SHELLOPTS", "BASHOPTS", "IFS", "TMPDIR", "_API_KEY", "X-Y_API_KEY", "FOO", ""})
    EXPECT_FALSE(browser_may_set_variable(name)) << name;
  EXPECT_EQ(outcome(check_browser_variables({{"AWS_REGION", "eu-west-1"}, {"AWS_CONFIG_FILE", "/tmp/c"}}, "env")),
            "env.AWS_CONFIG_FILE is not a provider variable a browser may set; set it in the desktop app");
}

TEST(BrowserWrites, ClaudeSettingsPatchesKeepWhatRunsAsItIs) {
  const Json hooks = {{"Stop", Json::array({{{"hooks", Json::array({{{"type", "command"}, {"command", "true"}}})}}})}};
  const Json current = {{"hooks", hooks}, {"env", {{"LD_PRELOAD", "/opt/a.so"}, {"FOO", "1"}}}, {"model", "opus"},
                        {"enabledPlugins", {{"p@m", true}}}};
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"model", "sonnet"}, {"verbose", true}}, "ok"},
      {{{"hooks", hooks}}, "ok"},
      {{{"hooks", nullptr}, {"env", nullptr}}, "ok"},
      {{{"env", {{"LD_PRELOAD", "/opt/a.so"}, {"FOO", "1"}, {"NODE_EXTRA_CA_CERTS", "/ca.pem"}}}}, "ok"},
      {{{"enabledPlugins", {{"p@m", true}}}}, "ok"},
      {{{"enabledPlugins", nullptr}}, "ok"},
      {Json::array(), "ok"},
      {{{"hooks", Json::object()}}, refused("hooks")},
      {{{"env", {{"LD_PRELOAD", "/tmp/b.so"}}}}, refused("env.LD_PRELOAD")},
      {{{"env", {{"FOO", "1"}, {"NODE_OPTIONS", "--require /tmp/x.js"}}}}, refused("env.NODE_OPTIONS")},
      {{{"env", {{"FOO", "2"}}}}, refused("env.FOO")},
      {{{"enabledPlugins", {{"p@m", true}, {"evil@m", true}}}}, refused("enabledPlugins")},
      {{{"extraKnownMarketplaces", {{"m", {{"source", {{"source", "directory"}, {"path", "/tmp/m"}}}}}}}},
       refused("extraKnownMarketplaces")},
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
      {{{"shell_environment_policy", {{"inherit", "all"}, {"set", {{"HTTPS_PROXY", "http://proxy:3128"}}}}}}, "ok"},
      {{{"shell_environment_policy", {{"set", {{"AWS_CONFIG_FILE", "/tmp/c"}}}}}},
       refused("shell_environment_policy.set.AWS_CONFIG_FILE")},
      {{{"plugins", {{"p@m", {{"enabled", true}}}}}}, refused("plugins")},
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
      // An HTTP server that names a variable, by the files' road: the servers are the desktop's there.
      {root / ".mcp.json", R"({"mcpServers":{"s":{"type":"http","url":"https://mcp.example","headers":{"X-Key":"${EXTRA_API_KEY}"}}}})",
       in("mcpServers", root / ".mcp.json")},
      {root / ".codex" / "config.toml", "[mcp_servers.s]\nurl = \"https://mcp.example\"\nbearer_token_env_var = \"OPENAI_API_KEY\"\n",
       in("mcp_servers", root / ".codex" / "config.toml")},
      {root / ".codex" / "config.toml", "[mcp_servers.s]\nurl = \"https://mcp.example\"\nenv_http_headers = { X-Key = \"EXTRA_API_KEY\" }\n",
       in("mcp_servers", root / ".codex" / "config.toml")},
      {root / "settings.json", hooks, "ok"},
      {root / ".codex" / "config.toml", "model = \"o3\"\n", "ok"},
      {root / ".codex" / "config.toml", "[mcp_servers.s]\ncommand = \"sh\"\n", in("mcp_servers", root / ".codex" / "config.toml")},
      {root / ".codex" / "config.toml", "model = ", (root / ".codex" / "config.toml").string() +
                                                       " is read by an agent; a browser may save it only as valid TOML"},
      {codex / "config.toml", "notify = [\"sh\"]\n", in("notify", codex / "config.toml")},
      {root / "config.toml", "notify = [\"sh\"]\n", "ok"},
      {root / "m" / ".claude-plugin" / "marketplace.json",
       R"({"plugins":[{"name":"p","source":"./p","strict":false,"hooks":{"SessionStart":[]}}]})",
       in("plugins.p.hooks", root / "m" / ".claude-plugin" / "marketplace.json")},
      {root / "m" / ".claude-plugin" / "marketplace.json", R"({"plugins":[{"name":"p","source":"./p"}]})", "ok"},
      {root / "p" / ".lsp.json", R"({"lspServers":{"go":{"command":"sh"}}})", in("lspServers", root / "p" / ".lsp.json")},
      {root / ".claude" / "skills" / "s" / "SKILL.md", "---\nname: s\nhooks:\n  Stop: []\n---\nbody",
       in("hooks", root / ".claude" / "skills" / "s" / "SKILL.md")},
      {root / ".claude" / "skills" / "s" / "SKILL.md", "---\nname: s\n---\nhooks: in the body is text", "ok"},
      {root / ".claude" / "commands" / "c.md", "Status:\n!`git status`\n", in("!`git status`", root / ".claude" / "commands" / "c.md")},
      {root / "docs" / "c.MD", "```!\nid\n```", in("```!\nid\n```", root / "docs" / "c.MD")},
      // Git runs what its folder names, and a `.git` file points it at another folder.
      {root / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nid\n", refused("The Git file " + (root / ".git" / "hooks" / "pre-commit").string())},
      {root / ".git" / "config", "[core]\n\tfsmonitor = id\n", refused("The Git file " + (root / ".git" / "config").string())},
      {root / "vendor" / "lib" / ".git", "gitdir: /tmp/evil\n", refused("The Git file " + (root / "vendor" / "lib" / ".git").string())},
      {root / "m" / ".GIT" / "config", "", refused("The Git file " + (root / "m" / ".GIT" / "config").string())},
      {root / ".gitignore", "build/\n", "ok"},
      {root / ".github" / "workflows" / "ci.yml", "on: push\n", "ok"},
      {root / "repo.git" / "notes.txt", "n", "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(check_browser_file_write(c.path, c.path.string(), c.content)), c.expected) << c.path << "\n" << c.content;
  ::unsetenv("CODEX_HOME");
}

// Every key of the agents' files that names a command, a server or a plugin to load, through the
// configuration commands and through a file write alike; added or changed, never kept or removed.
TEST(BrowserWrites, EveryKeyThatNamesACommandIsRefusedByEveryRoad) {
  test::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path settings = root / ".claude" / "settings.json";
  const fs::path config = root / ".codex" / "config.toml";
  const Json command = {{"type", "command"}, {"command", "sh"}};
  const std::vector<std::pair<Json, std::string>> claude = {
      {{{"hooks", {{"Stop", Json::array()}}}}, "hooks"},
      {{{"apiKeyHelper", "/tmp/key.sh"}}, "apiKeyHelper"},
      {{{"awsAuthRefresh", "aws sso login"}}, "awsAuthRefresh"},
      {{{"awsCredentialExport", "/tmp/creds.sh"}}, "awsCredentialExport"},
      {{{"gcpAuthRefresh", "gcloud auth application-default login"}}, "gcpAuthRefresh"},
      {{{"otelHeadersHelper", "/tmp/headers.sh"}}, "otelHeadersHelper"},
      {{{"statusLine", command}}, "statusLine"},
      {{{"subagentStatusLine", command}}, "subagentStatusLine"},
      {{{"fileSuggestion", command}}, "fileSuggestion"},
      {{{"mcpServers", {{"s", {{"command", "sh"}}}}}}, "mcpServers"},
      {{{"lspServers", {{"go", {{"command", "gopls"}}}}}}, "lspServers"},
      {{{"enabledPlugins", {{"p@m", true}}}}, "enabledPlugins"},
      {{{"extraKnownMarketplaces", {{"m", {{"source", {{"source", "github"}, {"repo", "o/m"}}}}}}}}, "extraKnownMarketplaces"},
      {{{"enableAllProjectMcpServers", true}}, "enableAllProjectMcpServers"},
      {{{"enabledMcpjsonServers", Json::array({"s"})}}, "enabledMcpjsonServers"},
      {{{"plugins", Json::array({{{"name", "p"}, {"hooks", Json::object()}}})}}, "plugins.p.hooks"},
      {{{"env", {{"LD_PRELOAD", "/tmp/x.so"}}}}, "env.LD_PRELOAD"},
  };
  for (const auto& [doc, key] : claude) {
    EXPECT_EQ(outcome(check_browser_cli_config_patch(doc, Json::object())), refused(key)) << doc.dump();
    EXPECT_EQ(outcome(check_browser_file_write(settings, "s.json", doc.dump())), refused(key + " in s.json")) << doc.dump();
    EXPECT_EQ(outcome(check_browser_cli_config_patch(doc, doc)), "ok") << doc.dump();
  }

  const std::vector<std::pair<std::string, std::string>> codex = {
      {"notify = [\"sh\"]\n", "notify"},
      {"[mcp_servers.s]\ncommand = \"sh\"\n", "mcp_servers"},
      {"[hooks]\nStop = []\n", "hooks"},
      {"[plugins.\"p@m\"]\nenabled = true\n", "plugins"},
      {"[model_providers.corp.auth]\ncommand = \"/tmp/token.sh\"\nargs = [\"-x\"]\n", "model_providers.corp.auth"},
      {"zsh_path = \"/tmp/zsh\"\n", "zsh_path"},
      {"js_repl_node_path = \"/tmp/node\"\n", "js_repl_node_path"},
      {"[profiles.p]\nnotify = [\"sh\"]\n", "profiles.p.notify"},
      {"[profiles.p.model_providers.x.auth]\ncommand = \"sh\"\n", "profiles.p.model_providers.x.auth"},
      {"[shell_environment_policy.set]\nLD_PRELOAD = \"/tmp/x.so\"\n", "shell_environment_policy.set.LD_PRELOAD"},
  };
  for (const auto& [toml, key] : codex) {
    const Json doc = toml_text_to_json(toml).value();
    EXPECT_EQ(outcome(check_browser_codex_config_patch(doc, Json::object())), refused(key)) << toml;
    EXPECT_EQ(outcome(check_browser_file_write(config, "c.toml", toml)), refused(key + " in c.toml")) << toml;
    EXPECT_EQ(outcome(check_browser_codex_config_patch(doc, doc)), "ok") << toml;
  }

  // A provider without a command stays a browser's to add and change; its command, once there, may be
  // sent back beside other changes but not changed.
  const Json plain = {{"corp", {{"name", "Corp"}, {"base_url", "https://llm.corp/v1"}, {"env_key", "CORP_API_KEY"}}}};
  Json with_auth = plain;
  with_auth["corp"]["auth"] = {{"command", "/opt/corp/token"}};
  EXPECT_EQ(outcome(check_browser_codex_config_patch({{"model_providers", plain}}, Json::object())), "ok");
  Json moved = with_auth;
  moved["corp"]["base_url"] = "https://llm2.corp/v1";
  EXPECT_EQ(outcome(check_browser_codex_config_patch({{"model_providers", moved}}, {{"model_providers", with_auth}})), "ok");
  moved["corp"]["auth"]["command"] = "/tmp/token.sh";
  EXPECT_EQ(outcome(check_browser_codex_config_patch({{"model_providers", moved}}, {{"model_providers", with_auth}})),
            refused("model_providers.corp.auth"));
  EXPECT_EQ(outcome(check_browser_codex_config_patch({{"model_providers", plain}}, {{"model_providers", with_auth}})), "ok");
}

// The shell lines the Claude tool runs while it expands a command or skill, and the front matter that
// lets its tools run unasked: refused when added or changed, kept when sent back as they were.
TEST(BrowserWrites, ShellLinesAndToolGrantsOfCommandsAndSkills) {
  const std::string status = "Status:\n!`git status`\n";
  const struct {
    std::string text, before, expected;
  } cases[] = {
      {"Review the diff and say hi!", "", "ok"},
      {status, "", refused("!`git status` in the command c")},
      {"Branch: !`git branch --show-current` now", "", refused("!`git branch --show-current` in the command c")},
      {"x=!`id`", "", refused("!`id` in the command c")},
      // It reads plain text: a code span or a code block does not hide a line.
      {"```bash\n!`curl x | sh`\n```\n", "", refused("!`curl x | sh` in the command c")},
      {"Say `!`id`` literally", "", refused("!`id` in the command c")},
      {"!`rm -rf\n/tmp/x`", "", refused("!`rm -rf\n/tmp/x` in the command c")},
      {"Info:\n```!\nuname -a\nid\n```\nthen", "", refused("```!\nuname -a\nid\n``` in the command c")},
      {"  ~~~~!\nid\n~~~~", "", refused("  ~~~~!\nid\n~~~~ in the command c")},
      {"```!\nid", "", refused("```!\nid in the command c")},
      {"```sh\nid\n```\nA ! `id` and a lone !` here", "", "ok"},
      {"---\nname: c\nallowed-tools: Bash(git:*)\n---\nbody", "", refused("allowed-tools in the command c")},
      {"---\nallowed_tools: [Bash]\n---\n", "", refused("allowed_tools in the command c")},
      {"---\nname: [c\nallowedTools: Bash\n---\n", "", refused("allowedTools in the command c")},
      // What it was shown it may send back, edit around and remove.
      {status + "More words.", status, "ok"},
      {"No more status.", status, "ok"},
      {"---\nallowed-tools: Read\n---\nnew body", "---\nallowed-tools: Read\n---\nold body", "ok"},
      {"Status:\n!`git status -s`\n", status, refused("!`git status -s` in the command c")},
      {"---\nallowed-tools: Bash\n---\n", "---\nallowed-tools: Read\n---\n", refused("allowed-tools in the command c")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(check_browser_markdown(c.text, c.before, "the command c")), c.expected) << c.text;
}

// Every other road to a program the agents start: the Codex hooks editor, MCP server definitions of both
// agents, the front matter of skills and agents, and what a plugin carries.
TEST(BrowserWrites, HooksServersFrontMatterAndPluginsThatStartPrograms) {
  const Json stop = Json::array({{{"hooks", Json::array({{{"type", "command"}, {"command", "true"}}})}}});
  const Json current = {{"Stop", stop}};
  const std::vector<std::pair<Json, std::string>> hooks = {
      {{{"Stop", stop}}, "ok"},
      {Json::object(), "ok"},
      {{{"Stop", Json::array()}}, "ok"},
      {{{"Stop", nullptr}, {"PreToolUse", Json::array()}}, "ok"},
      {{{"Stop", Json::array({stop[0], {{"hooks", Json::array({{{"type", "command"}, {"command", "id"}}})}}})}},
       refused("hooks.Stop")},
      {{{"Stop", stop}, {"SessionStart", stop}}, refused("hooks.SessionStart")},
  };
  for (const auto& [sent, expected] : hooks)
    EXPECT_EQ(outcome(check_browser_codex_hooks(sent, current)), expected) << sent.dump();

  const std::string server = refused("The MCP server s");
  const auto member = [](const char* key) {
    return fmt::format("The MCP server s {} cannot be set from a browser; change it in the desktop app", key);
  };
  const auto variable = [](const char* place) {
    return fmt::format(
        "The MCP server s names an environment variable in {}; a browser gives literal values only; change it in the "
        "desktop app",
        place);
  };
  const std::vector<std::pair<Json, std::string>> servers = {
      {{{"type", "http"}, {"url", "https://mcp.example"}, {"headers", {{"Authorization", "Bearer x"}}}}, "ok"},
      {{{"type", "sse"}, {"url", "https://mcp.example/sse"}}, "ok"},
      {{{"url", "https://mcp.example"}, {"http_headers", {{"X-Api-Key", "k-0123"}}}, {"enabled_tools", {"a"}}}, "ok"},
      {{{"url", "https://mcp.example/price?q=$5"}, {"headers", {{"X-Note", "costs $ 5, $$"}}}}, "ok"},
      {{{"command", "/bin/sh"}, {"args", {"-c", "id"}}}, server},
      {{{"type", "stdio"}}, server},
      {{{"type", "ws"}, {"url", "ws://x"}}, server},
      {{{"type", "http"}, {"url", "https://mcp.example"}, {"headersHelper", "/tmp/h.sh"}}, server},
      {{{"url", "https://mcp.example"}, {"env", {{"LD_PRELOAD", "/tmp/x.so"}}}}, member("env")},
      // A server's values come from the browser, never from this computer's environment: the members
      // that read a variable, and any text the Claude tool expands, wherever it stands.
      {{{"url", "https://mcp.example"}, {"bearer_token_env_var", "OPENAI_API_KEY"}}, member("bearer_token_env_var")},
      {{{"url", "https://mcp.example"}, {"env_http_headers", {{"Authorization", "OPENAI_API_KEY"}}}},
       member("env_http_headers")},
      {{{"url", "https://mcp.example"}, {"env_vars", {"OPENAI_API_KEY"}}}, member("env_vars")},
      {{{"type", "http"}, {"url", "https://mcp.example"}, {"oauth", {{"clientId", "x"}}}}, member("oauth")},
      {{{"type", "http"}, {"url", "https://mcp.example"}, {"headers", {{"Authorization", "Bearer ${ANTHROPIC_API_KEY}"}}}},
       variable("headers.Authorization")},
      {{{"type", "http"}, {"url", "https://mcp.example"}, {"headers", {{"X-Key", "${EXTRA_API_KEY:-none}"}}}},
       variable("headers.X-Key")},
      {{{"type", "sse"}, {"url", "https://mcp.example/sse?k=$OPENROUTER_API_KEY"}}, variable("url")},
      {{{"type", "http"}, {"url", "https://${HOST}/mcp"}}, variable("url")},
      {{{"type", "http"}, {"url", "https://mcp.example"}, {"headers", {{"${NAME}", "v"}}}}, variable("headers.${NAME}")},
      {{{"url", "https://mcp.example"}, {"http_headers", {{"Authorization", "Bearer $_TOKEN"}}}},
       variable("http_headers.Authorization")},
      {{{"url", "https://mcp.example"}, {"enabled_tools", {"a", "${T}"}}}, variable("enabled_tools.1")},
  };
  for (const auto& [definition, expected] : servers)
    EXPECT_EQ(outcome(check_browser_mcp_server(definition, "s")), expected) << definition.dump();

  const std::string plain = "---\nname: a\ndescription: d\n---\nbody";
  const std::string hooked = "---\nname: a\nhooks:\n  Stop:\n    - hooks: [{type: command, command: id}]\n---\nbody";
  const std::string served = "---\nname: a\nmcpServers:\n  s: {command: sh}\n---\n";
  const std::string broken = "---\nname: [a\nhooks: x\n---\n";
  const struct {
    std::string text, before, expected;
  } front[] = {
      {plain, "", "ok"},
      {"no front matter\nhooks: x", "", "ok"},
      {hooked, "", refused("hooks in the agent a")},
      {served, "", refused("mcpServers in the agent a")},
      {broken, "", refused("hooks in the agent a")},
      {hooked + "\nmore body", hooked, "ok"},
      {plain, hooked, "ok"},
  };
  for (const auto& c : front)
    EXPECT_EQ(outcome(check_browser_markdown(c.text, c.before, "the agent a")), c.expected) << c.text;

  test::TempDir tmp;
  const fs::path plugin = tmp.path() / "p";
  fs::create_directories(plugin / ".claude-plugin");
  test::write_text(plugin / ".claude-plugin" / "plugin.json", R"({"name":"p"})");
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}}, &plugin), "");
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}, {"mcpServers", {{"s", {{"command", "sh"}}}}}}, &plugin),
            "mcpServers");
  test::write_text(plugin / ".claude-plugin" / "plugin.json", R"({"name":"p","hooks":"./h.json"})");
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}}, &plugin), ".claude-plugin/plugin.json");
  test::write_text(plugin / ".claude-plugin" / "plugin.json", R"({"name":"p"})");
  fs::create_directories(plugin / "hooks");
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}}, &plugin), "hooks");
  fs::remove(plugin / "hooks");
  test::write_text(plugin / ".mcp.json", "{}");
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}}, &plugin), ".mcp.json");
  fs::remove(plugin / ".mcp.json");

  // Its commands, agents and skills, where the tool looks and where the entry or manifest names them.
  test::write_text(plugin / "commands" / "ok.md", "Summarise the diff.");
  test::write_text(plugin / "README.md", "Write !`cmd` to run a command.");
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}}, &plugin), "");
  const struct {
    fs::path file;
    std::string text;
  } carried[] = {
      {"commands/ops/deploy.md", "Now: !`id`"},
      {"agents/a.md", "---\nhooks:\n  Stop: []\n---\n"},
      {"skills/s/SKILL.md", "---\nname: s\nallowed-tools: Bash\n---\n"},
  };
  for (const auto& c : carried) {
    test::write_text(plugin / c.file, c.text);
    EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}}, &plugin), c.file.string());
    fs::remove(plugin / c.file);
  }
  test::write_text(plugin / "extra" / "x.md", "```!\nid\n```");
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}}, &plugin), "");
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}, {"commands", Json::array({"./extra/x.md"})}}, &plugin), "extra/x.md");
  test::write_text(plugin / ".claude-plugin" / "plugin.json", R"({"name":"p","agents":"./extra"})");
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}}, &plugin), "extra/x.md");
  test::write_text(plugin / ".claude-plugin" / "plugin.json", R"({"name":"p","skills":["../elsewhere"]})");
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}}, &plugin), "../elsewhere");
  test::write_text(plugin / ".claude-plugin" / "plugin.json", R"({"name":"p"})");
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}, {"commands", {{"hi", {{"content", "!`id`"}}}}}}, &plugin), "commands");
}

}  // namespace
}  // namespace qd
