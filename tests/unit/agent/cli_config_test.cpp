// What the credential resolution reads of the Claude tool's configuration and the shell start-up files.
#include <gtest/gtest.h>

#include "isolated_home.hpp"
#include "storage/cli_config.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

// Each text goes into the user file and the project file alike, which holds both loaders to one
// rule: an object comes back as parsed, anything else as an empty object.
TEST(CliConfig, UserAndProjectFilesReadAsObjectsOrEmpty) {
  const auto& home = test::isolated_home();
  test::TempDir project;
  // The last text is well-formed JSON, but with 5000 nested arrays. It has to end as an empty
  // object too, not in an exception or an exhausted stack.
  const std::pair<std::string, Json> cases[] = {
      {R"({"apiKey":"k","env":{"A":"1"}})", Json{{"apiKey", "k"}, {"env", {{"A", "1"}}}}},
      {"[1]", Json::object()},
      {"{not json", Json::object()},
      {"{\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}", Json::object()},
  };
  for (const auto& [text, want] : cases) {
    test::write_text(home / ".claude/settings.json", text);
    test::write_text(project / ".claude/settings.json", text);
    EXPECT_EQ(load_cli_config(), want) << text.substr(0, 40);
    EXPECT_EQ(load_project_cli_config(project.path()), want) << text.substr(0, 40);
  }
  // Now neither file is there: the user file is removed and the project folder does not exist.
  fs::remove(home / ".claude/settings.json");
  EXPECT_EQ(load_cli_config(), Json::object());
  EXPECT_EQ(load_project_cli_config(project / "missing"), Json::object());
  EXPECT_EQ(cli_settings_path(), home / ".claude/settings.json");
}

TEST(CliConfig, ShellFilesGiveTheFirstNonEmptyAssignment) {
  const auto& home = test::isolated_home();
  // A commented-out assignment and an empty one both count as nothing found, so the search goes on
  // to .bashrc.
  test::write_text(home / ".zshrc", "# export QD_VAR=commented\nQD_VAR=\nexport QD_OTHER=x\n");
  // Indentation, both layers of quotes, trailing spaces and the carriage return are stripped, and
  // the later assignment does not win.
  test::write_text(home / ".bashrc", "  export QD_VAR=\"'quoted value'\"  \r\nQD_VAR=later\n");
  auto found = find_var_in_shell_config("QD_VAR");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "quoted value");
  EXPECT_EQ(found->second, (home / ".bashrc").string());
  EXPECT_EQ(find_var_in_shell_config("QD_OTHER")->first, "x");
  // The whole name must match, not a prefix of QD_VAR.
  EXPECT_FALSE(find_var_in_shell_config("QD_VA"));
  fs::remove(home / ".zshrc");
  fs::remove(home / ".bashrc");
  EXPECT_EQ(provider_display_name("kimi"), "Kimi (Moonshot)");
  EXPECT_EQ(provider_display_name("my-proxy"), "my-proxy");
}

}  // namespace
}  // namespace qd
