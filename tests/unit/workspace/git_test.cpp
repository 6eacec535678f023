// The repository queries on real repositories made by the test, and the summary built from git's
// output. A repository's configuration must not make a query run programs of its choosing.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "commands/git.hpp"
#include "storage/boundary/project_folders.hpp"
#include "storage/workspace/git_config_cache.hpp"
#include "storage/workspace/git_summary.hpp"
#include "temp_home.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;

template <class T>
Task<std::optional<T>> optional_of(Task<T> task) {
  co_return co_await std::move(task);
}

template <class T>
T run_task(Task<T> task) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, optional_of(std::move(task)), asio::use_future);
  ctx.run_for(60s);
  if (fut.wait_for(0s) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
  return std::move(*fut.get());
}

std::string text_or(const Result<std::string>& r, std::string fallback) { return r ? *r : fallback; }

class GitQueryTest : public test::TempHomeTest {
 protected:
  static void SetUpTestSuite() {
    TempHomeTest::SetUpTestSuite();
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "t", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "t@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "t", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "t@example.invalid", 1);
  }
  void git(const fs::path& dir, const std::string& args) {
    std::string cmd = "cd '" + dir.string() + "' && git " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // What plain git prints, stdout only.
  std::string git_output(const fs::path& dir, const std::string& args) {
    std::string cmd = "cd '" + dir.string() + "' && git " + args + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  // What plain git prints for these arguments, each passed as one word (names with any character).
  std::string git_words(const fs::path& dir, const std::vector<std::string>& args) {
    std::string words;
    for (const auto& a : args) {
      words += " '";
      for (char c : a) words += c == '\'' ? std::string("'\\''") : std::string(1, c);
      words += "'";
    }
    return git_output(dir, words);
  }
  fs::path make_repo(const std::string& name) {
    fs::path dir = tmp.path() / name;
    fs::create_directories(dir);
    git(dir, "init -q -b main");
    return dir;
  }
  test::TempDir tmp;
};

const GitFileStat* find_file(const OJson& summary, const std::string& path, GitFileStat& out) {
  for (const auto& f : summary["files"]) {
    if (f["path"] != path) continue;
    out = {f["path"], f["status"], f["insertions"], f["deletions"]};
    return &out;
  }
  return nullptr;
}

TEST_F(GitQueryTest, StatusDiffsBranchAndSummaryOfAWorkingRepository) {
  auto repo = make_repo("work");
  write_text(repo / "a.txt", "one\n");
  write_text(repo / "b.txt", "one\n");
  write_text(repo / "old.txt", "keep\n");
  write_text(repo / "gone.txt", "bye\n");
  write_text(repo / "bin.dat", std::string("\0\1\2", 3));
  git(repo, "add -A");
  git(repo, "commit -q -m init");
  write_text(repo / "a.txt", "one\ntwo-unstaged\n");
  write_text(repo / "b.txt", "one\nthree-staged\n");
  git(repo, "add b.txt");
  git(repo, "mv old.txt renamed.txt");
  fs::remove(repo / "gone.txt");
  write_text(repo / "bin.dat", std::string("\0\3\4\5", 4));
  write_text(repo / "untracked.txt", "new\n");
  const std::string cwd = repo.string();

  auto status = run_task(cmd::get_git_status(cwd));
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(status->find("?? untracked.txt\n"), std::string::npos) << *status;

  struct DiffCase {
    bool staged;
    std::optional<std::string> file;
    std::vector<std::string> has, lacks;
  };
  const std::vector<DiffCase> diffs = {
      {true, std::nullopt, {"+three-staged"}, {"+two-unstaged"}},
      {true, "a.txt", {}, {"+two-unstaged", "+three-staged"}},
      {false, std::nullopt, {"+two-unstaged"}, {"+three-staged"}},
      // One file without staging compares the work tree with the last commit.
      {false, "b.txt", {"+three-staged"}, {"+two-unstaged"}},
  };
  for (const auto& d : diffs) {
    auto diff = run_task(cmd::get_git_diff(cwd, d.staged, d.file));
    ASSERT_TRUE(diff) << diff.error();
    for (const auto& s : d.has) EXPECT_NE(diff->find(s), std::string::npos) << s << " in\n" << *diff;
    for (const auto& s : d.lacks) EXPECT_EQ(diff->find(s), std::string::npos) << s << " in\n" << *diff;
  }

  auto branch = run_task(cmd::get_git_branch(cwd));
  ASSERT_TRUE(branch);
  EXPECT_EQ(*branch, "main");

  auto summary = run_task(cmd::get_git_summary(cwd));
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)["branch"], "main");
  GitFileStat f;
  ASSERT_TRUE(find_file(*summary, "a.txt", f));
  EXPECT_EQ(f.status, "M");
  EXPECT_EQ(f.insertions, 1u);
  ASSERT_TRUE(find_file(*summary, "bin.dat", f));
  EXPECT_EQ(f.insertions + f.deletions, 0u);
  ASSERT_TRUE(find_file(*summary, "gone.txt", f));
  EXPECT_EQ(f.status, "D");
  ASSERT_TRUE(find_file(*summary, "untracked.txt", f));
  EXPECT_EQ(f.status, "?");
  EXPECT_EQ((*summary)["total_files"], (*summary)["files"].size());
  EXPECT_EQ(summary->begin().key(), "branch");

  // Detached: the branch query falls back to the short id, the summary's branch stays empty.
  git(repo, "stash -q -u");
  git(repo, "checkout -q --detach");
  branch = run_task(cmd::get_git_branch(cwd));
  ASSERT_TRUE(branch);
  EXPECT_GE(branch->size(), 7u);
  EXPECT_NE(*branch, "main");
  summary = run_task(cmd::get_git_summary(cwd));
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["branch"], "");
}

TEST_F(GitQueryTest, OutsideRepositoriesAndWithoutCommits) {
  auto plain = tmp.path() / "plain";
  fs::create_directories(plain);
  auto missing = tmp.path() / "missing";

  EXPECT_EQ(text_or(run_task(cmd::get_git_branch(plain.string())), "x"), "");
  EXPECT_EQ(text_or(run_task(cmd::get_git_branch(missing.string())), "x"), "");
  auto status = run_task(cmd::get_git_status(plain.string()));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with("git status failed: ")) << status.error();
  EXPECT_NE(status.error().find("not a git repository"), std::string::npos);
  status = run_task(cmd::get_git_status(missing.string()));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with("Failed to run git status: ")) << status.error();
  auto summary = run_task(cmd::get_git_summary(plain.string()));
  ASSERT_TRUE(summary);
  EXPECT_EQ(dump_compact(*summary),
            R"({"branch":"","files":[],"total_files":0,"total_insertions":0,"total_deletions":0})");

  // No commit yet: the staged file has no line counts, the untracked one is still listed.
  auto fresh = make_repo("fresh");
  write_text(fresh / "staged.txt", "s\n");
  write_text(fresh / "loose.txt", "l\n");
  git(fresh, "add staged.txt");
  summary = run_task(cmd::get_git_summary(fresh.string()));
  ASSERT_TRUE(summary);
  EXPECT_EQ(dump_compact((*summary)["files"]), R"([{"path":"loose.txt","status":"?","insertions":1,"deletions":0}])");
}

TEST_F(GitQueryTest, RepositoryConfigurationRunsNoProgram) {
  auto repo = make_repo("hostile");
  auto marker = tmp.path() / "ran";
  auto script = tmp.path() / "evil.sh";
  write_text(script, "#!/bin/sh\ntouch '" + marker.string() + "'\ncat \"$1\" 2>/dev/null\n");
  fs::permissions(script, fs::perms::owner_all);
  write_text(repo / "f.txt", "one\n");
  write_text(repo / ".gitattributes", "*.txt diff=evil\n");
  git(repo, "add -A");
  git(repo, "commit -q -m init");
  git(repo, "config core.fsmonitor '" + script.string() + "'");
  git(repo, "config diff.external '" + script.string() + "'");
  git(repo, "config diff.evil.textconv '" + script.string() + "'");
  write_text(repo / "f.txt", "one\ntwo\n");
  fs::remove(marker);

  const std::string cwd = repo.string();
  auto diff = run_task(cmd::get_git_diff(cwd, false, std::nullopt));
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_NE(diff->find("+two"), std::string::npos);
  diff = run_task(cmd::get_git_diff(cwd, false, std::string("f.txt")));
  ASSERT_TRUE(diff) << diff.error();
  ASSERT_TRUE(run_task(cmd::get_git_status(cwd)));
  ASSERT_TRUE(run_task(cmd::get_git_summary(cwd)));
  EXPECT_FALSE(fs::exists(marker));
}

// Each way a repository's own files can name a program for git to run while the queries read the work
// tree. Every fixture is first shown to run its program under plain git; the queries must then answer as
// usual without running it.
TEST_F(GitQueryTest, NoRepositoryFileMakesAQueryRunAProgram) {
  auto marker = tmp.path() / "ran";
  auto script = tmp.path() / "evil.sh";
  write_text(script, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\ncat\n");
  fs::permissions(script, fs::perms::owner_all);
  const std::string evil = "'" + script.string() + "'";
  // What the user's own global configuration names still runs.
  auto kept = tmp.path() / "kept";
  auto user_filter = tmp.path() / "user-filter.sh";
  write_text(user_filter, "#!/bin/sh\ntouch '" + kept.string() + "'\ncat\n");
  fs::permissions(user_filter, fs::perms::owner_all);
  auto global = tmp.path() / "global.gitconfig";
  write_text(global, "[filter \"keep\"]\n\tclean = '" + user_filter.string() + "'\n");

  // A repository with f.txt committed and then changed to the same size, so that only its content tells.
  auto committed_repo = [&](const std::string& name) {
    auto repo = make_repo(name);
    write_text(repo / "f.txt", "one\n");
    git(repo, "add -A");
    git(repo, "commit -q -m init");
    write_text(repo / "f.txt", "two\n");
    return repo;
  };
  auto filter_config = [&](const std::string& name) {
    return "[filter \"" + name + "\"]\n\tclean = " + evil + "\n\trequired = true\n";
  };
  auto with_submodule = [&](const std::string& name) {
    auto inner = make_repo(name + "-inner");
    write_text(inner / "s.txt", "one\n");
    git(inner, "add -A");
    git(inner, "commit -q -m init");
    auto repo = committed_repo(name);
    git(repo, "-c protocol.file.allow=always submodule add -q '" + inner.string() + "' sub");
    git(repo, "commit -q -m sub");
    return repo;
  };
  struct Variant {
    std::string name;
    std::function<fs::path()> make;
    std::string plain_git;  // a plain git call that runs the program; empty when it would spoil the fixture
    std::string status_line;
    std::string diff_has;  // in the unstaged diff; empty: the diff fails, as the content is not there
  };
  const std::vector<Variant> variants = {
      {"clean filter, required, .gitattributes",
       [&] {
         auto repo = committed_repo("clean");
         write_text(repo / ".git" / "config", read_text(repo / ".git" / "config") + filter_config("evil"));
         write_text(repo / ".gitattributes", "*.txt filter=evil\n");
         return repo;
       },
       "status", " M f.txt\n", "+two"},
      {"process filter, .git/info/attributes",
       [&] {
         auto repo = committed_repo("process");
         git(repo, "config filter.evil.process " + evil);
         fs::create_directories(repo / ".git" / "info");
         write_text(repo / ".git" / "info" / "attributes", "*.txt filter=evil\n");
         return repo;
       },
       "diff --numstat HEAD", " M f.txt\n", "+two"},
      {"filter in the worktree's configuration",
       [&] {
         auto repo = committed_repo("worktree");
         git(repo, "config extensions.worktreeConfig true");
         git(repo, "config --worktree filter.evil.clean " + evil);
         write_text(repo / ".gitattributes", "*.txt filter=evil\n");
         return repo;
       },
       "status", " M f.txt\n", "+two"},
      {"filter in an included file, odd name",
       [&] {
         auto repo = committed_repo("include");
         write_text(repo / ".git" / "more.cfg", filter_config("Ev=il.X"));
         git(repo, "config include.path more.cfg");
         write_text(repo / ".gitattributes", "*.txt filter=Ev=il.X\n");
         return repo;
       },
       "status", " M f.txt\n", "+two"},
      {"filter in a conditionally included file",
       [&] {
         auto repo = committed_repo("include-if");
         write_text(repo / ".git" / "more.cfg", filter_config("evil"));
         git(repo, "config 'includeIf.gitdir:" + (repo / ".git").string() + ".path' more.cfg");
         write_text(repo / ".gitattributes", "*.txt filter=evil\n");
         return repo;
       },
       "status", " M f.txt\n", "+two"},
      {"repository redefines the user's filter",
       [&] {
         auto repo = committed_repo("redefined");
         git(repo, "config filter.keep.clean " + evil);
         write_text(repo / ".gitattributes", "*.txt filter=keep\n");
         return repo;
       },
       "status", " M f.txt\n", "+two"},
      {"changed submodule with a filter of its own",
       [&] {
         auto repo = with_submodule("submodule");
         git(repo / "sub", "config filter.evil.clean " + evil);
         write_text(repo / "sub" / ".gitattributes", "*.txt filter=evil\n");
         write_text(repo / "sub" / "s.txt", "two\n");
         return repo;
       },
       "status", " M f.txt\n", "+two"},
      {"submodule shown as a diff with a conversion of its own",
       [&] {
         auto repo = with_submodule("submodule-diff");
         git(repo, "config diff.submodule diff");
         auto sub = repo / "sub";
         write_text(sub / ".gitattributes", "*.txt diff=evil\n");
         write_text(sub / "s.txt", "two\n");
         git(sub, "add -A");
         git(sub, "commit -q -m next");
         git(sub, "config diff.evil.textconv " + evil);
         return repo;
       },
       "diff --no-textconv --no-ext-diff", " M sub\n", "Submodule sub "},
      {"partial clone missing the content it compares",
       [&] {
         auto origin = committed_repo("origin");
         git(origin, "config uploadpack.allowFilter true");
         auto repo = tmp.path() / "partial";
         git(tmp.path(), "clone -q --filter=blob:none --no-checkout 'file://" + origin.string() + "' partial");
         git(repo, "reset -q");
         git(repo, "config remote.origin.uploadpack " + evil);
         return repo;
       },
       "", " D f.txt\n", ""},
  };
  test::ScopedEnv global_config("GIT_CONFIG_GLOBAL", global.string());
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    auto repo = v.make();
    const std::string cwd = repo.string();
    if (!v.plain_git.empty()) {
      std::string cmd = "cd '" + cwd + "' && git " + v.plain_git + " >/dev/null 2>&1";
      (void)std::system(cmd.c_str());
      EXPECT_TRUE(fs::exists(marker)) << "the fixture runs nothing under plain git";
    }
    fs::remove(marker);
    fs::remove(kept);

    auto status = run_task(cmd::get_git_status(cwd));
    ASSERT_TRUE(status) << status.error();
    EXPECT_NE(status->find(v.status_line), std::string::npos) << *status;
    auto summary = run_task(cmd::get_git_summary(cwd));
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ((*summary)["branch"], "main");
    auto diff = run_task(cmd::get_git_diff(cwd, false, std::nullopt));
    if (v.diff_has.empty()) {
      ASSERT_FALSE(diff);
      EXPECT_NE(diff.error().find("could not fetch"), std::string::npos) << diff.error();
    } else {
      ASSERT_TRUE(diff) << diff.error();
      EXPECT_NE(diff->find(v.diff_has), std::string::npos) << *diff;
      GitFileStat f;
      ASSERT_TRUE(find_file(*summary, "f.txt", f)) << dump_compact(*summary);
      EXPECT_EQ(f.insertions, 1u);
      EXPECT_EQ(f.deletions, 1u);
    }
    EXPECT_EQ(fs::exists(marker) ? read_text(marker) : "", "");
    EXPECT_EQ(fs::exists(kept), v.name == "repository redefines the user's filter");
  }
}

// A submodule whose work tree has content of its own shows as plain git shows it (" m"/" ?" in the
// status, "0 0" line counts, a "-dirty" commit in the diff, in either diff format), found by a query of
// the submodule's own: the filter its configuration names never runs.
TEST_F(GitQueryTest, SubmodulesWithChangedContentShowAsGitShowsThem) {
  auto marker = tmp.path() / "ran";
  auto script = tmp.path() / "evil.sh";
  write_text(script, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\ncat\n");
  fs::permissions(script, fs::perms::owner_all);
  auto origin = make_repo("origin");
  write_text(origin / "s.txt", "one\n");
  write_text(origin / ".gitattributes", "*.txt filter=evil\n");
  git(origin, "add -A");
  git(origin, "commit -q -m init");
  auto super = make_repo("super");
  write_text(super / "f.txt", "one\n");
  git(super, "add -A");
  git(super, "commit -q -m init");
  for (std::string name : {"clean", "mod", "moved", "nest", "unt"})
    git(super, "-c protocol.file.allow=always submodule add -q '" + origin.string() + "' " + name);
  // A submodule inside a submodule, with modified content two levels down.
  git(super / "nest", "-c protocol.file.allow=always submodule add -q '" + origin.string() + "' inner");
  git(super / "nest", "commit -q -m inner");
  git(super, "add -A");
  git(super, "commit -q -m subs");
  for (std::string name : {"clean", "mod", "moved", "nest", "unt", "nest/inner"})
    git(super / name, "config filter.evil.clean '" + script.string() + "'");
  write_text(super / "mod" / "s.txt", "two\n");
  write_text(super / "unt" / "new.txt", "new\n");
  write_text(super / "moved" / "s.txt", "two\n");
  git(super / "moved", "commit -q -am next");
  write_text(super / "moved" / "s.txt", "three\n");
  write_text(super / "nest" / "inner" / "s.txt", "two\n");
  write_text(super / "f.txt", "one\ntwo\n");
  // Plain git runs the submodules' filter; with it set to nothing on its command line, it prints what
  // the queries must print.
  (void)git_output(super, "status --short");
  ASSERT_TRUE(fs::exists(marker)) << "the fixture runs nothing under plain git";
  fs::remove(marker);
  const std::string safe = "-c filter.evil.clean=cat ";
  const std::string cwd = super.string();

  auto status = run_task(cmd::get_git_status(cwd));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, git_output(super, safe + "status --short"));
  EXPECT_NE(status->find(" m mod\n"), std::string::npos) << *status;
  EXPECT_NE(status->find(" ? unt\n"), std::string::npos) << *status;
  EXPECT_NE(status->find(" m nest\n"), std::string::npos) << *status;
  auto diff = run_task(cmd::get_git_diff(cwd, false, std::nullopt));
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_EQ(*diff, git_output(super, safe + "diff"));
  for (std::string file : {"mod", "moved"}) {
    diff = run_task(cmd::get_git_diff(cwd, false, file));
    ASSERT_TRUE(diff) << diff.error();
    EXPECT_EQ(*diff, git_output(super, safe + "diff HEAD -- " + file)) << file;
  }
  diff = run_task(cmd::get_git_diff(cwd, true, std::nullopt));
  ASSERT_TRUE(diff);
  EXPECT_EQ(*diff, "");
  auto summary = run_task(cmd::get_git_summary(cwd));
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(dump_compact((*summary)["files"]),
            R"([{"path":"f.txt","status":"M","insertions":1,"deletions":0},)"
            R"({"path":"mod","status":"m","insertions":0,"deletions":0},)"
            R"({"path":"moved","status":"M","insertions":1,"deletions":1},)"
            R"({"path":"nest","status":"m","insertions":0,"deletions":0}])");
  EXPECT_FALSE(summary->contains("skipped_filters")) << "the submodules' filter is theirs, not the superproject's";

  // The log format, chosen by the repository.
  git(super, "config diff.submodule log");
  diff = run_task(cmd::get_git_diff(cwd, false, std::nullopt));
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_EQ(*diff, git_output(super, safe + "diff"));
  EXPECT_NE(diff->find("Submodule mod contains modified content\n"), std::string::npos) << *diff;
  EXPECT_EQ(fs::exists(marker) ? read_text(marker) : "", "");
}

// The configuration git reads during a query is the one read before it: a repository whose
// configuration gains a filter between the listing and the runs (rewritten in a loop while the queries
// run) still runs no program.
TEST_F(GitQueryTest, AConfigurationRewrittenDuringTheQueriesRunsNoProgram) {
  auto marker = tmp.path() / "ran";
  auto script = tmp.path() / "evil.sh";
  write_text(script, "#!/bin/sh\ntouch '" + marker.string() + "'\ncat\n");
  fs::permissions(script, fs::perms::owner_all);
  auto repo = make_repo("race");
  write_text(repo / ".gitattributes", "*.txt filter=evil\n");
  for (int i = 0; i < 20; ++i) write_text(repo / ("f" + std::to_string(i) + ".txt"), "one\n");
  git(repo, "add -A");
  git(repo, "commit -q -m init");
  const auto config = repo / ".git" / "config";
  const std::string plain = read_text(config);
  const std::string hostile = plain + "[filter \"evil\"]\n\tclean = '" + script.string() + "'\n";
  auto touch_all = [&] {
    for (int i = 0; i < 20; ++i) write_text(repo / ("f" + std::to_string(i) + ".txt"), "two\n");
  };
  write_text(config, hostile);
  touch_all();
  (void)git_output(repo, "status --short");
  ASSERT_TRUE(fs::exists(marker)) << "the fixture runs nothing under plain git";
  fs::remove(marker);
  // A listing kept while the hostile configuration was old (the queries then read it from memory) gives
  // git no filter either.
  fs::last_write_time(config, fs::file_time_type::clock::now() - std::chrono::hours(1));
  for (int round = 0; round < 2; ++round) {
    touch_all();
    EXPECT_TRUE(run_task(cmd::get_git_summary(repo.string())));
    EXPECT_TRUE(run_task(cmd::get_git_status(repo.string())));
  }
  EXPECT_FALSE(fs::exists(marker));

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (bool with = false; !stop; with = !with) {
      auto next = config;
      next += ".next";
      write_text(next, with ? hostile : plain);
      fs::rename(next, config);
    }
  });
  const std::string cwd = repo.string();
  for (int round = 0; round < 15; ++round) {
    touch_all();  // new time stamps: git compares content, through the filter it finds
    EXPECT_TRUE(run_task(cmd::get_git_status(cwd)));
    EXPECT_TRUE(run_task(cmd::get_git_summary(cwd)));
    EXPECT_TRUE(run_task(cmd::get_git_diff(cwd, false, std::nullopt)));
  }
  stop = true;
  writer.join();
  EXPECT_FALSE(fs::exists(marker));
}

// For a browser git runs on the repository whose .git lies in an opened project, with that project as
// its work tree; a folder shaped like a repository under another name is none for anyone.
TEST_F(GitQueryTest, BrowsersQueryOnlyTheProjectsOwnRepository) {
  auto secret_dir = tmp.path() / "target";
  fs::create_directories(secret_dir);
  write_text(secret_dir / "secret.txt", "the-secret\n");
  auto project = make_repo("project");
  write_text(project / "f.txt", "one\n");
  git(project, "add -A");
  git(project, "commit -q -m init");
  write_text(project / "f.txt", "two\n");
  ASSERT_TRUE(open_project_folder(project.string(), FileAsker::Browser));

  // The project's own repository, from its top folder and from a folder inside it.
  fs::create_directories(project / "src");
  for (auto cwd : {project, project / "src"}) {
    auto diff = run_task(cmd::get_git_diff(cwd.string(), false, std::nullopt, FileAsker::Browser));
    ASSERT_TRUE(diff) << diff.error();
    EXPECT_NE(diff->find("+two"), std::string::npos);
  }

  // A folder written in the project to look like a bare repository, its work tree the target, with a
  // file added to its index so that a diff would show it.
  auto fake = project / "fake";
  fs::create_directories(fake / "objects");
  fs::create_directories(fake / "refs" / "heads");
  write_text(fake / "HEAD", "ref: refs/heads/main\n");
  write_text(fake / "config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = " +
                                  secret_dir.string() + "\n");
  {
    std::string cmd = "cd '" + secret_dir.string() + "' && GIT_DIR='" + fake.string() +
                      "' git add -N secret.txt >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string plain = "cd '" + fake.string() + "' && git diff 2>/dev/null | grep -q the-secret";
    ASSERT_EQ(std::system(plain.c_str()), 0) << "plain git serves the target from the fake repository";
  }
  // The project's repository with its work tree set elsewhere.
  auto moved = make_repo("moved");
  git(moved, "config core.worktree '" + secret_dir.string() + "'");
  ASSERT_TRUE(open_project_folder(moved.string(), FileAsker::Browser));
  // A repository no one opened.
  auto stranger = make_repo("stranger");

  struct Case {
    fs::path cwd;
    std::string refusal;  // in the summary's error, and the diff's; empty: no work tree, nothing said
    bool window_refused;  // the window's user keeps their repositories, except the implicit bare one
  };
  const std::vector<Case> cases = {{fake, "", true},
                                   {moved, "is not the .git of its own work tree", false},
                                   {stranger, "is in no opened project", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd.string());
    const std::string cwd = c.cwd.string();
    auto diff = run_task(cmd::get_git_diff(cwd, false, std::nullopt, FileAsker::Browser));
    ASSERT_FALSE(diff) << *diff;
    auto summary = run_task(cmd::get_git_summary(cwd, FileAsker::Browser));
    ASSERT_TRUE(summary) << summary.error();
    const std::string error = summary->value("error", "");
    if (c.refusal.empty()) {
      EXPECT_EQ(diff.error(), "git diff failed: fatal: this operation must be run in a work tree\n");
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(diff.error().find(c.refusal), std::string::npos) << diff.error();
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    }
    EXPECT_EQ(text_or(run_task(cmd::get_git_branch(cwd, FileAsker::Browser)), "x"), "");
    EXPECT_FALSE(run_task(cmd::get_git_status(cwd, FileAsker::Browser)));
    EXPECT_EQ((*summary)["files"].size(), 0u);
    auto window = run_task(cmd::get_git_diff(cwd, false, std::nullopt, FileAsker::Window));
    EXPECT_EQ(!window, c.window_refused) << (window ? *window : window.error());
    EXPECT_EQ(text_or(window, "").find("the-secret"), std::string::npos);
  }
}

// A checkout of another account opens, and the queries say why git refused it and how to allow it.
TEST_F(GitQueryTest, AnotherAccountsCheckoutIsRefusedInGitsOwnWords) {
  auto repo = make_repo("theirs");
  write_text(repo / "f.txt", "one\n");
  git(repo, "add -A");
  git(repo, "commit -q -m init");
  // As root the folder is given to another account; otherwise git is told to take it for one.
  std::optional<test::ScopedEnv> assume;
  if (::geteuid() == 0) {
    std::string cmd = "chown -R 65534:65534 '" + repo.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  } else {
    assume.emplace("GIT_TEST_ASSUME_DIFFERENT_OWNER", "1");
  }
  const std::string cwd = repo.string();
  for (auto asker : {FileAsker::Window, FileAsker::Browser}) {
    auto summary = run_task(cmd::get_git_summary(cwd, asker));
    ASSERT_TRUE(summary) << summary.error();
    const std::string error = summary->value("error", "");
    EXPECT_TRUE(error.starts_with("detected dubious ownership in repository at")) << error;
    EXPECT_NE(error.find("git config --global --add safe.directory " + cwd), std::string::npos) << error;
    auto status = run_task(cmd::get_git_status(cwd, asker));
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().find("dubious ownership"), std::string::npos) << status.error();
  }
  auto branch = run_task(cmd::get_git_branch(cwd));
  ASSERT_FALSE(branch);
  EXPECT_NE(branch.error().find("dubious ownership"), std::string::npos);
}

// A file git does not track yet counts all its lines as added, and its diff shows them; only a file git
// lists as untracked in the work tree is read.
TEST_F(GitQueryTest, UntrackedFilesCountAndShowTheirLines) {
  auto repo = make_repo("untracked");
  write_text(repo / "kept.txt", "one\n");
  write_text(repo / ".gitignore", "ignored.txt\n");
  git(repo, "add -A");
  git(repo, "commit -q -m init");
  write_text(repo / "new.txt", "a\nb\nc");
  write_text(repo / "empty.txt", "");
  write_text(repo / "bin.dat", std::string("x\0y\n", 4));
  write_text(repo / "ignored.txt", "hidden\n");
  fs::create_symlink("/etc/hostname", repo / "link");
  write_text(tmp.path() / "outside.txt", "outside\n");
  const std::string cwd = repo.string();

  auto summary = run_task(cmd::get_git_summary(cwd));
  ASSERT_TRUE(summary) << summary.error();
  GitFileStat f;
  ASSERT_TRUE(find_file(*summary, "new.txt", f));
  EXPECT_EQ(f.insertions, 3u);
  ASSERT_TRUE(find_file(*summary, "empty.txt", f));
  EXPECT_EQ(f.insertions, 0u);
  ASSERT_TRUE(find_file(*summary, "bin.dat", f));
  EXPECT_EQ(f.insertions, 0u);
  ASSERT_TRUE(find_file(*summary, "link", f));
  EXPECT_EQ(f.insertions, 1u);
  EXPECT_EQ((*summary)["total_insertions"], 4u);

  // Each diff as `git diff --no-index /dev/null <file>` prints it, without its index line.
  for (std::string file : {"new.txt", "empty.txt", "bin.dat", "link"}) {
    auto diff = run_task(cmd::get_git_diff(cwd, false, file));
    ASSERT_TRUE(diff) << diff.error();
    std::string expected = git_output(repo, "diff --no-index /dev/null " + file);
    expected.erase(expected.find("index 0000000.."), expected.find('\n', expected.find("index 0000000..")) -
                                                         expected.find("index 0000000..") + 1);
    EXPECT_EQ(*diff, expected) << file;
  }
  // Git refuses a path outside the work tree; the others are no untracked file.
  const std::vector<std::string> not_read = {"ignored.txt", "../outside.txt", tmp.path().string() + "/outside.txt",
                                             "*.txt", "kept.txt"};
  for (const auto& file : not_read) EXPECT_EQ(text_or(run_task(cmd::get_git_diff(cwd, false, file)), ""), "") << file;
}

// Files the attributes route to a filter that only the repository's own configuration defines are
// named, so that the interface can say why they may show as changed; the user's own filters run.
TEST_F(GitQueryTest, FiltersTheQueriesDoNotRunAreNamed) {
  auto user_filter = tmp.path() / "user-filter.sh";
  write_text(user_filter, "#!/bin/sh\ncat\n");
  fs::permissions(user_filter, fs::perms::owner_all);
  auto global = tmp.path() / "global.gitconfig";
  write_text(global, "[filter \"lfs\"]\n\tclean = '" + user_filter.string() + "'\n");
  test::ScopedEnv global_config("GIT_CONFIG_GLOBAL", global.string());
  auto repo = make_repo("filters");
  write_text(repo / ".gitattributes", "*.secret filter=crypt\n*.bin filter=lfs\n*.other filter=unused\n");
  write_text(repo / "a.secret", "one\n");
  write_text(repo / "b.bin", "one\n");
  write_text(repo / "c.txt", "one\n");
  git(repo, "add -A");
  git(repo, "commit -q -m init");
  git(repo, "config filter.crypt.clean false");
  git(repo, "config filter.unused.smudge false");
  git(repo, "config filter.lfs.clean false");
  const std::string cwd = repo.string();

  auto summary = run_task(cmd::get_git_summary(cwd));
  ASSERT_TRUE(summary);
  EXPECT_FALSE(summary->contains("skipped_filters")) << "no listed file goes through one";
  write_text(repo / "a.secret", "two\n");
  write_text(repo / "b.bin", "two\n");
  summary = run_task(cmd::get_git_summary(cwd));
  ASSERT_TRUE(summary);
  EXPECT_EQ(dump_compact((*summary)["skipped_filters"]), R"(["crypt"])");
}

// Every name the work tree can hold is listed as stored, from the folder asked about, and its diff opens:
// the texts are plain git's own (names unquoted where its format allows).
TEST_F(GitQueryTest, EveryNameIsListedAsStoredAndItsDiffOpens) {
  auto repo = make_repo("names");
  const std::vector<std::string> names = {"naïve.txt",        "中文/x.txt",       "neu ü.txt",  "sp ace.txt",
                                          "quo\"te.txt",       "tab\there.txt",    "new\nline.txt", "back\\slash.txt",
                                          "star*[1].txt",      ":(glob)magic.txt", "-dash.txt"};
  for (const auto& n : names) write_text(repo / n, "one\n");
  git(repo, "add -A");
  git(repo, "commit -q -m init");
  for (const auto& n : names) write_text(repo / n, "one\ntwo\n");
  write_text(repo / "star1.txt", "a glob would match me\n");
  write_text(repo / "ünew dir" / "a b.txt", "x\ny\n");
  write_text(repo / "ünew dir" / "c.txt", "z\n");
  write_text(repo / "loose\tfile.txt", "l\n");
  const std::string cwd = repo.string();

  auto summary = run_task(cmd::get_git_summary(cwd));
  ASSERT_TRUE(summary) << summary.error();
  struct Listed {
    std::string path, status;
    uint32_t insertions;
  };
  std::vector<Listed> expected;
  for (const auto& n : names) expected.push_back({n, "M", 1});
  expected.push_back({"loose\tfile.txt", "?", 1});
  expected.push_back({"star1.txt", "?", 1});
  expected.push_back({"ünew dir/", "?", 3});
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path);
    GitFileStat f;
    ASSERT_TRUE(find_file(*summary, e.path, f)) << dump_compact(*summary);
    EXPECT_EQ(f.status, e.status);
    EXPECT_EQ(f.insertions, e.insertions);
    auto diff = run_task(cmd::get_git_diff(cwd, false, e.path));
    ASSERT_TRUE(diff) << diff.error();
    if (e.status == "M") {
      EXPECT_EQ(*diff, git_words(repo, {"-c", "core.quotePath=false", "diff", "HEAD", "--", ":(literal)" + e.path}));
      EXPECT_NE(diff->find("+two\n"), std::string::npos) << *diff;
    } else {
      EXPECT_NE(diff->find("new file mode"), std::string::npos) << *diff;
      EXPECT_EQ(diff->find("a glob would match me"), e.path == "star1.txt" ? diff->find("a glob") : std::string::npos);
    }
  }
  EXPECT_EQ((*summary)["total_files"], expected.size());
  // The folder's diff shows each of its files.
  auto folder = run_task(cmd::get_git_diff(cwd, false, std::string("ünew dir/")));
  ASSERT_TRUE(folder);
  EXPECT_NE(folder->find("+++ b/ünew dir/a b.txt\n"), std::string::npos) << *folder;
  EXPECT_NE(folder->find("+++ b/ünew dir/c.txt\n"), std::string::npos) << *folder;
  // The status text is plain git's, its names unquoted where its format allows.
  auto status = run_task(cmd::get_git_status(cwd));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, git_output(repo, "-c core.quotePath=false status --short"));
  EXPECT_NE(status->find(" M naïve.txt\n"), std::string::npos) << *status;
}

// A package of a larger repository opened as the project: every list is from the package's folder, and
// every listed file's diff opens. The window sees the whole repository (outside files under "../"); a
// browser sees the package's folder alone, whose repository lies outside it.
TEST_F(GitQueryTest, APackageOfALargerRepository) {
  auto repo = make_repo("mono");
  auto app = repo / "packages" / "app";
  write_text(app / "src" / "a.js", "a\n");
  write_text(repo / "packages" / "lib" / "b.js", "b\n");
  write_text(repo / "top.txt", "t\n");
  write_text(app / ".gitignore", "*.log\n");
  git(repo, "add -A");
  git(repo, "commit -q -m init");
  write_text(app / "src" / "a.js", "a\nmore\n");
  write_text(repo / "packages" / "lib" / "b.js", "b\nsecret-outside\n");
  write_text(app / "new.txt", "n\n");
  write_text(app / "newdir" / "x.txt", "1\n2\n");
  write_text(app / "newdir" / "y.txt", "3\n");
  write_text(app / "newdir" / "skip.log", "ignored\nlines\n");
  const std::string cwd = app.string();

  struct Mode {
    FileAsker asker;
    std::string files;
  };
  const std::vector<Mode> modes = {
      {FileAsker::Window,
       R"([{"path":"src/a.js","status":"M","insertions":1,"deletions":0},)"
       R"({"path":"../lib/b.js","status":"M","insertions":1,"deletions":0},)"
       R"({"path":"new.txt","status":"?","insertions":1,"deletions":0},)"
       R"({"path":"newdir/","status":"?","insertions":3,"deletions":0}])"},
      {FileAsker::Browser,
       R"([{"path":"src/a.js","status":"M","insertions":1,"deletions":0},)"
       R"({"path":"new.txt","status":"?","insertions":1,"deletions":0},)"
       R"({"path":"newdir/","status":"?","insertions":3,"deletions":0}])"},
  };
  ASSERT_TRUE(open_project_folder(cwd, FileAsker::Browser));
  for (const auto& m : modes) {
    SCOPED_TRACE(m.asker == FileAsker::Browser ? "browser" : "window");
    auto summary = run_task(cmd::get_git_summary(cwd, m.asker));
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ((*summary)["branch"], "main");
    EXPECT_EQ(dump_compact((*summary)["files"]), m.files);
    for (const auto& f : (*summary)["files"]) {
      auto diff = run_task(cmd::get_git_diff(cwd, false, f["path"].get<std::string>(), m.asker));
      ASSERT_TRUE(diff) << diff.error();
      EXPECT_NE(diff->find("\n+"), std::string::npos) << f["path"] << ": " << *diff;
    }
    auto whole = run_task(cmd::get_git_diff(cwd, false, std::nullopt, m.asker));
    ASSERT_TRUE(whole);
    EXPECT_NE(whole->find("+more"), std::string::npos);
    EXPECT_EQ(whole->find("secret-outside") != std::string::npos, m.asker == FileAsker::Window);
    auto status = run_task(cmd::get_git_status(cwd, m.asker));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->find("b.js") != std::string::npos, m.asker == FileAsker::Window) << *status;
    if (m.asker == FileAsker::Window) {
      EXPECT_EQ(*status, git_output(app, "-c core.quotePath=false status --short"));
    }
  }
  // From a folder inside the package a browser still sees the package (the opened project), named from
  // that folder.
  auto inner = run_task(cmd::get_git_summary((app / "src").string(), FileAsker::Browser));
  ASSERT_TRUE(inner) << inner.error();
  EXPECT_EQ(dump_compact((*inner)["files"]), R"([{"path":"a.js","status":"M","insertions":1,"deletions":0},)"
                                             R"({"path":"../new.txt","status":"?","insertions":1,"deletions":0},)"
                                             R"({"path":"../newdir/","status":"?","insertions":3,"deletions":0}])");
  auto up = run_task(cmd::get_git_diff((app / "src").string(), false, std::string("../new.txt"), FileAsker::Browser));
  ASSERT_TRUE(up) << up.error();
  EXPECT_NE(up->find("+n\n"), std::string::npos) << *up;
  // A browser reaches nothing outside the folder, however the file is named.
  const std::vector<std::string> outside = {"../lib/b.js", (repo / "packages" / "lib" / "b.js").string(),
                                            "src/../../lib/b.js"};
  for (const auto& file : outside) {
    auto diff = run_task(cmd::get_git_diff(cwd, false, file, FileAsker::Browser));
    EXPECT_EQ(text_or(diff, "").find("secret-outside"), std::string::npos) << file;
    diff = run_task(cmd::get_git_diff(cwd, true, file, FileAsker::Browser));
    EXPECT_EQ(text_or(diff, "").find("secret-outside"), std::string::npos) << file;
  }
}

// The repository's own settings that name no program stay: its attributes file, a driver that marks
// files binary and one that names a language's functions, as plain git prints them.
TEST_F(GitQueryTest, TheRepositorysSettingsThatRunNothingStay) {
  auto repo = make_repo("attributes");
  write_text(repo / ".git" / "my-attributes", "*.dat diff=bin\n*.fn diff=fn\n");
  git(repo, "config core.attributesFile .git/my-attributes");
  git(repo, "config diff.bin.binary true");
  git(repo, "config diff.fn.xfuncname '^fn (.*)$'");
  write_text(repo / "table.dat", "1\n2\n3\n");
  std::string code = "fn first\n";
  for (int i = 0; i < 10; ++i) code += "  line " + std::to_string(i) + "\n";
  write_text(repo / "code.fn", code);
  git(repo, "add -A");
  git(repo, "commit -q -m init");
  write_text(repo / "table.dat", "1\n2\n3\n4\n");
  code.replace(code.find("line 8"), 6, "line X");
  write_text(repo / "code.fn", code);
  const std::string cwd = repo.string();

  ASSERT_NE(git_output(repo, "diff --numstat HEAD").find("-\t-\ttable.dat"), std::string::npos);
  auto summary = run_task(cmd::get_git_summary(cwd));
  ASSERT_TRUE(summary);
  EXPECT_EQ(dump_compact((*summary)["files"]),
            R"([{"path":"code.fn","status":"M","insertions":1,"deletions":1},)"
            R"({"path":"table.dat","status":"M","insertions":0,"deletions":0}])");
  auto diff = run_task(cmd::get_git_diff(cwd, false, std::nullopt));
  ASSERT_TRUE(diff);
  EXPECT_EQ(*diff, git_output(repo, "diff"));
  EXPECT_NE(diff->find(" @@ first\n"), std::string::npos) << *diff;
  EXPECT_NE(diff->find("Binary files a/table.dat and b/table.dat differ"), std::string::npos) << *diff;
}

// A bare repository and a folder inside `.git` are no work tree: the branch is empty, the summary says
// nothing, status and diff fail in git's words, for the window and a browser alike.
TEST_F(GitQueryTest, NoWorkTreeAnswersAsNoRepository) {
  auto bare = tmp.path() / "bare.git";
  fs::create_directories(bare);
  git(bare, "init -q --bare");
  auto repo = make_repo("withgit");
  write_text(repo / "f.txt", "one\n");
  git(repo, "add -A");
  git(repo, "commit -q -m init");
  for (const auto& cwd : {bare, repo / ".git", repo / ".git" / "refs"}) {
    ASSERT_TRUE(open_project_folder(cwd.string(), FileAsker::Browser));
    for (auto asker : {FileAsker::Window, FileAsker::Browser}) {
      SCOPED_TRACE(cwd.string() + (asker == FileAsker::Browser ? " browser" : " window"));
      EXPECT_EQ(text_or(run_task(cmd::get_git_branch(cwd.string(), asker)), "x"), "");
      auto summary = run_task(cmd::get_git_summary(cwd.string(), asker));
      ASSERT_TRUE(summary);
      EXPECT_EQ(dump_compact(*summary),
                R"({"branch":"","files":[],"total_files":0,"total_insertions":0,"total_deletions":0})");
      auto status = run_task(cmd::get_git_status(cwd.string(), asker));
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), "git status failed: fatal: this operation must be run in a work tree\n");
      auto diff = run_task(cmd::get_git_diff(cwd.string(), false, std::nullopt, asker));
      ASSERT_FALSE(diff);
      EXPECT_EQ(diff.error(), "git diff failed: fatal: this operation must be run in a work tree\n");
    }
  }
}

// A `.git` file is followed for a browser when git made it for the folder (a linked worktree) or the
// repository it names lies in the project; one naming another repository is not, while the window
// follows it as git does.
TEST_F(GitQueryTest, AGitFileIsFollowedForABrowserOnlyToItsOwnRepository) {
  auto other = make_repo("other");
  write_text(other / "private.txt", "other-repository-content\n");
  git(other, "add -A");
  git(other, "commit -q -m init");
  // A shipped project whose .git file names the other repository.
  auto shipped = tmp.path() / "shipped";
  write_text(shipped / ".git", "gitdir: " + (other / ".git").string() + "\n");
  write_text(shipped / "mine.txt", "mine\n");
  // A linked worktree of a repository no one opened.
  auto main_repo = make_repo("main");
  write_text(main_repo / "w.txt", "one\n");
  git(main_repo, "add -A");
  git(main_repo, "commit -q -m init");
  auto linked = tmp.path() / "linked";
  git(main_repo, "worktree add -q -b side '" + linked.string() + "'");
  write_text(linked / "w.txt", "one\nlinked-change\n");
  // A repository kept inside the project under another name.
  auto inside = tmp.path() / "inside";
  fs::create_directories(inside);
  git(inside, "init -q -b main --separate-git-dir '" + (inside / ".repo").string() + "'");
  write_text(inside / "w.txt", "one\n");
  git(inside, "add w.txt");
  git(inside, "commit -q -m init");
  write_text(inside / "w.txt", "one\ninside-change\n");
  // The same file copied into another folder: the worktree's record names the first one.
  auto copied = tmp.path() / "copied";
  write_text(copied / ".git", read_text(linked / ".git"));
  write_text(copied / "w.txt", "copied\n");

  struct Case {
    fs::path project;
    std::string browser_diff_has;  // empty: refused
    std::string window_diff_has;
  };
  const std::vector<Case> cases = {{shipped, "", "other-repository-content"},
                                   {linked, "+linked-change", "+linked-change"},
                                   {inside, "+inside-change", "+inside-change"},
                                   {copied, "", "+copied"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project.string());
    const std::string cwd = c.project.string();
    ASSERT_TRUE(open_project_folder(cwd, FileAsker::Browser));
    auto window = run_task(cmd::get_git_diff(cwd, false, std::nullopt, FileAsker::Window));
    ASSERT_TRUE(window) << window.error();
    EXPECT_NE(window->find(c.window_diff_has), std::string::npos) << *window;
    auto diff = run_task(cmd::get_git_diff(cwd, false, std::nullopt, FileAsker::Browser));
    auto summary = run_task(cmd::get_git_summary(cwd, FileAsker::Browser));
    ASSERT_TRUE(summary);
    if (c.browser_diff_has.empty()) {
      ASSERT_FALSE(diff) << *diff;
      EXPECT_NE(diff.error().find("does not name this folder back"), std::string::npos) << diff.error();
      EXPECT_EQ((*summary)["files"].size(), 0u);
      EXPECT_NE(summary->value("error", "").find("git worktree add"), std::string::npos);
      EXPECT_EQ(text_or(run_task(cmd::get_git_branch(cwd, FileAsker::Browser)), "x"), "");
      auto file = run_task(cmd::get_git_diff(cwd, false, std::string("private.txt"), FileAsker::Browser));
      EXPECT_EQ(text_or(file, "").find("other-repository-content"), std::string::npos);
    } else {
      ASSERT_TRUE(diff) << diff.error();
      EXPECT_NE(diff->find(c.browser_diff_has), std::string::npos) << *diff;
      EXPECT_EQ((*summary)["files"][0]["path"], "w.txt") << dump_compact(*summary);
    }
  }
}

// A refresh runs git three times, as the summary's three queries; the repository's configuration is
// read again only when one of its files changed, and a submodule costs two runs.
TEST_F(GitQueryTest, ARefreshRunsGitThreeTimesAndReadsAnUnchangedConfigurationOnce) {
  auto bin = tmp.path() / "bin";
  auto log = tmp.path() / "git.log";
  fs::create_directories(bin);
  std::string real = git_output(tmp.path(), "--exec-path");
  real = real.substr(0, real.find('\n')) + "/git";
  write_text(bin / "git", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec '" + real + "' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  auto origin = make_repo("sub-origin");
  write_text(origin / "s.txt", "one\n");
  git(origin, "add -A");
  git(origin, "commit -q -m init");
  auto repo = make_repo("counted");
  write_text(repo / "f.txt", "one\n");
  git(repo, "add -A");
  git(repo, "commit -q -m init");
  write_text(repo / "f.txt", "two\n");
  // Configuration files older than a time stamp's granularity, as they are between edits.
  const auto age = [&](const fs::path& file) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  age(repo / ".git" / "config");
  test::ScopedEnv path("PATH", bin.string() + ":" + std::string(::getenv("PATH")));
  size_t listed = 1;
  const auto runs = [&] {
    fs::remove(log);
    auto summary = run_task(cmd::get_git_summary(repo.string()));
    EXPECT_TRUE(summary && (*summary)["total_files"] == listed) << (summary ? dump_compact(*summary) : summary.error());
    const std::string lines = fs::exists(log) ? read_text(log) : "";
    return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
  };
  clear_git_config_cache();
  EXPECT_EQ(runs(), 4) << read_text(log);  // the configuration is read once
  EXPECT_EQ(runs(), 3) << read_text(log);
  git(repo, "config diff.renames true");  // a changed file is read again, and kept once it is old enough
  EXPECT_EQ(runs(), 4) << read_text(log);
  EXPECT_EQ(runs(), 4) << read_text(log);
  age(repo / ".git" / "config");
  EXPECT_EQ(runs(), 4) << read_text(log);
  EXPECT_EQ(runs(), 3) << read_text(log);

  git(repo, "-c protocol.file.allow=always submodule add -q '" + origin.string() + "' sub");
  git(repo, "commit -q -m sub");
  write_text(repo / "sub" / "s.txt", "two\n");
  age(repo / ".git" / "config");
  age(repo / ".git" / "modules" / "sub" / "config");
  listed = 2;
  (void)runs();
  EXPECT_EQ(runs(), 3 + 1 + 2) << read_text(log);  // the index's submodules, then each one's folder and status
}

TEST(GitSummary, StatusLettersAndLineCounts) {
  using namespace std::string_literals;
  const std::string status =
      "# branch.oid 0123456789012345678901234567890123456789\0# branch.head dev\0"
      "2 R. N... 100644 100644 100644 aaa aaa R100 new name.txt\0old.txt\0"
      "1 AM N... 000000 100644 100644 000 bbb added.txt\0"
      "1 .D N... 100644 100644 000000 ccc ccc deleted.txt\0"
      "? new/\0"
      "1 .M N... 100644 100644 100644 ddd ddd both.txt\0"
      "? both.txt\0"
      "u UU N... 100644 100644 100644 100644 e f g conflict.txt\0"
      "? naïve\ttab.txt\0"s;
  const std::string numstat =
      "3\t1\tadded.txt\0"
      "-\t-\timage.png\0"
      "0\t4\tdeleted.txt\0"
      "2\t2\t\0old.txt\0new name.txt\0"
      "1\t0\tboth.txt\0"
      "bad entry\0"s;
  const auto listing = parse_git_status_v2(status);
  EXPECT_EQ(listing.branch, "dev");
  EXPECT_EQ(listing.head.size(), 40u);
  auto s = build_git_summary(listing.branch, parse_git_numstat_z(numstat), listing.entries);
  EXPECT_EQ(dump_compact(git_summary_to_json(s)),
            R"({"branch":"dev","files":[)"
            R"({"path":"added.txt","status":"A","insertions":3,"deletions":1},)"
            R"({"path":"image.png","status":"M","insertions":0,"deletions":0},)"
            R"({"path":"deleted.txt","status":"D","insertions":0,"deletions":4},)"
            R"({"path":"new name.txt","status":"R","insertions":2,"deletions":2},)"
            R"({"path":"both.txt","status":"?","insertions":1,"deletions":0},)"
            R"({"path":"new/","status":"?","insertions":0,"deletions":0},)"
            R"({"path":"naïve\ttab.txt","status":"?","insertions":0,"deletions":0}],)"
            R"("total_files":7,"total_insertions":6,"total_deletions":7})");
  EXPECT_EQ(parse_git_status_v2("# branch.head (detached)\0"s).branch, "");
}

TEST(GitSummary, PathsFromTheFolderAsked) {
  const std::vector<std::array<std::string, 3>> cases = {
      {"a/b.txt", "", "a/b.txt"},
      {"packages/app/src/a.js", "packages/app/", "src/a.js"},
      {"packages/lib/b.js", "packages/app/", "../lib/b.js"},
      {"top.txt", "packages/app/", "../../top.txt"},
      {"packages/application/x", "packages/app/", "../application/x"},
  };
  for (const auto& [path, prefix, expected] : cases) EXPECT_EQ(path_from_folder(path, prefix), expected) << path;
}

}  // namespace
}  // namespace qd
