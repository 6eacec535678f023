/*
 * Gives tests scratch folders, log capture, file and build helpers, and two ways to drive the
 * built application as a child process. Both start it through launch_app, which puts pipes on its
 * three standard streams and points its home variables at a test folder. run_app_stdio feeds the
 * whole input and collects both outputs in one poll loop, then returns the exit status. AppProcess
 * keeps the child running while one thread per output stream appends to strings that the waiting
 * methods search under a mutex.
 */
#include "test_support.hpp"
#include "heap_use.hpp"

#include "util/clock.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/random.hpp"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// GCC's sanitizer runtime provides this, but GCC ships no header for it (clang's
// <sanitizer/allocator_interface.h> declares it the same way).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

extern char** environ;

namespace qd::test {

TempDir::TempDir() {
  path_ = std::filesystem::temp_directory_path() / ("qd-test-" + random_alphanumeric(12));
  std::filesystem::create_directories(path_);
}

// Owner permissions are added back first, since a test may have made the folder unreadable or
// read-only and its entries could not be removed then. The error_code overloads keep a failed
// cleanup from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture() {
  log::set_filter("trace");
  // The observer holds `this`, so the destructor must remove it before the mutex and the lines go
  // away.
  id_ = log::add_observer([this](log::Level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(target) + ": " + std::string(message));
  });
}

LogCapture::~LogCapture() { log::remove_observer(id_); }

bool LogCapture::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  for (const auto& l : lines_)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Permission bits with setuid, setgid and sticky, file type masked off: 0100644 gives 0644. A
// failed stat gives 0, the same as a file of mode 0000.
unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The build folder wins; the fakes folder is the fallback and is not checked for the file.
std::filesystem::path built_program(std::string_view name) {
  std::filesystem::path bin(QD_BINARY_DIR);
  if (std::filesystem::exists(bin / name)) return bin / name;
  return std::filesystem::path(QD_FAKES_DIR) / name;
}

std::filesystem::path fixture(std::string_view name) { return std::filesystem::path(QD_FIXTURES_DIR) / name; }

std::filesystem::path binary_dir() { return QD_BINARY_DIR; }
bool window_module_built() { return QD_WINDOW_BUILT; }

double build_slowdown() {
#if defined(__SANITIZE_ADDRESS__)
  return 4.0;
#else
  return 1.0;
#endif
}

size_t heap_bytes_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

void set_test_time_scale(double factor) { set_time_scale(factor * build_slowdown()); }

// An unset or empty QD_TEST_SEED draws a fresh seed. The seed is flushed to stdout at once, so a
// test that crashes later still leaves it in the output.
uint32_t random_seed() {
  uint32_t seed = 0;
  const char* given = std::getenv("QD_TEST_SEED");
  if (given && *given) {
    seed = static_cast<uint32_t>(std::strtoul(given, nullptr, 10));
  } else {
    seed = std::random_device{}();
  }
  std::printf("random seed %u (QD_TEST_SEED=%u repeats it)\n", seed, seed);
  std::fflush(stdout);
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}
std::filesystem::path fixtures_dir() { return QD_FIXTURES_DIR; }
std::filesystem::path ui_build_dir() { return QD_UI_BUILD_DIR; }

namespace {

// Inherited home entries are dropped rather than followed by new ones, so that the child sees no
// duplicate of either name.
std::vector<std::string> child_environment(const std::filesystem::path& home, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("QUILLMOOR_HOME=") || kv.starts_with("HOME=")) continue;
    env.emplace_back(kv);
  }
  env.push_back("QUILLMOOR_HOME=" + home.string());
  env.push_back("HOME=" + home.string());
  for (const auto& e : extra) env.push_back(e);
  return env;
}

// The application started with `mode` (`--stdio`) under `home`: its pid and our ends of its three pipes.
struct LaunchedApp {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

LaunchedApp launch_app(const std::filesystem::path& home, const std::vector<std::string>& extra_env,
                       std::string mode = "--stdio") {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the child from inheriting our pipe ends; holding a write end of its own
  // stdin, it would never see end of file. The dup2 copies on 0, 1 and 2 do not carry the flag and
  // survive execve.
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) return {};
  std::string program = built_program("quillmoor-desktop").string();
  // Built before the fork, because a child forked from a threaded process must not allocate:
  // another thread may have held the heap lock. envp points into env_store, which has to outlive
  // it.
  auto env_store = child_environment(home, extra_env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    char* argv[] = {program.data(), mode.data(), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  return {pid, in_pipe[1], out_pipe[0], err_pipe[0]};
}

}  // namespace

ProcessOutput run_app_stdio(const std::filesystem::path& home, const std::string& stdin_text, double timeout_s,
                            const std::vector<std::string>& extra_env) {
  LaunchedApp app = launch_app(home, extra_env);
  if (app.pid < 0) return {};
  pid_t pid = app.pid;
  ProcessOutput result;
  size_t written = 0;
  // Non-blocking, so a large input cannot stall us here while the child is itself stuck on a full
  // output pipe that we are not draining.
  int in_fd = app.in;
  ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (stdin_text.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {app.out, POLLIN, 0};
    if (err_open) fds[n++] = {app.err, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      // Output gathered so far is kept, and the status becomes 137 (128 + SIGKILL's 9) if the kill
      // is what ended the child.
      break;
    }
    ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        // Writes resume at `written`: of 100000 bytes, a pipe that takes 65536 first leaves 34464
        // for later rounds. Closing after the last byte gives the child its end of file.
        ssize_t w = ::write(in_fd, stdin_text.data() + written, stdin_text.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == stdin_text.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      std::string& target = fds[i].fd == app.out ? result.out : result.err;
      if (r > 0) {
        target.append(buf, static_cast<size_t>(r));
      } else {
        // Zero bytes means the child's end is closed. A hangup also sets revents, so this branch
        // is reached without new data.
        if (fds[i].fd == app.out) out_open = false;
        else err_open = false;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(app.out);
  ::close(app.err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

AppProcess::AppProcess(const std::filesystem::path& home, const std::vector<std::string>& extra_env,
                       const std::string& mode) {
  LaunchedApp app = launch_app(home, extra_env, mode);
  if (app.pid < 0) return;
  pid_ = app.pid;
  in_fd_ = app.in;
  // The lock is taken only after read returns, so a quiet child does not block the methods that
  // look at the text.
  auto reader = [this](int fd, std::string AppProcess::*target) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      (this->*target).append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  };
  readers_.emplace_back(reader, app.out, &AppProcess::out_);
  readers_.emplace_back(reader, app.err, &AppProcess::err_);
}

// The kill comes before the joins: the readers stop only at end of file, which a live child would
// hold back.
AppProcess::~AppProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  close_stdin();
  for (auto& t : readers_)
    if (t.joinable()) t.join();
}

void AppProcess::send_line(const std::string& line) {
  std::string data = line + "\n";
  if (in_fd_ >= 0) (void)!::write(in_fd_, data.data(), data.size());
}

void AppProcess::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  // Marks the descriptor as gone, so a second call cannot close an unrelated file that reused the
  // number.
  in_fd_ = -1;
}

void AppProcess::send_signal(int signo) {
  // Once wait_exit has reaped the child, its pid may belong to another process, hence the check.
  if (pid_ > 0 && !exited_) ::kill(pid_, signo);
}

// Searches everything received since the start, so text that arrived before the call, or that an
// earlier wait matched, counts too. Any `which` other than "out" means stderr. The lock is dropped
// before each sleep to let the readers append.
bool AppProcess::wait_for(const std::string& which, std::string_view text, double timeout_s) {
  // The program under test is the build's own: a sanitized one starts and answers slower.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s * build_slowdown());
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      const std::string& s = which == "out" ? out_ : err_;
      if (s.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool AppProcess::wait_for_stderr(std::string_view text, double timeout_s) { return wait_for("err", text, timeout_s); }
bool AppProcess::wait_for_stdout(std::string_view text, double timeout_s) { return wait_for("out", text, timeout_s); }

// Returns the exit code, 128 plus the signal number, or -1 on timeout. The result is stored
// because a child can be reaped only once; joining the readers first makes out() and err()
// complete on return.
int AppProcess::wait_exit(double timeout_s) {
  if (exited_) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s * build_slowdown());
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      for (auto& t : readers_)
        if (t.joinable()) t.join();
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

std::string AppProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string AppProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

}  // namespace qd::test
