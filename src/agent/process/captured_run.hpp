#pragma once
// A helper program run to its end: started, both output pipes read to their end side by side (a child
// that fills one never blocks), and its process group killed when it outlives its time limit.
#include <chrono>
#include <optional>
#include <string>

#include "agent/process/child_process.hpp"
#include "util/runtime.hpp"

namespace qd {

struct CapturedOutput {
  ExitStatus status;
  std::string out;  // decoded as UTF-8, invalid sequences replaced
  std::string err;
};

// The output, or why there is none: the start failed (`spawn_error`) or the limit struck (`timed_out`).
struct CapturedRun {
  std::optional<CapturedOutput> output;
  std::optional<SpawnError> spawn_error;
  bool timed_out = false;
};

// Runs `spec` (its output modes are set to pipes) with a limit of `limit` (not time-scaled: callers
// scale it where tests need to).
Task<CapturedRun> run_captured(ChildSpec spec, std::chrono::steady_clock::duration limit);

}  // namespace qd
