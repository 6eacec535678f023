// The community skill install, the changelog and the update check as the interface calls them, through
// `quillmoor-desktop --stdio`, with the outside services played by loopback fakes named in the settings.
#include <csignal>

#include "loopback_http.hpp"
#include "stdio_client.hpp"
#include "storage/settings.hpp"

namespace qd {
namespace {

using test::http_reply;
using test::LoopbackHttpServer;
using test::StdioApp;

TEST(ExtensionsStdio, CommunityInstallChangelogAndUpdateCheckAgainstLocalServices) {
  std::signal(SIGPIPE, SIG_IGN);
  test::TempDir home, work;
  LoopbackHttpServer catalogue({http_reply("200 OK", R"({"id":"o/r/notes","description":"Takes notes","content":"Write."})")});
  LoopbackHttpServer feed({http_reply("200 OK", "## 2.1.0 - 2026-02-01\n- Faster\n## 2.0.0\n* First\n", "text/markdown")});
  const Json release = {{"tag_name", "v999.0.0"},
                        {"html_url", "https://example.test/r"},
                        {"assets", Json::array({Json{{"name", "Quillmoor.dmg"}, {"browser_download_url", "https://example.test/mac"}},
                                                Json{{"name", "quillmoor_amd64.deb"}, {"browser_download_url", "https://example.test/deb"}}})}};
  LoopbackHttpServer releases({http_reply("200 OK", release.dump())});
  // The service addresses are kept in the settings file only (no patch names them).
  auto settings = default_settings();
  settings.user.community_catalogue_url = catalogue.base_url();
  settings.user.community_detail_url = catalogue.base_url();
  settings.user.community_raw_url = catalogue.base_url();
  settings.user.changelog_url = feed.base_url() + "/CHANGELOG.md";
  settings.user.update_api_url = releases.base_url();
  std::filesystem::create_directories(home / ".da-deva-gui");
  ASSERT_TRUE(save_settings_to(home / ".da-deva-gui" / "settings.json", settings).ok());
  StdioApp app(home.path(), {});

  Json installed = app.call("install_community_skill",
                            {{"source", "o/r"}, {"skillId", "notes"}, {"scope", "project"}, {"cwd", work.path().string()}});
  ASSERT_EQ(installed.value("success", false), true) << installed.dump();
  EXPECT_EQ(test::read_text(work / ".claude/skills/notes/SKILL.md"),
            "---\nname: \"notes\"\ndescription: \"Takes notes\"\n---\n\nWrite.");
  Json listed = app.call("list_standalone_skills", {{"cwd", work.path().string()}});
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "notes");
  ASSERT_FALSE(catalogue.requests().empty());
  EXPECT_EQ(catalogue.requests()[0].rfind("GET /skills/o/r/notes ", 0), 0u) << catalogue.requests()[0];

  Json changelog = app.call("get_changelog", Json::object());
  EXPECT_EQ(changelog, Json::parse(R"([{"version":"2.1.0","date":"2026-02-01","changes":["Faster"]},)"
                                   R"({"version":"2.0.0","date":"","changes":["First"]}])"));
  EXPECT_EQ(app.call("get_changelog", Json::object()), changelog);
  EXPECT_EQ(feed.requests().size(), 1u);

  Json update = app.call("check_for_updates", Json::object());
  EXPECT_EQ(update["hasUpdate"], true) << update.dump();
  EXPECT_EQ(update["latestVersion"], "999.0.0");
  EXPECT_EQ(update["downloadUrl"], "https://example.test/deb");
  ASSERT_EQ(releases.requests().size(), 1u);
  const std::string asked = releases.requests()[0];
  EXPECT_EQ(asked.rfind("GET /repos/quillmoor/quillmoor-desktop/releases/latest ", 0), 0u) << asked;
  EXPECT_NE(asked.find("Accept: application/vnd.github+json"), std::string::npos) << asked;
  EXPECT_NE(asked.find("User-Agent: Quillmoor/0.2.9"), std::string::npos) << asked;
}

}  // namespace
}  // namespace qd
