#include "agent/process/captured_run.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

// GCC 12 mistakes Asio's recycling allocator of coroutine frames for a mismatched new/delete pair in
// some coroutines of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qd {

namespace {

Task<void> read_all(OutputStream stream, std::string* out) {
  while (auto chunk = co_await stream.read_some()) *out += *chunk;
}

// Lets the deadline's watcher go when the run ends or its task is dropped, so the child's handle dies
// with the frame and its process group is killed at once instead of when the limit passes.
struct DeadlineStop {
  KillDeadline deadline;
  ~DeadlineStop() { deadline.stop(); }
};

}  // namespace

Task<CapturedRun> run_captured(ChildSpec spec, std::chrono::steady_clock::duration limit, const char* what) {
  CapturedRun run;
  spec.stdout_mode = OutputMode::Pipe;
  spec.stderr_mode = OutputMode::Pipe;
  auto ex = co_await asio::this_coro::executor;
  auto spawned = spawn_child(ex, spec);
  if (!spawned) {
    run.error = spawned.error;
    co_return run;
  }
  auto child = std::make_shared<ChildProcess>(std::move(*spawned.child));
  DeadlineStop guard{KillDeadline(ex, child, limit, what)};
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  using namespace asio::experimental::awaitable_operators;
  co_await (read_all(std::move(*out), &run.out) && read_all(std::move(*err), &run.err));
  ExitStatus status = co_await child->wait();
  guard.deadline.stop();
  if (guard.deadline.expired()) {
    run.timed_out = true;
    co_return run;
  }
  run.status = status;
  co_return run;
}

}  // namespace qd
