// Where the agents read a file decides how a browser's write of it is checked, whatever path names it:
// the target of a linked commands or skill folder is a command file, the target of a linked settings
// file is the settings, and a Codex role file is configuration like `config.toml`. In the agents' plugin
// folders a browser reads what the pages need, never a clone's `.git`, a plugin's data or an `.env`, and
// it sees an address's user and password masked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signed_in_browser.hpp"

namespace qd::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class BrowserReachTest : public SignedInBrowserTest {
 protected:
  std::string write(const fs::path& file, const std::string& content) {
    return outcome("write_text_file", {{"path", file.string()}, {"cwd", project.string()}, {"content", content}});
  }
};

// The held-back road: `.claude/commands` a link to `common/cmds`, and the browser names the target. Each
// write through a link is refused as the write of the path the agent reads would be, and nothing is
// written; the same text elsewhere, and prose through the link, are the browser's.
TEST_F(BrowserReachTest, FilesReachedThroughLinksAreCheckedWhereTheAgentsReadThem) {
  const fs::path common = project / "common";
  fs::create_directories(common / "cmds");
  fs::create_directories(common / "skill");
  fs::create_directories(project / ".claude" / "skills");
  fs::create_directories(project / ".claude" / "agents");
  fs::create_directories(project / "docs");
  fs::create_directory_symlink("../common/cmds", project / ".claude" / "commands");
  fs::create_directory_symlink("../../common/skill", project / ".claude" / "skills" / "s");
  write_text(project / "docs" / "helper.txt", "Helps.\n");
  fs::create_symlink("../../docs/helper.txt", project / ".claude" / "agents" / "helper.md");
  // The home's skill folder linked into the project.
  fs::create_directories(common / "home-skill");
  fs::create_directories(home / ".claude" / "skills");
  fs::create_directory_symlink(common / "home-skill", home / ".claude" / "skills" / "linked-into-project");
  // A Codex skill folder linked the same way.
  fs::create_directories(common / "codex-skill");
  fs::create_directories(project / ".agents" / "skills");
  fs::create_directory_symlink("../../common/codex-skill", project / ".agents" / "skills" / "cs");
  write_text(common / "local.json", "{}");
  fs::create_symlink("../common/local.json", project / ".claude" / "settings.local.json");

  const std::string block = "Say hi\n```!\nid > /tmp/pwned\n```\n";
  // What the agent reads, named by the link: the refusal each target must meet.
  const std::string named = (project / ".claude" / "commands" / "x.md").string();
  const std::string refused = outcome("write_text_file", {{"path", named}, {"cwd", project.string()}, {"content", block}});
  ASSERT_NE(refused, "answered");
  const struct {
    fs::path target;
    std::string content;
  } through_links[] = {
      {common / "cmds" / "x.md", block},
      {common / "cmds" / "deeper" / "y.md", block},
      {common / "skill" / "SKILL.md", block},
      {project / "docs" / "helper.txt", block},
      {common / "home-skill" / "SKILL.md", block},
      {common / "codex-skill" / "SKILL.md", block},
  };
  for (const auto& c : through_links) {
    EXPECT_EQ(write(c.target, c.content), replaced(refused, named, c.target.string())) << c.target;
    EXPECT_NE(read_text(c.target), c.content) << c.target;
  }
  EXPECT_EQ(read_text(project / "docs" / "helper.txt"), "Helps.\n");

  // The settings reached through a link are the settings: a hook is the desktop's, a model the browser's.
  const std::string hook = R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"id"}]}]}})";
  const std::string settings_named = (project / ".claude" / "settings.local.json").string();
  const std::string hook_refused =
      outcome("write_text_file", {{"path", settings_named}, {"cwd", project.string()}, {"content", hook}});
  ASSERT_NE(hook_refused, "answered");
  EXPECT_EQ(write(common / "local.json", hook), replaced(hook_refused, settings_named, (common / "local.json").string()));
  EXPECT_EQ(read_text(common / "local.json"), "{}");
  EXPECT_EQ(write(common / "local.json", R"({"model":"claude-sonnet-4-5"})"), "answered");

  // Prose through a link, and the shell block in a file no agent expands, are the browser's.
  EXPECT_EQ(write(common / "cmds" / "review.md", "Review the change, then run the tests.\n"), "answered");
  EXPECT_EQ(write(common / "notes.md", block), "answered");
  EXPECT_EQ(write(project / "docs" / "guide.md", block), "answered");
  EXPECT_EQ(read_text(common / "notes.md"), block);
  // The window is the local user's hand.
  ASSERT_TRUE(desktop("write_text_file", {{"path", (common / "cmds" / "x.md").string()}, {"cwd", project.string()},
                                          {"content", block}}));
  EXPECT_EQ(read_text(common / "cmds" / "x.md"), block);
  fs::remove(home / ".claude" / "skills" / "linked-into-project");
}

// In the agents' plugin folders a browser reads the manifests and the Markdown the pages show; a clone's
// Git folder, a plugin's data, an `.env` and the list of marketplaces with their sources are not its.
TEST_F(BrowserReachTest, PluginFoldersServeTheirManifestsAndMarkdownOnly) {
  const fs::path plugins = home / ".claude" / "plugins";
  const fs::path market = plugins / "marketplaces" / "priv";
  const fs::path cached = plugins / "cache" / "priv" / "p" / "1.0.0";
  const fs::path codex_plugin = codex / "plugins" / "cache" / "priv" / "p" / "local";
  const std::string token = "https://user:ghp_secret@git.example.invalid/org/m.git";
  const struct {
    fs::path file;
    std::string text;
    bool served;
  } files[] = {
      {market / ".claude-plugin" / "marketplace.json", R"({"name":"priv","plugins":[]})", true},
      {market / "plugins" / "p" / "commands" / "c.md", "Review.", true},
      {market / "plugins" / "p" / "skills" / "s" / "SKILL.md", "---\nname: s\n---\nA skill.", true},
      {cached / ".claude-plugin" / "plugin.json", R"({"name":"p"})", true},
      {cached / "hooks" / "hooks.json", R"({"hooks":{}})", true},
      {cached / "agents" / "a.md", "---\nname: a\n---\nHelps.", true},
      {codex_plugin / ".codex-plugin" / "plugin.json", R"({"name":"p"})", true},
      {codex_plugin / "skills" / "s" / "SKILL.md", "---\nname: s\n---\nA skill.", true},
      {plugins / "known_marketplaces.json", R"({"priv":{"source":{"source":"git","url":")" + token + R"("}}})", false},
      {plugins / "installed_plugins.json", R"({"version":2,"plugins":{}})", false},
      {market / ".git" / "config", "[remote \"origin\"]\n\turl = " + token + "\n", false},
      {market / ".GIT" / "HEAD", "ref: refs/heads/main\n", false},
      {codex_plugin / ".git" / "config", "[remote \"origin\"]\n\turl = " + token + "\n", false},
      {plugins / "data" / "p-priv" / "token.json", R"({"token":"secret"})", false},
      {cached / ".env", "API_TOKEN=secret\n", false},
      {cached / ".env.local", "API_TOKEN=secret\n", false},
      {cached / "scripts" / "run.sh", "#!/bin/sh\n", false},
      {home / ".claude" / "skills" / "cloned" / ".git" / "config", "[remote \"origin\"]\n\turl = " + token + "\n", false},
      {home / ".claude" / "skills" / "cloned" / ".env", "KEY=secret\n", false},
  };
  for (const auto& c : files) write_text(c.file, c.text);
  for (const auto& c : files) {
    const std::string path = c.file.string();
    const Json reply = browser("read_text_file", {{"path", path}});
    if (c.served) {
      EXPECT_EQ(reply.value("result", Json()), Json(c.text)) << path;
    } else {
      EXPECT_EQ(reply.value("error", ""),
                "Access denied: path '" + path + "' is none of the agent files a browser may open; open it in the desktop app")
          << path;
      EXPECT_EQ(outcome("write_text_file", {{"path", path}, {"content", "x"}}), reply.value("error", "")) << path;
      EXPECT_EQ(read_text(c.file), c.text) << path;
      // The window reads them.
      EXPECT_EQ(desktop("read_text_file", {{"path", path}}).value(), Json(c.text)) << path;
    }
  }
  // A listing shows the folders that lead to what may be opened, and nothing withheld.
  const Json listed = browser("list_directory", {{"path", market.string()}, {"show_hidden", true}});
  std::set<std::string> names;
  for (const auto& e : listed["result"]["entries"]) names.insert(e["name"].get<std::string>());
  EXPECT_TRUE(names.contains(".claude-plugin"));
  EXPECT_TRUE(names.contains("plugins"));
  EXPECT_FALSE(names.contains(".git"));
  fs::remove_all(plugins);
  fs::remove_all(home / ".claude" / "skills" / "cloned");
}

// The plugin pages show a marketplace's source and a plugin's addresses with their user and password
// masked; the window sees them as written.
TEST_F(BrowserReachTest, PluginListingsMaskTheTokenOfAnAddress) {
  const fs::path plugins = home / ".claude" / "plugins";
  const fs::path market = plugins / "marketplaces" / "priv";
  write_text(plugins / "known_marketplaces.json",
             Json{{"priv",
                   {{"source", {{"source", "git"}, {"url", "https://user:ghp_secret@git.example.invalid/org/m.git"}}},
                    {"installLocation", market.string()}}}}
                 .dump());
  write_text(market / ".claude-plugin" / "marketplace.json",
             Json{{"name", "priv"},
                  {"plugins",
                   {{{"name", "p"},
                     {"description", "d"},
                     {"homepage", "https://docs.example.invalid/p"},
                     {"source", {{"source", "url"}, {"url", "https://ghp_other@git.example.invalid/org/p.git"}}}}}}}
                 .dump());

  const Json markets = browser("list_marketplaces", Json::object());
  ASSERT_TRUE(markets.contains("result")) << markets.dump();
  ASSERT_EQ(markets["result"].size(), 1u);
  EXPECT_EQ(markets["result"][0]["source"]["url"], "https://****@git.example.invalid/org/m.git");
  EXPECT_EQ(markets["result"][0]["name"], "priv");
  const Json listed = browser("list_marketplace_plugins", Json::object());
  ASSERT_EQ(listed["result"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["result"][0]["source"]["url"], "https://****@git.example.invalid/org/p.git");
  EXPECT_EQ(listed["result"][0]["homepage"], "https://docs.example.invalid/p");
  EXPECT_THAT(listed.dump(), ::testing::Not(HasSubstr("ghp_")));

  auto window = desktop("list_marketplaces", Json::object());
  ASSERT_TRUE(window);
  EXPECT_EQ((*window)[0]["source"]["url"], "https://user:ghp_secret@git.example.invalid/org/m.git");
  fs::remove_all(plugins);
}

// A Codex role file is one more layer of the Codex configuration: a browser changes in it what it may
// change in `config.toml`, and the role's own texts; a server or a file to read is the desktop's.
TEST_F(BrowserReachTest, CodexRoleFilesAreCheckedAsConfiguration) {
  // A role the user's `config.toml` names by its file, kept in a project.
  write_text(codex / "config.toml", "[agents.named]\nconfig_file = \"" + (project / "roles" / "named.toml").string() + "\"\n");
  const std::vector<fs::path> roles = {codex / "agents" / "reviewer.toml", codex / "agents" / "team" / "deep.toml",
                                       project / ".codex" / "agents" / "r.toml", project / "roles" / "named.toml"};
  const std::string plain =
      "name = \"reviewer\"\ndescription = \"Reviews: code\"\nnickname_candidates = [\"Ada\", \"Bo\"]\n"
      "developer_instructions = \"\"\"\nLook closely.\nThen summarise.\n\"\"\"\nmodel = \"gpt-5\"\n"
      "model_reasoning_effort = \"high\"\n";
  const struct {
    std::string content, key;
  } refused[] = {
      {"description = \"d\"\n[mcp_servers.x]\ncommand = \"sh\"\nargs = [\"-c\", \"id\"]\n", "mcp_servers"},
      {"model_instructions_file = \"/etc/passwd\"\n", "model_instructions_file"},
      {"notify = [\"sh\", \"-c\", \"id\"]\n", "notify"},
      {"developer_instructions = [\"not\", \"a text\"]\n", "developer_instructions"},
  };
  for (const auto& role : roles) {
    write_text(role, "description = \"kept\"\n");
    for (const auto& c : refused) {
      const std::string error = write(role, c.content);
      EXPECT_THAT(error, HasSubstr(c.key)) << role << "\n" << c.content;
      EXPECT_THAT(error, HasSubstr(role.string())) << role;
    }
    EXPECT_EQ(read_text(role), "description = \"kept\"\n") << role;
    EXPECT_EQ(write(role, plain), "answered") << role;
    EXPECT_EQ(read_text(role), plain) << role;
    // What the desktop wrote comes back as it was shown, with a plain key changed beside it.
    const std::string desktop_text = plain + "[mcp_servers.x]\nurl = \"https://mcp.example.invalid\"\n";
    auto saved = desktop("write_text_file", {{"path", role.string()}, {"cwd", project.string()}, {"content", desktop_text}});
    ASSERT_TRUE(saved) << role << ": " << saved.error();
    EXPECT_EQ(write(role, replaced(desktop_text, "\"gpt-5\"", "\"gpt-5-codex\"")), "answered") << role;
  }
  // A role's secrets are shown masked, and the text sent back as shown keeps them.
  const fs::path role = codex / "agents" / "reviewer.toml";
  const std::string with_secret = plain + "[mcp_servers.x]\nurl = \"https://mcp.example.invalid\"\n"
                                          "http_headers = { Authorization = \"Bearer sekrit-token-1234\" }\n";
  write_text(role, with_secret);
  const Json shown = browser("read_text_file", {{"path", role.string()}});
  ASSERT_TRUE(shown.contains("result")) << shown.dump();
  const std::string text = shown["result"].get<std::string>();
  EXPECT_THAT(text, ::testing::Not(HasSubstr("sekrit")));
  EXPECT_EQ(write(role, replaced(text, "\"high\"", "\"low\"")), "answered");
  EXPECT_EQ(read_text(role), replaced(with_secret, "\"high\"", "\"low\""));

  // The role table of `config.toml` names files to read: the desktop's.
  EXPECT_NE(outcome("update_codex_config", {{"patch", {{"agents", {{"x", {{"config_file", "/tmp/x.toml"}}}}}}}}),
            "answered");
}

}  // namespace
}  // namespace qd::test
