// The program's own cost around each helper process it starts (git, the agent CLIs' version and login
// probes, the doctor's checks), beside the same programs started plainly: posix_spawn with the same
// three streams (standard input the null device, both outputs piped and read to their end) and a
// blocking waitpid. The helper rows run `true` and `git --version` through `run_captured` on a run time
// of worker threads, as the program runs them; the git rows run `get_git_branch` on a small repository
// beside its one plain `git branch --show-current`, and `get_git_summary` on a generated repository of
// 20,000 files with 3 submodules (a few files changed, a few new, one submodule with changed content)
// beside the three plain runs it stands for (`git branch --show-current`, `git diff --numstat HEAD`,
// `git status --short`, the last with git's own look into the submodules).
//
// Each row's two sides run in turns, round after round, so that both see the same load of the machine;
// the medians count. QD_BENCH_HELPER_ROUNDS sets the rounds of the helper rows (default 200),
// QD_BENCH_GIT_ROUNDS those of the git rows (default 9), QD_BENCH_GIT_FILES the repository's files
// (default 20000). The repositories live in a temporary folder with a HOME of their own, removed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "agent/process/captured_run.hpp"
#include "commands/git.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/runtime.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qd;
using Clock = std::chrono::steady_clock;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::max(1, std::atoi(v)) : fallback;
}

// ---- The floor: a plain start, both outputs read to their end, a blocking wait ----

struct PlainRun {
  int status = -1;
  std::string out;
};

PlainRun plain_run(const std::vector<std::string>& args, const std::string& cwd = {}) {
  PlainRun run;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int started = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (started == 0) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string ignored;
    char buf[65536];
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) break;
      for (auto& p : fds) {
        if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n > 0) {
          (p.fd == out[0] ? run.out : ignored).append(buf, static_cast<size_t>(n));
        } else {
          p.fd = -1;
          --open;
        }
      }
    }
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    run.status = raw;
  }
  ::close(out[0]);
  ::close(err[0]);
  return run;
}

// ---- The program's side ----

Runtime* g_runtime = nullptr;

// Co_spawn's future needs a value it can make empty first.
template <class T>
Task<std::optional<T>> optional_of(Task<T> task) {
  co_return co_await std::move(task);
}

template <class T>
T run_on_runtime(Task<T> task) {
  return std::move(*asio::co_spawn(g_runtime->executor(), optional_of(std::move(task)), asio::use_future).get());
}

CapturedRun program_run(std::vector<std::string> args, const std::string& cwd = {}) {
  ChildSpec spec;
  spec.program = args.front();
  spec.args.assign(args.begin() + 1, args.end());
  if (!cwd.empty()) spec.cwd = cwd;
  return run_on_runtime(run_captured(std::move(spec), std::chrono::seconds(30), "bench limit"));
}

// ---- The repositories ----

void must(bool ok, const std::string& what) {
  if (ok) return;
  fmt::print(stderr, "helper_process: {} failed\n", what);
  std::exit(1);
}

void git_in(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  const auto run = plain_run(args, dir.string());
  must(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0, "git " + args[1] + " in " + dir.string());
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A repository with one commit of `files` small files, 100 to a folder.
void make_repository(const fs::path& dir, int files) {
  fs::create_directories(dir);
  git_in(dir, {"init", "-q", "-b", "main"});
  for (int i = 0; i < files; ++i) {
    const fs::path folder = dir / fmt::format("src/d{:03}", i / 100);
    if (i % 100 == 0) fs::create_directories(folder);
    write_file(folder / fmt::format("f{:05}.txt", i), fmt::format("file {}\nsecond line\nthird line\n", i));
  }
  git_in(dir, {"add", "-A"});
  git_in(dir, {"commit", "-q", "-m", "files"});
}

// The large repository: `files` files, three submodules, a few changes of each kind.
void make_large_repository(const fs::path& root, int files) {
  const fs::path repo = root / "large";
  make_repository(repo, files);
  for (int i = 1; i <= 3; ++i) {
    const fs::path source = root / fmt::format("sub{}-source", i);
    make_repository(source, 20);
    git_in(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", source.string(),
                  fmt::format("modules/sub{}", i)});
  }
  git_in(repo, {"commit", "-q", "-m", "submodules"});
  for (int i = 0; i < 30; ++i)
    write_file(repo / fmt::format("src/d{:03}/f{:05}.txt", i * 3, i * 300), "changed\nsecond line\n");
  for (int i = 0; i < 10; ++i) write_file(repo / fmt::format("new-{}.txt", i), "a new file\nof two lines\n");
  write_file(repo / "modules/sub2/src/d000/f00001.txt", "changed in the submodule\n");
}

// ---- Timing in turns ----

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// This process's processor time (every thread, user and system; not its children's), in ms.
double process_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

struct Turns {
  double program = 0, plain = 0;          // medians of the wall times
  double program_cpu = 0, plain_cpu = 0;  // this process's processor time per call, on average
};

// The two sides in turns; the medians of each.
Turns in_turns(int rounds, const std::function<void()>& program, const std::function<void()>& plain) {
  std::vector<double> a, b;
  double cpu_a = 0, cpu_b = 0;
  program();
  plain();
  for (int i = 0; i < rounds; ++i) {
    double c0 = process_cpu_ms();
    auto t0 = Clock::now();
    program();
    a.push_back(ms_since(t0));
    const double c1 = process_cpu_ms();
    cpu_a += c1 - c0;
    t0 = Clock::now();
    plain();
    b.push_back(ms_since(t0));
    cpu_b += process_cpu_ms() - c1;
  }
  return {median(a), median(b), cpu_a / rounds, cpu_b / rounds};
}

// ---- Google Benchmark's rows: the per-process figures alone ----

void BM_PlainTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plain_run({"true"}).status);
}
void BM_RunCapturedTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(program_run({"true"}).status.code);
}
void BM_PlainGitVersion(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plain_run({"git", "--version"}).status);
}
void BM_RunCapturedGitVersion(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(program_run({"git", "--version"}).status.code);
}
BENCHMARK(BM_PlainTrue)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_RunCapturedTrue)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_PlainGitVersion)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_RunCapturedGitVersion)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qd::log::set_filter("off");
  const int helper_rounds = env_int("QD_BENCH_HELPER_ROUNDS", 200);
  const int git_rounds = env_int("QD_BENCH_GIT_ROUNDS", 9);
  const int files = env_int("QD_BENCH_GIT_FILES", 20000);
  const fs::path root = fs::temp_directory_path() / fmt::format("qd-bench-helper-{}", random_alphanumeric(8));
  fs::create_directories(root / "home");
  // git reads no configuration of the user's or the machine's here.
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "home").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  for (const char* k : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(k, "bench", 1);
  for (const char* k : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(k, "bench@example.invalid", 1);
  Runtime runtime;
  g_runtime = &runtime;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto t0 = Clock::now();
  const fs::path small = root / "small";
  make_repository(small, 10);
  make_large_repository(root, files);
  const double generated_s = ms_since(t0) / 1000;
  const std::string large = (root / "large").string();

  // The program's calls answer as plain git does, or the timings compare different work.
  auto branch = run_on_runtime(cmd::get_git_branch(small.string()));
  must(branch && *branch == "main", "get_git_branch");
  auto summary = run_on_runtime(cmd::get_git_summary(large));
  must(static_cast<bool>(summary), "get_git_summary");

  const Turns truth = in_turns(helper_rounds, [] { program_run({"true"}); }, [] { plain_run({"true"}); });
  const Turns version =
      in_turns(helper_rounds, [] { program_run({"git", "--version"}); }, [] { plain_run({"git", "--version"}); });
  const Turns branch_turns = in_turns(
      git_rounds * 3, [&] { benchmark::DoNotOptimize(run_on_runtime(cmd::get_git_branch(small.string()))); },
      [&] { plain_run({"git", "branch", "--show-current"}, small.string()); });
  const Turns summary_turns = in_turns(
      git_rounds, [&] { benchmark::DoNotOptimize(run_on_runtime(cmd::get_git_summary(large))); },
      [&] {
        plain_run({"git", "branch", "--show-current"}, large);
        plain_run({"git", "diff", "--numstat", "HEAD"}, large);
        plain_run({"git", "status", "--short"}, large);
      });

  double load[3] = {0, 0, 0};
  (void)::getloadavg(load, 3);
  fmt::print("\nrepositories generated in {:.1f} s ({} files, 3 submodules); load {:.1f}, {:.1f}, {:.1f}\n",
             generated_s, files, load[0], load[1], load[2]);
  fmt::print("{:<44} {:>9} {:>9} {:>9} {:>11} {:>8} {:>14}\n", "medians, in turns", "program", "plain", "own cost",
             "goal", "", "own processor");
  auto cost_row = [](const char* name, const Turns& t, double goal) {
    const double own = t.program - t.plain;
    fmt::print("{:<44} {:>6.2f} ms {:>6.2f} ms {:>6.2f} ms {:>11} {:>8} {:>11.3f} ms\n", name, t.program, t.plain, own,
               fmt::format("<= {:.0f} ms", goal), own <= goal ? "met" : "MISSED", t.program_cpu - t.plain_cpu);
  };
  cost_row("`true` through run_captured", truth, 2);
  cost_row("`git --version` through run_captured", version, 2);
  fmt::print("{:<44} {:>6.2f} ms {:>6.2f} ms {:>8.2f}x {:>11} {:>8}\n", "get_git_branch / its one plain git run",
             branch_turns.program, branch_turns.plain, branch_turns.program / branch_turns.plain, "", "");
  const double ratio = summary_turns.program / summary_turns.plain;
  fmt::print("{:<44} {:>6.1f} ms {:>6.1f} ms {:>8.2f}x {:>11} {:>8}\n",
             fmt::format("get_git_summary, {} files / 3 plain runs", files), summary_turns.program,
             summary_turns.plain, ratio, "<= 1.3x", ratio <= 1.3 ? "met" : "MISSED");
  fmt::print("  rounds: {} of each helper row, {} of get_git_branch, {} of get_git_summary\n", helper_rounds,
             git_rounds * 3, git_rounds);

  runtime.shutdown();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
