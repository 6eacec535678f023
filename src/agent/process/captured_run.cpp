#include "agent/process/captured_run.hpp"

#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/text.hpp"

// GCC 12 mistakes Asio's recycling allocator of coroutine frames for a mismatched new/delete pair in
// some coroutines of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qd {

namespace {

Task<void> read_to_end(OutputStream stream, std::string* out) {
  while (auto chunk = co_await stream.read_some()) *out += *chunk;
}

}  // namespace

Task<CapturedRun> run_captured(ChildSpec spec, std::chrono::steady_clock::duration limit) {
  spec.stdout_mode = OutputMode::Pipe;
  spec.stderr_mode = OutputMode::Pipe;
  CapturedRun run;
  auto ex = co_await asio::this_coro::executor;
  auto spawned = spawn_child(ex, spec);
  if (!spawned) {
    run.spawn_error = spawned.error;
    co_return run;
  }
  auto child = std::make_shared<ChildProcess>(std::move(*spawned.child));
  // Killing the group at the limit ends both pipes, and so the reads below.
  KillDeadline deadline(ex, child, limit, "helper program limit");
  CapturedOutput output;
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  using namespace asio::experimental::awaitable_operators;
  co_await (read_to_end(std::move(*out), &output.out) && read_to_end(std::move(*err), &output.err));
  output.status = co_await child->wait();
  deadline.stop();
  if (deadline.expired()) {
    run.timed_out = true;
    co_return run;
  }
  output.out = lossy_utf8(output.out);
  output.err = lossy_utf8(output.err);
  run.output = std::move(output);
  co_return run;
}

}  // namespace qd
