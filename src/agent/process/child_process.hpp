#pragma once
// Child processes of the agents (and of the few helper programs the system runs): started on an Asio
// executor with piped or null standard streams, each in a session and process group of its own so one
// signal ends the agent and everything it started, killed and reaped when their handle goes away.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

// An environment as name → value; std::map keeps the order stable for logs and tests.
using EnvMap = std::map<std::string, std::string>;
// A copy of this process's environment (entries without "=" are skipped).
EnvMap current_environment();

enum class StdinMode { Null, Pipe };
enum class OutputMode { Pipe, Null };

// What to start. The program is a path, or a bare name searched on the child's PATH (its `env` when
// given, else this process's); empty PATH entries are never read as the current folder.
struct ChildSpec {
  std::string program{};
  std::vector<std::string> args{};
  std::optional<std::filesystem::path> cwd{};
  std::optional<EnvMap> env{};  // the child's whole environment; none inherits this process's
  StdinMode stdin_mode = StdinMode::Null;
  OutputMode stdout_mode = OutputMode::Pipe;
  OutputMode stderr_mode = OutputMode::Pipe;
  // Bytes written to stdin as soon as the child runs, before anything else (credentials for a remote
  // shell travel this way instead of on a command line). Needs StdinMode::Pipe; any length.
  std::string stdin_preamble{};
};

// Why a start failed: `not_found` when the program (or its interpreter) does not exist, and the
// operating system's text ("No such file or directory (os error 2)").
struct SpawnError {
  bool not_found = false;
  std::string text;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
  // "Some(n)" or "None", the form of exit codes in log lines.
  std::string code_text() const;
  // How the process ended, in words for the user: "exited with code 1", "was killed by signal 9
  // (SIGKILL)", or "ended without an exit status" when the wait could not tell.
  std::string describe() const;
};

// One of a child's output pipes. Owned by the one task that reads it; reads never block a thread.
class OutputStream {
 public:
  OutputStream();
  ~OutputStream();
  OutputStream(OutputStream&&) noexcept;
  OutputStream& operator=(OutputStream&&) noexcept;
  // The next line without its "\n" (and a "\r" before it); the last unterminated piece at end of
  // output; none once the output has ended or failed.
  Task<std::optional<std::string>> read_line();
  // Whatever is available next (after the buffered part of a line, if any); none at end of output.
  Task<std::optional<std::string>> read_some();
  // The read error that ended the output, empty when it ended normally.
  const std::string& error() const;

 private:
  friend struct ChildLauncher;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The write end of a child's standard input. The pipe is non-blocking: a full pipe suspends the
// writing task, never a thread, so the tasks reading the child's output keep running.
class StdinWriter {
 public:
  StdinWriter();
  ~StdinWriter();
  StdinWriter(StdinWriter&&) noexcept;
  StdinWriter& operator=(StdinWriter&&) noexcept;
  // Writes all of `data`; concurrent calls are written one after the other, never interleaved.
  // Fails with the OS text ("Broken pipe (os error 32)") when the child no longer reads.
  Task<Status> write(std::string data);
  // Closes the pipe (the child sees end of input), once the preamble is through. Call it from the task
  // that writes.
  void close();
  bool is_open() const;

 private:
  friend struct ChildLauncher;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A running child. Dropping the handle kills the child's process group and reaps the child.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  int pid() const;
  // The pipes, each handed out once (none when not piped or already taken).
  std::optional<StdinWriter> take_stdin();
  std::optional<OutputStream> take_stdout();
  std::optional<OutputStream> take_stderr();

  // SIGKILL to the whole process group: the agent and whatever it started that stayed in its group.
  void kill();
  // Any signal to the whole process group.
  void signal_group(int signo);
  // Waits (without blocking a thread) until the child has ended and returns how; any number of tasks
  // may wait.
  Task<ExitStatus> wait();
  // How the child ended, when it has (reaps it then); none while it runs.
  std::optional<ExitStatus> try_wait();

 private:
  friend struct ChildLauncher;
  struct Impl;
  ChildProcess() = default;
  std::shared_ptr<Impl> impl_;
};

// The result of a start: the child, or why it did not start.
struct SpawnOutcome {
  std::optional<ChildProcess> child;
  SpawnError error;
  explicit operator bool() const { return child.has_value(); }
};

// Starts `spec` with its I/O objects on `ex`. Every descriptor of this process other than the three
// standard ones is closed in the child, signal dispositions and mask are reset to their defaults.
SpawnOutcome spawn_child(Executor ex, const ChildSpec& spec);

// A one-shot child's time limit: once `limit` passes, unless stopped first, the child's process group is
// killed, which ends its output and so whatever reads it. Copies share the same deadline.
class KillDeadline {
 public:
  KillDeadline(Executor ex, std::shared_ptr<ChildProcess> child, std::chrono::steady_clock::duration limit,
               const char* what);
  // The reader is done: the limit no longer applies.
  void stop() const { state_->stop.cancel(); }
  // Whether the limit passed and killed the child.
  bool expired() const { return state_->expired.load(); }

 private:
  struct State {
    CancellationToken stop;
    std::atomic<bool> expired{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The full path that `spawn_child` would start for `program` with that PATH value, if any.
std::optional<std::string> find_program(const std::string& program, const std::string& path_value);

}  // namespace qd
