/*
 * Starts the CLI's app-server help on a private io_context and blocks the calling thread until the
 * child ends or the time limit passes. Support is reported only when the help exits successfully
 * and mentions "--enable". The result is computed once under a once_flag and then served from a
 * static, so a CLI installed or replaced later is not noticed until the program restarts.
 */
#include "agent/codex/codex_probe.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "agent/launch/binaries.hpp"
#include "agent/process/child_process.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kModule = "agent::codex_appserver";
// A CLI that never ends its help would otherwise hold the caller (run creation) forever.
constexpr auto kProbeLimit = std::chrono::seconds(15);

struct ProbeRun {
  std::string output;
  // Stays empty until the wait coroutine finishes, which is how a timeout is told from an exit.
  std::optional<ExitStatus> status;
};

Task<void> read_all(OutputStream stream, std::string& out) {
  while (auto chunk = co_await stream.read_some()) out += *chunk;
}

bool probe_codex_app_server() {
  asio::io_context io;
  ChildSpec spec;
  spec.program = resolve_agent_binary();
  spec.args = {"app-server", "--help"};
  EnvMap env = current_environment();
  env["PATH"] = augmented_path();
  set_codex_home(env);
  spec.env = std::move(env);
  auto spawned = spawn_child(io.get_executor(), spec);
  if (!spawned) {
    LOG_WARN(kModule, "[codex] app-server probe failed: {} → exec fallback", spawned.error.text);
    return false;
  }
  ChildProcess& child = *spawned.child;
  std::string out, err;
  ProbeRun run;
  // Both pipes are drained while the child runs; otherwise long help text could fill one and keep
  // the child from exiting.
  if (auto s = child.take_stdout()) spawn_detached(io.get_executor(), read_all(std::move(*s), out), "probe stdout");
  if (auto s = child.take_stderr()) spawn_detached(io.get_executor(), read_all(std::move(*s), err), "probe stderr");
  spawn_detached(
      io.get_executor(),
      [](ChildProcess& child, ProbeRun& run) -> Task<void> { run.status = co_await child.wait(); }(child, run),
      "probe wait");
  // Returns early once the readers and the wait are done, so the full limit is spent only when
  // something hangs.
  io.run_for(kProbeLimit);
  if (!run.status) {
    child.kill();
    LOG_WARN(kModule, "[codex] app-server probe failed: no answer within {} s → exec fallback", kProbeLimit.count());
    return false;
  }
  // Both streams are searched, so it does not matter which one the help is printed to.
  bool has_enable = (out + err).find("--enable") != std::string::npos;
  if (run.status->success() && has_enable) {
    LOG_DEBUG(kModule, "[codex] app-server supported → using interactive transport");
    return true;
  }
  LOG_WARN(kModule, "[codex] app-server unsupported (help exit={}, has --enable={}) → exec fallback",
           run.status->code_text(), has_enable);
  return false;
}

}  // namespace

bool probe_codex_app_server_once() {
  static std::once_flag once;
  static bool supported = false;
  std::call_once(once, [] { supported = probe_codex_app_server(); });
  return supported;
}

}  // namespace qd
