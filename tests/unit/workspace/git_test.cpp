// The repository queries on real repositories made by the test, and the summary built from git's
// output. A repository's configuration must not make a query run programs of its choosing.
#include <cstdlib>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "commands/git.hpp"
#include "storage/workspace/git_summary.hpp"
#include "temp_home.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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
  EXPECT_EQ(dump_compact((*summary)["files"]), R"([{"path":"loose.txt","status":"?","insertions":0,"deletions":0}])");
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

TEST(GitSummary, StatusLettersAndLineCounts) {
  const std::string status =
      "R  old.txt -> new.txt\n"
      "AM added.txt\n"
      " D deleted.txt\n"
      "?? new/\n"
      " M both.txt\n"
      "?? both.txt\n"
      "x\n";
  const std::string numstat =
      "3\t1\tadded.txt\n"
      "-\t-\timage.png\n"
      "0\t4\tdeleted.txt\n"
      "2\t2\t{old.txt => new.txt}\n"
      "1\t0\tboth.txt\n"
      "bad line\n";
  auto s = build_git_summary("dev", numstat, status);
  EXPECT_EQ(dump_compact(git_summary_to_json(s)),
            R"({"branch":"dev","files":[)"
            R"({"path":"added.txt","status":"A","insertions":3,"deletions":1},)"
            R"({"path":"image.png","status":"M","insertions":0,"deletions":0},)"
            R"({"path":"deleted.txt","status":"D","insertions":0,"deletions":4},)"
            R"({"path":"{old.txt => new.txt}","status":"M","insertions":2,"deletions":2},)"
            R"({"path":"both.txt","status":"?","insertions":1,"deletions":0},)"
            R"({"path":"new/","status":"?","insertions":0,"deletions":0}],)"
            R"("total_files":6,"total_insertions":6,"total_deletions":7})");
}

}  // namespace
}  // namespace qd
