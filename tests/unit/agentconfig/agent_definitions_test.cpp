// Agent definition files: the strict front-matter reader, the listing with plugin agents, the file
// commands with their name and path guards, and the Codex roles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "isolated_home.hpp"
#include "extensions/agent_definitions.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

// The table checks that one bad field turns the whole parse into an error, so a caller gets no
// half-filled record. The longer document after it checks the values of an accepted parse, and the
// last three lines check how the YAML is cut out of a Markdown file.
TEST(AgentFrontmatter, ReadsAllOrNothing) {
  struct Case {
    std::string yaml;
    // Matched with find, so a row pins the telling part of the message and not the YAML library's
    // position or wording around it.
    std::string error_part;  // empty: accepted
  };
  // Rows worth knowing: 4294967296 is 2^32, the first value a 32-bit unsigned number cannot hold.
  // `True` is a switch but `yes` is not, though YAML 1.1 reads it as one. A plain 4 is accepted
  // for model, while a list is not. Empty text or a lone comment counts as an empty map, yet an
  // explicit `~` is refused. Unknown keys pass even with nested values.
  const Case cases[] = {
      {"", ""},
      {"# only a comment\n", ""},
      {"name: a\ntools: [Read, Grep]\nmaxTurns: 10\nbackground: True\nmodel: 4\n", ""},
      {"tools: Read, Grep\n", "expected a sequence"},
      {"maxTurns: \"10\"\n", "maxTurns"},
      {"maxTurns: -1\n", "maxTurns"},
      {"maxTurns: 4294967296\n", "maxTurns"},
      {"maxTurns: 1.5\n", "maxTurns"},
      {"background: yes\n", "background"},
      {"name: a\nname: b\n", "duplicate field `name`"},
      {"~\n", "expected a map"},
      {"- a\n", "expected a map"},
      {"model: [a]\n", "expected a string"},
      {"tools: [[a]]\n", "expected a string"},
      {"skills: [x]\nmemory: m\nunknown: {deep: [1]}\n", ""},
      {"name: [unclosed\n", "end of"},
  };
  for (const auto& c : cases) {
    auto fm = parse_agent_frontmatter(c.yaml);
    if (c.error_part.empty()) {
      // GoogleTest evaluates the streamed operands only when the check fails, so error() is not
      // called on a good result.
      EXPECT_TRUE(fm) << c.yaml << fm.error();
    } else {
      // ASSERT and not EXPECT, because the next line reads fm.error(), which has a meaning only on
      // a failed result.
      ASSERT_FALSE(fm) << c.yaml;
      EXPECT_NE(fm.error().find(c.error_part), std::string::npos) << c.yaml << " -> " << fm.error();
    }
  }
  // This document mixes the cases that change a value on its way in: a number for a text field, a
  // null, a quoted null, and an alias to an anchor set on a key the reader does not know.
  auto fm = parse_agent_frontmatter("name: a\ntools: [Read, Grep]\nmaxTurns: 10\nbackground: True\nmodel: 4\n"
                                    "description: ~\nisolation: 'null'\nanchor: &x worktree\npermissionMode: *x\n");
  ASSERT_TRUE(fm) << fm.error();
  EXPECT_EQ(fm->tools, (std::vector<std::string>{"Read", "Grep"}));
  EXPECT_EQ(fm->max_turns, 10u);
  EXPECT_EQ(fm->background, true);
  EXPECT_EQ(fm->model, "4");
  // A plain `~` is YAML null and leaves the field unset. The quoted 'null' two lines on is
  // ordinary text and must survive as the word.
  EXPECT_FALSE(fm->description);
  EXPECT_EQ(fm->isolation, "null");
  // `anchor` itself is an unknown key and is dropped, but the anchor x on its value still counts,
  // so `*x` yields "worktree".
  EXPECT_EQ(fm->permission_mode, "worktree");

  // Blank space before the opening fence is skipped. The result starts with the line break after
  // the opening `---` and stops before the one that precedes the closing fence, hence "\nname: a".
  EXPECT_EQ(agent_frontmatter_yaml("  \n---\nname: a\n---\nbody"), "\nname: a");
  // An opening fence without a closing one yields nothing, and so does text ahead of the first
  // fence on the next line.
  EXPECT_FALSE(agent_frontmatter_yaml("---\nname: a\n"));
  EXPECT_FALSE(agent_frontmatter_yaml("text\n---\n"));
}

// User agents live under the isolated home and project agents under a temporary folder that
// belongs to each fixture object, so the two scopes cannot mix files.
class AgentFilesTest : public ::testing::Test {
 protected:
  // The home folder outlives a single test, so `.claude` is cleared before and after. remove_all
  // on a missing folder is not an error, which the first run relies on.
  void SetUp() override { fs::remove_all(home / ".claude"); }
  void TearDown() override { fs::remove_all(home / ".claude"); }
  const fs::path& home = test::isolated_home();
  test::TempDir project;
};

// The steps after the refusals build on one another: helper is created, refused a second time,
// read, updated and at last deleted. Moving one of them changes what the later ones find.
TEST_F(AgentFilesTest, FileCommandsCheckNamesAndScopes) {
  struct Case {
    std::string name, error;
  };
  // The pattern allows one leading character and up to 63 more, 64 in all, so 65 letters are one
  // too many and get their own message. `name.md` is refused here, although read and update take
  // the `.md` ending.
  const Case create_cases[] = {
      {"", "Agent name cannot be empty"},
      {std::string(65, 'a'), "Agent name too long (65 chars, max 64)"},
      {"Upper", "Invalid agent name 'Upper': must match [a-z0-9][a-z0-9-]{0,63}"},
      {"-dash", "Invalid agent name '-dash': must match [a-z0-9][a-z0-9-]{0,63}"},
      {"name.md", "Invalid agent name 'name.md': must match [a-z0-9][a-z0-9-]{0,63}"},
      {"../x", "Invalid agent name '../x': must match [a-z0-9][a-z0-9-]{0,63}"},
  };
  for (const auto& c : create_cases) EXPECT_EQ(create_agent_file("user", c.name, "x", "").error(), c.error);
  // The name "ok" is valid and the working directory is empty, so the message also shows that an
  // unknown scope is reported as such and not as a missing directory.
  for (const std::string scope : {"plugin", "global"}) {
    EXPECT_EQ(create_agent_file(scope, "ok", "x", "").error(),
              "Invalid scope '" + scope + "': must be 'user' or 'project'");
    EXPECT_EQ(delete_agent_file(scope, "ok", "").error(), "Invalid scope '" + scope + "': must be 'user' or 'project'");
  }
  EXPECT_EQ(create_agent_file("project", "ok", "x", "").error(), "Working directory required for project-scope agents");

  ASSERT_TRUE(create_agent_file("user", "helper", "---\nname: Helper\n---\nHelp.", ""));
  EXPECT_EQ(test::read_text(home / ".claude/agents/helper.md"), "---\nname: Helper\n---\nHelp.");
  EXPECT_EQ(create_agent_file("user", "helper", "again", "").error(), "Agent already exists: helper");
  // The ending is optional when an existing agent is named: "helper.md" and "helper" reach the
  // same file.
  EXPECT_EQ(*read_agent_file("user", "helper.md", ""), "---\nname: Helper\n---\nHelp.");
  ASSERT_TRUE(update_agent_file("user", "helper.md", "new", ""));
  EXPECT_EQ(test::read_text(home / ".claude/agents/helper.md"), "new");
  // The message says ghost and not ghost.md, so the ending is taken off before the lookup and
  // before the error text is built.
  EXPECT_EQ(update_agent_file("user", "ghost.md", "x", "").error(), "Agent not found: ghost");
  // A name with a path in it gets the traversal message here, while create answers "../x" with the
  // pattern message above.
  EXPECT_EQ(delete_agent_file("user", "../../x", "").error(), "Invalid agent name '../../x': path traversal not allowed");

  // A file made by hand under a name create refuses is listed and read, but not changed or deleted.
  test::write_text(home / ".claude/agents/My_Agent.md", "hand made");
  EXPECT_EQ(*read_agent_file("user", "My_Agent", ""), "hand made");
  EXPECT_EQ(delete_agent_file("user", "My_Agent", "").error(),
            "Invalid agent name 'My_Agent': must match [a-z0-9][a-z0-9-]{0,63}");
  EXPECT_TRUE(fs::exists(home / ".claude/agents/My_Agent.md"));
  ASSERT_TRUE(delete_agent_file("user", "helper", ""));
  EXPECT_FALSE(fs::exists(home / ".claude/agents/helper.md"));
}

// The guard is on the folder: names like "evil" and "victim" are valid, so the link at
// `.claude/agents` is what makes all three commands refuse.
TEST_F(AgentFilesTest, NoWriteThroughALinkedAgentsFolder) {
  test::TempDir outside;
  fs::create_directories(project.path() / ".claude");
  fs::create_directory_symlink(outside.path(), project.path() / ".claude/agents");
  std::string cwd = project.path().string();
  EXPECT_EQ(create_agent_file("project", "evil", "x", cwd).error(), "Path outside allowed directory");
  // The victim must exist before update and delete are tried, or they could fail because nothing
  // is there and prove nothing about the link.
  test::write_text(outside.path() / "victim.md", "kept");
  EXPECT_EQ(update_agent_file("project", "victim", "x", cwd).error(), "Path outside allowed directory");
  EXPECT_EQ(delete_agent_file("project", "victim", cwd).error(), "Path outside allowed directory");
  EXPECT_EQ(test::read_text(outside.path() / "victim.md"), "kept");
  EXPECT_FALSE(fs::exists(outside.path() / "evil.md"));

  // A link inside the project that stays inside it is still a link: refused too.
  fs::remove(project.path() / ".claude/agents");
  fs::create_directories(project.path() / "real-agents");
  fs::create_directory_symlink(project.path() / "real-agents", project.path() / ".claude/agents");
  EXPECT_EQ(create_agent_file("project", "inner", "x", cwd).error(), "Path outside allowed directory");
}

// The readonly flag of the listing and the guards of update must agree. Each entry is therefore
// listed first and then really updated, and the two answers are compared.
TEST_F(AgentFilesTest, ListingOffersEditingExactlyWhereUpdateAndDeleteAccept) {
  test::write_text(home / ".claude/agents/helper.md", "made by create");
  test::write_text(home / ".claude/agents/My_Agent.md", "hand made");
  test::write_text(home / ".claude/agents/odd.name.md", "hand made too");
  test::TempDir outside;
  test::write_text(outside.path() / "victim.md", "kept");
  fs::create_directories(project.path() / ".claude");
  // The project folder is a link to another place, so victim must come out read-only although its
  // name fits the pattern.
  fs::create_directory_symlink(outside.path(), project.path() / ".claude/agents");
  std::string cwd = project.path().string();

  std::map<std::string, bool> readonly;
  // An error in place of the installed plugins stands for a missing CLI. The listing still returns
  // the user and project agents.
  for (const auto& a : list_claude_agents(cwd, Result<OJson>(Err{"no CLI"}))) {
    readonly[a.file_name] = a.readonly;
    // A read-only entry carries its text, since the interface shows it without a read command.
    EXPECT_EQ(a.raw_content.has_value(), a.readonly) << a.file_name;
    // Writing the same text back changes nothing, and says whether the listing told the truth.
    std::string text = a.raw_content.value_or(test::read_text(home / ".claude/agents" / (a.file_name + ".md")));
    // Success is expected exactly when the entry is not read-only. An entry without raw_content is
    // editable, and here only the home folder holds such a file, which is why the fallback text is
    // read from there.
    EXPECT_EQ(static_cast<bool>(update_agent_file(a.scope, a.file_name, text, cwd)), !a.readonly) << a.file_name;
  }
  EXPECT_EQ(readonly, (std::map<std::string, bool>{
                          {"helper", false}, {"My_Agent", true}, {"odd.name", true}, {"victim", true}}));
  EXPECT_EQ(test::read_text(outside.path() / "victim.md"), "kept");
}

TEST_F(AgentFilesTest, ListsUserProjectAndEnabledPluginAgents) {
  test::write_text(home / ".claude/agents/rev.md",
                   "---\nname: Reviewer\ndescription: Reviews\ntools: [Read]\nmaxTurns: 3\n---\nReview.");
  // `tools: Read, Grep` is text where a sequence is needed, so the front matter is refused as a
  // whole. The agent is listed all the same, under its file name and with null tools.
  test::write_text(home / ".claude/agents/bad.md", "---\ntools: Read, Grep\n---\n");
  test::write_text(project.path() / ".claude/agents/proj.md", "no front matter");
  // The marketplace offers four plugins, and one may contribute: off is disabled, up points to the
  // parent folder of the marketplace, and esc is a link that leads outside it.
  fs::path market = home / "market";
  test::write_text(home / ".claude/plugins/known_marketplaces.json",
                   R"({"mk":{"source":{"source":"directory"},"installLocation":")" + market.string() + R"("}})");
  test::write_text(market / ".claude-plugin/marketplace.json",
                   R"({"plugins":[{"name":"good","source":"./plugins/good"},{"name":"off","source":"./plugins/off"},)"
                   R"({"name":"up","source":"../up"},{"name":"esc","source":"./plugins/esc"}]})");
  test::write_text(market / "plugins/good/agents/helper.md", "---\nname: Helper\n---\nText");
  test::write_text(market / "plugins/off/agents/hidden.md", "x");
  test::write_text(home / "up/agents/out.md", "x");
  test::TempDir outside;
  test::write_text(outside.path() / "agents/escaped.md", "x");
  fs::create_directory_symlink(outside.path(), market / "plugins/esc");
  // `good` carries no enabled key and is still listed, so a missing key counts as enabled. `up`
  // and `esc` are enabled too, which leaves their location as the reason they are left out.
  OJson installed = OJson::parse(R"([{"name":"good","marketplace":"mk"},{"name":"off","marketplace":"mk","enabled":false},)"
                                 R"({"name":"up","marketplace":"mk","enabled":true},{"name":"esc","marketplace":"mk"}])");

  auto agents = list_claude_agents(project.path().string(), Result<OJson>(installed));
  std::map<std::string, OJson> by_file;
  for (const auto& a : agents) by_file[a.file_name] = agent_info_json(a);
  // The four are rev, bad, proj and helper. The map is keyed by file name, so the names in this
  // test have to stay distinct.
  ASSERT_EQ(by_file.size(), 4u) << agent_infos_json(agents).dump();
  // Compared as text, which fixes the order of the keys and demands that unset fields appear as
  // null and are not dropped.
  EXPECT_EQ(dump_compact(by_file["rev"]),
            R"({"file_name":"rev","name":"Reviewer","description":"Reviews","model":null,"source":"user","scope":"user",)"
            R"("tools":["Read"],"disallowed_tools":null,"permission_mode":null,"max_turns":3,"background":null,)"
            R"("isolation":null,"readonly":false,"raw_content":null})");
  EXPECT_EQ(by_file["bad"]["name"], "bad");
  EXPECT_EQ(by_file["bad"]["tools"], nullptr);
  EXPECT_EQ(by_file["proj"]["scope"], "project");
  EXPECT_EQ(by_file["helper"]["source"], "plugin:mk:good");
  EXPECT_EQ(by_file["helper"]["readonly"], true);
  EXPECT_EQ(by_file["helper"]["raw_content"], "---\nname: Helper\n---\nText");

  // With no working directory and no plugin list only the user's two files remain, rev and bad.
  EXPECT_EQ(list_claude_agents("", Result<OJson>(Err{"no CLI"})).size(), 2u);
}

// CODEX_HOME belongs to the whole process, so it is unset after each test, or later tests would
// look into a folder that is gone.
class CodexRolesTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("CODEX_HOME", codex.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("CODEX_HOME"); }
  test::TempDir codex;
};

// The listing is checked on an empty home first, then with each source filled and clashes between
// them: a role that repeats a built-in name, a role in both the configuration and a file, and
// plugins with several versions.
TEST_F(CodexRolesTest, BuiltInConfiguredRoleFilesAndPluginAgents) {
  auto names = [](const std::vector<AgentInfo>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.source + ":" + a.file_name);
    return out;
  };
  EXPECT_EQ(names(list_codex_agents()),
            (std::vector<std::string>{"codex_builtin:default", "codex_builtin:explorer", "codex_builtin:worker"}));

  // `worker` repeats a built-in role and is dropped in favour of it. `num = 3` is not a table, yet
  // it is listed with a stock description. The last table switches one plugin off.
  test::write_text(codex.path() / "config.toml",
                   "[agents.worker]\ndescription = \"shadow\"\n[agents.zeta]\ndescription = \"Z\"\n[agents]\nnum = 3\n"
                   "[plugins.\"off@mk\"]\nenabled = false\n");
  // `zeta` is also in config.toml, which wins: it is listed once, with the description "Z".
  test::write_text(codex.path() / "agents/zeta.toml", "description = \"file\"\n");
  test::write_text(codex.path() / "agents/sub/deep.toml", "model = \"m\"\n");
  // One version folder is used per plugin. `new` is expected and `old` is not, so 1.9.0 is chosen
  // over 1.10.0, as in text order, where 9 comes after 1. For `loc` the folder named local is
  // chosen over 2.0.0.
  test::write_text(codex.path() / "plugins/cache/mk/pl/1.9.0/agents/new.md", "---\nname: N\n---\n");
  test::write_text(codex.path() / "plugins/cache/mk/pl/1.10.0/agents/old.md", "x");
  test::write_text(codex.path() / "plugins/cache/mk/loc/local/skills/sk/agents/inner.md", "x");
  test::write_text(codex.path() / "plugins/cache/mk/loc/2.0.0/agents/numbered.md", "x");
  test::write_text(codex.path() / "plugins/cache/mk/off/1.0.0/agents/hidden.md", "x");

  auto listed = list_codex_agents();
  auto all = names(listed);
  ASSERT_EQ(all.size(), 8u) << agent_infos_json(listed).dump();
  // Plugin folders come in listing order.
  std::sort(all.begin() + 6, all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"codex_builtin:default", "codex_builtin:explorer", "codex_builtin:worker",
                                           "codex_config:num", "codex_config:zeta", "codex_role_file:deep",
                                           "codex-plugin:mk:loc:sk:inner", "codex-plugin:mk:pl:new"}));
  // Indexes 3 to 5 can be used because built-in roles, configured roles and role files come in a
  // fixed order. Only the plugin entries after them were sorted, and that in `all`, not in
  // `listed`.
  EXPECT_EQ(listed[3].description, "User-defined Codex agent role.");
  EXPECT_EQ(listed[4].description, "Z");
  EXPECT_EQ(listed[5].description, "Codex agent role file (deep).");
  EXPECT_EQ(listed[5].raw_content, "model = \"m\"\n");
  for (const auto& a : listed) {
    EXPECT_TRUE(a.readonly);
    EXPECT_EQ(a.agent, "codex");
  }
  EXPECT_EQ(listed.back().scope, "plugin");
}

}  // namespace
}  // namespace qd
