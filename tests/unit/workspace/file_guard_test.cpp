// The file guard and the text-file commands on a temporary home: which paths pass, which are refused
// and with which text, and what the commands do to the files they are allowed to touch.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "storage/dirs.hpp"
#include "storage/run_index.hpp"
#include "storage/runs.hpp"
#include "storage/settings.hpp"
#include "storage/workspace/file_guard.hpp"
#include "storage/workspace/project_folders.hpp"
#include "storage/workspace/workspace_files.hpp"
#include "temp_home.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

class FileGuardTest : public test::TempHomeTest {
 protected:
  void SetUp() override {
    // A recorded run works in outside/repo/sub; the repository root outside/repo holds ".git".
    repo = fs::canonical(outside.path()) / "repo";
    run_cwd = repo / "sub";
    fs::create_directories(run_cwd);
    fs::create_directories(repo / ".git");
    write_text(repo / "CLAUDE.md", "root memory");
    write_text(repo / "README.md", "readme");
    write_text(run_cwd / "notes.md", "notes");
    stranger = fs::canonical(outside.path()) / "stranger";
    fs::create_directories(stranger);
    write_text(stranger / "secret.txt", "s3cret");
    fs::create_symlink(stranger / "secret.txt", run_cwd / "escape.txt");
    fs::create_symlink(stranger / "missing.txt", run_cwd / "dangling.txt");
    ASSERT_TRUE(create_run("11111111-2222-3333-4444-555555555555", "hi", run_cwd.string(), "claude", std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    expire_run_index_cache();
    ASSERT_TRUE(update_settings([](AllSettings& s) -> Status {
      s.user.anthropic_api_key = "sk-ant-secret";
      return {};
    }));
  }
  void TearDown() override {
    clear_data_dir();
    expire_run_index_cache();
  }
  TempDir outside;
  fs::path repo, run_cwd, stranger;
};

TEST_F(FileGuardTest, AllowsAndRefusesByRootsSecretsLinksAndDots) {
  const std::string cwd = run_cwd.string();
  const std::string stranger_cwd = stranger.string();
  struct Case {
    std::string path;
    std::optional<std::string> cwd;
    std::string expected;  // "ok" or the error text
  };
  const std::string denied = "Access denied: path '{}' is outside allowed directories";
  auto deny = [&](const std::string& p) { return fmt::format(fmt::runtime(denied), p); };
  const std::vector<Case> cases = {
      {cwd + "/notes.md", cwd, "ok"},
      {cwd + "/new/deeper/file.md", cwd, "ok"},
      {(repo / "CLAUDE.md").string(), cwd, "ok"},
      {(repo / ".claude" / "CLAUDE.md").string(), cwd, "ok"},
      {(repo / "other" / "agents.md").string(), cwd, "ok"},
      {(repo / "CLAUDE.local.md").string(), cwd, deny((repo / "CLAUDE.local.md").string())},
      {(repo / "README.md").string(), cwd, deny((repo / "README.md").string())},
      {cwd + "/notes..md", cwd, "Path traversal not allowed"},
      {cwd + "/../README.md", cwd, "Path traversal not allowed"},
      {cwd + "/escape.txt", cwd, deny(cwd + "/escape.txt")},
      {cwd + "/notes.md", std::nullopt, deny(cwd + "/notes.md")},
      // A folder the caller names is no root unless the application knows it.
      {stranger_cwd + "/secret.txt", stranger_cwd, deny(stranger_cwd + "/secret.txt")},
      {"/etc/hostname", std::string("/"), deny("/etc/hostname")},
      {(data_dir() / "prompt-favorites.json").string(), std::nullopt, "ok"},
      {(data_dir() / "settings.json").string(), std::nullopt,
       fmt::format("Access denied: path '{}' holds secrets", (data_dir() / "settings.json").string())},
      {(data_dir() / "settings.json.1.2.tmp").string(), std::nullopt,
       fmt::format("Access denied: path '{}' holds secrets", (data_dir() / "settings.json.1.2.tmp").string())},
      {"", cwd, "Invalid path: "},
  };
  for (const auto& c : cases) {
    auto r = validate_file_path(c.path, c.cwd);
    if (c.expected == "ok") {
      EXPECT_TRUE(r) << c.path << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.expected) << c.path;
    }
  }
  auto dangling = validate_file_path(cwd + "/dangling.txt", cwd);
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(dangling.error().starts_with("Cannot resolve path: ")) << dangling.error();
  auto deep = validate_file_path(cwd + "/new/deeper/file.md", cwd);
  ASSERT_TRUE(deep);
  EXPECT_EQ(*deep, run_cwd / "new" / "deeper" / "file.md");
}

TEST_F(FileGuardTest, ConfiguredWorkingDirectoryIsARootWithoutCwd) {
  ASSERT_TRUE(update_settings([&](AllSettings& s) -> Status {
    s.user.working_directory = stranger.string();
    return {};
  }));
  EXPECT_TRUE(validate_file_path((stranger / "secret.txt").string(), std::nullopt));
  // A link into the secrets is judged by its target.
  fs::create_symlink(data_dir() / "settings.json", stranger / "settings-link.json");
  EXPECT_FALSE(read_text_file((stranger / "settings-link.json").string(), std::nullopt));
  auto written = write_text_file((stranger / "settings-link.json").string(), "{}", std::nullopt);
  ASSERT_FALSE(written);
  EXPECT_NE(test::read_text(data_dir() / "settings.json").find("sk-ant-secret"), std::string::npos);
}

TEST_F(FileGuardTest, TextCommandsReadWriteAndReportFailures) {
  const std::string cwd = run_cwd.string();
  auto text = read_text_file(cwd + "/notes.md", cwd);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "notes");

  write_text(run_cwd / "blob.bin", std::string("\xff\xfe\x00", 3));
  auto binary = read_text_file(cwd + "/blob.bin", cwd);
  ASSERT_FALSE(binary);
  EXPECT_TRUE(binary.error().starts_with("Failed to read " + cwd + "/blob.bin: ")) << binary.error();

  {
    std::ofstream big(run_cwd / "big.txt", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(kTextFileReadLimit));
    big.put('x');
  }
  auto too_big = read_text_file(cwd + "/big.txt", cwd);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "File too large (16 MB, max 16 MB): " + cwd + "/big.txt");

  // A replaced file keeps its mode; a new one is created with its folders; empty content empties it.
  ::chmod((run_cwd / "notes.md").c_str(), 0640);
  ASSERT_TRUE(write_text_file(cwd + "/notes.md", "changed", cwd));
  EXPECT_EQ(test::read_text(run_cwd / "notes.md"), "changed");
  EXPECT_EQ(test::file_mode(run_cwd / "notes.md"), 0640u);
  ASSERT_TRUE(write_text_file(cwd + "/a/b/new.md", "", cwd));
  EXPECT_EQ(test::read_text(run_cwd / "a" / "b" / "new.md"), "");
  size_t leftovers = 0;
  for (const auto& e : fs::directory_iterator(run_cwd))
    if (e.path().extension() == ".tmp") ++leftovers;
  EXPECT_EQ(leftovers, 0u);

  // Writing through a dangling link never creates its target.
  EXPECT_FALSE(write_text_file(cwd + "/dangling.txt", "x", cwd));
  EXPECT_FALSE(fs::exists(stranger / "missing.txt"));

  auto size = stat_text_file(cwd + "/notes.md", cwd);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 7u);
  EXPECT_TRUE(stat_text_file(cwd, cwd));
  auto missing = stat_text_file(cwd + "/nope.md", cwd);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to stat " + cwd + "/nope.md: ")) << missing.error();
}

TEST_F(FileGuardTest, AgentsMdExists) {
  struct Case {
    std::string cwd;
    std::string expected;
  };
  write_text(repo / "AGENTS.md", "a");
  const std::vector<Case> cases = {
      {"", "cwd is required"},
      {"rel/dir", "cwd must be an absolute path"},
      {run_cwd.string() + "/..", "Path traversal not allowed in cwd"},
      {repo.string(), "true"},
      {run_cwd.string(), "false"},
  };
  for (const auto& c : cases) {
    auto r = agents_md_exists(c.cwd);
    if (c.expected == "true" || c.expected == "false") {
      ASSERT_TRUE(r) << c.cwd;
      EXPECT_EQ(*r, c.expected == "true") << c.cwd;
    } else {
      ASSERT_FALSE(r) << c.cwd;
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

TEST_F(FileGuardTest, ListsFoldersInsideRootsAndHomeOnly) {
  auto dir = home_dir().value() / "listing";
  fs::create_directories(dir / "c");
  fs::create_directories(dir / "node_modules");
  fs::create_directories(dir / "Zeta");
  write_text(dir / "B", "bb");
  write_text(dir / "a", "a");
  write_text(dir / ".env", "x");
  write_text(dir / "\xc3\x89t\xc3\xa9", "e");  // "Été" sorts after every name beginning with z
  write_text(dir / "zz", "z");
  write_text(dir / "build", "a plain file named like a build folder is listed");
  fs::create_symlink(dir / "c", dir / "link-to-c");

  auto listing = list_directory(dir.string() + "/", false);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->path, dir.string() + "/");
  std::vector<std::string> names;
  for (const auto& e : listing->entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"c/", "Zeta/", "a", "B", "build", "link-to-c", "zz", "\xc3\x89t\xc3\xa9"}));
  auto hidden = list_directory(dir.string(), true);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->entries.size(), names.size() + 1);

  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> refusals = {
      {(dir / "missing").string(), "Path does not exist: " + (dir / "missing").string()},
      {(dir / "a").string(), "Path is not a directory: " + (dir / "a").string()},
      {"/etc", "Access denied: path '/etc' is outside allowed directories"},
      {stranger.string(), "Access denied: path '" + stranger.string() + "' is outside allowed directories"},
  };
  for (const auto& c : refusals) {
    auto r = list_directory(c.path, false);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.expected);
  }
  EXPECT_TRUE(list_directory(run_cwd.string(), false));

  EXPECT_TRUE(check_is_directory((dir / "link-to-c").string()));
  EXPECT_TRUE(check_is_directory(run_cwd.string()));
  EXPECT_FALSE(check_is_directory((dir / "a").string()));
  EXPECT_FALSE(check_is_directory((dir / "missing").string()));
  EXPECT_FALSE(check_is_directory("/etc"));
}

// A working folder is a root only when it is a project: the runs, settings and requests below name
// "/", the home folder and system folders, and none of them opens a file.
TEST_F(FileGuardTest, NoWorkingFolderAboveOrOutsideAProjectIsARoot) {
  const fs::path home = fs::canonical(home_dir().value());
  write_text(home / "notes.txt", "home notes");
  int n = 0;
  for (const std::string& cwd : std::vector<std::string>{"/", home.string(), "/etc", home.parent_path().string()})
    ASSERT_TRUE(create_run(fmt::format("22222222-2222-3333-4444-55555555555{}", n++), "hi", cwd, "claude",
                           std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  expire_run_index_cache();
  ASSERT_TRUE(update_settings([&](AllSettings& s) -> Status {
    s.user.working_directory = "/";
    s.agents["claude"] = default_agent_settings("claude");
    s.agents["claude"].working_directory = home.string();
    return {};
  }));
  const auto deny = [](const std::string& p) { return "Access denied: path '" + p + "' is outside allowed directories"; };
  struct Case {
    std::string path;
    std::optional<std::string> cwd;
  };
  const std::vector<Case> cases = {
      {"/etc/passwd", "/"},
      {"/etc/passwd", std::nullopt},
      {"/etc/passwd", "/etc"},
      {(home / "notes.txt").string(), home.string()},
      {(home / "notes.txt").string(), std::nullopt},
      {(home / "notes.txt").string(), home.parent_path().string()},
  };
  for (const auto& c : cases) {
    auto r = validate_file_path(c.path, c.cwd);
    EXPECT_EQ(r ? std::string("allowed") : r.error(), deny(c.path)) << c.path << " in " << c.cwd.value_or("-");
    EXPECT_FALSE(write_text_file(c.path + ".new", "x", c.cwd));
  }
  EXPECT_FALSE(fs::exists(home / "notes.txt.new"));
  EXPECT_FALSE(list_directory("/etc", false));
  // The recorded project folder still opens.
  EXPECT_TRUE(validate_file_path((run_cwd / "notes.md").string(), run_cwd.string()));
}

TEST_F(FileGuardTest, ProjectFoldersAreNeitherSystemNorHomeNorHidden) {
  const fs::path home = fs::canonical(home_dir().value());
  const std::vector<std::pair<fs::path, bool>> cases = {
      {"/", false},
      {"/tmp", false},
      {"/home", false},
      {"/etc/nginx", false},
      {"/usr/local/src/app", false},
      {"/var/lib/app", false},
      {"/proc/1", false},
      {home, false},
      {home.parent_path(), false},
      {home / ".ssh", false},
      {home / "work" / ".secret" / "app", false},
      {home / "work" / "app", true},
      {"/tmp/build/app", true},
      {"/opt/app", true},
      {stranger, true},
  };
  for (const auto& [path, project] : cases) EXPECT_EQ(is_project_folder(path), project) << path;
}

// A folder the user opens is a root before its first run, and stays one after a restart (the list is
// stored); what no one opened, and what is no project, is not.
TEST_F(FileGuardTest, AnOpenedProjectFolderIsARootBeforeItsFirstRun) {
  const std::string secret = (stranger / "secret.txt").string();
  const std::string deny = "Access denied: path '" + secret + "' is outside allowed directories";
  auto before = validate_file_path(secret, stranger.string());
  EXPECT_EQ(before ? std::string("allowed") : before.error(), deny);

  ASSERT_TRUE(open_project_folder(stranger.string() + "/"));
  EXPECT_EQ(opened_project_folders(), std::vector<fs::path>{stranger});
  EXPECT_TRUE(fs::exists(data_dir() / "opened-projects.json"));
  auto text = read_text_file(secret, stranger.string());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "s3cret");
  fs::create_directories(stranger / "sub");
  EXPECT_TRUE(write_text_file((stranger / "sub" / "CLAUDE.md").string(), "memory", (stranger / "sub").string()));
  // Without the request's folder it is no root: a configured or run folder is needed for that.
  EXPECT_FALSE(validate_file_path(secret, std::nullopt));

  const fs::path home = fs::canonical(home_dir().value());
  fs::create_directories(home / ".ssh");
  write_text(stranger / "file.txt", "f");
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> refusals = {
      {"/", "Not a project folder: /"},
      {home.string(), "Not a project folder: " + home.string()},
      {(home / ".ssh").string(), "Not a project folder: " + (home / ".ssh").string()},
      {"/etc", "Not a project folder: /etc"},
      {(stranger / "missing").string(), "Path does not exist: " + (stranger / "missing").string()},
      {(stranger / "file.txt").string(), "Path is not a directory: " + (stranger / "file.txt").string()},
  };
  for (const auto& c : refusals) {
    auto r = open_project_folder(c.path);
    EXPECT_EQ(r ? std::string("opened") : r.error(), c.expected) << c.path;
  }
  EXPECT_EQ(opened_project_folders(), std::vector<fs::path>{stranger});
  EXPECT_FALSE(validate_file_path((home / ".ssh" / "id_rsa").string(), (home / ".ssh").string()));
}

// The data folder's records are read, never written, through the file commands: a forged run record
// would be taken for the run's own.
TEST_F(FileGuardTest, TheDataFoldersRecordsAreNotWritable) {
  const fs::path meta = run_dir("11111111-2222-3333-4444-555555555555") / "meta.json";
  const std::string stored = test::read_text(meta);
  for (const fs::path& target : {meta, data_dir() / "runs" / "forged" / "meta.json", data_dir() / "new.json"}) {
    auto r = write_text_file(target.string(), "{}", run_cwd.string());
    EXPECT_EQ(r ? std::string("written") : r.error(), "Access denied: path '" + target.string() + "' is an application record");
  }
  EXPECT_EQ(test::read_text(meta), stored);
  EXPECT_FALSE(fs::exists(data_dir() / "runs" / "forged"));
  auto read = read_text_file(meta.string(), std::nullopt);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, stored);
}

TEST(MediaTypes, ByExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Report.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"photo.PNG", "image/png"},
      {"a.jpeg", "image/jpeg"},
      {"x.ts", "video/vnd.dlna.mpeg-tts"},
      {"main.tsx", "application/octet-stream"},
      {"main.go", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {".env", "application/octet-stream"},
      {"data.csv", "text/csv"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(media_type_for_name(name), type) << name;
}

TEST_F(FileGuardTest, ReadsBase64WithLimit) {
  const std::string cwd = run_cwd.string();
  write_text(run_cwd / "empty.pdf", "");
  write_text(run_cwd / "hi.txt", "hi!");
  auto empty = read_file_base64(cwd + "/empty.pdf", cwd);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, "");
  EXPECT_EQ(empty->second, "application/pdf");
  auto hi = read_file_base64(cwd + "/hi.txt", cwd);
  ASSERT_TRUE(hi);
  EXPECT_EQ(hi->first, "aGkh");
  {
    std::ofstream big(run_cwd / "huge.bin", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(kBase64ReadLimit));
    big.put('x');
  }
  auto huge = read_file_base64(cwd + "/huge.bin", cwd);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "File too large (100 MB, max 100 MB): " + cwd + "/huge.bin");
  auto secret = read_file_base64((data_dir() / "settings.json").string(), cwd);
  ASSERT_FALSE(secret);
}

}  // namespace
}  // namespace qd
