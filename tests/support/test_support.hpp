#pragma once
// Shared helpers of the test programs: temporary homes, running the application, capturing log lines.
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/log.hpp"

namespace qd::test {

// Limits the size of files this process may write, so that the next large write fails with
// "File too large" (the one write failure that root cannot bypass); restores the limit on exit.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Collects every log line (all levels enabled while it lives).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  bool contains(std::string_view text) const;
  std::vector<std::string> lines() const;

 private:
  int id_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Sets (or, with none, removes) an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void write_text(const std::filesystem::path& p, std::string_view text);
std::string read_text(const std::filesystem::path& p);
unsigned file_mode(const std::filesystem::path& p);
// Path of a program built by the project (the application, fakes).
std::filesystem::path built_program(std::string_view name);
std::filesystem::path fixture(std::string_view name);
// The build folder, the fixtures folder and the interface's build output.
std::filesystem::path binary_dir();
std::filesystem::path fixtures_dir();
std::filesystem::path ui_build_dir();
// Whether this build made the desktop window module (the sanitized build leaves it out).
bool window_module_built();

// How many times slower than the plain build this build starts and runs the programs a test spawns:
// 4 under AddressSanitizer, 1 otherwise. A sanitized fake agent takes longer to start than the
// shrunken limits some tests run under.
double build_slowdown();
// set_time_scale(factor * build_slowdown()): the shrunken limits of a test, widened for a slow build.
void set_test_time_scale(double factor);

// The seed of a test's random choices: QD_TEST_SEED when it is set (to repeat a run that failed), else a
// fresh one. Printed, and kept among the test's recorded properties, so that a failure can be replayed.
uint32_t random_seed();

// Runs the application with `--stdio` under `home`, feeds `stdin_text`, waits for it to end (at most
// `timeout_s`), and returns its exit status, standard output and standard error.
struct ProcessOutput {
  int status = -1;
  std::string out;
  std::string err;
};
ProcessOutput run_app_stdio(const std::filesystem::path& home, const std::string& stdin_text, double timeout_s = 20,
                            const std::vector<std::string>& extra_env = {});

// The application running with `--stdio` (or another `mode`, such as `--headless`) under a home folder,
// for tests that talk to it over time or signal it. Standard output and error are collected on threads of
// their own.
class AppProcess {
 public:
  explicit AppProcess(const std::filesystem::path& home, const std::vector<std::string>& extra_env = {},
                      const std::string& mode = "--stdio");
  ~AppProcess();
  void send_line(const std::string& line);
  void close_stdin();
  void send_signal(int signo);
  // Waits until standard error (or output) contains `text`; false on timeout. Every bound here is widened
  // by build_slowdown().
  bool wait_for_stderr(std::string_view text, double timeout_s = 10);
  bool wait_for_stdout(std::string_view text, double timeout_s = 10);
  // Waits for the exit; the status, or -1 on timeout.
  int wait_exit(double timeout_s = 10);
  std::string out() const;
  std::string err() const;
  int pid() const { return pid_; }

 private:
  bool wait_for(const std::string& which, std::string_view text, double timeout_s);
  int pid_ = -1;
  int in_fd_ = -1;
  int status_ = -1;
  bool exited_ = false;
  mutable std::mutex mutex_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

}  // namespace qd::test
