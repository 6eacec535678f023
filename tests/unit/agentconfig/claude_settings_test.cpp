// The Claude tool's settings as the configuration commands edit them: patches of `settings.json`, the
// user's permission rules there (and those of the older user `settings.local.json`), a project's in its
// `settings.local.json`.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/cli_config.hpp"
#include "isolated_home.hpp"
#include "storage/claude_settings.hpp"
#include "storage/cli_config.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

class ClaudeSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(claude_dir, ec);
  }
  const fs::path claude_dir = test::isolated_home() / ".claude";
  const fs::path settings = claude_dir / "settings.json";
  const fs::path local = claude_dir / "settings.local.json";
};

TEST_F(ClaudeSettingsTest, PatchesReplaceTopLevelKeysAndWriteSortedOwnerOnly) {
  EXPECT_EQ(cmd::get_cli_config(), Json::object());
  auto created = cmd::update_cli_config({{"model", "opus"}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, (Json{{"model", "opus"}}));
  EXPECT_EQ(test::read_text(settings), "{\n  \"model\": \"opus\"\n}");
  EXPECT_EQ(test::file_mode(settings), 0600u);

  // Keys come back sorted at every level; a null removes (or, when absent, changes nothing); an object
  // value replaces the old one whole.
  test::write_text(settings, R"({"z":1,"env":{"B":"2","A":"1"},"model":"opus","nested":{"y":[{"d":1,"c":2}],"x":0}})");
  fs::permissions(settings, fs::perms(0644));
  auto patched = cmd::update_cli_config({{"apiKey", nullptr}, {"env", {{"ONLY", "1"}}}, {"z", nullptr}});
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_EQ(test::read_text(settings),
            "{\n  \"env\": {\n    \"ONLY\": \"1\"\n  },\n  \"model\": \"opus\",\n  \"nested\": {\n    \"x\": 0,\n"
            "    \"y\": [\n      {\n        \"c\": 2,\n        \"d\": 1\n      }\n    ]\n  }\n}");
  EXPECT_EQ(test::file_mode(settings), 0600u);
  EXPECT_EQ(*patched, load_cli_config());
}

TEST_F(ClaudeSettingsTest, RefusedPatchesLeaveTheFileAlone) {
  const std::string broken = "{\"model\": \"opus\",";
  test::write_text(settings, broken);
  EXPECT_EQ(cmd::get_cli_config(), Json::object());
  struct Case {
    Json patch;
    std::string error_start;
  };
  const Case cases[] = {
      {Json::array({1}), "patch must be a JSON object"},
      {Json("x"), "patch must be a JSON object"},
      {Json{{"model", "x"}}, "JSON parse error in " + settings.string() + ": "},
  };
  for (const auto& c : cases) {
    auto r = cmd::update_cli_config(c.patch);
    ASSERT_FALSE(r) << c.patch;
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    EXPECT_EQ(test::read_text(settings), broken);
  }
  test::write_text(settings, "[1,2]");
  EXPECT_EQ(cmd::update_cli_config({{"a", 1}}).error(), settings.string() + ": not a JSON object");
  EXPECT_EQ(test::read_text(settings), "[1,2]");
}

TEST_F(ClaudeSettingsTest, SecretsNeverReachTheLog) {
  test::LogCapture log;
  auto r = cmd::update_cli_config({{"apiKey", "sk-ant-SECRET-1"},
                                   {"primaryApiKey", "SECRET-2"},
                                   {"env", {{"ANTHROPIC_BASE_URL", "SECRET-3"}, {"PLAIN", "SECRET-4"}}},
                                   {"GITHUB_TOKEN", "SECRET-5"},
                                   {"model", "visible-model"}});
  ASSERT_TRUE(r) << r.error();
  bool saw_mask = false, saw_model = false;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    saw_mask = saw_mask || line.find("apiKey = ***") != std::string::npos;
    saw_model = saw_model || line.find("visible-model") != std::string::npos;
  }
  EXPECT_TRUE(saw_mask);
  EXPECT_TRUE(saw_model);
  EXPECT_TRUE(log.contains("[cli_config] update_cli_config patch="));
}

TEST_F(ClaudeSettingsTest, ALinkedSettingsFileStaysALink) {
  test::TempDir dotfiles;
  test::write_text(dotfiles / "claude-settings.json", R"({"model":"a"})");
  fs::create_directories(claude_dir);
  fs::create_symlink(dotfiles / "claude-settings.json", settings);
  ASSERT_TRUE(cmd::update_cli_config({{"model", "b"}}));
  EXPECT_TRUE(fs::is_symlink(settings));
  EXPECT_EQ(test::read_text(dotfiles / "claude-settings.json"), "{\n  \"model\": \"b\"\n}");
}

TEST_F(ClaudeSettingsTest, RulesAreCleanedAndStoredPerCategory) {
  const std::string seven_hundred_euros = [] {
    std::string s;
    for (int i = 0; i < 700; ++i) s += "€";
    return s;
  }();
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    std::optional<Json> stored;  // none: refused
    std::string error = {};
  };
  const Case cases[] = {
      {"trimmed, empties and repeats dropped", {"  Bash(ls)  ", "", "Bash(ls)", "Read"}, Json::array({"Bash(ls)", "Read"})},
      {"2,000 characters", {std::string(2000, 'a')}, Json::array({std::string(2000, 'a')})},
      {"2,001 characters", {std::string(2001, 'a')}, std::nullopt, "Rule exceeds maximum length of 2000 characters"},
      {"2,100 bytes in 700 characters", {seven_hundred_euros}, Json::array({seven_hundred_euros})},
      {"empty list", {}, Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(settings, R"j({"permissions":{"deny":["Bash(rm:*)"],"defaultMode":"plan"},"other":{"k":1}})j");
    auto r = cmd::update_cli_permissions("user", "allow", c.rules, std::nullopt);
    auto file = parse_json(test::read_text(settings));
    ASSERT_TRUE(file);
    if (!c.stored) {
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(file->at("permissions").contains("allow"));
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*file, (Json{{"permissions", {{"allow", *c.stored}, {"deny", {"Bash(rm:*)"}}, {"defaultMode", "plan"}}},
                           {"other", {{"k", 1}}}}));
    EXPECT_EQ(test::file_mode(settings), 0600u);
  }
}

TEST_F(ClaudeSettingsTest, UpdateRefusalsAndReadsOfBothScopes) {
  test::TempDir project;
  const std::string cwd = project.path().string();
  EXPECT_EQ(cmd::update_cli_permissions("User", "allow", {}, std::nullopt).error(), "Invalid scope: User");
  EXPECT_EQ(cmd::update_cli_permissions("user", "Allow", {}, std::nullopt).error(), "Invalid category: Allow");
  EXPECT_EQ(cmd::update_cli_permissions("project", "deny", {}, std::nullopt).error(), "cwd is required for project scope");
  EXPECT_EQ(cmd::update_cli_permissions("project", "deny", {}, std::string("rel/dir")).error(),
            "Working directory must be an absolute path");
  EXPECT_EQ(cmd::update_cli_permissions("project", "deny", {}, cwd + "/missing").error(),
            "Working directory does not exist: " + cwd + "/missing");
  EXPECT_FALSE(fs::exists(settings));

  // A missing user file reads as empty lists; the first update creates it owner-only.
  auto empty = cmd::get_cli_permissions(std::nullopt);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(dump_compact(*empty), R"({"user":{"allow":[],"deny":[]},"project":{"allow":[],"deny":[]},"projectError":null})");
  ASSERT_TRUE(cmd::update_cli_permissions("user", "deny", {"Bash(curl:*)"}, std::nullopt));
  ASSERT_TRUE(cmd::update_cli_permissions("project", "allow", {"Read"}, cwd));
  EXPECT_EQ(test::file_mode(project / ".claude/settings.local.json"), 0600u);
  auto both = cmd::get_cli_permissions(cwd);
  ASSERT_TRUE(both);
  EXPECT_EQ(dump_compact(*both),
            R"j({"user":{"allow":[],"deny":["Bash(curl:*)"]},"project":{"allow":["Read"],"deny":[]},"projectError":null})j");

  // Project problems degrade into projectError; a broken user file fails both commands.
  test::write_text(project / ".claude/settings.local.json", "{oops");
  auto degraded = cmd::get_cli_permissions(cwd);
  ASSERT_TRUE(degraded);
  EXPECT_EQ((*degraded)["projectError"].get<std::string>().rfind("JSON parse error in ", 0), 0u);
  EXPECT_EQ((*degraded)["user"]["deny"], OJson::array({"Bash(curl:*)"}));

  test::TempDir linked, elsewhere;
  fs::create_symlink(elsewhere.path(), linked / ".claude");
  auto linked_read = cmd::get_cli_permissions(linked.path().string());
  ASSERT_TRUE(linked_read);
  EXPECT_EQ((*linked_read)["projectError"], ".claude is a symlink — refusing to write");
  EXPECT_EQ(cmd::update_cli_permissions("project", "allow", {"x"}, linked.path().string()).error(),
            ".claude is a symlink — refusing to write");
  fs::create_directories(project / ".claude");
  fs::remove(project / ".claude/settings.local.json");
  fs::create_symlink(elsewhere / "target.json", project / ".claude/settings.local.json");
  EXPECT_EQ(cmd::update_cli_permissions("project", "allow", {"x"}, cwd).error(),
            "settings.local.json is a symlink — refusing to write");
  EXPECT_FALSE(fs::exists(elsewhere / "target.json"));

  for (const fs::path& broken : {settings, local}) {
    SCOPED_TRACE(broken.filename());
    const std::string kept = test::read_text(settings);
    test::write_text(broken, "{\"permissions\": ");
    EXPECT_EQ(cmd::get_cli_permissions(std::nullopt).error().rfind("JSON parse error in " + broken.string(), 0), 0u);
    EXPECT_EQ(cmd::update_cli_permissions("user", "allow", {"x"}, std::nullopt).error().rfind("JSON parse error in ", 0), 0u);
    if (broken == local) {
      EXPECT_EQ(test::read_text(settings), kept) << "a refused update wrote nothing";
    }
    test::write_text(broken, "{}");
  }
}

// The CLI reads user rules from `settings.json`; rules stored earlier in the user `settings.local.json`
// are still listed with them, and leave that file, whatever else it holds, once their list is written.
TEST_F(ClaudeSettingsTest, UserRulesOfTheOlderFileAreListedAndMoveOnTheNextWrite) {
  test::write_text(settings, R"j({"model":"opus","permissions":{"allow":["Read"],"defaultMode":"plan"}})j");
  test::write_text(local, R"j({"permissions":{"allow":["Read","Bash(ls)"],"deny":["Bash(rm:*)"]},"env":{"A":"1"}})j");
  auto listed = cmd::get_cli_permissions(std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(dump_compact((*listed)["user"]), R"j({"allow":["Read","Bash(ls)"],"deny":["Bash(rm:*)"]})j");

  // The old rule removed from the list the user saw, a new one added.
  ASSERT_TRUE(cmd::update_cli_permissions("user", "allow", {"Read", "Write"}, std::nullopt));
  EXPECT_EQ(Json::parse(test::read_text(settings)),
            Json::parse(R"j({"model":"opus","permissions":{"allow":["Read","Write"],"defaultMode":"plan"}})j"));
  EXPECT_EQ(Json::parse(test::read_text(local)),
            Json::parse(R"j({"permissions":{"deny":["Bash(rm:*)"]},"env":{"A":"1"}})j"));
  EXPECT_EQ(test::file_mode(local), 0600u);
  listed = cmd::get_cli_permissions(std::nullopt);
  EXPECT_EQ(dump_compact((*listed)["user"]), R"j({"allow":["Read","Write"],"deny":["Bash(rm:*)"]})j");

  ASSERT_TRUE(cmd::update_cli_permissions("user", "deny", {}, std::nullopt));
  EXPECT_EQ(Json::parse(test::read_text(local)), Json::parse(R"j({"permissions":{},"env":{"A":"1"}})j"));
  // A file without rules of that list is left as it is; none is created.
  const std::string untouched = test::read_text(local);
  ASSERT_TRUE(cmd::update_cli_permissions("user", "deny", {"Bash(curl:*)"}, std::nullopt));
  EXPECT_EQ(test::read_text(local), untouched);
  fs::remove(local);
  ASSERT_TRUE(cmd::update_cli_permissions("user", "allow", {"Read"}, std::nullopt));
  EXPECT_FALSE(fs::exists(local));
}

TEST_F(ClaudeSettingsTest, APermissionsValueThatIsNoObjectIsNeitherReadNorDamaged) {
  for (const char* text : {R"({"permissions":["Bash"],"k":1})", R"({"permissions":"allow all"})",
                           R"({"permissions":null})"}) {
    SCOPED_TRACE(text);
    test::write_text(settings, text);
    auto read = cmd::get_cli_permissions(std::nullopt);
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["user"], OJson::parse(R"({"allow":[],"deny":[]})"));
    auto r = cmd::update_cli_permissions("user", "allow", {"Read"}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), settings.string() + ": `permissions` is not a JSON object");
    EXPECT_EQ(test::read_text(settings), text);
  }
  EXPECT_EQ(extract_permission_rules(Json::parse(R"({"permissions":{"allow":["a",1,null,"b"],"deny":"x"}})")),
            (std::pair<std::vector<std::string>, std::vector<std::string>>{{"a", "b"}, {}}));
}

}  // namespace
}  // namespace qd
