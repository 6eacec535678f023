// Skills of both agents and the Claude tool's slash commands: the front-matter reader, the listings,
// creation, and the guards that keep edits and deletions to one skill folder inside a skills folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "isolated_home.hpp"
#include "extensions/codex_skills.hpp"
#include "extensions/skills.hpp"
#include "test_support.hpp"
#include "util/toml_json.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

// Exercises the skill code of two agents on real files: the reader that takes a name and
// description from the head of a text, then creation, listing, changes and deletion, and the
// config.toml rules that switch Codex skills on and off. Both fixtures use the same isolated home
// and clear their part of it around each test, while projects, repositories and the Codex folder
// are temporary folders of their own. Most tests write a folder tree, call one function and
// compare the result or exact error text, often together with what is left on disk.
TEST(SkillFrontmatter, ReadsOnlyNameAndDescriptionLines) {
  struct Case {
    std::string text, name, description;
  };
  // The reader looks only at the start of a text: behind 1100 letters even a well-formed name line
  // is not found.
  const std::string late(1100, 'x');
  // The block must open on the very first line and be closed. Any later "---" closes it, even
  // inside a value, so "a---b" yields "a" and the name below it is lost. Keys are case-sensitive,
  // a later name replaces an earlier one, and double quotes are stripped while single quotes stay.
  const Case cases[] = {
      {"---\nname: \"alpha\"\ndescription: Does things\n---\nbody", "alpha", "Does things"},
      {"---\n   name: spaced   \nName: ignored\n---\n", "spaced", ""},
      {"---\ndescription: a---b\nname: never\n---\n", "", "a"},
      {"---\nname: first\nname: 'second'\n---\n", "'second'", ""},
      {"---\nname:\nname: ab\n---\n", "ab", ""},
      {"\n---\nname: late\n---\n", "", ""},
      {"---\nname: open\n", "", ""},
      {"---\n" + late + "\nname: far\n---\n", "", ""},
  };
  for (const auto& c : cases) {
    auto fm = skill_frontmatter_of(c.text);
    EXPECT_EQ(fm.name, c.name) << c.text.substr(0, 60);
    EXPECT_EQ(fm.description, c.description) << c.text.substr(0, 60);
  }
}

class ClaudeSkillsTest : public ::testing::Test {
 protected:
  // The home outlives a single test, so it is cleared before as well as after; files left by an
  // earlier test would otherwise show up in the listings.
  void SetUp() override { fs::remove_all(home / ".claude"); }
  void TearDown() override { fs::remove_all(home / ".claude"); }
  const fs::path& home = test::isolated_home();
  test::TempDir project;
};

TEST_F(ClaudeSkillsTest, CreateChecksNamesAndWritesTheTemplate) {
  std::string long_name(129, 'a');
  // This letter is accepted in names, so length is the only rule the 65 of them break.
  std::string wide;
  for (int i = 0; i < 65; ++i) wide += "\xc3\xa9";  // é: 65 letters, 130 bytes
  struct Case {
    std::string name, scope, cwd, error;
  };
  // Each row is refused for one reason. User scope needs no working directory, whereas project
  // scope needs one that exists.
  const Case cases[] = {
      {"", "user", "", "Skill name cannot be empty"},
      {long_name, "user", "", "Skill name too long (max 128 characters)"},
      {wide, "user", "", "Skill name too long (max 128 characters)"},
      {"has.dot", "user", "", "Invalid skill name 'has.dot': only letters, numbers, hyphens, and underscores allowed"},
      {"../up", "user", "", "Invalid skill name '../up': only letters, numbers, hyphens, and underscores allowed"},
      {"ok", "global", "", "Invalid scope 'global': must be 'user' or 'project'"},
      {"ok", "project", "", "Working directory required for project-scope skills"},
      {"ok", "project", "/no/such/dir", "Working directory does not exist: /no/such/dir"},
  };
  for (const auto& c : cases) {
    auto r = create_skill(c.name, "d", "c", c.scope, c.cwd);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
  // Counted in bytes: 64 two-byte letters are the longest name of that script.
  EXPECT_TRUE(validate_skill_name(wide.substr(0, 128)));
  EXPECT_TRUE(validate_skill_name(std::string(128, 'a')));

  // The project has no .claude folder yet, so a successful creation also has to make the folders
  // above the file.
  auto made = create_skill("my-skill", "Say \"hi\"", "Body\n", "project", project.path().string());
  ASSERT_TRUE(made) << made.error();
  fs::path file = project.path() / ".claude/skills/my-skill/SKILL.md";
  EXPECT_EQ(made->path, file.string());
  EXPECT_EQ(test::read_text(file), "---\nname: \"my-skill\"\ndescription: \"Say \"hi\"\"\n---\n\nBody\n");
  EXPECT_EQ(dump_compact(skill_info_json(*made)),
            R"({"name":"my-skill","description":"Say \"hi\"","path":")" + file.string() +
                R"(","scope":"project","agent":"claude","enabled":true,"can_edit":true,"can_delete":true,"can_toggle":true})");
  // A taken name is refused rather than overwritten, even with a different description.
  auto again = create_skill("my-skill", "d", "c", "project", project.path().string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Skill 'my-skill' already exists in project scope");
}

TEST_F(ClaudeSkillsTest, ListsSkillsAndCommandsWithProjectFirstForCommands) {
  // The front matter name wins over the folder name, so u1 is listed as user-one. Without a name
  // the folder's is used, as for plain and p1. A SKILL.md lying directly in the skills folder is
  // not listed.
  test::write_text(home / ".claude/skills/u1/SKILL.md", "---\nname: user-one\ndescription: U\n---\n");
  test::write_text(home / ".claude/skills/plain/SKILL.md", "no front matter");
  test::write_text(home / ".claude/skills/SKILL.md", "---\nname: at-root\n---\n");
  test::write_text(project.path() / ".claude/skills/p1/SKILL.md", "---\ndescription: P\n---\n");
  auto skills = list_standalone_skills(project.path().string());
  std::vector<std::string> names;
  for (const auto& s : skills) names.push_back(s.scope + ":" + s.name);
  // The order of the listing is not under test, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"project:p1", "user:plain", "user:user-one"}));
  // An empty working directory leaves the project out, and only the two user skills remain.
  EXPECT_EQ(list_standalone_skills("").size(), 2u);

  // Subfolders become part of the command name, joined by colons: ops/db/migrate.md is
  // ops:db:migrate. The user's deploy gives way to the project's, and files that do not end in .md
  // are ignored.
  test::write_text(project.path() / ".claude/commands/deploy.md", "---\ndescription: project deploy\n---\n");
  test::write_text(project.path() / ".claude/commands/ops/db/migrate.md", "---\ndescription: nested\n---\n");
  test::write_text(home / ".claude/commands/deploy.md", "---\ndescription: user deploy\n---\n");
  test::write_text(home / ".claude/commands/notes.txt", "not a command");
  OJson commands = list_project_commands(project.path().string());
  std::map<std::string, std::string> by_name;
  // A repeated name overwrites the earlier entry here, so a user deploy listed after the project's
  // would show as the wrong description.
  for (const auto& c : commands) by_name[c["name"].get<std::string>()] = c["description"].get<std::string>();
  EXPECT_EQ(by_name, (std::map<std::string, std::string>{{"deploy", "project deploy"}, {"ops:db:migrate", "nested"}}));
  // A command without aliases still carries an empty array, not null.
  EXPECT_EQ(commands[0]["aliases"], OJson::array());
}

TEST_F(ClaudeSkillsTest, EditsAndDeletionsReachOnlyOneSkillFolderInsideASkillsFolder) {
  fs::path skills = home / ".claude/skills";
  test::write_text(skills / "keep/SKILL.md", "keep");
  test::write_text(skills / "keep/notes.md", "notes");
  test::write_text(skills / "SKILL.md", "at the root");
  test::write_text(skills / "group/inner/SKILL.md", "nested");
  test::write_text(skills / "odd.name/SKILL.md", "made by hand");
  // A plugin's skill lies in a folder called skills too, but not in one whose skills may be
  // changed; it can only be read.
  fs::path plugin = home / ".claude/plugins/cache/m/p/skills/s/SKILL.md";
  test::write_text(plugin, "plugin skill");
  test::TempDir outside;
  test::write_text(outside.path() / "x/SKILL.md", "outside");
  // The link sits inside the skills folder while its target does not, so a check of the written
  // path alone would let it through.
  fs::create_directory_symlink(outside.path() / "x", skills / "linked");

  struct Case {
    fs::path path;
    std::string update_error, delete_error;
  };
  const std::string denied = "Access denied: path is outside allowed skill directories";
  // The first two rows expect different wording for update and delete; the others fail on a shared
  // rule. The folder odd.name is in the right place, but its name would not pass the check used at
  // creation, so it cannot be changed either.
  const Case cases[] = {
      {skills / "SKILL.md", "Cannot update root-level skill file", "Cannot delete root-level skill file"},
      {skills / "keep/notes.md", "Can only update SKILL.md files", "Can only delete SKILL.md skills"},
      {plugin, "Only skills directly inside a skills folder can be changed",
       "Only skills directly inside a skills folder can be changed"},
      {skills / "group/inner/SKILL.md", "Only skills directly inside a skills folder can be changed",
       "Only skills directly inside a skills folder can be changed"},
      {skills / "odd.name/SKILL.md",
       "Invalid skill name 'odd.name': only letters, numbers, hyphens, and underscores allowed",
       "Invalid skill name 'odd.name': only letters, numbers, hyphens, and underscores allowed"},
      {skills / "linked/SKILL.md", denied, denied},
      {outside.path() / "x/SKILL.md", denied, denied},
  };
  for (const auto& c : cases) {
    // Both calls run on the same file, and both must fail: a deletion that went through would take
    // away what the checks further down read.
    auto up = update_skill(c.path.string(), "new", "");
    ASSERT_FALSE(up) << c.path;
    EXPECT_EQ(up.error(), c.update_error) << c.path;
    auto del = delete_skill(c.path.string(), "");
    ASSERT_FALSE(del) << c.path;
    EXPECT_EQ(del.error(), c.delete_error) << c.path;
  }
  // The listing offers Save and Delete exactly where update and delete accept the file.
  std::map<std::string, std::pair<bool, bool>> rights;
  for (const auto& s : list_standalone_skills(""))
    rights[fs::path(s.path).parent_path().filename().string()] = {s.can_edit, s.can_delete};
  // Comparing the whole map also shows that the root-level file and the nested group/inner skill
  // are not listed.
  EXPECT_EQ(rights, (std::map<std::string, std::pair<bool, bool>>{
                        {"keep", {true, true}}, {"odd.name", {false, false}}, {"linked", {false, false}}}));

  // An error alone does not prove that nothing was written, so the contents are read back.
  EXPECT_EQ(test::read_text(skills / "SKILL.md"), "at the root");
  EXPECT_EQ(test::read_text(plugin), "plugin skill");
  EXPECT_EQ(test::read_text(outside.path() / "x/SKILL.md"), "outside");

  // Reading reaches further than changing: the plugin skill is returned, while the file outside
  // the skill folders is still denied.
  auto plugin_text = get_skill_content(plugin.string(), "");
  ASSERT_TRUE(plugin_text);
  EXPECT_EQ(*plugin_text, "plugin skill");
  EXPECT_EQ(get_skill_content((outside.path() / "x/SKILL.md").string(), "").error(), denied);

  ASSERT_TRUE(update_skill((skills / "keep/SKILL.md").string(), "replaced", ""));
  EXPECT_EQ(test::read_text(skills / "keep/SKILL.md"), "replaced");
  // Deleting by the path of SKILL.md removes its whole folder, here including notes.md, but
  // nothing beside that folder.
  ASSERT_TRUE(delete_skill((skills / "keep/SKILL.md").string(), ""));
  EXPECT_FALSE(fs::exists(skills / "keep"));
  EXPECT_TRUE(fs::exists(skills / "SKILL.md"));

  // A project's skills folder is a root only when the project is given.
  test::write_text(project.path() / ".claude/skills/proj/SKILL.md", "p");
  std::string proj = (project.path() / ".claude/skills/proj/SKILL.md").string();
  for (const auto& s : list_standalone_skills(project.path().string()))
    if (s.scope == "project") {
      EXPECT_TRUE(s.can_edit && s.can_delete) << s.path;
    }
  // The same path is denied without the project and accepted with it, so callers must pass the
  // working directory the skill was listed for.
  EXPECT_EQ(delete_skill(proj, "").error(), denied);
  ASSERT_TRUE(delete_skill(proj, project.path().string()));
}

// Points CODEX_HOME at a temporary folder so that config.toml and the skills there are the test's
// own. The variable belongs to the whole process, so it is unset again after each test.
class CodexSkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(home / ".agents");
    ::setenv("CODEX_HOME", codex.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CODEX_HOME");
    fs::remove_all(home / ".agents");
  }
  // Writes a skill whose folder and front matter carry the same name and returns the path of its
  // SKILL.md, the form that the toggle and delete calls take.
  fs::path skill(const fs::path& folder, const std::string& name) {
    test::write_text(folder / name / "SKILL.md", "---\nname: " + name + "\ndescription: about " + name + "\n---\n");
    return folder / name / "SKILL.md";
  }
  // The pointers lead into the given vector, which must stay alive and unchanged while the map is
  // used. Of several skills with one name, the last is kept.
  std::map<std::string, const SkillInfo*> by_name(const std::vector<SkillInfo>& skills) {
    std::map<std::string, const SkillInfo*> out;
    for (const auto& s : skills) out[s.name] = &s;
    return out;
  }
  const fs::path& home = test::isolated_home();
  test::TempDir codex;
  test::TempDir repo;
};

TEST_F(CodexSkillsTest, ListsEveryPlaceOnceWithItsKindAndRights) {
  // The .git folder marks where the repository begins; the search climbs from the working
  // directory b through a up to it.
  fs::create_directories(repo.path() / ".git");
  fs::path a = repo.path() / "a";
  fs::path b = a / "b";
  fs::create_directories(b);
  skill(repo.path() / ".codex/skills", "in-root");
  skill(a / ".agents/skills", "in-a");
  skill(b / ".codex/skills", "in-b");
  fs::path shared = skill(repo.path() / ".agents/skills", "shared");
  fs::create_directories(home / ".agents/skills");
  // This makes the shared skill reachable twice, once in the repository and once through the
  // user's folder.
  fs::create_directory_symlink(shared.parent_path(), home / ".agents/skills/shared-link");
  test::write_text(home / ".agents/skills/SKILL.md", "---\nname: root-level\n---\n");
  skill(codex.path() / "skills", "legacy-one");
  skill(codex.path() / "skills/.system", "sys");

  auto listed = list_codex_skills(b.string());
  auto names = by_name(listed);
  // The seven are in-root, in-a, in-b, shared, root-level, legacy-one and sys. Unlike the Claude
  // listing, this one includes a SKILL.md lying directly in the skills folder.
  ASSERT_EQ(names.size(), 7u);
  EXPECT_EQ(*names["in-root"]->source_kind, "project-codex");
  EXPECT_EQ(*names["in-a"]->source_kind, "project-agents");
  EXPECT_EQ(names["shared"]->scope, "project");  // the project reached it before the user's link
  EXPECT_EQ(*names["legacy-one"]->source_kind, "legacy");
  EXPECT_EQ(names["sys"]->scope, "system");
  // Rights depend on the place: a system skill can be neither deleted nor toggled, a root-level
  // file can be toggled but not deleted, and an ordinary skill can be deleted but not edited.
  EXPECT_FALSE(names["sys"]->can_delete);
  EXPECT_FALSE(names["sys"]->can_toggle);
  EXPECT_FALSE(names["root-level"]->can_delete);
  EXPECT_TRUE(names["root-level"]->can_toggle);
  EXPECT_TRUE(names["in-b"]->can_delete);
  EXPECT_FALSE(names["in-b"]->can_edit);

  // With no repository around it the search does not climb, so only the working directory's own
  // skills are left of the project.
  fs::remove_all(repo.path() / ".git");
  // The map points into the list, so the list is kept for as long as the map is read.
  const auto listed_without_repo = list_codex_skills(b.string());
  auto without_repo = by_name(listed_without_repo);
  EXPECT_TRUE(without_repo.contains("in-b"));
  EXPECT_FALSE(without_repo.contains("in-a"));
}

TEST_F(CodexSkillsTest, ConfigRulesDecideTheState) {
  // Two skills share the name x but not the path, which tells a rule by name from a rule by path.
  std::vector<SkillInfo> skills(3);
  skills[0].name = "x", skills[0].path = "/p/x1/SKILL.md", skills[0].source_kind = "user";
  skills[1].name = "x", skills[1].path = "/p/x2/SKILL.md", skills[1].source_kind = "user";
  skills[2].name = "s", skills[2].path = "/sys/s/SKILL.md", skills[2].source_kind = "bundled";
  auto config = toml_text_to_json(R"(
[skills.bundled]
enabled = false
[[skills.config]]
name = "x"
enabled = false
[[skills.config]]
path = "/p/x1/SKILL.md"
enabled = true
[[skills.config]]
path = "/sys/s/SKILL.md"
enabled = true
)");
  ASSERT_TRUE(config);
  // The name rule switches off both x skills, and the path rule switches x1 back on, so x2 alone
  // stays off by name. The bundled skill has a path rule saying on as well, but the switch for all
  // bundled skills outranks it.
  apply_codex_skill_config(skills, *config);
  EXPECT_TRUE(skills[0].enabled);
  EXPECT_FALSE(skills[0].disabled_by);
  EXPECT_FALSE(skills[1].enabled);
  EXPECT_EQ(skills[1].disabled_by, "name");
  EXPECT_FALSE(skills[2].enabled);
  EXPECT_EQ(skills[2].disabled_by, "bundled");
}

TEST_F(CodexSkillsTest, ToggleEditsConfigInPlaceAndRefusesFormsItCannotEdit) {
  fs::path s = skill(home / ".agents/skills", "tog");
  fs::path config = codex.path() / "config.toml";
  // The file starts with a comment, a foreign key and a rule by name, none of which the toggles
  // may lose.
  test::write_text(config, "# mine\nmodel = \"m\"\n\n[[skills.config]]\nname = \"tog\"\nenabled = false\n");
  ASSERT_TRUE(toggle_codex_skill(s.string(), false, ""));
  // The second identical call must find the rule written by the first and not add another; the
  // search below accepts exactly one path line.
  ASSERT_TRUE(toggle_codex_skill(s.string(), false, ""));
  std::string text = test::read_text(config);
  // Searching backwards from position 0 can only match at the very start, so this checks that the
  // head of the file is unchanged.
  EXPECT_EQ(text.rfind("# mine\nmodel = \"m\"\n", 0), 0u) << text;
  size_t first = text.find("path = ");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("path = ", first + 1), std::string::npos) << text;
  // The temporary list lives until the end of this statement, just long enough for the pointer
  // taken from it.
  EXPECT_FALSE(by_name(list_codex_skills(""))["tog"]->enabled);

  // On again: the name rule still says off, so a path rule says on, and the name rule stays.
  ASSERT_TRUE(toggle_codex_skill(s.string(), true, ""));
  text = test::read_text(config);
  EXPECT_NE(text.find("name = \"tog\""), std::string::npos) << text;
  EXPECT_NE(text.find("enabled = true"), std::string::npos) << text;
  const auto skills_now = list_codex_skills("");
  auto listed = by_name(skills_now);
  EXPECT_TRUE(listed["tog"]->enabled);

  // Switching on needs the name, since a rule by name may be what holds the skill off. Switching
  // off does not, and the calls below do so with this same file.
  test::write_text(s, "no front matter");
  EXPECT_EQ(toggle_codex_skill(s.string(), true, "").error(),
            "Cannot parse skill name from SKILL.md frontmatter (required for enable)");

  struct Case {
    std::string text, error;
  };
  // All three are valid TOML, but none offers an array of tables to which a rule could be added;
  // even an empty inline array is refused.
  const Case refused[] = {
      {"[skills]\nconfig = [{ path = \"/x\", enabled = false }]\n", "config.toml: `skills.config` is not an array of tables"},
      {"skills = 3\n", "config.toml: `skills` is not a table"},
      {"skills.config = []\n", "config.toml: `skills.config` is not an array of tables"},
  };
  for (const auto& c : refused) {
    test::write_text(config, c.text);
    auto r = toggle_codex_skill(s.string(), false, "");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
    // A refused toggle must leave the user's file exactly as it was.
    EXPECT_EQ(test::read_text(config), c.text);
  }
  // An inline `skills` table is rewritten as a standard one, its members kept.
  test::write_text(config, "skills = { bundled = { enabled = true } }\n");
  ASSERT_TRUE(toggle_codex_skill(s.string(), false, ""));
  auto parsed = toml_text_to_json(test::read_text(config));
  ASSERT_TRUE(parsed) << test::read_text(config);
  EXPECT_EQ((*parsed)["skills"]["bundled"]["enabled"], true);
  // The new rule is the first entry of an array that did not exist before.
  EXPECT_EQ((*parsed)["skills"]["config"][0]["enabled"], false);
  EXPECT_EQ(toggle_codex_skill((codex.path() / "nowhere").string(), false, "").error(),
            "Skill path does not exist: " + (codex.path() / "nowhere").string());
  // This skill lies in a known folder and is still refused for being bundled, whereas the stray
  // one below is refused for its place.
  fs::path sys = skill(codex.path() / "skills/.system", "sys");
  EXPECT_EQ(toggle_codex_skill(sys.string(), false, "").error(), "Cannot toggle bundled (system) skills");
  test::TempDir elsewhere;
  fs::path stray = skill(elsewhere.path(), "stray");
  EXPECT_EQ(toggle_codex_skill(stray.string(), false, "").error(),
            "Skill path does not belong to any known Codex skill directory");
}

TEST_F(CodexSkillsTest, CreateAndDelete) {
  struct Case {
    std::string name, error;
  };
  // Several names break more than one rule, and the more specific message comes first: "..x" is
  // reported for its leading dot, not for "..", and "a/b" for the separator, not for its letters.
  const Case cases[] = {
      {"", "Skill name cannot be empty"},
      {"..x", "Skill name cannot start with a dot"},
      {"a..b", "Skill name cannot contain '..'"},
      {"a/b", "Skill name cannot contain path separators"},
      {"a b", "Invalid skill name 'a b': only letters, numbers, hyphens, and underscores allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(create_codex_skill(c.name, "d", "c", "user", "").error(), c.error);
  // The name is valid here, so the missing working directory is what stops the call.
  EXPECT_EQ(create_codex_skill("p", "d", "c", "project", "").error(), "Working directory required for project-scope skills");

  auto made = create_codex_skill("quoted", "say \"hi\" \\ bye", "Body", "user", "");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->description, "say \"hi\" \\ bye");
  EXPECT_EQ(*made->source_kind, "user");
  // Quotes and backslashes are escaped in the file only; the returned description keeps the text
  // as it was given.
  EXPECT_EQ(test::read_text(made->path), "---\nname: \"quoted\"\ndescription: \"say \\\"hi\\\" \\\\ bye\"\n---\n\nBody");

  // A deletion removes the folder around the file, which for this one would be the entire skills
  // folder.
  test::write_text(home / ".agents/skills/SKILL.md", "root");
  EXPECT_EQ(delete_codex_skill((home / ".agents/skills/SKILL.md").string(), "").error(),
            "Cannot delete root-level skill file");
  EXPECT_TRUE(fs::exists(home / ".agents/skills/SKILL.md"));
  test::TempDir elsewhere;
  fs::path stray = skill(elsewhere.path(), "stray");
  EXPECT_EQ(delete_codex_skill(stray.string(), "").error(),
            "Access denied: path is outside allowed Codex skill directories");
  // The path returned by the creation is accepted as it stands. The skill's own folder goes, and
  // the skills folder above it stays.
  ASSERT_TRUE(delete_codex_skill(made->path, ""));
  EXPECT_FALSE(fs::exists(fs::path(made->path).parent_path()));
  EXPECT_TRUE(fs::exists(home / ".agents/skills"));
}

}  // namespace
}  // namespace qd
