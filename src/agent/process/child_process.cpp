#include "agent/process/child_process.hpp"

// Boost.Process v2 is compiled separately, in this file only; its headers need these first.
#include <boost/optional.hpp>
#include <boost/type_traits/remove_pointer.hpp>
#include <memory>
#include <type_traits>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/process/v2.hpp>
#include <boost/process/v2/src.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/fd.hpp"
#include "util/log.hpp"

extern char** environ;

namespace qd {

namespace bp = boost::process::v2;

namespace {
constexpr const char* kLog = "agent::spawn";
}  // namespace
using boost::system::error_code;

namespace {

Result<std::pair<Fd, Fd>> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Err{os_error_text(errno)};
  return std::pair<Fd, Fd>{Fd(p[0]), Fd(p[1])};
}

Result<Fd> open_null(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return Err{os_error_text(errno)};
  return Fd(fd);
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// What the child gets before exec: its standard streams, folder and environment.
struct ExecSetup {
  int stdio[3] = {-1, -1, -1};
  std::string cwd;
  std::vector<std::string> env_strings;
  std::vector<const char*> envp;
  bool set_env = false;
};

ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  // A write to an agent that has gone must fail with EPIPE, not end the application.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

EnvMap current_environment() {
  EnvMap env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::string ExitStatus::code_text() const { return code ? fmt::format("Some({})", *code) : "None"; }

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exited with code {}", *code);
  if (!signal) return "ended without an exit status";
  const char* abbrev = sigabbrev_np(*signal);
  if (!abbrev) return fmt::format("was killed by signal {}", *signal);
  return fmt::format("was killed by signal {} (SIG{})", *signal, abbrev);
}

std::optional<std::string> find_program(const std::string& program, const std::string& path_value) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  size_t start = 0;
  while (start <= path_value.size()) {
    size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    std::string dir = path_value.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::string candidate = dir.back() == '/' ? dir + program : dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// ---- OutputStream ----

struct OutputStream::Impl {
  static constexpr size_t kChunk = 65536;
  explicit Impl(Executor ex) : pipe(ex) {}
  asio::basic_readable_pipe<Executor> pipe;
  std::unique_ptr<char[]> chunk = std::make_unique<char[]>(kChunk);
  std::string buffer;
  size_t scanned = 0;
  bool ended = false;
  std::string error;

  // Reads one more piece into the buffer; false at end of output or on error.
  Task<bool> fill() {
    if (ended) co_return false;
    error_code ec;
    size_t n = co_await pipe.async_read_some(asio::buffer(chunk.get(), kChunk),
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) buffer.append(chunk.get(), n);
    if (ec) {
      ended = true;
      if (ec != asio::error::eof) error = os_error_text(ec.value());
      co_return n > 0;
    }
    co_return true;
  }
};

OutputStream::OutputStream() = default;
OutputStream::~OutputStream() = default;
OutputStream::OutputStream(OutputStream&&) noexcept = default;
OutputStream& OutputStream::operator=(OutputStream&&) noexcept = default;

Task<std::optional<std::string>> OutputStream::read_line() {
  if (!impl_) co_return std::nullopt;
  auto& s = *impl_;
  for (;;) {
    auto nl = s.buffer.find('\n', s.scanned);
    if (nl != std::string::npos) {
      std::string line = s.buffer.substr(0, nl);
      s.buffer.erase(0, nl + 1);
      s.scanned = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    s.scanned = s.buffer.size();
    if (!co_await s.fill()) {
      if (s.buffer.empty()) co_return std::nullopt;
      std::string rest = std::move(s.buffer);
      s.buffer.clear();
      s.scanned = 0;
      co_return rest;
    }
  }
}

Task<std::optional<std::string>> OutputStream::read_some() {
  if (!impl_) co_return std::nullopt;
  auto& s = *impl_;
  if (s.buffer.empty() && !co_await s.fill()) co_return std::nullopt;
  if (s.buffer.empty()) co_return std::nullopt;
  std::string out = std::move(s.buffer);
  s.buffer.clear();
  s.scanned = 0;
  co_return out;
}

const std::string& OutputStream::error() const {
  static const std::string none;
  return impl_ ? impl_->error : none;
}

// ---- StdinWriter ----

struct StdinWriter::Impl {
  explicit Impl(Executor ex) : pipe(ex) {}
  asio::basic_writable_pipe<Executor> pipe;
  AsyncMutex order;
  // While the preamble is on its way a close waits for it: the child must get the preamble whole.
  std::mutex preamble_mutex;
  bool preamble_pending = false;
  bool close_after_preamble = false;
};

StdinWriter::StdinWriter() = default;
StdinWriter::~StdinWriter() = default;
StdinWriter::StdinWriter(StdinWriter&&) noexcept = default;
StdinWriter& StdinWriter::operator=(StdinWriter&&) noexcept = default;

Task<Status> StdinWriter::write(std::string data) {
  auto impl = impl_;
  if (!impl) co_return Err{os_error_text(EBADF)};
  auto guard = co_await impl->order.lock();
  if (!impl->pipe.is_open()) co_return Err{os_error_text(EPIPE)};
  error_code ec;
  co_await asio::async_write(impl->pipe, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Err{os_error_text(ec.value())};
  co_return Status{};
}

void StdinWriter::close() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->preamble_mutex);
    if (impl_->preamble_pending) {
      impl_->close_after_preamble = true;
      return;
    }
  }
  error_code ec;
  impl_->pipe.close(ec);
}

bool StdinWriter::is_open() const {
  if (!impl_) return false;
  std::lock_guard lock(impl_->preamble_mutex);
  return impl_->pipe.is_open() && !impl_->close_after_preamble;
}

// ---- ChildProcess ----

struct ChildProcess::Impl {
  explicit Impl(bp::basic_process<Executor> p) : proc(std::move(p)), pid(proc.id()) {}
  ~Impl() {
    // Reached with a pending wait abandoned (its run time stopped): make sure nothing is left behind.
    if (!exit && pid > 0) {
      ::kill(-pid, SIGKILL);
      int raw = 0;
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
    }
    proc.detach();
  }

  bp::basic_process<Executor> proc;
  int pid = -1;
  std::mutex mutex;
  std::optional<ExitStatus> exit;
  bool wait_in_flight = false;
  Latch exited;
  std::optional<StdinWriter> stdin_writer;
  std::optional<OutputStream> stdout_stream;
  std::optional<OutputStream> stderr_stream;

  // Records the end once; later callers keep the first answer.
  void record(ExitStatus s) {
    {
      std::lock_guard lock(mutex);
      if (!exit) exit = s;
    }
    exited.set();
  }
};

ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    ChildProcess old(std::move(*this));
    impl_ = std::move(o.impl_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  auto& s = *impl_;
  if (s.pid > 0) ::kill(-s.pid, SIGKILL);
  bool reap_here = false;
  {
    std::lock_guard lock(s.mutex);
    reap_here = !s.exit && !s.wait_in_flight;
    if (reap_here) s.wait_in_flight = true;
  }
  // With a wait in flight the waiting task reaps the child as soon as the kill lands.
  if (reap_here) {
    int raw = 0;
    while (::waitpid(s.pid, &raw, 0) < 0 && errno == EINTR) {
    }
    s.record(decode_status(raw));
  }
}

int ChildProcess::pid() const { return impl_ ? impl_->pid : -1; }

std::optional<StdinWriter> ChildProcess::take_stdin() {
  if (!impl_) return std::nullopt;
  return std::exchange(impl_->stdin_writer, std::nullopt);
}
std::optional<OutputStream> ChildProcess::take_stdout() {
  if (!impl_) return std::nullopt;
  return std::exchange(impl_->stdout_stream, std::nullopt);
}
std::optional<OutputStream> ChildProcess::take_stderr() {
  if (!impl_) return std::nullopt;
  return std::exchange(impl_->stderr_stream, std::nullopt);
}

void ChildProcess::kill() { signal_group(SIGKILL); }

void ChildProcess::signal_group(int signo) {
  if (impl_ && impl_->pid > 0) ::kill(-impl_->pid, signo);
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (!impl_) return std::nullopt;
  auto& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    if (s.exit) return s.exit;
    if (s.wait_in_flight) return std::nullopt;
    int raw = 0;
    pid_t r = ::waitpid(s.pid, &raw, WNOHANG);
    if (r == 0) return std::nullopt;
    s.exit = r == s.pid ? decode_status(raw) : ExitStatus{};
  }
  s.exited.set();
  return s.exit;
}

Task<ExitStatus> ChildProcess::wait() {
  auto impl = impl_;
  if (!impl) co_return ExitStatus{};
  bool start = false;
  {
    std::lock_guard lock(impl->mutex);
    if (impl->exit) co_return *impl->exit;
    if (!impl->wait_in_flight) impl->wait_in_flight = start = true;
  }
  if (start) {
    error_code ec;
    co_await impl->proc.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::optional<ExitStatus> lost_race;
    if (ec == asio::error::operation_aborted) {
      // The wait lost a race (a time-out): the child was not reaped, a later wait or the handle's
      // destruction does it.
      std::lock_guard lock(impl->mutex);
      impl->wait_in_flight = false;
      lost_race = impl->exit.value_or(ExitStatus{});
    } else {
      impl->record(ec ? ExitStatus{} : decode_status(impl->proc.native_exit_code()));
    }
    // A child that had already ended completes the wait through the process handle's own executor,
    // not the waiter's: back on the task's strand before it goes on, or it would run beside its
    // strand's other handlers (the sides of a `||` and their cancellations). The exit is recorded
    // first, so a cancellation met here loses nothing.
    co_await asio::dispatch(co_await asio::this_coro::executor, asio::use_awaitable);
    if (lost_race) co_return *lost_race;
  } else {
    co_await impl->exited.wait();
  }
  std::lock_guard lock(impl->mutex);
  co_return impl->exit.value_or(ExitStatus{});
}

// ---- Start ----

namespace {

// Starts the child with posix_spawn rather than Boost's launcher: that one forks and tells the
// io_context about the fork, and in the child re-registers every descriptor of a context that other
// threads are running. A descriptor closed by another thread meanwhile makes that throw in the child,
// which then runs on as a second copy of this program. glibc's posix_spawn runs the child on this
// process's memory, with this thread suspended, until the exec: nothing of this process is copied or
// run in the child, and the thread hands its processor straight to the child, so a start costs about
// what the exec does. (A fork copied the page tables of every thread's memory and left the child to
// wait for a processor of its own, which under load cost tens of milliseconds per helper.)
// A failed exec's errno is posix_spawn's answer.
bp::basic_process<Executor> run_launcher(Executor ex, error_code& ec, const std::string& exe,
                                         const std::vector<std::string>& args, const ExecSetup& setup) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* const* envp = setup.set_env ? const_cast<char* const*>(setup.envp.data()) : environ;

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  // A session of its own makes the child the leader of a new process group (one kill reaches all it
  // starts) and detaches it from any terminal, so nothing can stop on or prompt through a tty. Every
  // signal is unblocked and at its default action, whatever this process ignores or handles.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  for (int target = 0; target < 3; ++target) posix_spawn_file_actions_adddup2(&actions, setup.stdio[target], target);
  if (!setup.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, setup.cwd.c_str());
  // Descriptors opened elsewhere without close-on-exec (listening sockets among them) must not reach
  // the agent: it would keep the web server's port bound after the application ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (failed != 0) {
    ec.assign(failed, boost::system::system_category());
    return bp::basic_process<Executor>(ex);
  }
  return bp::basic_process<Executor>(std::move(ex), pid);
}

}  // namespace

struct ChildLauncher {
  static SpawnOutcome launch(Executor ex, const ChildSpec& spec);
  // Writes the preamble holding the stdin writer's order lock, taken at launch before the writer was
  // handed out, so that every later write queues behind it.
  static Task<void> write_preamble(std::shared_ptr<StdinWriter::Impl> impl, AsyncMutex::Guard order,
                                   std::string preamble) {
    error_code ec;
    co_await asio::async_write(impl->pipe, asio::buffer(preamble), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) LOG_WARN(kLog, "[spawn] stdin preamble not delivered: {}", os_error_text(ec.value()));
    bool close = false;
    {
      std::lock_guard lock(impl->preamble_mutex);
      impl->preamble_pending = false;
      close = impl->close_after_preamble;
    }
    if (close) impl->pipe.close(ec);
    order.release();
  }
};

namespace {

// The child's ends of its standard streams, and the parent's ends of the piped ones.
struct ChildStdio {
  Fd child_in, child_out, child_err, parent_in, parent_out, parent_err;
};

// A pipe (child end, parent end) or the null device for one of the child's outputs.
Status open_child_output(OutputMode mode, Fd& child_end, Fd& parent_end) {
  if (mode == OutputMode::Pipe) {
    auto p = make_pipe();
    if (!p) return p.err();
    parent_end = std::move(p->first);
    child_end = std::move(p->second);
    return {};
  }
  auto n = open_null(O_WRONLY);
  if (!n) return n.err();
  child_end = std::move(*n);
  return {};
}

Status open_child_stdio(const ChildSpec& spec, ChildStdio& io) {
  if (spec.stdin_mode == StdinMode::Pipe) {
    auto p = make_pipe();
    if (!p) return p.err();
    io.child_in = std::move(p->first);
    io.parent_in = std::move(p->second);
  } else {
    auto n = open_null(O_RDONLY);
    if (!n) return n.err();
    io.child_in = std::move(*n);
  }
  if (auto st = open_child_output(spec.stdout_mode, io.child_out, io.parent_out); !st) return st;
  return open_child_output(spec.stderr_mode, io.child_err, io.parent_err);
}

// What the child is given before exec: its standard streams, folder and environment.
ExecSetup child_exec_setup(const ChildSpec& spec, const ChildStdio& io) {
  ExecSetup setup;
  setup.stdio[0] = io.child_in.fd;
  setup.stdio[1] = io.child_out.fd;
  setup.stdio[2] = io.child_err.fd;
  if (spec.cwd) setup.cwd = spec.cwd->string();
  if (spec.env) {
    setup.set_env = true;
    for (const auto& [k, v] : *spec.env) setup.env_strings.push_back(k + "=" + v);
    for (const auto& s : setup.env_strings) setup.envp.push_back(s.c_str());
    setup.envp.push_back(nullptr);
  }
  return setup;
}

}  // namespace

SpawnOutcome ChildLauncher::launch(Executor ex, const ChildSpec& spec) {
  SpawnOutcome out;
  auto fail = [&](bool not_found, std::string text) {
    out.error = SpawnError{not_found, std::move(text)};
    return std::move(out);
  };
  ignore_sigpipe_once();

  std::string path_value;
  if (spec.env) {
    if (auto it = spec.env->find("PATH"); it != spec.env->end()) path_value = it->second;
  } else if (const char* p = std::getenv("PATH")) {
    path_value = p;
  }
  auto exe = find_program(spec.program, path_value);
  if (!exe) return fail(true, os_error_text(ENOENT));
  if (spec.cwd) {
    struct stat st {};
    if (::stat(spec.cwd->c_str(), &st) != 0) return fail(false, os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail(false, os_error_text(ENOTDIR));
  }
  if (!spec.stdin_preamble.empty() && spec.stdin_mode != StdinMode::Pipe)
    return fail(false, "stdin preamble needs a piped stdin");

  ChildStdio io;
  if (auto st = open_child_stdio(spec, io); !st) return fail(false, st.error());
  ExecSetup setup = child_exec_setup(spec, io);

  error_code ec;
  auto proc = run_launcher(ex, ec, *exe, spec.args, setup);
  if (ec) {
    bool not_found = ec.value() == ENOENT;
    return fail(not_found, os_error_text(ec.value()));
  }
  io.child_in.reset();
  io.child_out.reset();
  io.child_err.reset();

  auto impl = std::make_shared<ChildProcess::Impl>(std::move(proc));
  if (io.parent_in.fd >= 0) {
    StdinWriter w;
    w.impl_ = std::make_shared<StdinWriter::Impl>(ex);
    w.impl_->pipe.assign(io.parent_in.release());
    // However long the preamble, it goes through the non-blocking pipe: a child that reads it slowly
    // holds up no thread, and nothing written later can overtake it.
    if (!spec.stdin_preamble.empty()) {
      w.impl_->preamble_pending = true;
      spawn_detached(ex, write_preamble(w.impl_, w.impl_->order.try_lock(), spec.stdin_preamble), "stdin preamble");
    }
    impl->stdin_writer = std::move(w);
  }
  auto make_stream = [&](Fd& fd) {
    OutputStream s;
    s.impl_ = std::make_unique<OutputStream::Impl>(ex);
    s.impl_->pipe.assign(fd.release());
    return s;
  };
  if (io.parent_out.fd >= 0) impl->stdout_stream = make_stream(io.parent_out);
  if (io.parent_err.fd >= 0) impl->stderr_stream = make_stream(io.parent_err);

  ChildProcess child;
  child.impl_ = std::move(impl);
  out.child = std::move(child);
  return out;
}

SpawnOutcome spawn_child(Executor ex, const ChildSpec& spec) { return ChildLauncher::launch(std::move(ex), spec); }

KillDeadline::KillDeadline(Executor ex, std::shared_ptr<ChildProcess> child, std::chrono::steady_clock::duration limit,
                           const char* what) {
  auto watch = [](std::shared_ptr<ChildProcess> process, std::shared_ptr<State> state,
                  std::chrono::steady_clock::duration limit) -> Task<void> {
    if (co_await state->stop.wait_for(limit)) co_return;
    state->expired.store(true);
    process->kill();
  };
  spawn_detached(std::move(ex), watch(std::move(child), state_, limit), what);
}

}  // namespace qd
