// The Codex tool's home folder, `config.toml` and `hooks.json` as the configuration commands read and
// edit them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "commands/cli_config.hpp"
#include "isolated_home.hpp"
#include "storage/codex_config.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

// Runs the configuration commands against real files in a temporary folder and checks both the
// JSON they return and the exact text left on disk. SetUp points CODEX_HOME at the folder, the
// commands find it through codex_home_dir, and each test plants files with write_text and inspects
// them with read_text. The editing commands report a failure as error text, while the commands
// that read the home folder answer with an empty object and a warning. CODEX_HOME belongs to the
// whole process, so TearDown clears it before another test can pick it up.
class CodexConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::isolated_home();
    ::setenv("CODEX_HOME", codex.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("CODEX_HOME"); }

  // Must stay above the two paths: members are initialised in declaration order, and both paths
  // are built from this folder.
  test::TempDir codex;
  fs::path config = codex / "config.toml";
  fs::path hooks = codex / "hooks.json";
};

TEST_F(CodexConfigTest, HomeFolderFromTheEnvironmentOrTheHome) {
  auto home = codex_home_dir();
  ASSERT_TRUE(home);
  // The folder comes back in canonical form, so a temporary folder reached through a symbolic link
  // would not match its plain path.
  EXPECT_EQ(*home, fs::canonical(codex.path()));

  test::write_text(codex / "file", "x");
  for (auto [value, error] : {std::pair{(codex / "file").string(), "CODEX_HOME={}: not a directory"},
                              std::pair{(codex / "missing").string(), "CODEX_HOME={}: path does not exist"}}) {
    ::setenv("CODEX_HOME", value.c_str(), 1);
    // The format string is a loop variable, which fmt cannot check at compile time, hence
    // fmt::runtime. The same text is then expected from every command called below.
    std::string want = fmt::format(fmt::runtime(error), value);
    EXPECT_EQ(codex_home_dir().error(), want);
    // The path is pasted into the JSON unescaped, which works as long as the temporary path has no
    // quotes or backslashes.
    EXPECT_EQ(dump_compact(cmd::get_codex_config()), R"({"config":{},"warning":")" + want + "\"}");
    EXPECT_EQ(cmd::update_codex_config({{"model", "x"}}).error(), want);
    EXPECT_EQ(cmd::set_codex_feature("x", true).error(), want);
    EXPECT_EQ(cmd::update_codex_hooks(Json::object()).error(), want);
    EXPECT_EQ(cmd::get_codex_hooks()["warning"], want);
  }

  // An empty CODEX_HOME counts as unset: it gives no error, and the lookup moves on to the user's
  // home.
  const auto& user_home = test::isolated_home();
  ::setenv("CODEX_HOME", "", 1);
  // Without a home of its own the program shares the CLI's, even before the CLI has made it.
  EXPECT_EQ(*codex_home_dir(), user_home / ".codex");
  fs::create_directories(user_home / ".vq-code");
  EXPECT_EQ(*codex_home_dir(), user_home / ".vq-code");
  // Both folders exist at this point, so this step shows which one wins: .da-deva comes before
  // .vq-code, and .codex is the last resort.
  fs::create_directories(user_home / ".da-deva");
  EXPECT_EQ(*codex_home_dir(), user_home / ".da-deva");
  // Left behind, these folders would change the answer of a later lookup through the same home.
  fs::remove_all(user_home / ".da-deva");
  fs::remove_all(user_home / ".vq-code");
}

TEST_F(CodexConfigTest, EditsKeepCommentsAndLayout) {
  EXPECT_EQ(dump_compact(cmd::get_codex_config()), R"({"config":{}})");
  // Carriage returns, trailing comments, uneven spacing and a single-quoted string are all things
  // that parsing and printing the file afresh would lose.
  const std::string original =
      "# my codex setup\r\n"
      "model = \"gpt-5\"   # fast enough\r\n"
      "\r\n"
      "[tui]   # terminal\r\n"
      "notifications = [ \"agent-turn-complete\" ,\r\n"
      "  'approval' ]  # odd spacing\r\n";
  test::write_text(config, original);
  // One patch covers a replaced value, a new value, an object, an array with nested members, and
  // an integer above the signed 64-bit range.
  auto r = cmd::update_codex_config({{"model", "gpt-5-codex"},
                                     {"approval_policy", "never"},
                                     {"sandbox", {{"mode", "read-only"}}},
                                     {"tools", Json::array({1, Json::object(), "x", Json::array({2})})},
                                     {"big", std::numeric_limits<uint64_t>::max()}});
  ASSERT_TRUE(r) << r.error();
  // New plain keys go above [tui], because below that header they would belong to the table; they
  // appear in name order, not patch order. The object becomes a table of its own at the end.
  // Inside the array the object and the inner array are dropped, so [1, {}, "x", [2]] becomes [1,
  // "x"]. The largest unsigned value, 18446744073709551615, does not fit a signed integer and is
  // written as a float. Added lines take over the file's carriage returns.
  EXPECT_EQ(test::read_text(config),
            "# my codex setup\r\n"
            "model = \"gpt-5-codex\"   # fast enough\r\n"
            "approval_policy = \"never\"\r\n"
            "big = 1.8446744073709552e+19\r\n"
            "tools = [1, \"x\"]\r\n"
            "\r\n"
            "[tui]   # terminal\r\n"
            "notifications = [ \"agent-turn-complete\" ,\r\n"
            "  'approval' ]  # odd spacing\r\n"
            "\r\n"
            "[sandbox]\r\n"
            "mode = \"read-only\"\r\n");
  EXPECT_EQ(test::file_mode(config), 0600u);
  EXPECT_EQ((*r)["sandbox"], (Json{{"mode", "read-only"}}));
  EXPECT_EQ((*r)["tui"]["notifications"], Json::array({"agent-turn-complete", "approval"}));

  // Null removes a key, and removing one that is not there is no error.
  auto removed = cmd::update_codex_config({{"model", nullptr}, {"sandbox", nullptr}, {"absent", nullptr}});
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->contains("model"));
  EXPECT_FALSE(removed->contains("sandbox"));
  // A comment at the end of a removed line goes with it, while the comment on the line above stays
  // and now sits over the next key.
  EXPECT_EQ(test::read_text(config).find("# fast enough"), std::string::npos);
  EXPECT_NE(test::read_text(config).find("# my codex setup\r\napproval_policy"), std::string::npos);
}

TEST_F(CodexConfigTest, FeatureSwitches) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::string feature;
    // True or false writes the switch; no value removes it.
    std::optional<bool> enabled;
    std::string after;  // the file, or the error text when it starts with "!"
  };
  // In the inline case the features line leaves its place above model and returns below it as a
  // [features] table, since any plain key after that header would be read as part of the table.
  // Its old entry a is carried over before b is added.
  const Case cases[] = {
      {"no file", std::nullopt, "x", true, "[features]\nx = true\n"},
      {"inline table turned standard", "features = { a = true }\nmodel = \"m\"\n", "b", false,
       "model = \"m\"\n\n[features]\na = true\nb = false\n"},
      {"existing key keeps its place", "[features]\nb = true # why\nc = false\n", "b", false,
       "[features]\nb = false # why\nc = false\n"},
      {"cleared", "[features]\nb = true\nc = false\n", "b", std::nullopt, "[features]\nc = false\n"},
      {"cleared when absent adds the table", "model = \"m\"\n", "b", std::nullopt, "model = \"m\"\n\n[features]\n"},
      {"not a table", "features = \"all\"\n", "b", true, "!config key `features` is not a table"},
      {"array of tables", "[[features]]\nx = 1\n", "b", true, "!config key `features` is not a table"},
      {"empty name", "model = \"m\"\n", "", true, "!feature name must not be empty"},
      {"unreadable TOML", "model = \n", "b", true, "!TOML parse error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file the previous one left, which the case with no file depends
    // on.
    fs::remove(config);
    if (c.before) test::write_text(config, *c.before);
    auto r = cmd::set_codex_feature(c.feature, c.enabled);
    if (c.after.starts_with("!")) {
      ASSERT_FALSE(r);
      // rfind with position 0 tests for a prefix, since the parser's own message follows the fixed
      // text.
      EXPECT_EQ(r.error().rfind(c.after.substr(1), 0), 0u) << r.error();
      // A refused edit has to leave the file exactly as it was.
      EXPECT_EQ(c.before ? test::read_text(config) : "", c.before.value_or(""));
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_text(config), c.after);
    // The reply must equal a fresh load of the file, not just echo the requested change.
    EXPECT_EQ(*r, load_codex_config().first);
    EXPECT_EQ(test::file_mode(config), 0600u);
  }
}

TEST_F(CodexConfigTest, ReadingShowsValuesOrAWarning) {
  // JSON has no form for nan, so it reads as null, and the date-time becomes a string.
  test::write_text(config, "f = nan\nwhen = 1979-05-27T07:32:00Z\n[profiles.a]\nmodel = 'o3'\n");
  EXPECT_EQ(dump_compact(cmd::get_codex_config()),
            R"({"config":{"f":null,"profiles":{"a":{"model":"o3"}},"when":"1979-05-27T07:32:00Z"}})");
  test::write_text(config, "model = = 1\n");
  auto reply = cmd::get_codex_config();
  EXPECT_EQ(reply["config"], OJson::object());
  EXPECT_EQ(reply["warning"].get<std::string>().rfind("TOML parse error: ", 0), 0u);
  // A file that does not parse is refused, not replaced, so the user's text survives for repair by
  // hand.
  auto r = cmd::update_codex_config({{"model", "x"}});
  EXPECT_EQ(r.error().rfind("TOML parse error: ", 0), 0u);
  EXPECT_EQ(test::read_text(config), "model = = 1\n");
  // The file is still broken here, yet the error is about the patch: its shape is checked before
  // the file's contents matter.
  EXPECT_EQ(cmd::update_codex_config(Json::array()).error(), "patch must be a JSON object");
}

TEST_F(CodexConfigTest, ProjectLayersFromTheRepositoryRootDown) {
  test::TempDir repo;
  fs::create_directories(repo / ".git");
  // Layers are merged from the root down and the nearer one wins. For mid/cwd, b is 1 at the root
  // and then 2 from mid, a stays 1, and c comes from the working folder.
  test::write_text(repo / ".codex/config.toml", "a = 1\nb = 1\n");
  test::write_text(repo / "mid/.codex/config.toml", "b = 2\n[t]\nk = 'mid'\n");
  test::write_text(repo / "mid/cwd/.codex/config.toml", "c = 3\n");
  // A sibling of the working folder, off the path from the root, so d must not show up in the
  // result.
  test::write_text(repo / "mid/other/.codex/config.toml", "d = 4\n");
  // The working folder's own layer counts, as the CLI reads it.
  EXPECT_EQ(cmd::get_project_codex_config((repo / "mid/cwd").string()),
            (Json{{"a", 1}, {"b", 2}, {"c", 3}, {"t", {{"k", "mid"}}}}));
  EXPECT_EQ(cmd::get_project_codex_config((repo / "mid/cwd/").string()), cmd::get_project_codex_config((repo / "mid/cwd").string()));
  EXPECT_EQ(cmd::get_project_codex_config(repo.path().string()), (Json{{"a", 1}, {"b", 1}}));
  EXPECT_EQ(find_codex_project_layers(repo / "mid"),
            (std::vector<fs::path>{repo / ".codex/config.toml", repo / "mid/.codex/config.toml"}));
  // A broken middle layer is skipped; a `.git` file marks a root as well as a folder.
  test::write_text(repo / "mid/.codex/config.toml", "b = \n");
  // With the middle layer skipped, b falls back to the root's 1 and the table t is gone.
  EXPECT_EQ(cmd::get_project_codex_config((repo / "mid/cwd").string()), (Json{{"a", 1}, {"b", 1}, {"c", 3}}));
  test::write_text(repo / "mid/.git", "gitdir: elsewhere\n");
  // The root is now mid, so the outer layer with a and b no longer counts; mid's own layer is
  // still broken, which leaves c alone.
  EXPECT_EQ(cmd::get_project_codex_config((repo / "mid/cwd").string()), (Json{{"c", 3}}));
  // Outside a repository the folder is its own project.
  test::TempDir outside;
  EXPECT_EQ(cmd::get_project_codex_config(outside.path().string()), Json::object());
  test::write_text(outside / ".codex/config.toml", "e = 5\n");
  EXPECT_EQ(cmd::get_project_codex_config(outside.path().string()), (Json{{"e", 5}}));
}

TEST_F(CodexConfigTest, HooksFile) {
  EXPECT_EQ(dump_compact(cmd::get_codex_hooks()), R"({"hooks":{}})");
  // The innermost braces are one key and value, the next pair makes them an object, and the array
  // holds that single object.
  const Json mine = {{"Stop", Json::array({{{"command", "notify"}}})}};
  auto created = cmd::update_codex_hooks(mine);
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, mine);
  EXPECT_EQ(test::file_mode(hooks), 0600u);
  EXPECT_EQ(cmd::get_codex_hooks()["hooks"], OJson(mine));

  struct Case {
    const char* name;
    std::string file;
    std::string warning;  // empty: none
    std::string update;   // the file after an update, or "!" and the error's start
  };
  // An update replaces the hooks value as a whole, so Old disappears, while version beside it is
  // kept. A file that parses but has an unusable shape is rebuilt; one that does not parse is
  // refused.
  const Case cases[] = {
      {"other keys survive", R"({"version":2,"hooks":{"Old":[]}})", "",
       "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"command\": \"notify\"\n      }\n    ]\n  },\n  \"version\": 2\n}"},
      {"syntax error", "{\"hooks\": ", "JSON parse error: ", "!hooks.json parse error (fix manually or delete file): "},
      {"hooks an array", R"({"hooks":[1]})", "hooks field is not an object",
       "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"command\": \"notify\"\n      }\n    ]\n  }\n}"},
      {"file an array", "[1,2]", "",
       "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"command\": \"notify\"\n      }\n    ]\n  }\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(hooks, c.file);
    // Read before the update below, which may overwrite the very content being judged.
    auto read = cmd::get_codex_hooks();
    if (c.warning.empty()) {
      EXPECT_FALSE(read.contains("warning"));
    } else {
      EXPECT_EQ(read["warning"].get<std::string>().rfind(c.warning, 0), 0u);
      EXPECT_EQ(read["hooks"], OJson::object());
    }
    auto r = cmd::update_codex_hooks(mine);
    if (c.update.starts_with("!")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().rfind(c.update.substr(1), 0), 0u);
      EXPECT_EQ(test::read_text(hooks), c.file);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(test::read_text(hooks), c.update);
    }
  }
  test::write_text(hooks, "{}");
  EXPECT_EQ(cmd::update_codex_hooks(Json::array()).error(), "hooks must be a JSON object");
  // A refused argument leaves the existing file alone.
  EXPECT_EQ(test::read_text(hooks), "{}");
}

}  // namespace
}  // namespace qd
