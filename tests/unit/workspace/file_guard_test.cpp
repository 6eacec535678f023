// The file guard and the text-file commands on a temporary home: which paths pass, which are refused
// and with which text, and what the commands do to the files they are allowed to touch.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "storage/boundary/file_guard.hpp"
#include "storage/boundary/project_folders.hpp"
#include "storage/dirs.hpp"
#include "storage/run_index.hpp"
#include "storage/runs.hpp"
#include "storage/settings.hpp"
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

TEST_F(FileGuardTest, ListsFoldersInsideRootsTheHomeAndPlacesOfProjects) {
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
      {"/", "Access denied: path '/' is outside allowed directories"},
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
// "/", a folder above the home and system folders, and none of them opens a file.
TEST_F(FileGuardTest, NoWorkingFolderAboveOrOutsideAProjectIsARoot) {
  const fs::path home = fs::canonical(home_dir().value());
  const fs::path above = home.parent_path();
  write_text(home / "notes.txt", "home notes");
  int n = 0;
  for (const std::string& cwd : std::vector<std::string>{"/", "/etc", above.string()})
    ASSERT_TRUE(create_run(fmt::format("22222222-2222-3333-4444-55555555555{}", n++), "hi", cwd, "claude",
                           std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  expire_run_index_cache();
  ASSERT_TRUE(update_settings([&](AllSettings& s) -> Status {
    s.user.working_directory = "/";
    s.agents["claude"] = default_agent_settings("claude");
    s.agents["claude"].working_directory = above.string();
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
      {(home / "notes.txt").string(), std::nullopt},
      {(home / "notes.txt").string(), above.string()},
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

// Which folders may be projects: by their place (never "/", a folder above the home, a system tree, a
// shared folder itself or the program's own records) for both; for a browser, never a folder in the home's
// hidden folders or another account's home. A folder another account owns elsewhere (a checkout of uid 1000
// bind-mounted into a container where the program runs as root, a service account's web root) is a
// project to both.
TEST_F(FileGuardTest, ProjectFoldersByPlaceAndAsker) {
  const fs::path home = fs::canonical(home_dir().value());
  const fs::path theirs = stranger / "theirs", checkout = stranger / "checkout";
  fs::create_directories(theirs);
  fs::create_directories(checkout);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0) << "the tests run as root";
  ASSERT_EQ(::chown(checkout.c_str(), 1000, 1000), 0);
  struct Case {
    fs::path path;
    bool window, browser;
  };
  const std::vector<Case> cases = {
      {"/", false, false},
      {"/tmp", false, false},
      {"/home", false, false},
      {"/var", false, false},
      {"/opt", false, false},
      {"/etc/nginx", false, false},
      {"/usr/local/src/app", false, false},
      {"/var/lib/app", false, false},
      {"/var/log/app", false, false},
      {"/var/cache/app", false, false},
      {"/proc/1", false, false},
      {"/sys/kernel", false, false},
      {"/dev/shm/app", false, false},
      {"/run/user/app", false, false},
      {"/boot/app", false, false},
      {home.parent_path(), false, false},
      {data_dir(), false, false},
      {data_dir() / "runs", false, false},
      {home / ".ssh", true, false},
      {home / ".aws" / "app", true, false},
      {theirs, true, true},
      {checkout, true, true},
      {checkout / "not-yet", true, true},
      {home, true, true},
      {home / "work" / "app", true, true},
      {home / "work" / ".worktrees" / "app", true, true},
      {home / ".local" / "src" / "app", true, false},
      {"/tmp/build/app", true, true},
      {"/var/tmp/app", true, true},
      {"/app", true, true},
      {"/workspace", true, true},
      {"/code", true, true},
      {"/opt/app", true, true},
      {stranger, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_project_folder(c.path, FileAsker::Window), c.window) << c.path;
    EXPECT_EQ(is_project_folder(c.path, FileAsker::Browser), c.browser) << c.path;
  }
  // The other accounts' homes this machine has (/home/NAME, a service account's web root): the window's
  // projects, never a browser's.
  for (const auto& account : account_homes()) {
    if (account.uid == ::geteuid() || !is_project_folder(account.home, FileAsker::Window)) continue;
    EXPECT_FALSE(is_project_folder(account.home, FileAsker::Browser)) << account.home;
    EXPECT_FALSE(is_project_folder(account.home / "src" / "app", FileAsker::Browser)) << account.home;
  }
}

// Another account's home and everything below it, told from the password database's accounts (made up
// here, so that the rule is checked whatever accounts this machine has) or, for an account the database
// does not list, from the owners of the folders on the way.
TEST_F(FileGuardTest, AnotherAccountsHomeByTheDatabaseAndTheOwners) {
  const fs::path base = fs::canonical(outside.path());
  const fs::path home = fs::canonical(home_dir().value());
  const fs::path alice = base / "alice", workspace = base / "workspace", mine = base / "mine";
  for (const auto& f : {alice / "proj", workspace, mine}) fs::create_directories(f);
  ASSERT_EQ(::chown(alice.c_str(), 4242, 4242), 0) << "the tests run as root";
  ASSERT_EQ(::chown(workspace.c_str(), 1000, 1000), 0);
  const uint32_t me = ::geteuid();
  // Alice's home; a shared folder that is some service's home; our own home, also another account's
  // (as /root is operator's on Alpine); a folder holding our home.
  const std::vector<AccountHome> accounts = {
      {4242, alice}, {4343, "/tmp"}, {4444, home}, {4545, home.parent_path()}, {me, "/root"}};
  struct Case {
    fs::path path;
    bool theirs;
  };
  const std::vector<Case> cases = {
      {alice, true},
      {alice / "proj", true},
      {alice / "not" / "yet", true},
      {workspace, false},
      {mine, false},
      {home, false},
      {home / "work", false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_other_account_home(c.path, accounts), c.theirs) << c.path;
  // A database that lists no one cannot tell a home from a checkout: another account's folder counts
  // as theirs.
  EXPECT_TRUE(in_other_account_home(workspace, {}));
  EXPECT_TRUE(in_other_account_home(alice, {}));
  EXPECT_FALSE(in_other_account_home(mine, {}));
  EXPECT_FALSE(in_other_account_home(mine / "not-yet", {}));
  // An account left out of the list is found from its home folder's owner.
  for (const auto& account : account_homes()) {
    struct stat st {};
    if (account.uid == me || ::stat(account.home.c_str(), &st) != 0 || st.st_uid != account.uid) continue;
    if (std::any_of(accounts.begin(), accounts.end(), [&](const AccountHome& a) { return path_within(a.home, account.home); }))
      continue;
    EXPECT_TRUE(in_other_account_home(account.home / "src", accounts)) << account.home;
  }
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
    std::string browser, window;  // the refusal, or "" when the folder opens
  };
  const auto no = [](const fs::path& p) { return "Not a project folder: " + p.string(); };
  const std::vector<Case> cases = {
      {"/", no("/"), no("/")},
      {home.parent_path().string(), no(home.parent_path()), no(home.parent_path())},
      {data_dir().string(), no(data_dir()), no(data_dir())},
      {"/etc", no("/etc"), no("/etc")},
      {(home / ".ssh").string(), no(home / ".ssh"), ""},
      {(stranger / "missing").string(), "Path does not exist: " + (stranger / "missing").string(),
       "Path does not exist: " + (stranger / "missing").string()},
      {(stranger / "file.txt").string(), "Path is not a directory: " + (stranger / "file.txt").string(),
       "Path is not a directory: " + (stranger / "file.txt").string()},
  };
  for (const auto& c : cases) {
    auto browser = open_project_folder(c.path, FileAsker::Browser);
    EXPECT_EQ(browser ? std::string() : browser.error(), c.browser) << c.path;
    auto window = open_project_folder(c.path, FileAsker::Window);
    EXPECT_EQ(window ? std::string() : window.error(), c.window) << c.path << " from the window";
  }
  // A refused folder is not remembered.
  EXPECT_EQ(opened_project_folders(), (std::vector<fs::path>{stranger, home / ".ssh"}));
  write_text(home / ".ssh" / "config", "Host x");
  EXPECT_FALSE(validate_file_path((home / ".ssh" / "config").string(), (home / ".ssh").string(), FileAsker::Browser));
  auto config = read_text_file((home / ".ssh" / "config").string(), (home / ".ssh").string(), FileAsker::Window);
  EXPECT_EQ(config ? *config : config.error(), "Host x");

  // The home itself may be opened; its hidden files are the window's alone.
  ASSERT_TRUE(open_project_folder(home.string()));
  write_text(home / "todo.md", "todo");
  write_text(home / ".ssh" / "id_rsa", "key");
  for (auto asker : {FileAsker::Browser, FileAsker::Window}) {
    auto todo = read_text_file((home / "todo.md").string(), home.string(), asker);
    EXPECT_EQ(todo ? *todo : todo.error(), "todo");
  }
  auto key = read_text_file((home / ".ssh" / "id_rsa").string(), home.string(), FileAsker::Browser);
  EXPECT_EQ(key ? *key : key.error(), "Access denied: path '" + (home / ".ssh" / "id_rsa").string() +
                                          "' is a hidden file of the home folder; open it in the desktop app");
  key = read_text_file((home / ".ssh" / "id_rsa").string(), home.string(), FileAsker::Window);
  EXPECT_EQ(key ? *key : key.error(), "key");
  fs::remove_all(home / ".ssh");
}

// A project another account owns (a checkout of uid 1000 seen by a program run as root, a web root
// edited through its group): both open it; its files are read and written.
TEST_F(FileGuardTest, AProjectAnotherAccountOwnsServesItsFiles) {
  const fs::path checkout = stranger / "checkout";
  fs::create_directories(checkout / "src");
  write_text(checkout / "src" / "main.c", "int main;");
  ASSERT_EQ(::chown(checkout.c_str(), 1000, 1000), 0) << "the tests run as root";
  ASSERT_EQ(::chown((checkout / "src" / "main.c").c_str(), 1000, 1000), 0);
  const std::string cwd = checkout.string(), file = cwd + "/src/main.c";
  for (auto asker : {FileAsker::Window, FileAsker::Browser}) {
    SCOPED_TRACE(asker == FileAsker::Window ? "window" : "browser");
    ASSERT_TRUE(open_project_folder(cwd, asker));
    auto text = read_text_file(file, cwd, asker);
    EXPECT_EQ(text ? *text : text.error(), "int main;");
    auto listing = list_directory(cwd, false, asker);
    EXPECT_EQ(listing ? listing->entries.size() : 0u, 1u);
    EXPECT_TRUE(check_is_directory(cwd + "/src", asker));
    EXPECT_TRUE(write_text_file(cwd + "/src/CLAUDE.md", "memory", cwd + "/src", asker));
  }
}

// Projects where users keep them, outside the home and through hidden folders: once opened, their files
// are read and written and their folders listed; the picker's "~" lists the home.
TEST_F(FileGuardTest, OpenedProjectsOutsideTheHomeServeTheirFiles) {
  const fs::path hidden = stranger / ".worktrees" / "app";
  fs::create_directories(hidden / "src");
  for (const fs::path& project : {stranger, hidden}) {
    const std::string p = project.string();
    ASSERT_TRUE(open_project_folder(p)) << p;
    ASSERT_TRUE(write_text_file(p + "/src/CLAUDE.md", "memory", p)) << p;
    auto text = read_text_file(p + "/src/CLAUDE.md", p);
    EXPECT_EQ(text ? *text : text.error(), "memory");
    auto listing = list_directory(p, true);
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_FALSE(listing->entries.empty());
  }
  auto home = list_directory("~", false);
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(home->path, home_dir()->string());
  auto slash = list_directory("/", false);
  EXPECT_EQ(slash ? std::string("listed") : slash.error(), "Access denied: path '/' is outside allowed directories");
}

// The file commands touch regular files only, for the window as for a browser: a named pipe (the agent
// or another local user can make one in a project) answers at once instead of holding the thread until
// someone writes to it, and a device is refused before it is opened. A file's second name is refused to
// a browser (it may be one of a file outside every root); the window reads it (a package store's
// hard-linked `node_modules`, a CLAUDE.md that is also AGENTS.md), and its save replaces the file, as an
// atomic save does, leaving the other name as it was.
TEST_F(FileGuardTest, RegularFilesOnlyAndSecondNamesForTheWindow) {
  const std::string cwd = run_cwd.string();
  const fs::path fifo = run_cwd / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = run_cwd / "zero";
  ASSERT_EQ(::mknod(zero.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0) << "the tests run as root";
  for (auto asker : {FileAsker::Browser, FileAsker::Window}) {
    SCOPED_TRACE(asker == FileAsker::Window ? "window" : "browser");
    for (const fs::path& special : {fifo, zero}) {
      const auto not_regular = "Access denied: path '" + special.string() + "' is not a regular file";
      auto answer = std::async(std::launch::async, [&] {
        std::vector<std::string> out;
        auto text = read_text_file(special.string(), cwd, asker);
        out.push_back(text ? *text : text.error());
        auto b64 = read_file_base64(special.string(), cwd, asker);
        out.push_back(b64 ? b64->first : b64.error());
        auto written = write_text_file(special.string(), "x", cwd, asker);
        out.push_back(written ? std::string("written") : written.error());
        return out;
      });
      if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let a blocked reader go before failing.
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        FAIL() << "a read of " << special << " blocked";
      }
      EXPECT_EQ(answer.get(), (std::vector<std::string>{not_regular, not_regular, not_regular}));
    }
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_character_file(zero));

  ASSERT_EQ(::link((stranger / "secret.txt").c_str(), (run_cwd / "hard.txt").c_str()), 0);
  const std::string hard = cwd + "/hard.txt";
  const auto linked = "Access denied: path '" + hard + "' has more than one hard link; open it in the desktop app";
  auto text = read_text_file(hard, cwd, FileAsker::Browser);
  EXPECT_EQ(text ? *text : text.error(), linked);
  auto b64 = read_file_base64(hard, cwd, FileAsker::Browser);
  EXPECT_EQ(b64 ? b64->first : b64.error(), linked);
  auto written = write_text_file(hard, "changed", cwd, FileAsker::Browser);
  EXPECT_EQ(written ? std::string("written") : written.error(), linked);
  EXPECT_EQ(test::read_text(stranger / "secret.txt"), "s3cret");

  text = read_text_file(hard, cwd, FileAsker::Window);
  EXPECT_EQ(text ? *text : text.error(), "s3cret");
  b64 = read_file_base64(hard, cwd, FileAsker::Window);
  EXPECT_EQ(b64 ? b64->first : b64.error(), "czNjcmV0");
  written = write_text_file(hard, "changed", cwd, FileAsker::Window);
  EXPECT_EQ(written ? std::string("written") : written.error(), "written");
  EXPECT_EQ(test::read_text(run_cwd / "hard.txt"), "changed");
  EXPECT_EQ(test::read_text(stranger / "secret.txt"), "s3cret");
  EXPECT_EQ(fs::hard_link_count(run_cwd / "hard.txt"), 1u);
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
