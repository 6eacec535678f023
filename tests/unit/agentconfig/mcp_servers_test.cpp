// The MCP servers of both agents as the extension commands list, switch, add and remove them: the
// Claude tool's JSON files and `mcp` subcommand (a fake CLI that records how it was run), and the Codex
// tool's `config.toml` edited in place.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "commands/mcp.hpp"
#include "isolated_home.hpp"
#include "task_runner.hpp"
#include "extensions/extension_names.hpp"
#include "extensions/mcp_servers.hpp"
#include "storage/settings.hpp"
#include "test_support.hpp"
#include "util/clock.hpp"
#include "util/toml_json.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::optional_of;
using test::run_task;

// The commands run against real files in a private home and temporary folders, and the tests read
// those files back to see what changed. Adding and removing Claude servers goes through a shell
// script set as `claude_path`, which dumps its folder, arguments and environment for the test to
// inspect; this function splits that dump and ignores text after the last newline. Codex servers
// are edited directly in the `config.toml` of the folder that CODEX_HOME names. The home is shared
// between tests, so the fixture clears the Claude files before and after each one, while the
// temporary folders are new every time.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// A fake `claude` that writes its folder, its arguments (one per line) and the variables it got, then
// answers with the files `out`, `err` and `code` of its folder.
class FakeClaude {
 public:
  // The script finds its own folder through $0, so it works from whatever folder it is started in.
  // Each run overwrites `args` and `env`, so only the latest run can be inspected. The answer
  // files are optional: without them it prints nothing and exits with 0. A `sleep` file delays the
  // answer, but the arguments have been recorded by then.
  FakeClaude() {
    test::write_text(dir / "claude", R"SH(#!/bin/sh
d=$(dirname "$0")
{ pwd; for a in "$@"; do printf '%s\n' "$a"; done; } > "$d/args"
env > "$d/env"
[ -f "$d/sleep" ] && sleep "$(cat "$d/sleep")"
[ -f "$d/out" ] && cat "$d/out"
[ -f "$d/err" ] && cat "$d/err" >&2
exit "$(cat "$d/code" 2>/dev/null || echo 0)"
)SH");
    // Without the execute bits the script could not be started as a program.
    fs::permissions(dir / "claude", fs::perms(0755));
    // This setting is how the commands come to launch the script, so it has to be stored before
    // the first add or remove.
    EXPECT_TRUE(update_user_settings_store({{"claude_path", (dir / "claude").string()}}));
  }
  // A null value takes the setting back. The destructor body runs before `dir` is destroyed, so
  // the setting never names a deleted script.
  ~FakeClaude() { (void)update_user_settings_store({{"claude_path", nullptr}}); }
  // The answer holds for all later runs until it is replaced. All three files are written each
  // time, so an empty string also clears what an earlier answer printed.
  void answer(const std::string& out, const std::string& err, int code) {
    test::write_text(dir / "out", out);
    test::write_text(dir / "err", err);
    test::write_text(dir / "code", std::to_string(code));
  }
  // The folder it ran in, then its arguments.
  std::vector<std::string> call() const { return lines_of(test::read_text(dir / "args")); }
  std::string env() const { return test::read_text(dir / "env"); }
  // True after any earlier run as well, so call forget() before checking that a step left the tool
  // alone.
  bool ran() const { return fs::exists(dir / "args"); }
  void forget() { fs::remove(dir / "args"); }

  // Public so that tests can place a `sleep` file beside the script.
  test::TempDir dir;
};

class McpServersTest : public ::testing::Test {
 protected:
  // Resetting here as well as in TearDown protects the test from files left in the home by tests
  // outside this fixture.
  void SetUp() override {
    Reset();
    ::setenv("CODEX_HOME", codex.path().c_str(), 1);
  }
  void TearDown() override {
    Reset();
    ::unsetenv("CODEX_HOME");
  }
  // The error_code overloads do not throw, so a failed removal does not abort the test.
  void Reset() {
    std::error_code ec;
    fs::remove_all(home / ".claude", ec);
    fs::remove(home / ".claude.json", ec);
  }
  // Keeps the order of the list, so comparing the result checks the sorting and precedence too.
  // Both fields must be strings, or get() throws.
  std::vector<std::string> names_and_scopes(const OJson& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s["name"].get<std::string>() + "/" + s["scope"].get<std::string>());
    return out;
  }

  const fs::path& home = test::isolated_home();
  test::TempDir codex;
  test::TempDir project;
};

TEST_F(McpServersTest, ClaudeListingReadsFourPlacesAndHidesValues) {
  std::string cwd = project.path().string();
  // This file supplies two of the four places: the entry under the project's folder has local
  // scope, and the top-level `mcpServers` has user scope.
  test::write_text(home / ".claude.json", dump_compact(Json{
      {"projects", {{cwd, {{"mcpServers", {{"both", {{"command", "x"}}}}}}}}},
      {"mcpServers",
       {{"zeta", {{"type", "http"}, {"url", "https://z"}, {"headers", {{"Authorization", "Bearer s3cret"}}}}},
        {"alpha",
         {{"command", "npx"},
          {"args", {"--api-key", "plain", 7, "--password=x"}},
          {"env", {{"B", "valueB"}, {"A", "valueA"}}}}},
        {"odd", "not an object"}}}}));
  // "alpha" is already known at user scope, so this second definition is ignored and the listing
  // keeps "npx". "both" exists so far only at local scope, so it is listed again as a user server:
  // duplicates are judged by name and scope together.
  test::write_text(home / ".claude/settings.json",
                   R"({"mcpServers":{"alpha":{"command":"other"},"both":{"command":"y"}}})");
  // This file has no `mcpServers` wrapper; its top-level keys are then taken as server names.
  test::write_text(project / ".mcp.json", R"({"proj":{"command":"srv"}})");

  OJson list = cmd::list_configured_mcp_servers(cwd);
  EXPECT_EQ(names_and_scopes(list),
            (std::vector<std::string>{"both/local", "alpha/user", "odd/user", "zeta/user", "both/user", "proj/project"}));
  // Flags that look like credentials are masked as whole arguments. The number 7 turns into an
  // empty string instead of vanishing, so the list keeps its four positions. Variables are reduced
  // to their names, in sorted order.
  EXPECT_EQ(dump_compact(list[1]),
            R"({"name":"alpha","server_type":"stdio","scope":"user","command":"npx","args":["***","plain","","***"],)"
            R"("url":null,"env_keys":["A","B"],"header_keys":[],"agent":"claude"})");
  // An entry that is not an object is still listed, as a stdio server without a command, so one
  // bad value does not hide the others.
  EXPECT_EQ(dump_compact(list[2]),
            R"({"name":"odd","server_type":"stdio","scope":"user","command":null,"args":[],"url":null,)"
            R"("env_keys":[],"header_keys":[],"agent":"claude"})");
  EXPECT_EQ(list[3]["header_keys"], OJson::array({"Authorization"}));
  for (const char* secret : {"valueA", "s3cret"}) EXPECT_EQ(dump_compact(list).find(secret), std::string::npos);

  // No (or an empty) folder: no local and no project servers.
  EXPECT_EQ(names_and_scopes(cmd::list_configured_mcp_servers(std::string())),
            (std::vector<std::string>{"alpha/user", "odd/user", "zeta/user", "both/user"}));
  // A `.mcp.json` holding only `mcpServers` (null here) lists nothing; a broken one nothing either.
  for (const char* text : {R"({"mcpServers":null})", "{broken"}) {
    test::write_text(project / ".mcp.json", text);
    // Project servers come last in the listing, so ending with "both/user" means that the file
    // added none.
    EXPECT_EQ(names_and_scopes(cmd::list_configured_mcp_servers(cwd)).back(), "both/user") << text;
  }
}

TEST_F(McpServersTest, SwitchingRewritesOnlyTheNamedEntry) {
  // The folder never has to exist: for local scope it only serves as a key under `projects`.
  std::string cwd = project.path().string() + "/a~b";
  test::write_text(home / ".claude.json",
                   dump_compact(Json{{"zkeep", {{"b", 1}, {"a", 2}}},
                                     {"mcpServers", {{"one", {{"command", "x"}}}}},
                                     {"projects", {{cwd, {{"mcpServers", {{"loc", {{"command", "y"}}}}}}}}}}));
  // Set explicitly so that the check below can tell a preserved mode from one given to a new file.
  fs::permissions(home / ".claude.json", fs::perms(0600));
  auto toggled = cmd::toggle_mcp_server_config("one", false, "user", std::nullopt);
  ASSERT_TRUE(toggled) << toggled.error();
  EXPECT_EQ(dump_compact(*toggled), R"({"success":true,"message":"Disabled MCP server 'one'"})");
  // Disabling twice succeeds both times, and the list still holds the name only once.
  ASSERT_TRUE(cmd::toggle_mcp_server_config("one", false, "user", std::nullopt));
  EXPECT_EQ(dump_compact(cmd::get_disabled_mcp_servers()), R"(["one"])");
  // The rewritten file is indented by two spaces and ends at the closing brace without a newline.
  // The unrelated `zkeep` object must come through with its values intact.
  std::string text = test::read_text(home / ".claude.json");
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"zkeep\": {\n    \"a\": 2,\n    \"b\": 1\n  }"), std::string::npos) << text;
  EXPECT_EQ(test::file_mode(home / ".claude.json"), 0600u);

  // Each file keeps the mode it had: a project's `.mcp.json` the team shares stays readable to it.
  for (unsigned mode : {0644u, 0640u}) {
    // Written anew in each round, so "shared" starts out enabled and the mode under test is the
    // one set just before the switch.
    test::write_text(project / ".mcp.json", R"({"mcpServers":{"shared":{"command":"z"}}})");
    fs::permissions(project / ".mcp.json", fs::perms(mode));
    ASSERT_TRUE(cmd::toggle_mcp_server_config("shared", false, "project", project.path().string()));
    EXPECT_EQ((*parse_json(test::read_text(project / ".mcp.json")))["mcpServers"]["shared"]["disabled"], true);
    EXPECT_EQ(test::file_mode(project / ".mcp.json"), mode);
  }
  // The last row of the table below needs this file to be missing.
  fs::remove(project / ".mcp.json");

  // A folder with "~" and "/" reaches its own entry through the escaped pointer.
  auto local = cmd::toggle_mcp_server_config("loc", false, "local", cwd);
  ASSERT_TRUE(local) << local.error();
  auto doc = parse_json(test::read_text(home / ".claude.json"));
  EXPECT_EQ((*doc)["projects"][cwd]["mcpServers"]["loc"]["disabled"], true);
  // At this point "loc" is still disabled under its project, yet the list comes back empty: it
  // does not include local entries.
  ASSERT_TRUE(cmd::toggle_mcp_server_config("one", true, "user", std::nullopt));
  EXPECT_EQ(dump_compact(cmd::get_disabled_mcp_servers()), "[]");

  struct Case {
    std::string name, scope;
    std::optional<std::string> cwd;
    std::string error;
  };
  std::string claude_json = (home / ".claude.json").string();
  // An empty folder counts as none for project scope. "/elsewhere" is a valid folder argument but
  // has no entry under `projects`, so that error names the file searched and not the server.
  for (const auto& c : std::vector<Case>{
           {"one", "global", std::nullopt, "Unknown scope: global"},
           {"one", "project", "", "Project scope requires a working directory"},
           {"one", "local", std::nullopt, "Local scope requires a working directory"},
           {"nope", "user", std::nullopt, "MCP server 'nope' not found"},
           {"one", "local", "/elsewhere", "mcpServers not found in " + claude_json},
           {"one", "project", project.path().string(),
            "Failed to read " + (project / ".mcp.json").string() + ": No such file or directory (os error 2)"},
       }) {
    EXPECT_EQ(cmd::toggle_mcp_server_config(c.name, false, c.scope, c.cwd).error(), c.error) << c.scope;
  }
}

TEST_F(McpServersTest, NamesAndScopesBeforeTheTool) {
  // The limit is counted in bytes although the message speaks of characters. U+0085 is a control
  // character that takes two bytes in UTF-8, so looking for single bytes below 0x20 would miss it.
  // Spaces, slashes and accented letters are accepted here.
  for (auto [name, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "Server name cannot be empty"},
           {std::string(129, 'a'), "Server name too long (max 128 characters)"},
           // 43 three-byte characters are 129 bytes.
           {[] { std::string s; for (int i = 0; i < 43; ++i) s += "\u20ac"; return s; }(),
            "Server name too long (max 128 characters)"},
           {"a\tb", "Server name contains invalid characters"},
           {"a\u0085b", "Server name contains invalid characters"},
           {"ok name/é", ""},
       }) {
    auto st = validate_mcp_server_name(name);
    EXPECT_EQ(st ? "" : st.error(), error) << name;
  }
  EXPECT_EQ(validate_mcp_scope("global").error(), R"(Invalid scope: global. Must be "local", "user", or "project")");
  // Only the part after the last slash is kept and its dots become hyphens: "owner.tool/my.server"
  // gives "my.server", then "my-server". With nothing after the slash the whole name is used and
  // the slash becomes a hyphen as well. Other symbols and spaces are dropped while letters such as
  // "ï" stay, so the result can be empty.
  for (auto [given, cleaned] : std::vector<std::pair<std::string, std::string>>{
           {"owner.tool/my.server", "my-server"},
           {"io.github.x/", "io-github-x-"},
           {"@@", ""},
           {"naïve srv", "naïvesrv"},
       }) {
    EXPECT_EQ(clean_mcp_server_name(given), cleaned) << given;
  }
}

TEST_F(McpServersTest, AddAndRemoveRunTheToolWithPositionalsAfterADoubleDash) {
  FakeClaude claude;
  // Starts before the first run, so the check further down sees the log lines of both adds.
  test::LogCapture log;
  ::setenv("CLAUDECODE", "1", 1);
  AddMcpServerInput http{"owner.tool/my.server", "http", "user", std::nullopt, std::nullopt, "https://mcp.example/x",
                         {}, {{"X-Api-Key", "abc"}}};
  auto added = run_task(cmd::add_mcp_server(http));
  ASSERT_TRUE(added) << added.error();
  // The message repeats the name as the caller gave it, while the tool receives the cleaned
  // "my-server". No `out` file exists yet, so this is the text used when the tool prints nothing.
  EXPECT_EQ(dump_compact(*added), R"({"success":true,"message":"Added MCP server 'owner.tool/my.server'"})");
  auto call = claude.call();
  // The first recorded line is the folder and is skipped here. The header goes before the double
  // dash as an option; the name and the address follow it, where they cannot be read as options.
  EXPECT_EQ(std::vector<std::string>(call.begin() + 1, call.end()),
            (std::vector<std::string>{"mcp", "add", "--transport", "http", "--scope", "user", "-H", "X-Api-Key: abc",
                                      "--", "my-server", "https://mcp.example/x"}));
  // CLAUDECODE is set in the test's own process, so its absence here shows that it is removed from
  // the environment of the child.
  EXPECT_EQ(claude.env().find("CLAUDECODE="), std::string::npos);

  // Variables of the server travel inside its definition, never into the tool's own environment.
  claude.answer("  Added stdio server\n", "", 0);
  // The definition already has an `env` with A. The separate variables are merged into that
  // object, so the JSON passed on holds A, PATH and TOKEN.
  AddMcpServerInput stdio{"srv", "stdio", "project", project.path().string(), R"({"command":"node","env":{"A":"1"}})",
                          std::nullopt, {{"PATH", "/evil"}, {"TOKEN", "t0k"}}, {}};
  added = run_task(cmd::add_mcp_server(stdio));
  ASSERT_TRUE(added) << added.error();
  // Output of a successful run replaces the standard message, with the surrounding whitespace
  // trimmed.
  EXPECT_EQ((*added)["message"], "Added stdio server");
  call = claude.call();
  // A temporary folder may be reached through a symbolic link, so the resolved path is compared
  // with what `pwd` printed.
  EXPECT_EQ(call[0], fs::canonical(project.path()).string());
  EXPECT_EQ(std::vector<std::string>(call.begin() + 1, call.end()),
            (std::vector<std::string>{"mcp", "add-json", "--scope", "project", "--", "srv",
                                      R"({"command":"node","env":{"A":"1","PATH":"/evil","TOKEN":"t0k"}})"}));
  EXPECT_EQ(claude.env().find("TOKEN=t0k"), std::string::npos);
  // The newline ties the match to the complete value, so a longer path that merely begins with
  // "/evil" does not count.
  EXPECT_EQ(claude.env().find("PATH=/evil\n"), std::string::npos);
  // Neither a header nor a server's variable reaches the log.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("t0k"), std::string::npos) << line;
    EXPECT_EQ(line.find("X-Api-Key: abc"), std::string::npos) << line;
  }

  claude.answer("", "  no such server  \n", 1);
  // A leading hyphen is refused as an error before the tool is started.
  auto removed = run_task(cmd::remove_mcp_server("-x", "user", std::nullopt));
  EXPECT_EQ(removed.error(), "Server name must not begin with '-': -x");
  removed = run_task(cmd::remove_mcp_server("gone", "user", std::nullopt));
  ASSERT_TRUE(removed);
  // A failing tool is not an error of the command: the call returns a result with success false
  // and the trimmed error output as its message.
  EXPECT_EQ(dump_compact(*removed), R"({"success":false,"message":"no such server"})");
  call = claude.call();
  EXPECT_EQ(std::vector<std::string>(call.begin() + 1, call.end()),
            (std::vector<std::string>{"mcp", "remove", "--scope", "user", "--", "gone"}));
  // Empty output brings back the standard message, built from the server's name.
  claude.answer("", "", 0);
  EXPECT_EQ((*run_task(cmd::remove_mcp_server("gone", "user", std::nullopt)))["message"], "Removed MCP server 'gone'");

  // Refusals leave the tool unrun.
  claude.forget();
  struct Case {
    AddMcpServerInput input;
    std::string error;
  };
  // Every field is acceptable for the known transports, so each case below fails only because of
  // the one thing it changes.
  auto base = [](std::string transport) {
    return AddMcpServerInput{"srv", std::move(transport), "user", std::nullopt, "{}", "https://x", {}, {}};
  };
  std::vector<Case> cases;
  cases.push_back({base("ws"), "Unsupported transport: ws"});
  cases.push_back({base("http"), ""});
  cases.back().input.url = "";
  cases.back().error = "url is required for http transport";
  cases.push_back({base("http"), "url must not begin with '-': --help"});
  cases.back().input.url = "--help";
  // A url is present here, but sse is registered through a JSON definition just like stdio, so the
  // missing definition is what counts.
  cases.push_back({base("sse"), "config_json is required for stdio/sse transport"});
  cases.back().input.config_json.reset();
  cases.push_back({base("stdio"), "config_json must not begin with '-': -"});
  cases.back().input.config_json = "-";
  // "[1]" is valid JSON, but variables can only be merged into an object. That is why this case
  // also sets env_vars.
  cases.push_back({base("stdio"), "config_json must be a JSON object when envVars are given"});
  cases.back().input.config_json = "[1]";
  cases.back().input.env_vars = {{"A", "1"}};
  cases.push_back({base("stdio"), "Server name must not begin with '-': --scope"});
  cases.back().input.name = "--scope";
  // The base input has no folder, which is fine for user scope but not for local.
  cases.push_back({base("stdio"), "Scope 'local' requires a working directory (cwd)"});
  cases.back().input.scope = "local";
  cases.push_back({base("stdio"), "Invalid scope: all. Must be \"local\", \"user\", or \"project\""});
  cases.back().input.scope = "all";
  for (const auto& c : cases) EXPECT_EQ(run_task(cmd::add_mcp_server(c.input)).error(), c.error) << c.error;
  // Checked once after the loop: a single run by any of the cases would have left the file behind.
  EXPECT_FALSE(claude.ran());
  ::unsetenv("CLAUDECODE");
}

TEST_F(McpServersTest, ToolRunsAreSerialisedAndBoundedInTime) {
  FakeClaude claude;
  // Two adds started together: the second starts only after the first has ended.
  test::write_text(claude.dir / "sleep", "0.3");
  test::write_text(claude.dir / "claude.log", "");
  auto both = [](AddMcpServerInput a, AddMcpServerInput b) -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    // The && operator starts both adds and waits for both to finish. Any serialising must
    // therefore happen inside the command, not here.
    auto [x, y] = co_await (optional_of(cmd::add_mcp_server(std::move(a))) && optional_of(cmd::add_mcp_server(std::move(b))));
    // Each result has two layers: the optional must hold a value, and the Result inside it must be
    // a success.
    co_return x && *x && y && *y;
  };
  AddMcpServerInput a{"a", "stdio", "user", std::nullopt, "{}", std::nullopt, {}, {}};
  AddMcpServerInput b = a;
  b.name = "b";
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_task(both(a, b)));
  // Each run sleeps 0.3 s, so one after the other they take at least 0.6 s. Overlapping runs could
  // finish in about half of that.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);

  // A tool that outlives its limit is killed; the time scale shrinks the 30 s for the test.
  test::write_text(claude.dir / "sleep", "30");
  // The limit becomes 30 s × 0.02 = 0.6 s. The script's own sleep is not scaled and would still
  // last 30 s.
  qd::test::set_test_time_scale(0.02);
  started = std::chrono::steady_clock::now();
  // The message names the unscaled limit.
  EXPECT_EQ(run_task(cmd::add_mcp_server(a)).error(), "Command timed out after 30s");
  // Ten seconds leaves ample room for a slow machine, yet is far below the 30 s that waiting for
  // the script would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The scale applies to the whole process, so it must be put back for the tests that follow.
  set_time_scale(1.0);
}

TEST_F(McpServersTest, CodexAddChecksTheDefinitionAndKeepsTheFile) {
  fs::path config = codex / "config.toml";
  struct Case {
    std::string name;
    Json config;
    std::string error;
  };
  // Some rows break two rules to fix the order of the checks: "a.b c" has both a dot and a space,
  // and the dot is reported. A plaintext token is refused even when the variable name is given
  // beside it. A field of the wrong transport is refused when merely present, so a null `cwd` does
  // not pass.
  for (const auto& c : std::vector<Case>{
           {"", {{"command", "x"}}, "Server name cannot be empty"},
           {"a.b c", {{"command", "x"}}, "Server name 'a.b c' contains '.'; only [a-zA-Z0-9_-] allowed"},
           {"a b", {{"command", "x"}}, "Server name 'a b' contains invalid characters; only [a-zA-Z0-9_-] allowed"},
           {"s", Json::array(), "Config must be a JSON object"},
           {"s", {{"command", "x"}, {"url", "u"}}, "Config must have 'command' OR 'url', not both"},
           {"s", Json::object(), "Config must have 'command' (stdio) or 'url' (streamable-http)"},
           {"s", {{"url", "u"}, {"bearer_token", "t"}, {"bearer_token_env_var", "T"}},
            "Plaintext 'bearer_token' is not allowed; use 'bearer_token_env_var' instead"},
           {"s", {{"url", "u"}, {"cwd", nullptr}}, "Field 'cwd' is only valid for stdio (command) transport"},
           {"s", {{"command", "x"}, {"http_headers", Json::object()}},
            "Field 'http_headers' is only valid for streamable-http (url) transport"},
           {"s", {{"command", "x"}, {"foo", 1}}, "Unknown field 'foo' in Codex MCP config"},
       }) {
    EXPECT_EQ(cmd::add_codex_mcp_server(c.name, c.config).error(), c.error) << c.error;
  }
  // None of the refusals may create the file, not even an empty one.
  EXPECT_FALSE(fs::exists(config));

  auto added = cmd::add_codex_mcp_server("fs-1", {{"command", "npx"}, {"args", {"-y", "srv"}}, {"env", {{"K", "v"}}}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(dump_compact(*added), R"({"success":true,"message":"Added Codex MCP server 'fs-1'"})");
  // The file did not exist before, so this is the mode that a newly created one receives.
  EXPECT_EQ(test::file_mode(config), 0600u);
  std::string text = test::read_text(config);
  EXPECT_NE(text.find("[mcp_servers]"), std::string::npos) << text;
  // Keys are written in sorted order, whatever order the definition had. The nested `env` object
  // gets a table header of its own.
  EXPECT_LT(text.find("args = "), text.find("command = ")) << text;
  EXPECT_NE(text.find("[mcp_servers.fs-1.env]"), std::string::npos) << text;

  // Replacing keeps the rest of the file, comments included, and drops the old keys of the server.
  std::string user = "# my settings\nmodel = \"m\" # chosen\n\n" + text + "\n[other]\nx = 1\n";
  test::write_text(config, user);
  // The new definition replaces the old one instead of being merged into it. A leftover `command`
  // beside `url` would be the very combination that the checks above refuse.
  ASSERT_TRUE(cmd::add_codex_mcp_server("fs-1", {{"url", "https://h"}, {"enabled", false}}));
  text = test::read_text(config);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("# my settings\nmodel = \"m\" # chosen\n", 0), 0u) << text;
  EXPECT_NE(text.find("[other]\nx = 1"), std::string::npos) << text;
  EXPECT_EQ(text.find("npx"), std::string::npos) << text;
  OJson listed = cmd::list_codex_mcp_servers(std::nullopt);
  // A server with `enabled` set to false is still listed, and the listing has no field for it.
  EXPECT_EQ(dump_compact(listed),
            R"([{"name":"fs-1","server_type":"streamable-http","scope":"user","command":null,"args":[],)"
            R"("url":"https://h","env_keys":[],"header_keys":[],"agent":"codex"}])");

  // A list of objects in a definition is written as an array of tables and reads back whole.
  ASSERT_TRUE(cmd::add_codex_mcp_server("t", {{"command", "x"}, {"tools", Json::array({{{"name", "a"}}, 3, {{"name", "b"}}})}}));
  text = test::read_text(config);
  EXPECT_NE(text.find("[[mcp_servers.t.tools]]\nname = \"a\"\n"), std::string::npos) << text;
  EXPECT_EQ(toml_text_to_json(text)->at("mcp_servers").at("t").at("tools"),
            Json::array({{{"name", "a"}}, {{"name", "b"}}}));

  // An `mcp_servers` that is no table is refused and nothing is written.
  for (const char* bad : {"mcp_servers = 5\n", "[[mcp_servers]]\nx = 1\n"}) {
    test::write_text(config, bad);
    EXPECT_EQ(cmd::add_codex_mcp_server("s", {{"command", "x"}}).error(), "mcp_servers is not a table");
    EXPECT_EQ(test::read_text(config), bad);
    EXPECT_EQ(cmd::remove_codex_mcp_server("s", "user").error(),
              "No [mcp_servers] table found in " + config.string());
  }
  // An inline table keeps its servers when one is added.
  test::write_text(config, "mcp_servers = { old = { command = \"o\" } }\n");
  ASSERT_TRUE(cmd::add_codex_mcp_server("new", {{"command", "n"}}));
  // "new" is listed first although it was added after "old".
  EXPECT_EQ(names_and_scopes(cmd::list_codex_mcp_servers(std::nullopt)),
            (std::vector<std::string>{"new/user", "old/user"}));
  test::write_text(config, "x = [\n");
  // Only the start is compared, because the position and wording that follow come from the parser.
  EXPECT_EQ(cmd::add_codex_mcp_server("s", {{"command", "x"}}).error().rfind("TOML parse error in " + config.string(), 0),
            0u);
}

TEST_F(McpServersTest, CodexRemoveAndProjectLayers) {
  fs::path config = codex / "config.toml";
  // The scope is checked before the file is opened. No config exists yet, but these two calls
  // complain about the scope and only the third about the file.
  EXPECT_EQ(cmd::remove_codex_mcp_server("a", "project").error(), "Project-scope MCP removal is not supported yet");
  EXPECT_EQ(cmd::remove_codex_mcp_server("a", "team").error(), "Unknown scope: team");
  EXPECT_EQ(cmd::remove_codex_mcp_server("a", "user").error(),
            "Failed to read " + config.string() + ": No such file or directory (os error 2)");
  test::write_text(config, "top = 1\n\n[mcp_servers.a]\ncommand = \"a\" # keep?\n\n[mcp_servers.b]\nurl = \"u\"\n");
  // A name that is not there is an error and not a silent success.
  EXPECT_EQ(cmd::remove_codex_mcp_server("c", "user").error(), "Server 'c' not found in [mcp_servers]");
  ASSERT_TRUE(cmd::remove_codex_mcp_server("a", "user"));
  std::string text = test::read_text(config);
  // The key above and the table below the removed server must both survive the edit.
  EXPECT_EQ(text.rfind("top = 1\n", 0), 0u) << text;
  EXPECT_EQ(text.find("mcp_servers.a"), std::string::npos) << text;
  EXPECT_NE(text.find("[mcp_servers.b]\nurl = \"u\"\n"), std::string::npos) << text;
  auto removed = cmd::remove_codex_mcp_server("b", "user");
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["message"], "Removed Codex MCP server 'b'");
  // "b" was the last server, so no trace of `mcp_servers` may remain, not even an empty table.
  EXPECT_EQ(test::read_text(config).find("mcp_servers"), std::string::npos);

  // Project layers: user servers first, then each project server once, a deeper layer winning.
  test::write_text(config, "[mcp_servers.u]\ncommand = \"u\"\nenv_vars = [\"V\"]\n");
  // Marks the top of the project, so that the configs of the folders between it and the given one
  // count as its layers.
  fs::create_directories(project / ".git");
  test::write_text(project / ".codex/config.toml", "[mcp_servers.p]\ncommand = \"top\"\n");
  test::write_text(project / "sub/.codex/config.toml", "[mcp_servers.p]\nurl = \"deep\"\nbearer_token_env_var = \"TOK\"\n");
  // This folder has no config of its own, so the layers must be found by looking at its parents.
  fs::create_directories(project / "sub/deeper");
  OJson listed = cmd::list_codex_mcp_servers((project / "sub/deeper").string());
  EXPECT_EQ(names_and_scopes(listed), (std::vector<std::string>{"u/user", "p/project"}));
  // The variable names come from more than an `env` table: "V" is listed in `env_vars`, and "TOK"
  // below is named by `bearer_token_env_var`.
  EXPECT_EQ(listed[0]["env_keys"], OJson::array({"V"}));
  // Both layers define "p". The one in `sub` is nearer to the given folder, so its url is listed,
  // and the server appears only once.
  EXPECT_EQ(listed[1]["url"], "deep");
  EXPECT_EQ(listed[1]["env_keys"], OJson::array({"TOK"}));
}

}  // namespace
}  // namespace qd
