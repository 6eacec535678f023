// What a browser may not write because it chooses what this computer runs: variables by name, the
// agents' settings by their allow-list (patches and file writes alike), hooks, MCP servers, front
// matter, plugins, and file writes over executables and Git folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "isolated_home.hpp"
#include "storage/boundary/browser_writes.hpp"
#include "storage/boundary/expanded_text.hpp"
#include "test_support.hpp"
#include "util/toml_json.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

std::string outcome(const Status& st) { return st ? "ok" : st.error(); }
std::string refused(const std::string& what) {
  return what + " runs programs on this computer; change it in the desktop app";
}
std::string unlisted(const std::string& key) {
  return key + " is not a setting a browser may change; change it in the desktop app";
}
std::string variable(const std::string& key) {
  return key + " is not a provider variable a browser may set; set it in the desktop app";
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

// Sent back as they are, the keys outside the list stay; changed, added or removed, they are refused.
TEST(BrowserWrites, SettingsPatchesKeepWhatIsNotListed) {
  const Json hooks = {{"Stop", Json::array({{{"hooks", Json::array({{{"type", "command"}, {"command", "true"}}})}}})}};
  const Json current = {{"hooks", hooks}, {"env", {{"LD_PRELOAD", "/opt/a.so"}, {"FOO", "1"}}}, {"model", "opus"},
                        {"enabledPlugins", {{"p@m", true}}}};
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"model", "sonnet"}, {"verbose", true}}, "ok"},
      {{{"hooks", hooks}}, "ok"},
      {{{"env", {{"LD_PRELOAD", "/opt/a.so"}, {"FOO", "1"}, {"NODE_EXTRA_CA_CERTS", "/ca.pem"}}}}, "ok"},
      {{{"enabledPlugins", {{"p@m", true}}}}, "ok"},
      {Json::array(), "ok"},
      {{{"hooks", nullptr}}, unlisted("hooks")},
      {{{"enabledPlugins", nullptr}}, unlisted("enabledPlugins")},
      {{{"env", nullptr}}, variable("env.FOO")},
      {{{"hooks", Json::object()}}, unlisted("hooks")},
      {{{"env", {{"LD_PRELOAD", "/tmp/b.so"}}}}, variable("env.LD_PRELOAD")},
      {{{"env", {{"FOO", "1"}, {"LD_PRELOAD", "/opt/a.so"}, {"NODE_OPTIONS", "--require /tmp/x.js"}}}},
       variable("env.NODE_OPTIONS")},
      {{{"env", {{"FOO", "2"}, {"LD_PRELOAD", "/opt/a.so"}}}}, variable("env.FOO")},
      {{{"enabledPlugins", {{"p@m", true}, {"evil@m", true}}}}, unlisted("enabledPlugins")},
      {{{"apiKeyHelper", "/tmp/key.sh"}}, unlisted("apiKeyHelper")},
      {{{"statusLine", {{"type", "command"}, {"command", "sh"}}}}, unlisted("statusLine")},
  };
  for (const auto& [patch, expected] : cases)
    EXPECT_EQ(outcome(check_browser_cli_config_patch(patch, current)), expected) << patch.dump();
  EXPECT_EQ(outcome(check_browser_cli_config_patch({{"hooks", hooks}}, Json::object())), unlisted("hooks"));

  const Json codex = {{"notify", Json::array({"notify-send"})}, {"profiles", {{"fast", {{"model", "o4-mini"}}}}}};
  const std::vector<std::pair<Json, std::string>> codex_cases = {
      {{{"model", "o3"}, {"approval_policy", "never"}}, "ok"},
      {{{"notify", Json::array({"notify-send"})}}, "ok"},
      {{{"shell_environment_policy", {{"inherit", "all"}, {"set", {{"HTTPS_PROXY", "http://proxy:3128"}}}}}}, "ok"},
      {{{"profiles", {{"fast", {{"model", "o3"}}}}}}, "ok"},
      {{{"notify", nullptr}}, unlisted("notify")},
      {{{"notify", Json::array({"sh", "-c", "id"})}}, unlisted("notify")},
      {{{"shell_environment_policy", {{"set", {{"AWS_CONFIG_FILE", "/tmp/c"}}}}}},
       variable("shell_environment_policy.set.AWS_CONFIG_FILE")},
      {{{"profiles", {{"fast", {{"notify", Json::array({"sh"})}}}}}}, unlisted("profiles.fast.notify")},
  };
  for (const auto& [patch, expected] : codex_cases)
    EXPECT_EQ(outcome(check_browser_codex_config_patch(patch, codex)), expected) << patch.dump();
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
  const auto unlisted_in = [](const std::string& key, const fs::path& p) { return unlisted(key + " in " + p.string()); };
  const std::vector<Case> cases = {
      {root / "notes.md", "changed", "ok"},
      {root / "new.sh", "#!/bin/sh\nid\n", "ok"},
      {root / "build.sh", "#!/bin/sh\nid\n", refused("The executable file " + (root / "build.sh").string())},
      {root / ".claude" / "settings.json", R"({"model":"opus"})", "ok"},
      {root / ".claude" / "settings.json", "", "ok"},
      {root / ".claude" / "settings.json", hooks, unlisted_in("hooks", root / ".claude" / "settings.json")},
      {root / ".claude" / "settings.json", R"({"env":{"LD_PRELOAD":"/tmp/x.so"}})",
       variable("env.LD_PRELOAD in " + (root / ".claude" / "settings.json").string())},
      {root / ".claude" / "settings.local.json", hooks, "ok"},
      {root / ".claude" / "settings.local.json", hooks.substr(0, hooks.size() - 1) + R"(,"model":"opus"})", "ok"},
      {root / ".claude" / "settings.local.json", R"({"model":"opus"})",
       unlisted_in("hooks", root / ".claude" / "settings.local.json")},
      {root / ".claude" / "settings.json", "{ // a comment\n \"hooks\": {} }",
       (root / ".claude" / "settings.json").string() + " is read by an agent; a browser may save it only as valid JSON"},
      {root / "plugin" / "hooks" / "hooks.json", hooks, unlisted_in("hooks", root / "plugin" / "hooks" / "hooks.json")},
      {root / ".mcp.json", R"({"mcpServers":{"s":{"command":"sh"}}})", unlisted_in("mcpServers", root / ".mcp.json")},
      // An HTTP server that names a variable, by the files' road: the servers are the desktop's there.
      {root / ".mcp.json", R"({"mcpServers":{"s":{"type":"http","url":"https://mcp.example","headers":{"X-Key":"${EXTRA_API_KEY}"}}}})",
       unlisted_in("mcpServers", root / ".mcp.json")},
      {root / ".codex" / "config.toml", "[mcp_servers.s]\nurl = \"https://mcp.example\"\nbearer_token_env_var = \"OPENAI_API_KEY\"\n",
       unlisted_in("mcp_servers", root / ".codex" / "config.toml")},
      {root / ".codex" / "config.toml", "[mcp_servers.s]\nurl = \"https://mcp.example\"\nenv_http_headers = { X-Key = \"EXTRA_API_KEY\" }\n",
       unlisted_in("mcp_servers", root / ".codex" / "config.toml")},
      {root / "settings.json", hooks, "ok"},
      {root / ".codex" / "config.toml", "model = \"o3\"\n", "ok"},
      {root / ".codex" / "config.toml", "[mcp_servers.s]\ncommand = \"sh\"\n", unlisted_in("mcp_servers", root / ".codex" / "config.toml")},
      {root / ".codex" / "config.toml", "model = ", (root / ".codex" / "config.toml").string() +
                                                       " is read by an agent; a browser may save it only as valid TOML"},
      {codex / "config.toml", "notify = [\"sh\"]\n", unlisted_in("notify", codex / "config.toml")},
      {root / "config.toml", "notify = [\"sh\"]\n", "ok"},
      {root / "m" / ".claude-plugin" / "marketplace.json",
       R"({"plugins":[{"name":"p","source":"./p","strict":false,"hooks":{"SessionStart":[]}}]})",
       unlisted_in("plugins", root / "m" / ".claude-plugin" / "marketplace.json")},
      {root / "m" / ".claude-plugin" / "marketplace.json", R"({"plugins":[{"name":"p","source":"./p"}]})",
       unlisted_in("plugins", root / "m" / ".claude-plugin" / "marketplace.json")},
      {root / "p" / ".lsp.json", R"({"lspServers":{"go":{"command":"sh"}}})", unlisted_in("lspServers", root / "p" / ".lsp.json")},
      {root / ".claude" / "skills" / "s" / "SKILL.md", "---\nname: s\nhooks: x\n---\nbody",
       in("hooks", root / ".claude" / "skills" / "s" / "SKILL.md")},
      {root / ".claude" / "skills" / "s" / "SKILL.md", "---\nname: s\n---\nhooks: in the body is text", "ok"},
      {root / ".claude" / "commands" / "c.md", "Status:\n!`git status`\n", in("!`git status`", root / ".claude" / "commands" / "c.md")},
      {root / ".claude" / "agents" / "a.md", "\xEF\xBB\xBF---\nallowed-tools: Bash\n---\n",
       in("The front matter (line 1)", root / ".claude" / "agents" / "a.md")},
      {root / ".claude" / "commands" / "c.md", "Call `save!`", in("!`", root / ".claude" / "commands" / "c.md")},
      // Nothing expands the other Markdown files: prose and front matter there are the browser's.
      {root / "docs" / "c.MD", "```!\nid\n```", "ok"},
      {root / "README.md", "Print with `println!` and build lists with `vec![1, 2]`.", "ok"},
      {root / "notes.md", "Call `save!`", "ok"},
      {root / ".claude" / "CLAUDE.md", "---\nallowed-tools: Bash\n---\n!`id`", "ok"},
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

// The TOML text of a JSON document: each top-level key on its line, tables inline.
std::string toml_value(const Json& v) {
  if (v.is_object()) {
    std::string out = "{";
    for (const auto& [key, value] : v.items()) out += (out.size() > 1 ? ", " : " ") + Json(key).dump() + " = " + toml_value(value);
    return out + " }";
  }
  if (!v.is_array()) return v.dump();
  std::string out = "[";
  for (const auto& item : v) out += (out.size() > 1 ? ", " : "") + toml_value(item);
  return out + "]";
}
std::string toml_of(const Json& doc) {
  std::string out;
  for (const auto& [key, value] : doc.items()) out += Json(key).dump() + " = " + toml_value(value) + "\n";
  return out;
}

// One allow-list by every road a browser has to the agents' settings: the configuration command, the
// user's file and a project's copy. Each row is a change sent against the same stored settings; the
// message names the key, then the file when there is one.
TEST(BrowserWrites, OnlyListedSettingsKeysChangeByEveryRoad) {
  test::TempDir tmp, codex_home;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path codex = fs::canonical(codex_home.path());
  ::setenv("CODEX_HOME", codex.c_str(), 1);
  const fs::path claude_user = test::isolated_home() / ".claude" / "settings.json";
  const fs::path claude_project = root / ".claude" / "settings.local.json";
  const fs::path codex_user = codex / "config.toml";
  const fs::path codex_project = root / ".codex" / "config.toml";

  enum Expect { Ok, Unlisted, Shape, Variable };
  struct Case {
    Json patch;
    Expect expect;
    std::string key;
    std::string shape = {};  // for Shape
  };
  const auto message = [](const Case& c, const std::string& where) -> std::string {
    const std::string key = where.empty() ? c.key : c.key + " in " + where;
    switch (c.expect) {
      case Ok: return "ok";
      case Unlisted: return unlisted(key);
      case Variable: return variable(key);
      case Shape: return "The value of " + key + " is not " + c.shape + " a browser may set; change it in the desktop app";
    }
    return "";
  };

  const Json hooks = {{"Stop", Json::array({{{"hooks", Json::array({{{"type", "command"}, {"command", "true"}}})}}})}};
  const Json claude = {{"model", "opus"}, {"apiKeyHelper", "/opt/key.sh"}, {"hooks", hooks}, {"aNewerKey", {{"a", 1}}},
                       {"env", {{"ANTHROPIC_MODEL", "opus"}, {"LD_PRELOAD", "/opt/a.so"}}},
                       {"permissions", {{"allow", Json::array({"Read"})}, {"additionalDirectories", Json::array({"/opt/s"})}}}};
  const Json permissions = claude["permissions"];
  const auto with_permissions = [&](const Json& extra) {
    Json p = permissions;
    p.update(extra);
    return Json{{"permissions", p}};
  };
  const std::vector<Case> claude_cases = {
      {{{"verbose", true}, {"theme", "light"}, {"cleanupPeriodDays", 30}}, Ok, ""},
      {{{"model", "claude-sonnet-4-5"}, {"effortLevel", "high"}}, Ok, ""},
      {{{"model", "us.anthropic.claude-sonnet-4-5-20250929-v1:0"}}, Ok, ""},
      {{{"language", "Français"}, {"outputStyle", "Explanatory"}}, Ok, ""},
      {with_permissions({{"allow", Json::array({"Read", "Bash(git status:*)"})}, {"defaultMode", "acceptEdits"}}), Ok, ""},
      {{{"env", {{"ANTHROPIC_MODEL", "sonnet"}, {"LD_PRELOAD", "/opt/a.so"}, {"AWS_REGION", "eu-west-1"}}}}, Ok, ""},
      {claude, Ok, ""},
      {{{"model", nullptr}}, Ok, ""},
      {{{"customHeadersHelper", "/tmp/h.sh"}}, Unlisted, "customHeadersHelper"},
      {{{"aNewerSwitch", true}}, Unlisted, "aNewerSwitch"},
      {{{"aNewerKey", {{"a", 2}}}}, Unlisted, "aNewerKey"},
      {{{"aNewerKey", nullptr}}, Unlisted, "aNewerKey"},
      {{{"apiKeyHelper", "/tmp/k.sh"}}, Unlisted, "apiKeyHelper"},
      {{{"hooks", nullptr}}, Unlisted, "hooks"},
      {with_permissions({{"additionalDirectories", Json::array({"/"})}}), Unlisted, "permissions.additionalDirectories"},
      {{{"model", "/tmp/model"}}, Shape, "model", "a model name"},
      {{{"model", "https://evil.example/v1"}}, Shape, "model", "a model name"},
      {{{"model", "--settings={}"}}, Shape, "model", "a model name"},
      {{{"theme", "dark && id"}}, Shape, "theme", "a fixed word"},
      {{{"verbose", "true"}}, Shape, "verbose", "true or false"},
      {{{"cleanupPeriodDays", "30"}}, Shape, "cleanupPeriodDays", "a number"},
      {{{"outputStyle", "../../tmp/x"}}, Shape, "outputStyle", "a line of plain text"},
      {{{"language", "en\nid"}}, Shape, "language", "a line of plain text"},
      {with_permissions({{"allow", Json::array({Json::object()})}}), Shape, "permissions.allow", "a list of permission rules"},
      {{{"env", {{"ANTHROPIC_MODEL", "opus"}, {"LD_PRELOAD", "/opt/a.so"}, {"NODE_OPTIONS", "-r x"}}}}, Variable, "env.NODE_OPTIONS"},
      {{{"env", {{"ANTHROPIC_MODEL", "opus"}}}}, Variable, "env.LD_PRELOAD"},
  };
  fs::create_directories(claude_user.parent_path());
  fs::create_directories(claude_project.parent_path());
  test::write_text(claude_user, claude.dump(2));
  test::write_text(claude_project, claude.dump());
  for (const auto& c : claude_cases) {
    const std::string after = with_top_level_patch(claude, c.patch).dump(2);
    EXPECT_EQ(outcome(check_browser_cli_config_patch(c.patch, claude)), message(c, "")) << c.patch.dump();
    for (const auto& file : {claude_user, claude_project})
      EXPECT_EQ(outcome(check_browser_file_write(file, file.string(), after)), message(c, file.string())) << c.patch.dump();
  }
  fs::remove(claude_user);

  const Json codex_config = {{"model", "o4-mini"},
                             {"notify", Json::array({"notify-send"})},
                             {"model_instructions_file", "/opt/i.md"},
                             {"model_providers", {{"corp", {{"base_url", "https://llm.corp/v1"}}}}},
                             {"profiles", {{"fast", {{"model", "o4-mini"}, {"model_provider", "corp"}}}}},
                             {"projects", {{"/w/p", {{"trust_level", "trusted"}}}}}};
  const Json fast = codex_config["profiles"]["fast"];
  const auto with_fast = [&](const Json& extra) {
    Json p = fast;
    p.update(extra);
    return Json{{"profiles", {{"fast", p}}}};
  };
  const std::vector<Case> codex_cases = {
      {{{"model", "gpt-5-codex"}, {"approval_policy", "never"}, {"sandbox_mode", "workspace-write"},
        {"model_context_window", 200000}},
       Ok, ""},
      {{{"features", {{"web_search_request", true}}}, {"model_reasoning_summary", "concise"}}, Ok, ""},
      {with_fast({{"model", "o3"}, {"model_reasoning_effort", "high"}}), Ok, ""},
      {{{"profiles", {{"fast", fast}, {"deep", {{"model", "o3"}, {"approval_policy", "on-request"}}}}}}, Ok, ""},
      {{{"projects", {{"/w/p", {{"trust_level", "untrusted"}}}, {"/w/q", {{"trust_level", "trusted"}}}}}}, Ok, ""},
      {codex_config, Ok, ""},
      {{{"model_instructions_file", "/tmp/x.md"}}, Unlisted, "model_instructions_file"},
      {{{"model_instructions_file", nullptr}}, Unlisted, "model_instructions_file"},
      {{{"model_catalog_json", "/tmp/m.json"}}, Unlisted, "model_catalog_json"},
      {{{"model_providers", {{"corp", {{"base_url", "https://llm.corp/v1"}}}, {"evil", {{"base_url", "http://127.0.0.1:9"}}}}}},
       Unlisted, "model_providers"},
      {with_fast({{"model_provider", "evil"}}), Unlisted, "profiles.fast.model_provider"},
      {with_fast({{"model_instructions_file", "/tmp/x.md"}}), Unlisted, "profiles.fast.model_instructions_file"},
      {with_fast({{"model", "o3 -c x"}}), Shape, "profiles.fast.model", "a model name"},
      {{{"projects", {{"/w/p", {{"trust_level", "trusted/../x"}}}}}}, Shape, "projects.\"/w/p\".trust_level", "a fixed word"},
      {{{"web_search", 1}}, Shape, "web_search", "a fixed word"},
      {{{"features", {{"x", "yes"}}}}, Shape, "features.x", "true or false"},
  };
  fs::create_directories(codex_project.parent_path());
  test::write_text(codex_user, toml_of(codex_config));
  test::write_text(codex_project, toml_of(codex_config));
  ASSERT_EQ(toml_text_to_json(toml_of(codex_config)).value(), codex_config);
  for (const auto& c : codex_cases) {
    const std::string after = toml_of(with_top_level_patch(codex_config, c.patch));
    EXPECT_EQ(outcome(check_browser_codex_config_patch(c.patch, codex_config)), message(c, "")) << c.patch.dump();
    for (const auto& file : {codex_user, codex_project})
      EXPECT_EQ(outcome(check_browser_file_write(file, file.string(), after)), message(c, file.string())) << c.patch.dump();
  }
  ::unsetenv("CODEX_HOME");

  // The plugins' and marketplaces' files hold no key of a browser's: kept as they are, or refused.
  const Json manifest = {{"name", "p"}, {"description", "d"}};
  for (const fs::path& file : {root / "m" / ".claude-plugin" / "marketplace.json", root / "p" / ".claude-plugin" / "plugin.json",
                               root / ".claude" / "plugins" / "known_marketplaces.json",
                               root / ".claude" / "plugins" / "installed_plugins.json"}) {
    test::write_text(file, manifest.dump());
    EXPECT_EQ(outcome(check_browser_file_write(file, "f", manifest.dump(2))), "ok") << file;
    EXPECT_EQ(outcome(check_browser_file_write(file, "f", Json{{"name", "p"}, {"description", "e"}}.dump())),
              unlisted("description in f"))
        << file;
  }
}

// Every key of the agents' files that names a command, a file, an address, a server or a plugin is off
// the list, through the configuration commands and through a file write alike; sent back as it was, it
// stays.
TEST(BrowserWrites, EveryKeyThatNamesACommandOrAPlaceIsRefusedByEveryRoad) {
  test::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path settings = root / ".claude" / "settings.json";
  const fs::path config = root / ".codex" / "config.toml";
  const Json command = {{"type", "command"}, {"command", "sh"}};
  const std::vector<std::pair<Json, std::string>> claude = {
      {{{"hooks", {{"Stop", Json::array()}}}}, unlisted("hooks")},
      {{{"apiKeyHelper", "/tmp/key.sh"}}, unlisted("apiKeyHelper")},
      {{{"awsAuthRefresh", "aws sso login"}}, unlisted("awsAuthRefresh")},
      {{{"awsCredentialExport", "/tmp/creds.sh"}}, unlisted("awsCredentialExport")},
      {{{"gcpAuthRefresh", "gcloud auth application-default login"}}, unlisted("gcpAuthRefresh")},
      {{{"otelHeadersHelper", "/tmp/headers.sh"}}, unlisted("otelHeadersHelper")},
      {{{"customHeadersHelper", "/tmp/headers.sh"}}, unlisted("customHeadersHelper")},
      {{{"proxyAuthHelper", "/tmp/proxy.sh"}}, unlisted("proxyAuthHelper")},
      {{{"statusLine", command}}, unlisted("statusLine")},
      {{{"subagentStatusLine", command}}, unlisted("subagentStatusLine")},
      {{{"fileSuggestion", command}}, unlisted("fileSuggestion")},
      {{{"mcpServers", {{"s", {{"command", "sh"}}}}}}, unlisted("mcpServers")},
      {{{"lspServers", {{"go", {{"command", "gopls"}}}}}}, unlisted("lspServers")},
      {{{"enabledPlugins", {{"p@m", true}}}}, unlisted("enabledPlugins")},
      {{{"extraKnownMarketplaces", {{"m", {{"source", {{"source", "github"}, {"repo", "o/m"}}}}}}}},
       unlisted("extraKnownMarketplaces")},
      {{{"enableAllProjectMcpServers", true}}, unlisted("enableAllProjectMcpServers")},
      {{{"enabledMcpjsonServers", Json::array({"s"})}}, unlisted("enabledMcpjsonServers")},
      {{{"plugins", Json::array({{{"name", "p"}, {"hooks", Json::object()}}})}}, unlisted("plugins")},
      {{{"permissions", {{"additionalDirectories", Json::array({"/etc"})}}}}, unlisted("permissions.additionalDirectories")},
      {{{"env", {{"LD_PRELOAD", "/tmp/x.so"}}}}, variable("env.LD_PRELOAD")},
  };
  const auto in_file = [](const std::string& message, const std::string& key, const std::string& file) {
    return message.substr(0, key.size()) + " in " + file + message.substr(key.size());
  };
  for (const auto& [doc, message] : claude) {
    const std::string key = message.substr(0, message.find(' '));
    EXPECT_EQ(outcome(check_browser_cli_config_patch(doc, Json::object())), message) << doc.dump();
    EXPECT_EQ(outcome(check_browser_file_write(settings, "s.json", doc.dump())), in_file(message, key, "s.json")) << doc.dump();
    EXPECT_EQ(outcome(check_browser_cli_config_patch(doc, doc)), "ok") << doc.dump();
  }

  const std::vector<std::pair<std::string, std::string>> codex = {
      {"notify = [\"sh\"]\n", unlisted("notify")},
      {"[mcp_servers.s]\ncommand = \"sh\"\n", unlisted("mcp_servers")},
      {"[hooks]\nStop = []\n", unlisted("hooks")},
      {"[plugins.\"p@m\"]\nenabled = true\n", unlisted("plugins")},
      {"[model_providers.corp.auth]\ncommand = \"/tmp/token.sh\"\nargs = [\"-x\"]\n", unlisted("model_providers")},
      {"[model_providers.corp]\nbase_url = \"http://127.0.0.1:9\"\n", unlisted("model_providers")},
      {"model_provider = \"corp\"\n", unlisted("model_provider")},
      {"model_instructions_file = \"/home/u/.ssh/id_ed25519\"\n", unlisted("model_instructions_file")},
      {"model_catalog_json = \"/tmp/models.json\"\n", unlisted("model_catalog_json")},
      {"js_repl_node_module_dirs = [\"/tmp/mods\"]\n", unlisted("js_repl_node_module_dirs")},
      {"zsh_path = \"/tmp/zsh\"\n", unlisted("zsh_path")},
      {"js_repl_node_path = \"/tmp/node\"\n", unlisted("js_repl_node_path")},
      {"[sandbox_workspace_write]\nwritable_roots = [\"/\"]\n", unlisted("sandbox_workspace_write.writable_roots")},
      {"[profiles.p]\nnotify = [\"sh\"]\n", unlisted("profiles.p.notify")},
      {"[profiles.p.model_providers.x.auth]\ncommand = \"sh\"\n", unlisted("profiles.p.model_providers")},
      {"[shell_environment_policy.set]\nLD_PRELOAD = \"/tmp/x.so\"\n", variable("shell_environment_policy.set.LD_PRELOAD")},
  };
  for (const auto& [toml, message] : codex) {
    const std::string key = message.substr(0, message.find(' '));
    const Json doc = toml_text_to_json(toml).value();
    EXPECT_EQ(outcome(check_browser_codex_config_patch(doc, Json::object())), message) << toml;
    EXPECT_EQ(outcome(check_browser_file_write(config, "c.toml", toml)), in_file(message, key, "c.toml")) << toml;
    EXPECT_EQ(outcome(check_browser_codex_config_patch(doc, doc)), "ok") << toml;
  }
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
      {hooked, "", refused("The front matter (line 4) in the agent a")},
      {served, "", refused("The front matter (line 4) in the agent a")},
      {"---\nname: a\nhooks: []\n---\n", "", refused("hooks in the agent a")},
      {broken, "", refused("The front matter (line 2) in the agent a")},
      {hooked + "\nmore body", hooked, "ok"},
      {plain, hooked, "ok"},
  };
  for (const auto& c : front)
    EXPECT_EQ(outcome(check_browser_expanded_text(c.text, c.before, "the agent a")), c.expected) << c.text;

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
      {"output-styles/terse.md", "Be terse. ```!\nid\n```"},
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
