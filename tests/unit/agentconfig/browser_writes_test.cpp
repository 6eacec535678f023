// What a browser may not write because it chooses what this computer runs: variables by name and value,
// the agents' settings by their allow-list (patches and file writes alike; removals pass), hooks, MCP
// servers, front matter, plugins, and file writes over executables and Git folders. Each refusal says
// why, and how the change can still be made.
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

// Turns a Status into one string, so a row can hold either "ok" or the full refusal and one
// EXPECT_EQ covers both.
std::string outcome(const Status& st) { return st ? "ok" : st.error(); }
// The ending for a save with a single refused key. When several are refused the text says "change
// them" once at the end, so those rows spell the message out.
constexpr const char* kWay = "; change it on that computer, or in the desktop window";
// Used for executables and Git files, where the file as a whole is refused and no key is named.
std::string refused(const std::string& what) { return what + " runs programs on this computer" + kWay; }
// The base of the helpers below: key, a space, the reason, then the ending. Tests further down cut
// the key off again at the first space, so the key has to stay at the front.
std::string because(const std::string& key, const std::string& reason) { return key + " " + reason + kWay; }
std::string unlisted(const std::string& key) { return because(key, "is not a setting a browser may change"); }
std::string variable(const std::string& key) {
  return because(key, "is not a variable a browser may set: it may name a program, a path, an address or a key");
}
std::string hook(const std::string& key) { return because(key, "adds a hook"); }
std::string program(const std::string& key) { return because(key, "names a program this computer runs"); }
std::string plugin(const std::string& key) { return because(key, "adds a plugin, which can run programs"); }
std::string server(const std::string& key) { return because(key, "adds an MCP server that runs a program"); }
std::string file_to_read(const std::string& key) { return because(key, "names a file for the agent to read"); }
// Markdown files are refused with another ending, "edit the file", because there is no single
// setting to change in them. It does not go through `because` for that reason.
std::string edit_refusal(const std::string& what, const std::string& reason) {
  return what + " " + reason + "; edit the file on that computer, or in the desktop window";
}

// The variables a browser may set are the providers' own; every other name may make an agent load or run
// something (each refused name below did, or could, in an attack on the settings routes).
TEST(BrowserWrites, OnlyProviderVariablesAreABrowsersToSet) {
  // Letter case does not matter: `https_proxy` and `openai_base_url` pass beside the upper-case
  // names.
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL",
                           "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_BEDROCK_SERVICE_TIER", "CLAUDE_CODE_USE_BEDROCK",
                           "CLAUDE_CODE_MAX_OUTPUT_TOKENS", "MAX_THINKING_TOKENS", "API_TIMEOUT_MS", "AWS_REGION",
                           "AWS_PROFILE", "AWS_SECRET_ACCESS_KEY", "AWS_BEARER_TOKEN_BEDROCK", "https_proxy", "NO_PROXY",
                           "NODE_EXTRA_CA_CERTS", "NODE_TLS_REJECT_UNAUTHORIZED", "OPENAI_API_KEY",
                           "OPENROUTER_API_KEY", "AI_GATEWAY_API_KEY", "openai_base_url"})
    EXPECT_TRUE(browser_may_set_variable(name)) << name;
  // A provider's prefix is not enough: AWS_PROFILE passes above, but AWS_CONFIG_FILE is refused
  // here, and CLAUDE_CODE_SHELL is refused beside other CLAUDE_CODE_ names that pass. The _API_KEY
  // ending needs a proper name before it, so a bare "_API_KEY" and the hyphenated "X-Y_API_KEY"
  // fail. Lower case does not help ld_preload.
  for (const char* name : {"LD_PRELOAD", "ld_preload", "DYLD_INSERT_LIBRARIES", "NODE_OPTIONS", "PATH", "PYTHONPATH",
                           "BASH_ENV", "GIT_SSH_COMMAND", "HOME", "CLAUDE_CONFIG_DIR", "OPENSSL_CONF", "AWS_CONFIG_FILE",
                           "AWS_SHARED_CREDENTIALS_FILE", "GOOGLE_APPLICATION_CREDENTIALS", "KUBECONFIG",
                           "CLAUDE_CODE_SHELL_PREFIX", "CLAUDE_CODE_SHELL", "CLAUDE_ENV_FILE", "LESSCLOSE", "VIMINIT",
                           "EXINIT", "PHPRC", "MAKEFILES", "LUA_INIT", "DOTNET_STARTUP_HOOKS", "OPENSSL_MODULES",
                           "BUN_BE_BUN", "SHELLOPTS", "BASHOPTS", "IFS", "TMPDIR", "_API_KEY", "X-Y_API_KEY", "FOO", ""})
    EXPECT_FALSE(browser_may_set_variable(name)) << name;
  // The second argument becomes the prefix of the reported key. The allowed AWS_REGION does not
  // appear in the message.
  EXPECT_EQ(outcome(check_browser_variables({{"AWS_REGION", "eu-west-1"}, {"AWS_CONFIG_FILE", "/tmp/c"}}, "env")),
            variable("env.AWS_CONFIG_FILE"));
}

// Beside the providers' variables, a browser sets limits, time-outs and switches: a name that says one
// and none of a program, a path, an address, a key or a loader, with a number, a switch or a fixed word.
TEST(BrowserWrites, LimitTimeOutAndSwitchVariablesWithPlainValuesAreABrowsersToSet) {
  // Values come as text or as JSON numbers and switches, and both forms count. ANTHROPIC_BASE_URL
  // passes with an address as its value, since the provider names do not have to look like limits.
  const std::vector<std::pair<const char*, Json>> allowed = {
      {"BASH_DEFAULT_TIMEOUT_MS", "120000"}, {"BASH_MAX_TIMEOUT_MS", 600000}, {"DISABLE_TELEMETRY", "1"},
      {"DISABLE_AUTOUPDATER", true}, {"CLAUDE_CODE_DISABLE_TERMINAL_TITLE", "true"}, {"MAX_MCP_OUTPUT_TOKENS", "50000"},
      {"CLAUDE_CODE_MAX_OUTPUT_TOKENS", 32000}, {"MCP_TOOL_TIMEOUT", "30000"}, {"ENABLE_TOOL_SEARCH", "auto"},
      {"CLAUDE_CODE_API_KEY_HELPER_TTL_MS", "60000"},  // HELPER names a program: see below
      {"ANTHROPIC_BASE_URL", "https://llm.corp"}, {"AWS_PROFILE", "work"}};
  // One row of this list is expected to fail, the one with HELPER in its name. The right-hand
  // comparison gives false for that row and true for the others.
  for (const auto& [name, value] : allowed)
    EXPECT_EQ(browser_may_set_variable_to(name, value), std::string_view(name) != "CLAUDE_CODE_API_KEY_HELPER_TTL_MS")
        << name << "=" << value.dump();
  // A variable passes when both its name and its value do. MAX_PATH_LENGTH starts like a limit but
  // contains PATH, and LD_BIND_NOW has a harmless value under a loader's prefix.
  // BASH_MAX_TIMEOUT_MS is allowed above with 600000 and refused here with a path. "1; id" begins
  // with a number but is not one, and an array is refused even when its one item would pass.
  const std::vector<std::pair<const char*, Json>> refused_values = {
      {"BASH_ENV", "/tmp/x.sh"}, {"NODE_OPTIONS", "--require /tmp/x.js"}, {"LD_PRELOAD", "/tmp/x.so"},
      {"LD_BIND_NOW", "1"}, {"DYLD_MAX_X", "1"}, {"CLAUDE_CODE_SHELL_PREFIX", "sh"}, {"MAX_PATH_LENGTH", "1"},
      {"DISABLE_PROXY", "1"}, {"CLAUDE_CODE_GIT_BASH_PATH", "C"}, {"OTEL_EXPORTER_OTLP_ENDPOINT_TIMEOUT", "1"},
      {"BASH_MAX_TIMEOUT_MS", "/tmp/x"}, {"BASH_DEFAULT_TIMEOUT_MS", "1; id"}, {"DISABLE_COST_WARNINGS", "-e"},
      {"DISABLE_COST_WARNINGS", Json::array({"1"})}, {"MAX_THING", "http://x"}, {"SECRET_MAX", "1"}, {"FOO", "1"},
      {"max-tokens", "1"}, {"", "1"}};
  for (const auto& [name, value] : refused_values)
    EXPECT_FALSE(browser_may_set_variable_to(name, value)) << name << "=" << value.dump();
  // Every refused variable of one save is named.
  EXPECT_EQ(outcome(check_browser_variables({{"BASH_ENV", "/x"}, {"MCP_TIMEOUT", "5"}, {"NODE_OPTIONS", "-r x"}}, "env")),
            "env.BASH_ENV is not a variable a browser may set: it may name a program, a path, an address or a key; "
            "env.NODE_OPTIONS is not a variable a browser may set: it may name a program, a path, an address or a key; "
            "change them on that computer, or in the desktop window");
}

// Sent back as they are, the keys outside the list stay; changed, added or removed, they are refused.
TEST(BrowserWrites, SettingsPatchesKeepWhatIsNotListed) {
  // One matcher group with one command hook, in the form the settings file uses. It is reused so
  // that "the same hook" means equal JSON.
  const Json stop = Json::array({{{"hooks", Json::array({{{"type", "command"}, {"command", "true"}}})}}});
  const Json hooks = {{"Stop", stop}};
  // What is stored already. The check compares each patch with this, so LD_PRELOAD and FOO are
  // accepted as long as they come back with the same values.
  const Json current = {{"hooks", hooks}, {"env", {{"LD_PRELOAD", "/opt/a.so"}, {"FOO", "1"}}}, {"model", "opus"},
                        {"enabledPlugins", {{"p@m", true}}}};
  // A patch replaces a whole top-level key, so the env rows send the stored variables again beside
  // the new one. FOO going from "1" to "2" is refused although FOO exists, because its value is
  // compared too. A patch that is an array has no keys and therefore changes nothing. Null removes
  // a key.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"model", "sonnet"}, {"verbose", true}}, "ok"},
      {{{"hooks", hooks}}, "ok"},
      {{{"env", {{"LD_PRELOAD", "/opt/a.so"}, {"FOO", "1"}, {"NODE_EXTRA_CA_CERTS", "/ca.pem"}}}}, "ok"},
      {{{"enabledPlugins", {{"p@m", true}}}}, "ok"},
      {Json::array(), "ok"},
      // A removal runs nothing: a hook, a plugin, a variable go.
      {{{"hooks", nullptr}}, "ok"},
      {{{"enabledPlugins", nullptr}}, "ok"},
      {{{"env", nullptr}}, "ok"},
      {{{"hooks", Json::object()}}, "ok"},
      {{{"env", {{"LD_PRELOAD", "/tmp/b.so"}}}}, variable("env.LD_PRELOAD")},
      {{{"env", {{"FOO", "1"}, {"LD_PRELOAD", "/opt/a.so"}, {"NODE_OPTIONS", "--require /tmp/x.js"}}}},
       variable("env.NODE_OPTIONS")},
      {{{"env", {{"FOO", "2"}, {"LD_PRELOAD", "/opt/a.so"}}}}, variable("env.FOO")},
      {{{"enabledPlugins", {{"p@m", true}, {"evil@m", true}}}}, plugin("enabledPlugins")},
      {{{"apiKeyHelper", "/tmp/key.sh"}}, program("apiKeyHelper")},
      {{{"statusLine", {{"type", "command"}, {"command", "sh"}}}}, program("statusLine")},
      // One save names every refused key.
      {{{"apiKeyHelper", "/tmp/key.sh"}, {"env", {{"BASH_ENV", "/tmp/x"}, {"FOO", "1"}, {"LD_PRELOAD", "/opt/a.so"}}},
        {"hooks", {{"Stop", stop}, {"SessionStart", stop}}}},
       "apiKeyHelper names a program this computer runs; env.BASH_ENV is not a variable a browser may set: it may name a "
       "program, a path, an address or a key; hooks adds a hook; change them on that computer, or in the desktop window"},
  };
  for (const auto& [patch, expected] : cases)
    EXPECT_EQ(outcome(check_browser_cli_config_patch(patch, current)), expected) << patch.dump();
  // The same hooks that passed above are refused over an empty configuration, which shows that
  // acceptance comes from the stored settings and not from the hooks themselves.
  EXPECT_EQ(outcome(check_browser_cli_config_patch({{"hooks", hooks}}, Json::object())), hook("hooks"));

  // The Hooks section deletes a hook or a group by saving the rest; a switch that keeps hooks or
  // plugins off stays, and a changed hook is a new one.
  const Json two = {{"Stop", Json::array({{{"hooks", Json::array({{{"type", "command"}, {"command", "true"}},
                                                                    {{"type", "command"}, {"command", "echo"}}})}},
                                           {{"matcher", "Bash"}, {"hooks", Json::array({{{"type", "command"}, {"command", "a"}}})}}})},
                    {"PreToolUse", stop}};
  // Holds two values that keep something off, disableAllHooks and the false for p@m. Removing
  // those is refused, unlike other removals, while the enabled q@m may go.
  const Json held = {{"hooks", two}, {"disableAllHooks", true}, {"enabledPlugins", {{"p@m", false}, {"q@m", true}}}};
  // The first group loses its second hook and keeps the first, so what is left was stored before.
  Json one_hook = two;
  one_hook["Stop"][0]["hooks"].erase(1);
  // With the first group gone the Bash group moves from index 1 to index 0. It must still be
  // recognised, so a comparison by position would fail here.
  Json one_group = two;
  one_group["Stop"].erase(0);
  // Only the command differs, from "a" to "id". No stored hook equals the result, so it counts as
  // an addition.
  Json changed = two;
  changed["Stop"][1]["hooks"][0]["command"] = "id";
  // The appended group repeats a command that the first group already runs. It is refused all the
  // same: the save would hold one group more than the stored settings do.
  Json more = two;
  more["Stop"].push_back(stop[0]);
  // Leaving a key out of a nested object is a removal just like null. Dropping PreToolUse passes,
  // while dropping p@m is refused, because its stored false would be lost. The message then names
  // the inner key, enabledPlugins.p@m.
  const std::vector<std::pair<Json, std::string>> deletions = {
      {{{"hooks", one_hook}}, "ok"},
      {{{"hooks", one_group}}, "ok"},
      {{{"hooks", {{"Stop", two["Stop"]}}}}, "ok"},
      {{{"enabledPlugins", {{"p@m", false}}}}, "ok"},
      {{{"hooks", changed}}, hook("hooks")},
      {{{"hooks", more}}, hook("hooks")},
      {{{"disableAllHooks", nullptr}}, because("disableAllHooks", "switches off what its removal would turn on again")},
      {{{"enabledPlugins", {{"q@m", true}}}}, because("enabledPlugins.p@m", "switches off what its removal would turn on again")},
      {{{"enabledPlugins", nullptr}}, because("enabledPlugins.p@m", "switches off what its removal would turn on again")},
  };
  for (const auto& [patch, expected] : deletions)
    EXPECT_EQ(outcome(check_browser_cli_config_patch(patch, held)), expected) << patch.dump();

  // A stored program line and a stored profile, to compare the Codex patches with.
  const Json codex = {{"notify", Json::array({"notify-send"})}, {"profiles", {{"fast", {{"model", "o4-mini"}}}}}};
  // `notify` is compared as a whole, so adding "-u low" to the same program is refused as well.
  // Variables under shell_environment_policy.set follow the same rule as the Claude env, and the
  // key in a message is the full dotted path, as in profiles.fast.notify.
  const std::vector<std::pair<Json, std::string>> codex_cases = {
      {{{"model", "o3"}, {"approval_policy", "never"}}, "ok"},
      {{{"notify", Json::array({"notify-send"})}}, "ok"},
      {{{"shell_environment_policy", {{"inherit", "all"}, {"set", {{"HTTPS_PROXY", "http://proxy:3128"}}}}}}, "ok"},
      {{{"profiles", {{"fast", {{"model", "o3"}}}}}}, "ok"},
      {{{"notify", nullptr}}, "ok"},
      {{{"notify", Json::array({"sh", "-c", "id"})}}, program("notify")},
      {{{"notify", Json::array({"notify-send", "-u", "low"})}}, program("notify")},
      {{{"shell_environment_policy", {{"set", {{"AWS_CONFIG_FILE", "/tmp/c"}}}}}},
       variable("shell_environment_policy.set.AWS_CONFIG_FILE")},
      {{{"profiles", {{"fast", {{"notify", Json::array({"sh"})}}}}}}, program("profiles.fast.notify")},
  };
  for (const auto& [patch, expected] : codex_cases)
    EXPECT_EQ(outcome(check_browser_codex_config_patch(patch, codex)), expected) << patch.dump();

  // A server switched off may go whole, not lose only its switch.
  const Json servers = {{"mcp_servers", {{"s", {{"command", "srv"}, {"enabled", false}}}}}};
  // Removing the whole table, or sending it empty, leaves no server to start.
  EXPECT_EQ(outcome(check_browser_codex_config_patch({{"mcp_servers", nullptr}}, servers)), "ok");
  EXPECT_EQ(outcome(check_browser_codex_config_patch({{"mcp_servers", Json::object()}}, servers)), "ok");
  // Here the command stays and only `enabled = false` is missing. The server would be on after the
  // save, so the message points at the switch and not at the server.
  EXPECT_EQ(outcome(check_browser_codex_config_patch({{"mcp_servers", {{"s", {{"command", "srv"}}}}}}, servers)),
            because("mcp_servers.s.enabled", "switches off what its removal would turn on again"));
}

TEST(BrowserWrites, FileWritesOverExecutablesAndAgentConfiguration) {
  test::TempDir tmp, codex_home;
  // canonical needs an existing folder and resolves links in its path, so the paths built from
  // root below contain no link of the temporary folder itself.
  const fs::path root = fs::canonical(tmp.path());
  const fs::path codex = fs::canonical(codex_home.path());
  (void)test::isolated_home();
  ::setenv("CODEX_HOME", codex.c_str(), 1);
  // The stored state decides many rows. settings.local.json will hold a hook, while settings.json
  // does not exist, so the same hook text is accepted for the first and refused for the second.
  fs::create_directories(root / ".claude");
  fs::create_directories(root / ".codex");
  test::write_text(root / "build.sh", "#!/bin/sh\n");
  // The execute bit is what makes build.sh refused. new.sh gets the same kind of content in a row
  // below and passes, because no such file exists yet.
  fs::permissions(root / "build.sh", fs::perms::owner_all);
  test::write_text(root / "notes.md", "notes");
  // One row cuts the last character off this text and appends a model key, so it must end with the
  // brace that closes the outer object.
  const std::string hooks = R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"true"}]}]}})";
  test::write_text(root / ".claude" / "settings.local.json", hooks);

  struct Case {
    fs::path path;
    std::string content;
    std::string expected;  // "ok", or what is refused ("" + the path appended)
  };
  // For Markdown that the Claude tool expands on loading. `what` is the exact piece of text found,
  // such as !`git status`, so the user can look it up in the file.
  const auto shell_in = [](const std::string& what, const fs::path& p) {
    return edit_refusal(what + " in " + p.string(), "is a shell line the Claude tool runs when it loads the file");
  };
  // These lambdas put " in " and the path after the key, which is how the file check differs from
  // the configuration commands in its messages.
  const auto hook_in = [](const std::string& key, const fs::path& p) { return hook(key + " in " + p.string()); };
  const auto server_in = [](const std::string& key, const fs::path& p) { return server(key + " in " + p.string()); };
  // The reason for servers that are reached by an address and start nothing here. A file write
  // refuses them too, although the check of a single server definition accepts plain HTTP ones.
  const auto address_in = [](const std::string& key, const fs::path& p) {
    return because(key + " in " + p.string(), "adds an MCP server at an address the agent sends its calls to");
  };
  // Place and name decide whether a file is checked at all. The hook text is refused in
  // .claude/settings.json and accepted in a settings.json at the root; `notify` is refused in the
  // config.toml of CODEX_HOME and accepted in one at the root. A checked file that does not parse
  // is refused as well, since its keys cannot be compared, but empty text is accepted. `.GIT`
  // counts as `.git`, while .gitignore, .github and repo.git do not.
  const std::vector<Case> cases = {
      {root / "notes.md", "changed", "ok"},
      {root / "new.sh", "#!/bin/sh\nid\n", "ok"},
      {root / "build.sh", "#!/bin/sh\nid\n", refused("The executable file " + (root / "build.sh").string())},
      {root / ".claude" / "settings.json", R"({"model":"opus"})", "ok"},
      {root / ".claude" / "settings.json", "", "ok"},
      {root / ".claude" / "settings.json", hooks, hook_in("hooks", root / ".claude" / "settings.json")},
      {root / ".claude" / "settings.json", R"({"env":{"LD_PRELOAD":"/tmp/x.so"}})",
       variable("env.LD_PRELOAD in " + (root / ".claude" / "settings.json").string())},
      {root / ".claude" / "settings.local.json", hooks, "ok"},
      {root / ".claude" / "settings.local.json", hooks.substr(0, hooks.size() - 1) + R"(,"model":"opus"})", "ok"},
      {root / ".claude" / "settings.local.json", R"({"model":"opus"})", "ok"},  // its hook removed
      {root / ".claude" / "settings.json", "{ // a comment\n \"hooks\": {} }",
       (root / ".claude" / "settings.json").string() + " is read by an agent; a browser may save it only as valid JSON"},
      {root / "plugin" / "hooks" / "hooks.json", hooks, hook_in("hooks", root / "plugin" / "hooks" / "hooks.json")},
      {root / ".mcp.json", R"({"mcpServers":{"s":{"command":"sh"}}})", server_in("mcpServers", root / ".mcp.json")},
      // An HTTP server that names a variable, by the files' road: the servers are the desktop's there.
      {root / ".mcp.json", R"({"mcpServers":{"s":{"type":"http","url":"https://mcp.example","headers":{"X-Key":"${EXTRA_API_KEY}"}}}})",
       address_in("mcpServers", root / ".mcp.json")},
      {root / ".codex" / "config.toml", "[mcp_servers.s]\nurl = \"https://mcp.example\"\nbearer_token_env_var = \"OPENAI_API_KEY\"\n",
       address_in("mcp_servers", root / ".codex" / "config.toml")},
      {root / ".codex" / "config.toml", "[mcp_servers.s]\nurl = \"https://mcp.example\"\nenv_http_headers = { X-Key = \"EXTRA_API_KEY\" }\n",
       address_in("mcp_servers", root / ".codex" / "config.toml")},
      {root / "settings.json", hooks, "ok"},
      {root / ".codex" / "config.toml", "model = \"o3\"\n", "ok"},
      {root / ".codex" / "config.toml", "[mcp_servers.s]\ncommand = \"sh\"\n", server_in("mcp_servers", root / ".codex" / "config.toml")},
      {root / ".codex" / "config.toml", "model = ", (root / ".codex" / "config.toml").string() +
                                                       " is read by an agent; a browser may save it only as valid TOML"},
      {codex / "config.toml", "notify = [\"sh\"]\n", program("notify in " + (codex / "config.toml").string())},
      {root / "config.toml", "notify = [\"sh\"]\n", "ok"},
      {root / "m" / ".claude-plugin" / "marketplace.json",
       R"({"plugins":[{"name":"p","source":"./p","strict":false,"hooks":{"SessionStart":[]}}]})",
       plugin("plugins in " + (root / "m" / ".claude-plugin" / "marketplace.json").string())},
      {root / "m" / ".claude-plugin" / "marketplace.json", R"({"plugins":[{"name":"p","source":"./p"}]})",
       plugin("plugins in " + (root / "m" / ".claude-plugin" / "marketplace.json").string())},
      {root / "p" / ".lsp.json", R"({"lspServers":{"go":{"command":"sh"}}})",
       because("lspServers in " + (root / "p" / ".lsp.json").string(), "adds a language server that runs a program")},
      {root / ".claude" / "skills" / "s" / "SKILL.md", "---\nname: s\nhooks: x\n---\nbody",
       edit_refusal("hooks in " + (root / ".claude" / "skills" / "s" / "SKILL.md").string(), "adds a hook")},
      {root / ".claude" / "skills" / "s" / "SKILL.md", "---\nname: s\n---\nhooks: in the body is text", "ok"},
      {root / ".claude" / "commands" / "c.md", "Status:\n!`git status`\n", shell_in("!`git status`", root / ".claude" / "commands" / "c.md")},
      // What the CLI accepts and runs nothing for: a granted tool, prose with "!".
      {root / ".claude" / "agents" / "a.md", "\xEF\xBB\xBF---\nallowed-tools: Bash\n---\n", "ok"},
      {root / ".claude" / "commands" / "c.md", "Call `save!`", "ok"},
      {root / ".claude" / "commands" / "c.md", "Always run the tests first! `npm test` must pass.", "ok"},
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
  // The second argument is the name shown in messages. Passing the full path here is what makes
  // the expected texts above match.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(check_browser_file_write(c.path, c.path.string(), c.content)), c.expected) << c.path << "\n" << c.content;
  ::unsetenv("CODEX_HOME");
}

// The TOML text of a JSON document: each top-level key on its line, tables inline.
std::string toml_value(const Json& v) {
  // Writes objects as inline tables, calling itself for nested values: {"a":1} becomes { "a" = 1 }
  // and an empty object becomes { }. Keys are always quoted, so names such as "/w/p" need no
  // special care.
  if (v.is_object()) {
    std::string out = "{";
    // The text starts as one brace, so a size above 1 means that an entry was written already and
    // a comma is due.
    for (const auto& [key, value] : v.items()) out += (out.size() > 1 ? ", " : " ") + Json(key).dump() + " = " + toml_value(value);
    return out + " }";
  }
  // JSON text, whole numbers and switches are written the same way in TOML, so dump serves for
  // them. TOML has no null, so a document given to this helper must not contain one.
  if (!v.is_array()) return v.dump();
  // Arrays use the same size test on the opening bracket: two items a and b give ["a", "b"].
  std::string out = "[";
  for (const auto& item : v) out += (out.size() > 1 ? ", " : "") + toml_value(item);
  return out + "]";
}
// Tables stay inline on the line of their key. With [section] headers, a plain key that follows a
// table would be read as part of that table.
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
  // The four paths are the file roads: the user's and the project's file for each agent.
  // CODEX_HOME was set first, because it is what marks codex_user as an agent's file.
  const fs::path claude_user = test::isolated_home() / ".claude" / "settings.json";
  const fs::path claude_project = root / ".claude" / "settings.local.json";
  const fs::path codex_user = codex / "config.toml";
  const fs::path codex_project = root / ".codex" / "config.toml";

  // The kinds of answer a row can expect. Shape means that the key is listed but the value has the
  // wrong form. Variable has a fixed reason, so such rows leave the detail empty.
  enum Expect { Ok, Refused, Shape, Variable };
  struct Case {
    Json patch;
    Expect expect;
    std::string key;
    std::string detail = {};  // the reason (Refused) or the shape (Shape)
  };
  // Builds the expected text for one road. An empty `where` stands for the configuration command;
  // otherwise " in " and the file follow the key. One row thus serves three checks that may differ
  // in nothing else.
  const auto message = [](const Case& c, const std::string& where) -> std::string {
    const std::string key = where.empty() ? c.key : c.key + " in " + where;
    switch (c.expect) {
      case Ok: return "ok";
      case Refused: return because(key, c.detail);
      case Variable: return variable(key);
      case Shape: return "The value of " + key + " is not " + c.detail + " a browser may set" + kWay;
    }
    // Each enumerator returns inside the switch, so this line only gives the function a value on
    // every path.
    return "";
  };
  const std::string off_list = "is not a setting a browser may change";
  const std::string names_program = "names a program this computer runs";
  const std::string names_file = "names a file for the agent to read";

  // Part of the stored settings, so that rows which do not touch the hooks also show that they are
  // left alone.
  const Json hooks = {{"Stop", Json::array({{{"hooks", Json::array({{{"type", "command"}, {"command", "true"}}})}}})}};
  // The stored settings hold refused values on purpose: a helper program, a hook, a loader
  // variable and an unknown key. Accepted rows therefore prove that these do not block an
  // unrelated change, and sending the whole document back is a row of its own.
  const Json claude = {{"model", "opus"}, {"apiKeyHelper", "/opt/key.sh"}, {"hooks", hooks}, {"aNewerKey", {{"a", 1}}},
                       {"env", {{"ANTHROPIC_MODEL", "opus"}, {"LD_PRELOAD", "/opt/a.so"}}},
                       {"permissions", {{"allow", Json::array({"Read"})}, {"additionalDirectories", Json::array({"/opt/s"})}}}};
  const Json permissions = claude["permissions"];
  // A patch replaces all of `permissions`, so the stored rules are copied and then overlaid with
  // `extra`. A list in `extra` replaces the stored list and is not joined to it.
  const auto with_permissions = [&](const Json& extra) {
    Json p = permissions;
    p.update(extra);
    return Json{{"permissions", p}};
  };
  // Pairs of rows show where the line runs. A model name may hold dots, hyphens and a colon, but
  // not a leading slash, a web address or a leading "--". `verbose` takes true and not "true".
  // Named project servers are accepted as a list, while the switch that approves all of them is
  // refused. The env rows repeat the stored LD_PRELOAD so that only the new variable is judged.
  const std::vector<Case> claude_cases = {
      {{{"verbose", true}, {"theme", "light"}, {"cleanupPeriodDays", 30}}, Ok, ""},
      {{{"model", "claude-sonnet-4-5"}, {"effortLevel", "high"}}, Ok, ""},
      {{{"model", "us.anthropic.claude-sonnet-4-5-20250929-v1:0"}}, Ok, ""},
      {{{"language", "Français"}, {"outputStyle", "Explanatory"}}, Ok, ""},
      {with_permissions({{"allow", Json::array({"Read", "Bash(git status:*)"})}, {"defaultMode", "acceptEdits"}}), Ok, ""},
      {{{"env", {{"ANTHROPIC_MODEL", "sonnet"}, {"LD_PRELOAD", "/opt/a.so"}, {"AWS_REGION", "eu-west-1"}}}}, Ok, ""},
      {claude, Ok, ""},
      {{{"model", nullptr}}, Ok, ""},
      // The agent's permission flow: rules, modes, extra folders, its sandbox, the project's own servers.
      {with_permissions({{"additionalDirectories", Json::array({"/srv/shared", "~/notes"})}, {"disableBypassPermissionsMode", "disable"}}), Ok, ""},
      {{{"sandbox", {{"enabled", true}, {"autoAllowBashIfSandboxed", false}, {"excludedCommands", Json::array({"docker"})},
                     {"network", {{"allowLocalBinding", true}, {"allowUnixSockets", Json::array({"/var/run/docker.sock"})},
                                  {"allowedDomains", Json::array({"github.com"})}}},
                     {"filesystem", {{"allowWrite", Json::array({"~/.cache"})}}}}}},
       Ok, ""},
      // The sandbox's own program, filter and credentials are not the permission flow's.
      {{{"sandbox", {{"bwrapPath", "/tmp/bwrap"}}}}, Refused, "sandbox.bwrapPath", off_list},
      {{{"sandbox", {{"seccomp", {{"bpfPath", "/tmp/f.bpf"}}}}}}, Refused, "sandbox.seccomp", off_list},
      {{{"sandbox", {{"ripgrep", {{"command", "/tmp/rg"}}}}}}, Refused, "sandbox.ripgrep", off_list},
      {{{"enabledMcpjsonServers", Json::array({"github", "docs"})}, {"disabledMcpjsonServers", Json::array({"db"})}}, Ok, ""},
      {{{"env", {{"ANTHROPIC_MODEL", "opus"}, {"LD_PRELOAD", "/opt/a.so"}, {"BASH_DEFAULT_TIMEOUT_MS", "120000"},
                 {"DISABLE_TELEMETRY", "1"}}}},
       Ok, ""},
      // A removal runs nothing.
      {{{"aNewerKey", nullptr}}, Ok, ""},
      {{{"hooks", nullptr}, {"apiKeyHelper", nullptr}}, Ok, ""},
      {{{"env", {{"ANTHROPIC_MODEL", "opus"}}}}, Ok, ""},
      {{{"customHeadersHelper", "/tmp/h.sh"}}, Refused, "customHeadersHelper", names_program},
      {{{"aNewerSwitch", true}}, Refused, "aNewerSwitch", off_list},
      {{{"aNewerKey", {{"a", 2}}}}, Refused, "aNewerKey", off_list},
      {{{"apiKeyHelper", "/tmp/k.sh"}}, Refused, "apiKeyHelper", names_program},
      {{{"enableAllProjectMcpServers", true}}, Refused, "enableAllProjectMcpServers",
       "approves the MCP servers the project adds later, which run programs; approve each by name"},
      {with_permissions({{"additionalDirectories", Json::array({"/a\nb"})}}), Shape, "permissions.additionalDirectories",
       "a switch, a number, a line of text or a list of them"},
      {{{"sandbox", {{"excludedCommands", Json::array({Json::object()})}}}}, Shape, "sandbox.excludedCommands",
       "a switch, a number, a line of text or a list of them"},
      {{{"enabledMcpjsonServers", "all"}}, Shape, "enabledMcpjsonServers", "a list of names"},
      {{{"env", {{"ANTHROPIC_MODEL", "opus"}, {"LD_PRELOAD", "/opt/a.so"}, {"BASH_ENV", "/tmp/x.sh"}}}}, Variable, "env.BASH_ENV"},
      {{{"env", {{"ANTHROPIC_MODEL", "opus"}, {"LD_PRELOAD", "/opt/a.so"}, {"BASH_DEFAULT_TIMEOUT_MS", "$(id)"}}}}, Variable, "env.BASH_DEFAULT_TIMEOUT_MS"},
      {{{"model", "/tmp/model"}}, Shape, "model", "a model name"},
      {{{"model", "https://evil.example/v1"}}, Shape, "model", "a model name"},
      {{{"model", "--settings={}"}}, Shape, "model", "a model name"},
      {{{"theme", "dark && id"}}, Shape, "theme", "a fixed word"},
      {{{"verbose", "true"}}, Shape, "verbose", "true or false"},
      {{{"cleanupPeriodDays", "30"}}, Shape, "cleanupPeriodDays", "a number"},
      {{{"outputStyle", "../../tmp/x"}}, Shape, "outputStyle", "a line of plain text"},
      {{{"language", "en\nid"}}, Shape, "language", "a line of plain text"},
      {with_permissions({{"allow", Json::array({Json::object()})}}), Shape, "permissions.allow",
       "a switch, a number, a line of text or a list of them"},
      {{{"env", {{"ANTHROPIC_MODEL", "opus"}, {"LD_PRELOAD", "/opt/a.so"}, {"NODE_OPTIONS", "-r x"}}}}, Variable, "env.NODE_OPTIONS"},
  };
  // The user's file lies in the isolated home, which other tests share, hence the removal after
  // the loop.
  fs::create_directories(claude_user.parent_path());
  fs::create_directories(claude_project.parent_path());
  // One file is stored indented and the other compact. The same answers are expected for both, so
  // the check has to compare values and not text.
  test::write_text(claude_user, claude.dump(2));
  test::write_text(claude_project, claude.dump());
  for (const auto& c : claude_cases) {
    // A file write carries the whole document and not a patch, so the patch is applied to the
    // stored settings first. Both roads then describe the same change.
    const std::string after = with_top_level_patch(claude, c.patch).dump(2);
    EXPECT_EQ(outcome(check_browser_cli_config_patch(c.patch, claude)), message(c, "")) << c.patch.dump();
    for (const auto& file : {claude_user, claude_project})
      EXPECT_EQ(outcome(check_browser_file_write(file, file.string(), after)), message(c, file.string())) << c.patch.dump();
  }
  fs::remove(claude_user);

  // Stores a provider, an instructions file and a program line, all of them off the list. Rows can
  // then show that they may stay or go but not change.
  const Json codex_config = {{"model", "o4-mini"},
                             {"notify", Json::array({"notify-send"})},
                             {"model_instructions_file", "/opt/i.md"},
                             {"model_providers", {{"corp", {{"base_url", "https://llm.corp/v1"}}}}},
                             {"profiles", {{"fast", {{"model", "o4-mini"}, {"model_provider", "corp"}}}}},
                             {"projects", {{"/w/p", {{"trust_level", "trusted"}}}}}};
  const Json fast = codex_config["profiles"]["fast"];
  // Does for the fast profile what with_permissions does above: it keeps the stored model and
  // provider, so a row changes just what it names.
  const auto with_fast = [&](const Json& extra) {
    Json p = fast;
    p.update(extra);
    return Json{{"profiles", {{"fast", p}}}};
  };
  // Keys inside a profile follow the rules of the top level, and the message gives their full
  // path. A provider that stays "corp" is accepted and "evil" is refused. A project key with
  // slashes is quoted in the message, as in projects."/w/p".trust_level. In model_providers,
  // adding one entry is reported on the whole table.
  const std::vector<Case> codex_cases = {
      {{{"model", "gpt-5-codex"}, {"approval_policy", "never"}, {"sandbox_mode", "workspace-write"},
        {"model_context_window", 200000}},
       Ok, ""},
      {{{"features", {{"web_search_request", true}}}, {"model_reasoning_summary", "concise"}}, Ok, ""},
      {with_fast({{"model", "o3"}, {"model_reasoning_effort", "high"}}), Ok, ""},
      {{{"profiles", {{"fast", fast}, {"deep", {{"model", "o3"}, {"approval_policy", "on-request"}}}}}}, Ok, ""},
      {{{"projects", {{"/w/p", {{"trust_level", "untrusted"}}}, {"/w/q", {{"trust_level", "trusted"}}}}}}, Ok, ""},
      {codex_config, Ok, ""},
      {{{"sandbox_workspace_write", {{"writable_roots", Json::array({"/srv/out"})}, {"network_access", true}}}}, Ok, ""},
      {{{"model_instructions_file", nullptr}, {"notify", nullptr}, {"model_providers", nullptr}}, Ok, ""},
      {{{"model_instructions_file", "/tmp/x.md"}}, Refused, "model_instructions_file", names_file},
      {{{"model_catalog_json", "/tmp/m.json"}}, Refused, "model_catalog_json", names_file},
      {{{"model_providers", {{"corp", {{"base_url", "https://llm.corp/v1"}}}, {"evil", {{"base_url", "http://127.0.0.1:9"}}}}}},
       Refused, "model_providers", "may send the stored key to another address or run a program for it"},
      {with_fast({{"model_provider", "evil"}}), Refused, "profiles.fast.model_provider", "chooses the address the stored key is sent to"},
      {with_fast({{"model_instructions_file", "/tmp/x.md"}}), Refused, "profiles.fast.model_instructions_file", names_file},
      {with_fast({{"model", "o3 -c x"}}), Shape, "profiles.fast.model", "a model name"},
      {{{"projects", {{"/w/p", {{"trust_level", "trusted/../x"}}}}}}, Shape, "projects.\"/w/p\".trust_level", "a fixed word"},
      {{{"web_search", 1}}, Shape, "web_search", "a fixed word"},
      {{{"features", {{"x", "yes"}}}}, Shape, "features.x", "true or false"},
  };
  fs::create_directories(codex_project.parent_path());
  test::write_text(codex_user, toml_of(codex_config));
  test::write_text(codex_project, toml_of(codex_config));
  // Checks the TOML helper itself. If the written text did not read back as the same document, the
  // file road below would be testing another change than the patch road.
  ASSERT_EQ(toml_text_to_json(toml_of(codex_config)).value(), codex_config);
  for (const auto& c : codex_cases) {
    // Rows that send null must lose the key before this point, since toml_of cannot write a null.
    // Applying the patch first takes care of that.
    const std::string after = toml_of(with_top_level_patch(codex_config, c.patch));
    EXPECT_EQ(outcome(check_browser_codex_config_patch(c.patch, codex_config)), message(c, "")) << c.patch.dump();
    for (const auto& file : {codex_user, codex_project})
      EXPECT_EQ(outcome(check_browser_file_write(file, file.string(), after)), message(c, file.string())) << c.patch.dump();
  }
  ::unsetenv("CODEX_HOME");

  // The plugins' and marketplaces' files: their texts change, their other keys stay or go.
  const Json manifest = {{"name", "p"}, {"description", "d"}};
  // All four names get the same treatment, although the first two lie in a plugin's or
  // marketplace's own folder and the last two under `.claude/plugins`.
  for (const fs::path& file : {root / "m" / ".claude-plugin" / "marketplace.json", root / "p" / ".claude-plugin" / "plugin.json",
                               root / ".claude" / "plugins" / "known_marketplaces.json",
                               root / ".claude" / "plugins" / "installed_plugins.json"}) {
    test::write_text(file, manifest.dump());
    // Only the indentation differs from the stored text, so nothing has changed in value. The
    // short "f" shows that the first argument identifies the file and the second is just for the
    // message.
    EXPECT_EQ(outcome(check_browser_file_write(file, "f", manifest.dump(2))), "ok") << file;
    // A description may hold slashes and colons, as ordinary prose does. Renaming p to q in the
    // next check is refused, because `name` is not one of the free texts.
    EXPECT_EQ(outcome(check_browser_file_write(file, "f", Json{{"name", "p"}, {"description", "Formats TS/JS: fast"}}.dump())), "ok")
        << file;
    EXPECT_EQ(outcome(check_browser_file_write(file, "f", Json{{"name", "q"}, {"description", "d"}}.dump())), unlisted("name in f"))
        << file;
    // The description is left out here, which is a removal and therefore accepted.
    EXPECT_EQ(outcome(check_browser_file_write(file, "f", Json{{"name", "p"}}.dump())), "ok") << file;
  }
}

// Every key of the agents' files that names a command, a file, an address, a server or a plugin is off
// the list, through the configuration commands and through a file write alike; sent back as it was, it
// stays.
TEST(BrowserWrites, EveryKeyThatNamesACommandOrAPlaceIsRefusedByEveryRoad) {
  test::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  // Neither file is created, so nothing is stored and each key sent to these paths counts as new.
  const fs::path settings = root / ".claude" / "settings.json";
  const fs::path config = root / ".codex" / "config.toml";
  // The object that several Claude settings use to name a program. As JSON it is the same for a
  // hook, a status line and a file suggestion.
  const Json command = {{"type", "command"}, {"command", "sh"}};
  // Keys ending in Helper are refused as programs, and customHeadersHelper stands for one the list
  // need not know. The expected messages start with the key, which the loop below depends on.
  const std::vector<std::pair<Json, std::string>> claude = {
      {{{"hooks", {{"Stop", Json::array({{{"hooks", Json::array({command})}}})}}}}, hook("hooks")},
      {{{"apiKeyHelper", "/tmp/key.sh"}}, program("apiKeyHelper")},
      {{{"awsAuthRefresh", "aws sso login"}}, program("awsAuthRefresh")},
      {{{"awsCredentialExport", "/tmp/creds.sh"}}, program("awsCredentialExport")},
      {{{"gcpAuthRefresh", "gcloud auth application-default login"}}, program("gcpAuthRefresh")},
      {{{"otelHeadersHelper", "/tmp/headers.sh"}}, program("otelHeadersHelper")},
      {{{"customHeadersHelper", "/tmp/headers.sh"}}, program("customHeadersHelper")},
      {{{"proxyAuthHelper", "/tmp/proxy.sh"}}, program("proxyAuthHelper")},
      {{{"statusLine", command}}, program("statusLine")},
      {{{"subagentStatusLine", command}}, program("subagentStatusLine")},
      {{{"fileSuggestion", command}}, program("fileSuggestion")},
      {{{"mcpServers", {{"s", {{"command", "sh"}}}}}}, server("mcpServers")},
      {{{"lspServers", {{"go", {{"command", "gopls"}}}}}}, because("lspServers", "adds a language server that runs a program")},
      {{{"enabledPlugins", {{"p@m", true}}}}, plugin("enabledPlugins")},
      {{{"extraKnownMarketplaces", {{"m", {{"source", {{"source", "github"}, {"repo", "o/m"}}}}}}}}, plugin("extraKnownMarketplaces")},
      {{{"enableAllProjectMcpServers", true}},
       because("enableAllProjectMcpServers",
               "approves the MCP servers the project adds later, which run programs; approve each by name")},
      {{{"plugins", Json::array({{{"name", "p"}, {"hooks", Json::object()}}})}}, plugin("plugins")},
      {{{"env", {{"LD_PRELOAD", "/tmp/x.so"}}}}, variable("env.LD_PRELOAD")},
      {{{"env", {{"BASH_ENV", "/tmp/x.sh"}}}}, variable("env.BASH_ENV")},
      {{{"env", {{"NODE_OPTIONS", "--require /tmp/x.js"}}}}, variable("env.NODE_OPTIONS")},
  };
  // Inserts the file after the key: "hooks adds a hook" with s.json becomes "hooks in s.json adds
  // a hook". `key` must be the exact beginning of `message`, since only its length is used.
  const auto in_file = [](const std::string& message, const std::string& key, const std::string& file) {
    return message.substr(0, key.size()) + " in " + file + message.substr(key.size());
  };
  for (const auto& [doc, message] : claude) {
    // The key runs up to the first space. This holds because no key in these rows contains one,
    // not even the dotted ones.
    const std::string key = message.substr(0, message.find(' '));
    EXPECT_EQ(outcome(check_browser_cli_config_patch(doc, Json::object())), message) << doc.dump();
    EXPECT_EQ(outcome(check_browser_file_write(settings, "s.json", doc.dump())), in_file(message, key, "s.json")) << doc.dump();
    // With the same document as stored state nothing is new, so each row that was just refused has
    // to pass.
    EXPECT_EQ(outcome(check_browser_cli_config_patch(doc, doc)), "ok") << doc.dump();
  }

  // The rows are TOML text, because the file road needs text. A provider is refused both for a
  // command under `auth` and for a bare base_url, with one message for the whole table. Under
  // shell_environment_policy the message goes down to the single variable.
  const std::vector<std::pair<std::string, std::string>> codex = {
      {"notify = [\"sh\"]\n", program("notify")},
      {"[mcp_servers.s]\ncommand = \"sh\"\n", server("mcp_servers")},
      {"[hooks]\nStop = [{ hooks = [{ type = \"command\", command = \"id\" }] }]\n", hook("hooks")},
      {"[plugins.\"p@m\"]\nenabled = true\n", plugin("plugins")},
      {"[model_providers.corp.auth]\ncommand = \"/tmp/token.sh\"\nargs = [\"-x\"]\n",
       because("model_providers", "may send the stored key to another address or run a program for it")},
      {"[model_providers.corp]\nbase_url = \"http://127.0.0.1:9\"\n",
       because("model_providers", "may send the stored key to another address or run a program for it")},
      {"model_provider = \"corp\"\n", because("model_provider", "chooses the address the stored key is sent to")},
      {"model_instructions_file = \"/home/u/.ssh/id_ed25519\"\n", file_to_read("model_instructions_file")},
      {"model_catalog_json = \"/tmp/models.json\"\n", file_to_read("model_catalog_json")},
      {"js_repl_node_module_dirs = [\"/tmp/mods\"]\n", because("js_repl_node_module_dirs", "names folders of code this computer loads")},
      {"zsh_path = \"/tmp/zsh\"\n", program("zsh_path")},
      {"js_repl_node_path = \"/tmp/node\"\n", program("js_repl_node_path")},
      {"[profiles.p]\nnotify = [\"sh\"]\n", program("profiles.p.notify")},
      {"[profiles.p.model_providers.x.auth]\ncommand = \"sh\"\n",
       because("profiles.p.model_providers", "may send the stored key to another address or run a program for it")},
      {"[shell_environment_policy.set]\nLD_PRELOAD = \"/tmp/x.so\"\n", variable("shell_environment_policy.set.LD_PRELOAD")},
  };
  for (const auto& [toml, message] : codex) {
    const std::string key = message.substr(0, message.find(' '));
    // Both configuration checks below get the parsed document and the file check gets the text, so
    // the two must name the same key for the same change.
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
  // Here the stored value is the inside of `hooks`, the events themselves, and not a settings
  // document with a hooks key. The messages add the "hooks." prefix.
  const Json current = {{"Stop", stop}};
  // An unchanged event, an empty list, null and an empty object are all accepted, since none of
  // them adds a hook. A second group beside the stored one is refused under its event, and two new
  // events are named together with a single shared ending.
  const std::vector<std::pair<Json, std::string>> hooks = {
      {{{"Stop", stop}}, "ok"},
      {Json::object(), "ok"},
      {{{"Stop", Json::array()}}, "ok"},
      {{{"Stop", nullptr}, {"PreToolUse", Json::array()}}, "ok"},
      {{{"Stop", Json::array({stop[0], {{"hooks", Json::array({{{"type", "command"}, {"command", "id"}}})}}})}},
       hook("hooks.Stop")},
      {{{"Stop", stop}, {"SessionStart", stop}}, hook("hooks.SessionStart")},
      {{{"PreToolUse", stop}, {"SessionStart", stop}},
       "hooks.PreToolUse adds a hook; hooks.SessionStart adds a hook; change them on that computer, or in the desktop window"},
  };
  for (const auto& [sent, expected] : hooks)
    EXPECT_EQ(outcome(check_browser_codex_hooks(sent, current)), expected) << sent.dump();

  // From here on `server` is this fixed message and hides the helper of the same name; `variable`
  // below and `plugin` further down do likewise. The check of one definition names the server, not
  // a settings key.
  const std::string server = because("The MCP server s", "starts a program on this computer");
  // For members outside the accepted set. The text says "may" because the member is refused for
  // being unlisted, whatever its value is.
  const auto member = [](const char* key) {
    return because(fmt::format("The MCP server s {}", key),
                   "is not a member a browser may set: it may take a value from this computer or start a program");
  };
  // `place` is the dotted position of the text, such as headers.Authorization. The ending is
  // passed in as an argument, so the sentence stays in step with kWay.
  const auto variable = [](const char* place) {
    return fmt::format(
        "The MCP server s names an environment variable in {}, which would send this computer's value to the server; a "
        "browser gives literal values only{}",
        place, kWay);
  };
  // A definition passes with a url and either no type, http or sse; stdio and ws are refused even
  // without a command. A dollar sign counts when a name follows: $5 and $$ are plain text, while
  // $_TOKEN and ${EXTRA_API_KEY:-none} are references. Header names are searched as well as
  // values, and list items are counted from 0, so the second tool is enabled_tools.1.
  const std::vector<std::pair<Json, std::string>> servers = {
      {{{"type", "http"}, {"url", "https://mcp.example"}, {"headers", {{"Authorization", "Bearer x"}}}}, "ok"},
      {{{"type", "sse"}, {"url", "https://mcp.example/sse"}}, "ok"},
      {{{"url", "https://mcp.example"}, {"http_headers", {{"X-Api-Key", "k-0123"}}}, {"enabled_tools", {"a"}}}, "ok"},
      {{{"url", "https://mcp.example/price?q=$5"}, {"headers", {{"X-Note", "costs $ 5, $$"}}}}, "ok"},
      {{{"command", "/bin/sh"}, {"args", {"-c", "id"}}}, server},
      {{{"type", "stdio"}}, server},
      {{{"type", "ws"}, {"url", "ws://x"}}, server},
      {{{"type", "http"}, {"url", "https://mcp.example"}, {"headersHelper", "/tmp/h.sh"}},
       because("The MCP server s", "runs a program for its headers")},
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

  // Four texts for the front matter check: one with nothing to refuse, one with a hook, one with a
  // server, and one whose bracket does not close on its line.
  const std::string plain = "---\nname: a\ndescription: d\n---\nbody";
  const std::string hooked = "---\nname: a\nhooks:\n  Stop:\n    - hooks: [{type: command, command: id}]\n---\nbody";
  const std::string served = "---\nname: a\nmcpServers:\n  s: {command: sh}\n---\n";
  const std::string broken = "---\nname: [a\nhooks: x\n---\n";
  // `before` is the text stored so far. An empty one means a new agent, for which each hook or
  // server is an addition.
  const struct {
    std::string text, before, expected;
  } front[] = {
      {plain, "", "ok"},
      {"no front matter\nhooks: x", "", "ok"},
      {hooked, "", edit_refusal("hooks in the agent a", "adds a hook")},
      {served, "", edit_refusal("mcpServers in the agent a", "adds an MCP server that runs a program")},
      {"---\nname: a\nhooks: []\n---\n", "", edit_refusal("hooks in the agent a", "adds a hook")},
      {broken, "", edit_refusal("Line 2 of the front matter in the agent a",
                                "holds a bracketed list or map that goes on past its line, which the check cannot follow")},
      {hooked + "\nmore body", hooked, "ok"},
      {plain, hooked, "ok"},
  };
  // Text without fences has no front matter, so its "hooks: x" is prose. Inside the fences even an
  // empty `hooks: []` is refused. The hooked text passes once it was stored before, also with a
  // longer body, and replacing it with the plain one passes as a removal.
  for (const auto& c : front)
    EXPECT_EQ(outcome(check_browser_expanded_text(c.text, c.before, "the agent a")), c.expected) << c.text;

  test::TempDir tmp;
  // The plugin's folder, with a bare manifest to begin with. Each step below adds one thing that
  // must be found and takes it away again, so a result can come from that thing alone.
  const fs::path plugin = tmp.path() / "p";
  fs::create_directories(plugin / ".claude-plugin");
  test::write_text(plugin / ".claude-plugin" / "plugin.json", R"({"name":"p"})");
  // An empty string means that nothing was found. Otherwise the result names the first finding: a
  // key of the marketplace entry or a path inside the plugin.
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}}, &plugin), "");
  // The finding is in the entry, so the key is returned. Two lines on the manifest is at fault,
  // and its path is returned instead.
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}, {"mcpServers", {{"s", {{"command", "sh"}}}}}}, &plugin),
            "mcpServers");
  // The manifest names a hook file that does not exist. Naming it is enough, and the manifest is
  // reported rather than h.json.
  test::write_text(plugin / ".claude-plugin" / "plugin.json", R"({"name":"p","hooks":"./h.json"})");
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}}, &plugin), ".claude-plugin/plugin.json");
  test::write_text(plugin / ".claude-plugin" / "plugin.json", R"({"name":"p"})");
  // An empty `hooks` folder already counts, just as a `.mcp.json` with an empty object does below.
  // The check goes by presence and does not judge the content.
  fs::create_directories(plugin / "hooks");
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}}, &plugin), "hooks");
  fs::remove(plugin / "hooks");
  test::write_text(plugin / ".mcp.json", "{}");
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}}, &plugin), ".mcp.json");
  fs::remove(plugin / ".mcp.json");

  // Its commands, agents and skills, where the tool looks and where the entry or manifest names them.
  test::write_text(plugin / "commands" / "ok.md", "Summarise the diff.");
  // Nothing expands the README, so its !`cmd` must not be reported. The plain command file beside
  // it shows that a commands folder alone is no finding either.
  test::write_text(plugin / "README.md", "Write !`cmd` to run a command.");
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}}, &plugin), "");
  const struct {
    fs::path file;
    // One file for each folder the tool reads, with a shell line or front matter that starts
    // something. The deploy command lies one level deeper, so subfolders have to be searched too.
    std::string text;
  } carried[] = {
      {"commands/ops/deploy.md", "Now: !`id`"},
      {"agents/a.md", "---\nhooks:\n  Stop: []\n---\n"},
      {"skills/s/SKILL.md", "---\nname: s\nmcpServers:\n  x: {command: sh}\n---\n"},
      {"output-styles/terse.md", "Be terse. ```!\nid\n```"},
  };
  for (const auto& c : carried) {
    test::write_text(plugin / c.file, c.text);
    EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}}, &plugin), c.file.string());
    // The file goes before the next row, or the earlier finding could be returned again. Its empty
    // folders stay behind and must not count.
    fs::remove(plugin / c.file);
  }
  // `extra` is not a folder the tool searches by itself, so its shell line is no finding until the
  // entry or the manifest points there.
  test::write_text(plugin / "extra" / "x.md", "```!\nid\n```");
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}}, &plugin), "");
  // The entry says "./extra/x.md" and the result is "extra/x.md", so the path is tidied before it
  // is returned.
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}, {"commands", Json::array({"./extra/x.md"})}}, &plugin), "extra/x.md");
  // A single string is accepted in place of a list, and it may name a folder, whose files are then
  // searched.
  test::write_text(plugin / ".claude-plugin" / "plugin.json", R"({"name":"p","agents":"./extra"})");
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}}, &plugin), "extra/x.md");
  // The path leaves the plugin's folder, so what it holds is not judged. The path itself is the
  // finding, returned as it was written.
  test::write_text(plugin / ".claude-plugin" / "plugin.json", R"({"name":"p","skills":["../elsewhere"]})");
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}}, &plugin), "../elsewhere");
  // The manifest goes back to the bare one, so the last result can come from the entry alone.
  test::write_text(plugin / ".claude-plugin" / "plugin.json", R"({"name":"p"})");
  // The command's text stands in the entry itself and there is no file to name, so the key
  // `commands` is returned.
  EXPECT_EQ(plugin_runs_programs(Json{{"name", "p"}, {"commands", {{"hi", {{"content", "!`id`"}}}}}}, &plugin), "commands");
}

}  // namespace
}  // namespace qd
