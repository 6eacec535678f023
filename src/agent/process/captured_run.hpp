#pragma once
// A helper program run to its end with its output collected (version queries, login status, ssh
// probes, key generation): every such run has a time limit, and a program that outlives it is killed
// with its process group, so one hanging tool never hangs the command that asked.
#include <chrono>
#include <optional>
#include <string>

#include "agent/process/child_process.hpp"
#include "util/runtime.hpp"

namespace qd {

struct CapturedRun {
  // Set when the program did not start.
  std::optional<SpawnError> spawn_error;
  // The limit passed and the program was killed.
  bool timed_out = false;
  ExitStatus status;
  // The raw bytes of the two streams (empty for a stream that was not piped).
  std::string out;
  std::string err;
  bool started() const { return !spawn_error.has_value(); }
  // Started, finished within the limit and exited with status 0.
  bool succeeded() const { return started() && !timed_out && status.success(); }
};

// Runs `spec` (standard input null) until it ends or `limit` (time-scaled) passes.
Task<CapturedRun> run_captured(ChildSpec spec, std::chrono::steady_clock::duration limit, const char* what);

}  // namespace qd
