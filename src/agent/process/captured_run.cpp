// Helper programs run to their end under a time limit, both outputs read while the child runs.
#include "agent/process/captured_run.hpp"

#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "util/clock.hpp"

namespace qd {

namespace {

Task<void> read_all(std::optional<OutputStream> stream, std::string* out) {
  if (!stream) co_return;
  while (auto chunk = co_await stream->read_some()) *out += *chunk;
}

}  // namespace

Task<CapturedRun> run_captured(ChildSpec spec, std::chrono::steady_clock::duration limit, const char* what) {
  CapturedRun run;
  spec.stdin_mode = StdinMode::Null;
  auto ex = co_await asio::this_coro::executor;
  auto spawned = spawn_child(ex, spec);
  if (!spawned) {
    run.spawn_error = spawned.error;
    co_return run;
  }
  auto child = std::make_shared<ChildProcess>(std::move(*spawned.child));
  // The deadline kills the whole group, which ends both outputs (a grandchild holding a pipe included).
  // It is stopped when the run ends or its task is dropped, so that a dropped call's child dies with the
  // frame, not at the limit.
  KillDeadline deadline(ex, child, scaled(limit), what);
  struct StopOnExit {
    KillDeadline& deadline;
    ~StopOnExit() { deadline.stop(); }
  } stop_on_exit{deadline};
  using namespace asio::experimental::awaitable_operators;
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  co_await (read_all(std::move(out), &run.out) && read_all(std::move(err), &run.err));
  run.status = co_await child->wait();
  deadline.stop();
  run.timed_out = deadline.expired();
  co_return run;
}

}  // namespace qd
