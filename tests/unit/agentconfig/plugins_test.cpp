// Plugins and marketplaces of both agents: the Claude tool's files read directly, its `plugin`
// subcommand run for every change (a fake CLI), and the Codex plugin list, cache and switch.
#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <cstdlib>
#include <filesystem>

#include "commands/plugins.hpp"
#include "isolated_home.hpp"
#include "task_runner.hpp"
#include "extensions/extension_names.hpp"
#include "storage/codex_config.hpp"
#include "extensions/plugins.hpp"
#include "storage/settings.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::optional_of;
using test::run_task;

// A fake agent CLI that writes its folder and arguments and answers with the files of its folder.
fs::path fake_cli(const fs::path& dir, const std::string& name) {
  test::write_text(dir / name, R"SH(#!/bin/sh
d=$(dirname "$0")
{ pwd; for a in "$@"; do printf '%s\n' "$a"; done; } > "$d/args"
[ -f "$d/out" ] && cat "$d/out"
[ -f "$d/err" ] && cat "$d/err" >&2
exit "$(cat "$d/code" 2>/dev/null || echo 0)"
)SH");
  fs::permissions(dir / name, fs::perms(0755));
  return dir / name;
}

std::string args_of(const fs::path& dir) {
  std::string text = test::read_text(dir / "args");
  return text.substr(text.find('\n') + 1);
}

class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(home / ".claude", ec);
    ::setenv("CODEX_HOME", codex.path().c_str(), 1);
    EXPECT_TRUE(update_user_settings_store({{"claude_path", fake_cli(bin.path(), "claude").string()},
                                            {"agent_binary_path", fake_cli(bin.path(), "vq").string()}}));
  }
  void TearDown() override {
    (void)update_user_settings_store({{"claude_path", nullptr}, {"agent_binary_path", nullptr}});
    ::unsetenv("CODEX_HOME");
    std::error_code ec;
    fs::remove_all(home / ".claude", ec);
  }
  void answer(const std::string& out, const std::string& err, int code) {
    test::write_text(bin / "out", out);
    test::write_text(bin / "err", err);
    test::write_text(bin / "code", std::to_string(code));
  }
  void marketplace(const std::string& name, const fs::path& location, const std::string& manifest) {
    fs::path known = home / ".claude/plugins/known_marketplaces.json";
    Json all = fs::exists(known) ? *parse_json(test::read_text(known)) : Json::object();
    all[name] = {{"source", {{"source", "directory"}, {"path", location.string()}}},
                 {"installLocation", location.string()}};
    test::write_text(known, dump_compact(all));
    if (!manifest.empty()) test::write_text(location / ".claude-plugin/marketplace.json", manifest);
  }

  const fs::path& home = test::isolated_home();
  test::TempDir codex;
  test::TempDir bin;
  test::TempDir markets;
  test::TempDir project;
};

TEST_F(PluginsTest, MarketplacesAndTheirPlugins) {
  fs::path good = markets / "good";
  marketplace("good", good, R"({"plugins":[
    {"name":"local-one","source":"./plugins/one","lspServers":{"ts":{},"py":{}},"tags":["a"]},
    {"name":"escape","source":"./../bad/plugins/x"},
    {"name":"remote","source":{"source":"github","repo":"o/r"},"author":{"name":"Ann"},
     "components":{"skills":["s"],"commands":[],"agents":[],"hooks":true,"mcp_servers":[],"lsp_servers":[]}},
    {"name":"popular","source":"."}
  ]})");
  marketplace("nameless", markets / "nameless", R"({"plugins":[{"name":"x"},{"source":"./y"}]})");
  marketplace("missing", markets / "missing", "");
  fs::path one = good / "plugins/one";
  test::write_text(one / "commands/review.md", "x");
  test::write_text(one / "commands/git/commit.md", "x");
  test::write_text(one / "commands/notes.txt", "x");
  test::write_text(one / "skills/writer/SKILL.md", "x");
  test::write_text(one / "hooks.json", "{}");
  test::write_text(one / ".mcp.json", R"({"b":{},"a":{}})");
  test::write_text(markets / "shared/extra.md", "x");
  fs::create_directory_symlink(markets / "shared", one / "commands/linked");
  fs::create_directory_symlink(markets / "shared", one / "skills/linked");
  test::write_text(markets / "bad/plugins/x/commands/outside.md", "x");
  test::write_text(home / ".claude/plugins/install-counts-cache.json",
                   R"({"counts":[{"plugin":"popular@good","unique_installs":7},{"plugin":"remote@good","unique_installs":5}]})");

  OJson listed = cmd::list_marketplaces();
  std::map<std::string, uint64_t> counts;
  for (const auto& m : listed) counts[m["name"].get<std::string>()] = m["plugin_count"].get<uint64_t>();
  EXPECT_EQ(counts, (std::map<std::string, uint64_t>{{"good", 4}, {"missing", 0}, {"nameless", 0}}));

  OJson plugins = cmd::list_marketplace_plugins();
  std::vector<std::string> order;
  for (const auto& p : plugins) order.push_back(p["name"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"popular", "remote", "local-one", "escape"}));
  const OJson& local = plugins[2];
  OJson components = local["components"];
  auto commands = components["commands"].get<std::vector<std::string>>();
  std::sort(commands.begin(), commands.end());
  EXPECT_EQ(commands, (std::vector<std::string>{"git:commit", "linked:extra", "review"}));
  components.erase("commands");
  EXPECT_EQ(dump_compact(components),
            R"({"skills":["writer"],"agents":[],"hooks":true,"mcp_servers":["a","b"],"lsp_servers":["py","ts"]})");
  EXPECT_EQ(local["marketplace_name"], "good");
  EXPECT_TRUE(local["install_count"].is_null());
  // A source that climbs out of the marketplace is not read.
  EXPECT_EQ(plugins[3]["components"]["commands"], OJson::array());
  EXPECT_EQ(plugins[1]["components"]["skills"], OJson::array({"s"}));
  EXPECT_EQ(plugins[1]["author"], (OJson{{"name", "Ann"}, {"email", nullptr}}));
  EXPECT_EQ(plugins[0]["install_count"], 7);

  // An install-count entry without its count makes the whole file unusable.
  test::write_text(home / ".claude/plugins/install-counts-cache.json", R"({"counts":[{"plugin":"popular@good"}]})");
  for (const auto& p : cmd::list_marketplace_plugins()) EXPECT_TRUE(p["install_count"].is_null());
}

TEST_F(PluginsTest, AMarketplaceNamedTwiceKeepsItsLaterEntry) {
  fs::path known = home / ".claude/plugins/known_marketplaces.json";
  std::string early = (markets / "early").string(), late = (markets / "late").string();
  test::write_text(markets / "late/.claude-plugin/marketplace.json", R"({"plugins":[{"name":"p"}]})");
  auto listed = [&] {
    std::map<std::string, std::string> out;
    for (const auto& m : cmd::list_marketplaces())
      out[m["name"].get<std::string>()] = m["install_location"].get<std::string>();
    return out;
  };
  struct Case {
    std::string text;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {R"({"dup":{"source":1,"installLocation":")" + early + R"("},"other":{"source":2,"installLocation":"/o"},)"
       R"("dup":{"source":3,"installLocation":")" + late + R"("}})",
       {{"dup", late}, {"other", "/o"}}},
      // The earlier entry would be unreadable on its own: it is replaced before it is read.
      {R"({"dup":{"source":1},"dup":{"source":3,"installLocation":")" + late + R"("}})", {{"dup", late}}},
      // A key repeated inside one entry is still a broken file.
      {R"({"dup":{"source":1,"installLocation":"/a","installLocation":"/b"},"other":{"source":2,"installLocation":"/o"}})",
       {}},
  };
  for (const auto& c : cases) {
    test::write_text(known, c.text);
    EXPECT_EQ(listed(), c.expected) << c.text;
  }
  test::write_text(known, cases[0].text);
  for (const auto& m : cmd::list_marketplaces()) {
    if (m["name"] == "dup") {
      EXPECT_EQ(m["plugin_count"], 1);
    }
  }
}

TEST_F(PluginsTest, InstalledPluginList) {
  answer(R"( [{"id":"x@m","extra":{"k":1},"enabled":true},{"name":"y","agent":"claude","projectPath":"/p","a":null}] )",
         "", 0);
  auto list = run_task(cmd::list_installed_plugins());
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(args_of(bin.path()), "plugin\nlist\n--json\n");
  EXPECT_EQ(dump_compact(*list),
            R"([{"name":"x@m","description":"","version":null,"scope":null,"enabled":true,"marketplace":null,)"
            R"("pluginId":null,"extra":{"k":1}},{"name":"y","description":"","version":null,"scope":null,)"
            R"("enabled":null,"marketplace":null,"pluginId":null,"agent":"claude","projectPath":"/p","a":null}])");
  for (const char* bad : {"", "{}", R"([{"id":"a","name":"b"}])", R"([{"name":5}])", R"([{"name":"a","name":"b"}])"}) {
    answer(bad, "", 0);
    EXPECT_EQ(run_task(cmd::list_installed_plugins()).error().rfind("Failed to parse plugin list: ", 0), 0u) << bad;
  }
  answer("[]", "", 0);
  EXPECT_EQ(dump_compact(*run_task(cmd::list_installed_plugins())), "[]");
  answer("", " not logged in \n", 2);
  EXPECT_EQ(run_task(cmd::list_installed_plugins()).error(), "CLI error: not logged in");
}

TEST_F(PluginsTest, PluginVerbsRunTheToolWithCheckedValues) {
  answer("  Installed  \n", "", 0);
  auto installed = run_task(cmd::scoped_plugin_command("install", "tool@market", "project", project.path().string()));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(dump_compact(*installed), R"({"success":true,"message":"Installed"})");
  EXPECT_EQ(args_of(bin.path()), "plugin\ninstall\n--scope\nproject\n--\ntool@market\n");
  EXPECT_EQ(test::read_text(bin / "args").rfind(fs::canonical(project.path()).string() + "\n", 0), 0u);

  answer("", "boom\n", 1);
  EXPECT_EQ(dump_compact(*run_task(cmd::add_marketplace("https://github.com/o/r.git"))),
            R"({"success":false,"message":"boom"})");
  EXPECT_EQ(args_of(bin.path()), "plugin\nmarketplace\nadd\n--\nhttps://github.com/o/r.git\n");
  ASSERT_TRUE(run_task(cmd::update_marketplace(std::nullopt)));
  EXPECT_EQ(args_of(bin.path()), "plugin\nmarketplace\nupdate\n");

  fs::remove(bin / "args");
  struct Case {
    std::function<Task<Result<OJson>>()> call;
    std::string error;
  };
  std::string missing = (project / "missing").string();
  for (const auto& c : std::vector<Case>{
           {[] { return cmd::add_marketplace(""); }, "Marketplace source cannot be empty"},
           {[] { return cmd::add_marketplace(std::string(1025, 'a')); }, "Marketplace source too long"},
           {[] { return cmd::add_marketplace("o/r; rm -rf ~"); }, "Invalid character ';' in marketplace source"},
           {[] { return cmd::add_marketplace("--help"); }, "Marketplace source must not begin with '-': --help"},
           {[] { return cmd::remove_marketplace("a b"); }, "Invalid characters in plugin name: a b"},
           {[] { return cmd::remove_marketplace("-rf"); }, "Marketplace name must not begin with '-': -rf"},
           {[] { return cmd::update_marketplace(""); }, "Plugin name cannot be empty"},
           {[] { return cmd::scoped_plugin_command("enable", std::string(257, 'p'), "user", std::nullopt); },
            "Plugin name too long"},
           {[] { return cmd::scoped_plugin_command("enable", "--all", "user", std::nullopt); },
            "Plugin name must not begin with '-': --all"},
           {[] { return cmd::scoped_plugin_command("enable", "p", "global", std::nullopt); },
            "Invalid scope 'global': must be user, project, local, or managed"},
           {[] { return cmd::scoped_plugin_command("enable", "p", "local", ""); },
            "Scope 'local' requires a working directory (cwd)"},
           {[missing] { return cmd::scoped_plugin_command("enable", "p", "project", missing); },
            "Working directory does not exist: " + missing},
       }) {
    EXPECT_EQ(run_task(c.call()).error(), c.error);
  }
  EXPECT_FALSE(fs::exists(bin / "args"));
  // A source of exactly 1,024 bytes passes the checks.
  EXPECT_TRUE(validate_marketplace_source(std::string(1024, 'a')));
}

TEST_F(PluginsTest, CodexPluginsFromTheToolOrItsCache) {
  answer(R"({"installed":[{"name":"a","version":"1","source":{"source":"user"},"enabled":false,
    "marketplaceName":"m","pluginId":"a@m"},{"version":"2"},{"name":7}]})", "", 0);
  EXPECT_EQ(dump_compact(run_task(cmd::list_codex_installed_plugins())),
            R"([{"name":"a","description":"","version":"1","scope":"user","enabled":false,"marketplace":"m",)"
            R"("pluginId":"a@m","agent":"codex"}])");
  EXPECT_EQ(args_of(bin.path()), "plugin\nlist\n--json\n");

  // Anything else falls back to the cache.
  answer("", "unknown command", 2);
  fs::path cache = codex / "plugins/cache";
  test::write_text(cache / "mk/alpha/1.2.0/.codex-plugin/plugin.json", R"({"name":"old"})");
  test::write_text(cache / "mk/alpha/local/.codex-plugin/plugin.json",
                   R"({"name":"alpha","interface":{"displayName":"Alpha!","shortDescription":"short"}})");
  test::write_text(cache / "mk/beta/9.0.0/.codex-plugin/plugin.json", R"({"name":"","description":"d"})");
  test::write_text(cache / "mk/beta/10.0.0/.codex-plugin/plugin.json", R"({"name":"ten"})");
  test::write_text(cache / "mk/broken/1/.codex-plugin/plugin.json", R"({"name":5})");
  fs::create_directories(cache / "mk/empty");
  test::write_text(codex / "config.toml", "[plugins.\"alpha@mk\"]\nenabled = false\n[plugins.\"beta@mk\"]\nenabled = \"no\"\n");
  OJson listed = run_task(cmd::list_codex_installed_plugins());
  ASSERT_EQ(listed.size(), 2u) << dump_compact(listed);
  std::map<std::string, OJson> by_id;
  for (const auto& p : listed) by_id[p["pluginId"].get<std::string>()] = p;
  EXPECT_EQ(dump_compact(by_id["alpha@mk"]),
            R"({"name":"Alpha!","description":"short","version":"local","scope":"user","enabled":false,)"
            R"("marketplace":"mk","pluginId":"alpha@mk","agent":"codex"})");
  EXPECT_EQ(dump_compact(by_id["beta@mk"]),
            R"({"name":"beta","description":"d","version":"9.0.0","scope":"user","enabled":true,)"
            R"("marketplace":"mk","pluginId":"beta@mk","agent":"codex"})");
  test::write_text(codex / "config.toml", "x = [\n");
  for (const auto& p : run_task(cmd::list_codex_installed_plugins())) {
    EXPECT_EQ(p["enabled"], true);
    EXPECT_TRUE(p.contains("configWarning"));
  }
}

TEST_F(PluginsTest, SwitchingACodexPlugin) {
  fs::path config = codex / "config.toml";
  for (auto [id, error] : std::vector<std::pair<std::string, std::string>>{
           {"plain", "Invalid plugin_id: must contain '@'"},
           {"a@", "Invalid plugin_id: name and marketplace must be non-empty"},
           {"@m", "Invalid plugin_id: name and marketplace must be non-empty"},
           {"a@m@x", "Invalid plugin_id segment 'm@x': only ASCII alphanumeric, '-', '_' allowed"},
           {"a.b@m", "Invalid plugin_id segment 'a.b': only ASCII alphanumeric, '-', '_' allowed"},
       }) {
    EXPECT_EQ(cmd::toggle_codex_plugin(id, true).error(), error) << id;
  }
  EXPECT_FALSE(fs::exists(config));
  ASSERT_TRUE(cmd::toggle_codex_plugin("a@m", false));
  EXPECT_EQ(test::file_mode(config), 0600u);
  auto [values, warning] = load_codex_config();
  EXPECT_EQ(values["plugins"]["a@m"]["enabled"], false);

  // Comments stay; an inline entry keeps its other settings.
  test::write_text(config, "# mine\nmodel = \"m\"\nplugins = { \"a@m\" = { enabled = false, note = \"x\" } }\n");
  ASSERT_TRUE(cmd::toggle_codex_plugin("a@m", true));
  std::string text = test::read_text(config);
  EXPECT_EQ(text.rfind("# mine\nmodel = \"m\"\n", 0), 0u) << text;
  auto [after, _] = load_codex_config();
  EXPECT_EQ(after["plugins"]["a@m"], (Json{{"enabled", true}, {"note", "x"}}));
  test::write_text(config, "plugins = 3\n");
  EXPECT_FALSE(cmd::toggle_codex_plugin("a@m", true));
  EXPECT_EQ(test::read_text(config), "plugins = 3\n");
  test::write_text(config, "x = [\n");
  EXPECT_EQ(cmd::toggle_codex_plugin("a@m", true).error().rfind("config.toml parse error: ", 0), 0u);
}

}  // namespace
}  // namespace qd
