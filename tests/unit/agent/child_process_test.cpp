#include "agent/process/child_process.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.hpp"
#include "wait_until.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;

// Runs one task to completion on a private single-threaded context (any blocking call inside a task
// would stall everything else on it, which is what some tests check).
template <class T>
T run_task(asio::io_context& ctx, Task<T> task) {
  auto fut = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.restart();
  ctx.run_for(20s);
  if (fut.wait_for(0s) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
  return fut.get();
}

Task<std::vector<std::string>> read_lines(OutputStream& out) {
  std::vector<std::string> v;
  while (auto l = co_await out.read_line()) v.push_back(*l);
  co_return v;
}

ChildProcess start(asio::io_context& ctx, ChildSpec spec) {
  auto out = spawn_child(ctx.get_executor(), spec);
  if (!out) ADD_FAILURE() << "spawn failed: " << out.error.text;
  return std::move(*out.child);
}

bool is_zombie(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, name, state;
  stat >> id >> name >> state;
  return state == "Z";
}

bool reaped(int pid) {
  int st = 0;
  return ::waitpid(pid, &st, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ChildProcess, ReadsLinesAndExitStatus) {
  asio::io_context ctx;
  auto child = start(ctx, {.program = "sh", .args = {"-c", "printf 'one\\r\\ntwo\\n\\nlast'; echo err >&2; exit 7"}});
  auto out = *child.take_stdout();
  auto err = *child.take_stderr();
  auto lines = run_task(ctx, read_lines(out));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "last"}));
  auto err_line = run_task(ctx, err.read_line());
  EXPECT_EQ(err_line, std::optional<std::string>("err"));
  auto status = run_task(ctx, child.wait());
  EXPECT_EQ(status.code, 7);
  EXPECT_EQ(status.code_text(), "Some(7)");

  auto killed = start(ctx, {.program = "sleep", .args = {"30"}});
  killed.kill();
  auto st = run_task(ctx, killed.wait());
  EXPECT_EQ(st.code, std::nullopt);
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_EQ(st.code_text(), "None");
}

// Leaves a file behind when a copy of this process (a forked child) runs the exit handlers, as a
// child whose exec failed would if it left through exit() instead of _exit().
struct ForkExitMark {
  pid_t owner = ::getpid();
  std::string path;
  ~ForkExitMark() {
    if (::getpid() != owner && !path.empty()) ::close(::open(path.c_str(), O_WRONLY | O_CREAT, 0600));
  }
};
ForkExitMark g_fork_exit_mark;

TEST(ChildProcess, StartFailures) {
  asio::io_context ctx;
  test::TempDir dir;
  g_fork_exit_mark.path = (dir / "exit-handlers-ran").string();
  test::write_text(dir / "noexec", "#!/bin/sh\n");
  test::write_text(dir / "badinterp", "#!/nonexistent/interpreter\n");
  ::chmod((dir / "badinterp").c_str(), 0755);
  struct Case {
    ChildSpec spec;
    bool not_found;
    std::string text;
  } cases[] = {
      {{.program = "qd-no-such-program-anywhere"}, true, "No such file or directory (os error 2)"},
      {{.program = (dir / "missing").string()}, true, "No such file or directory (os error 2)"},
      {{.program = (dir / "badinterp").string()}, true, "No such file or directory (os error 2)"},
      {{.program = (dir / "noexec").string()}, false, "Permission denied (os error 13)"},
      {{.program = "true", .cwd = dir / "no-such-folder"}, false, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto out = spawn_child(ctx.get_executor(), c.spec);
    ASSERT_FALSE(out) << c.spec.program;
    EXPECT_EQ(out.error.not_found, c.not_found) << c.spec.program;
    EXPECT_EQ(out.error.text, c.text) << c.spec.program;
  }
  // The children whose exec failed ended without running this process's exit handlers, and were reaped.
  EXPECT_FALSE(std::filesystem::exists(g_fork_exit_mark.path));
  g_fork_exit_mark.path.clear();
  EXPECT_LE(::waitpid(-1, nullptr, WNOHANG), 0);
}

TEST(ChildProcess, BareNameSearchIgnoresEmptyPathEntries) {
  asio::io_context ctx;
  test::TempDir dir;
  test::write_text(dir / "planted", "#!/bin/sh\necho planted\n");
  ::chmod((dir / "planted").c_str(), 0755);
  // An empty entry would mean "the current folder", where a project could plant a program.
  auto env = current_environment();
  env["PATH"] = ":/usr/bin:/bin:";
  auto out = spawn_child(ctx.get_executor(), {.program = "planted", .cwd = dir.path(), .env = env});
  EXPECT_FALSE(out);
  EXPECT_TRUE(out.error.not_found);
  EXPECT_EQ(find_program("planted", (dir.path().string() + "/")), (dir / "planted").string());
}

TEST(ChildProcess, EnvironmentWorkingFolderAndNullStdin) {
  asio::io_context ctx;
  test::TempDir dir;
  EnvMap env = {{"PATH", "/usr/bin:/bin"}, {"QD_MARK", "a b"}};
  // With no stdin pipe, `cat` sees end of input at once instead of waiting forever.
  auto child = start(ctx, {.program = "sh",
                           .args = {"-c", "cat; echo \"$QD_MARK|$(pwd)|${HOME-unset}\""},
                           .cwd = dir.path(),
                           .env = env});
  auto out = *child.take_stdout();
  auto line = run_task(ctx, out.read_line());
  EXPECT_EQ(line, "a b|" + std::filesystem::canonical(dir.path()).string() + "|unset");
  EXPECT_FALSE(child.take_stdin().has_value());
}

TEST(ChildProcess, OnlyStandardDescriptorsReachTheChild) {
  asio::io_context ctx;
  // A listening socket opened without close-on-exec, as a web server's would be.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  auto child = start(ctx, {.program = "sh", .args = {"-c", "ls /proc/$$/fd"}});
  auto out = *child.take_stdout();
  auto fds = run_task(ctx, read_lines(out));
  ::close(sock);
  ::close(plain);
  for (const auto& fd : fds) EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2") << "leaked descriptor " << fd;
}

// Whatever this process ignores, handles or blocks, the child starts with every signal at its default
// action and unblocked, as the leader of a session of its own.
TEST(ChildProcess, TheChildStartsWithDefaultSignalsInASessionOfItsOwn) {
  asio::io_context ctx;
  struct sigaction old_usr1 {}, old_hup {}, handled {};
  handled.sa_handler = [](int) {};
  ::sigaction(SIGUSR1, &handled, &old_usr1);
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignored, &old_hup);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  auto child = start(ctx, {.program = "cat", .args = {"/proc/self/status", "/proc/self/stat"}});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  auto out = *child.take_stdout();
  auto lines = run_task(ctx, read_lines(out));
  ASSERT_FALSE(lines.empty());
  std::map<std::string, std::string> fields;
  for (const auto& l : lines)
    if (auto colon = l.find(":\t"); colon != std::string::npos) fields[l.substr(0, colon)] = l.substr(colon + 2);
  EXPECT_EQ(fields["SigBlk"], "0000000000000000");
  // glibc's start leaves the two signals it keeps for its threads (32 and 33, below SIGRTMIN) ignored; a
  // program that uses them sets them up itself. Every other signal is at its default.
  const unsigned long long glibc_internal = (1ULL << 31) | (1ULL << 32);
  EXPECT_EQ(std::stoull(fields["SigIgn"], nullptr, 16) & ~glibc_internal, 0u) << fields["SigIgn"];
  EXPECT_EQ(fields["SigCgt"], "0000000000000000");
  // /proc/self/stat: pid (comm) state ppid pgrp session ...
  std::istringstream stat(lines.back());
  std::string pid, comm, state, ppid, pgrp, session;
  stat >> pid >> comm >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(pid, std::to_string(child.pid()));
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(session, pid);
  EXPECT_TRUE(run_task(ctx, child.wait()).success());
}

TEST(ChildProcess, GroupKillEndsReaderHeldOpenByGrandchildAndLeavesNoZombie) {
  asio::io_context ctx;
  test::TempDir dir;
  test::write_text(dir / "scenario.jsonl", "{\"print\":\"ready\"}\n{\"fork_holder\":true}\n{\"hang\":true}\n");
  auto env = current_environment();
  env["FAKE_AGENT_SCENARIO"] = (dir / "scenario.jsonl").string();
  int pid = -1;
  {
    auto child = start(ctx, {.program = test::built_program("claude").string(), .env = env});
    pid = child.pid();
    auto out = *child.take_stdout();
    EXPECT_EQ(run_task(ctx, out.read_line()), "ready");
    // The agent and the grandchild that shares its stdout end together: the reader sees end of output.
    child.kill();
    auto rest = run_task(ctx, out.read_line());
    EXPECT_EQ(rest, std::nullopt);
  }
  EXPECT_TRUE(reaped(pid));

  // Dropping a handle whose child still runs kills and reaps it.
  auto running = start(ctx, {.program = "sleep", .args = {"30"}});
  int running_pid = running.pid();
  { auto dropped = std::move(running); }
  EXPECT_TRUE(reaped(running_pid));
  EXPECT_NE(::access(("/proc/" + std::to_string(running_pid)).c_str(), F_OK), 0);
}

TEST(ChildProcess, FullStdinPipeSuspendsOnlyTheWriter) {
  asio::io_context ctx;
  // `sleep` never reads: a large write fills the pipe and must wait without holding the thread.
  auto child = start(ctx, {.program = "sleep", .args = {"30"}, .stdin_mode = StdinMode::Pipe});
  auto in = *child.take_stdin();
  std::optional<Status> write_result;
  asio::co_spawn(ctx, [&]() -> Task<void> { write_result = co_await in.write(std::string(1 << 20, 'x')); },
                 asio::detached);
  bool timer_fired = false;
  asio::co_spawn(ctx, [&]() -> Task<void> {
    co_await sleep_for(100ms);
    timer_fired = true;
    child.kill();
  }, asio::detached);
  ctx.run_for(10s);
  EXPECT_TRUE(timer_fired);
  ASSERT_TRUE(write_result.has_value());
  ASSERT_FALSE(write_result->ok());
  EXPECT_EQ(write_result->error(), "Broken pipe (os error 32)");
}

TEST(ChildProcess, StdinRoundTripWithPreambleFirst) {
  asio::io_context ctx;
  auto child = start(ctx, {.program = "cat", .stdin_mode = StdinMode::Pipe, .stdin_preamble = "secret-line\n"});
  auto in = *child.take_stdin();
  auto out = *child.take_stdout();
  // Two writers at once, each far larger than the pipe: their lines must come out whole.
  std::string a(300000, 'a'), b(300000, 'b');
  int finished = 0;
  for (auto* text : {&a, &b})
    asio::co_spawn(ctx, [&, text]() -> Task<void> {
      EXPECT_TRUE((co_await in.write(*text + "\n")).ok());
      if (++finished == 2) in.close();
    }, asio::detached);
  std::vector<std::string> lines;
  asio::co_spawn(ctx, [&]() -> Task<void> {
    while (auto l = co_await out.read_line()) lines.push_back(*l);
  }, asio::detached);
  ctx.run_for(10s);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "secret-line");
  EXPECT_TRUE((lines[1] == a && lines[2] == b) || (lines[1] == b && lines[2] == a));
  EXPECT_TRUE(run_task(ctx, child.wait()).success());
}

// Secrets for a remote shell travel as the preamble; several provider variables can take it past
// what a pipe holds, which once failed the start.
TEST(ChildProcess, PreambleOfAnyLengthGoesFirstAndAnEarlyCloseWaitsForIt) {
  const std::string preamble = std::string(1 << 20, 'p') + "\n";
  for (bool write_after : {true, false}) {
    SCOPED_TRACE(write_after);
    asio::io_context ctx;
    auto child = start(ctx, {.program = "cat", .stdin_mode = StdinMode::Pipe, .stdin_preamble = preamble});
    auto in = *child.take_stdin();
    auto out = *child.take_stdout();
    if (write_after) {
      asio::co_spawn(ctx, [&]() -> Task<void> {
        EXPECT_TRUE((co_await in.write("after\n")).ok());
        in.close();
      }, asio::detached);
    } else {
      in.close();  // before the context ever ran: the preamble still goes out whole
      EXPECT_FALSE(in.is_open());
    }
    std::string received;
    asio::co_spawn(ctx, [&]() -> Task<void> {
      while (auto piece = co_await out.read_some()) received += *piece;
    }, asio::detached);
    ctx.run_for(10s);
    EXPECT_EQ(received, write_after ? preamble + "after\n" : preamble);
    EXPECT_TRUE(run_task(ctx, child.wait()).success());
  }
}

TEST(ChildProcess, ConcurrentWaitersAndTryWait) {
  asio::io_context ctx;
  // The child ends when its input is closed, not after a while: on a loaded machine a test thread can
  // lose the processor for longer than any such while, and the child was then gone at the first look.
  auto child = start(ctx, {.program = "sh", .args = {"-c", "read line; exit 3"}, .stdin_mode = StdinMode::Pipe});
  auto in = *child.take_stdin();
  EXPECT_EQ(child.try_wait(), std::nullopt);
  std::vector<int> codes;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(ctx, [&]() -> Task<void> { codes.push_back((co_await child.wait()).code.value_or(-1)); },
                   asio::detached);
  // Once the three wait.
  asio::co_spawn(ctx, [&]() -> Task<void> {
    co_await sleep_for(50ms);
    in.close();
  }, asio::detached);
  ctx.run_for(10s);
  EXPECT_EQ(codes, (std::vector<int>{3, 3, 3}));
  EXPECT_EQ(child.try_wait()->code, 3);
}


// A task on a strand resumes on that strand after waiting for a child, also when the child had
// already ended: a task that went on elsewhere would run beside its own strand's other handlers (the
// sides of its `a || b`, their cancellations), which is what the strand is there to prevent.
TEST(ChildProcess, WaitResumesOnTheWaitersStrand) {
  asio::io_context ctx;
  auto guard = asio::make_work_guard(ctx);
  std::vector<std::thread> runners;
  for (int i = 0; i < 3; ++i) runners.emplace_back([&] { ctx.run(); });
  using Strand = asio::strand<asio::io_context::executor_type>;
  constexpr int kRounds = 20;
  int on_strand = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto out = spawn_child(ctx.get_executor(), {.program = "true", .stdout_mode = OutputMode::Null,
                                                .stderr_mode = OutputMode::Null});
    ASSERT_TRUE(out) << out.error.text;
    auto child = std::make_shared<ChildProcess>(std::move(*out.child));
    // Ended and not reaped: the wait completes at once.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!is_zombie(child->pid()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(is_zombie(child->pid()));
    Strand strand = asio::make_strand(ctx);
    auto fut = asio::co_spawn(strand, [](std::shared_ptr<ChildProcess> c, Strand s) -> Task<bool> {
      co_await c->wait();
      co_return s.running_in_this_thread();
    }(child, strand), asio::use_future);
    ASSERT_EQ(fut.wait_for(test::widened(20s)), std::future_status::ready);
    if (fut.get()) ++on_strand;
  }
  guard.reset();
  ctx.stop();
  for (auto& r : runners) r.join();
  EXPECT_EQ(on_strand, kRounds);
}

// Children started from several threads of a busy context, while its descriptors come and go, all
// reach exec: none is left behind as a forked copy of this program running its event loop.
TEST(ChildProcess, SpawnsFromSeveralThreadsOfABusyContextAllExec) {
  asio::io_context ctx;
  auto guard = asio::make_work_guard(ctx);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { ctx.run(); });
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) continue;
      asio::readable_pipe r(ctx.get_executor(), fds[0]);
      asio::writable_pipe w(ctx.get_executor(), fds[1]);
    }
  });
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  std::atomic<int> exited_zero{0};
  std::vector<std::thread> spawners;
  for (int t = 0; t < kThreads; ++t)
    spawners.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto out = spawn_child(ctx.get_executor(), {.program = "true", .stdout_mode = OutputMode::Null,
                                                    .stderr_mode = OutputMode::Null});
        if (!out) continue;
        auto child = std::make_shared<ChildProcess>(std::move(*out.child));
        auto fut = asio::co_spawn(ctx, [](std::shared_ptr<ChildProcess> c) -> Task<ExitStatus> {
          co_return co_await c->wait();
        }(child), asio::use_future);
        if (fut.wait_for(test::widened(20s)) == std::future_status::ready && fut.get().success()) ++exited_zero;
      }
    });
  for (auto& s : spawners) s.join();
  done = true;
  churn.join();
  guard.reset();
  ctx.stop();
  for (auto& r : runners) r.join();
  EXPECT_EQ(exited_zero.load(), kThreads * kEach);
}

}  // namespace
}  // namespace qd
