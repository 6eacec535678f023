// The command-line shim, in a stand-in system folder and home, and the project initialisation check.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/cli_shim.hpp"
#include "commands/project_init.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

class ShimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "usr-local-bin");
    fs::create_directories(root / "app");
    fs::create_directories(root / "etc");
    fs::create_directories(root / "home");
    // The agent file has to exist before any install, because an install is refused once it is
    // gone.
    test::write_text(root / "app/vq", "#!/bin/sh\n");
    places.system_bin = root / "usr-local-bin";
    places.etc_root = root / "etc";
    places.exe_dir = root / "app";
    places.home = (root / "home").string();
    places.search_path = "/usr/bin:/bin";
  }
  // Mode 0555 keeps reading and entering but drops writing for everyone, which pushes the choice
  // of folder to the home.
  void make_system_bin_read_only() { fs::permissions(places.system_bin, fs::perms(0555)); }
  fs::path local_bin() const { return root / "home/.local/bin"; }

  test::TempDir root;
  ShimPlaces places;
};

TEST_F(ShimTest, TargetFolderIsTheWritableSystemFolderElseTheHome) {
  auto target = shim_target_dir(places);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, places.system_bin);
  // Finding out whether the folder is writable must leave no probe file in it.
  EXPECT_FALSE(fs::exists(places.system_bin / ".da-deva-write-probe"));

  // A probe name already taken (here by a link planted elsewhere) is neither followed nor truncated.
  test::write_text(root / "victim", "keep me");
  fs::create_symlink(root / "victim", places.system_bin / ".da-deva-write-probe");
  // A taken probe name counts as "not writable", so the home folder is chosen although the system
  // folder would still accept files.
  EXPECT_EQ(*shim_target_dir(places), local_bin());
  EXPECT_EQ(test::read_text(root / "victim"), "keep me");
  EXPECT_TRUE(fs::is_symlink(places.system_bin / ".da-deva-write-probe"));
  fs::remove(places.system_bin / ".da-deva-write-probe");

  make_system_bin_read_only();
  EXPECT_EQ(*shim_target_dir(places), local_bin());
  // With the system folder read-only and no home, no candidate is left, and both calls must return
  // the error instead of some default folder.
  places.home.reset();
  EXPECT_EQ(shim_target_dir(places).error(), "could not determine the home directory");
  EXPECT_EQ(cli_shim_status(places).error(), "could not determine the home directory");
}

TEST_F(ShimTest, InstallCreatesOrReplacesOnlyLinks) {
  make_system_bin_read_only();
  auto before = cli_shim_status(places);
  ASSERT_TRUE(before);
  // Neither the search path nor a paths file names the target, so the reply carries the export
  // line as its hint.
  EXPECT_EQ(dump_compact(*before),
            fmt::format(R"({{"installed_at":null,"up_to_date":false,"target_dir":"{0}","on_path":false,)"
                        R"("path_hint":"export PATH=\"{0}:$PATH\"","unsupported":null}})",
                        local_bin().string()));
  // Asking for the status must not create the target folder; only an install does.
  EXPECT_FALSE(fs::exists(local_bin()));

  auto installed = install_cli_shim(places);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ((*installed)["installed_at"], (local_bin() / "vq").string());
  EXPECT_EQ((*installed)["up_to_date"], true);
  EXPECT_EQ(fs::read_symlink(local_bin() / "vq"), root / "app/vq");

  // A link of another copy, or one leading nowhere, is replaced.
  test::write_text(root / "other-copy/vq", "");
  for (const fs::path& old_target : {root / "other-copy/vq", root / "gone/vq"}) {
    fs::remove(local_bin() / "vq");
    fs::create_symlink(old_target, local_bin() / "vq");
    auto status = cli_shim_status(places);
    EXPECT_EQ((*status)["up_to_date"], false);
    // The status looks through the link: the other copy exists and is reported as installed, the
    // link to nowhere gives null, and neither is up to date.
    EXPECT_EQ((*status)["installed_at"].is_null(), !fs::exists(old_target));
    ASSERT_TRUE(install_cli_shim(places));
    EXPECT_EQ((*cli_shim_status(places))["up_to_date"], true);
  }

  // From here an ordinary file holds the name, and the install must refuse and keep its content.
  fs::remove(local_bin() / "vq");
  test::write_text(local_bin() / "vq", "mine");
  EXPECT_EQ(install_cli_shim(places).error(),
            (local_bin() / "vq").string() + " already exists and is not a symlink; remove it by hand first");
  EXPECT_EQ(test::read_text(local_bin() / "vq"), "mine");

  // The ordinary file is still in the way, yet the error is now about the missing agent, so that
  // check comes first.
  fs::remove(root / "app/vq");
  EXPECT_EQ(install_cli_shim(places).error(), "the bundled vq agent is missing from this app");
  EXPECT_EQ((*cli_shim_status(places))["up_to_date"], false);
}

TEST_F(ShimTest, OnPathFromTheStartingSearchPathOrThePathFiles) {
  make_system_bin_read_only();
  // The system folder is read-only here, so this is the target whose presence on the path is
  // looked up.
  const std::string dir = local_bin().string();
  struct Case {
    const char* name;
    std::string search_path;
    std::string etc_paths;
    bool on_path;
  };
  const Case cases[] = {
      {"absent", "/usr/bin:/bin", "", false},
      {"in PATH", "/usr/bin:" + dir + ":/bin", "", true},
      {"in PATH with a trailing slash", dir + "/", "", true},
      {"a longer folder does not count", dir + "x:/bin", "", false},
      {"listed in /etc/paths", "", "/usr/bin\n  " + dir + "/  \n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    places.search_path = c.search_path;
    test::write_text(places.etc_root / "paths", c.etc_paths);
    auto status = cli_shim_status(places);
    EXPECT_EQ((*status)["on_path"], c.on_path);
    EXPECT_EQ((*status)["path_hint"].is_null(), c.on_path);
  }
  // Clearing the search path and removing the paths file leaves paths.d as the only place that can
  // answer yes.
  places.search_path.clear();
  fs::remove(places.etc_root / "paths");
  test::write_text(places.etc_root / "paths.d/50-local", dir + "\n");
  EXPECT_EQ((*cli_shim_status(places))["on_path"], true);

  std::vector<std::string> lines{"kept"};
  // Lines are appended to what the vector holds: " a " gives "a", "\tb\r" gives "b", the blank
  // line stays as "", and the last line break adds nothing more.
  read_trimmed_lines(" a \n\tb\r\n\n", lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"kept", "a", "b", ""}));
}

TEST(ProjectInit, InstructionFilesDirectlyInTheFolder) {
  test::TempDir root;
  fs::create_directories(root / "real/CLAUDE.md");  // a folder counts
  fs::create_symlink(root / "missing", root / "real/AGENTS.md");  // a dangling link does not
  fs::create_directory_symlink(root / "real", root / "via-link");
  test::write_text(root / "file", "");
  // The temporary folder may itself lie behind a link, so the expected path is resolved before it
  // is compared.
  const std::string real = fs::canonical(root / "real").string();
  struct Case {
    std::string cwd;
    std::string shown;
    bool claude;
    bool agents;
  };
  const Case cases[] = {
      {"", "", false, false},
      {(root / "nowhere").string(), (root / "nowhere").string(), false, false},
      {(root / "file").string(), (root / "file").string(), false, false},
      {(root / "via-link").string(), real, true, false},
      {(root / "real/../real/.").string(), real, true, false},
  };
  for (const auto& c : cases) {
    auto reply = check_project_init(c.cwd);
    EXPECT_EQ(dump_compact(reply), dump_compact(OJson{{"cwd", c.shown}, {"has_claude_md", c.claude},
                                                      {"has_agents_md", c.agents}}))
        << c.cwd;
  }
  // The same link name now leads to an existing file; the target's different name does not matter.
  test::write_text(root / "real/AGENTS.md.txt", "");
  fs::remove(root / "real/AGENTS.md");
  fs::create_symlink(root / "real/AGENTS.md.txt", root / "real/AGENTS.md");
  EXPECT_EQ(check_project_init(real)["has_agents_md"], true);
}

}  // namespace
}  // namespace qd
