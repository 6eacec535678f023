#pragma once
// One short helper program run to its end: both output streams captured whole, under a time limit that
// kills the program's process group, awaited without holding a thread. Dropping the waiting task kills
// the program too.
#include <chrono>
#include <optional>
#include <string>

#include "agent/process/child_process.hpp"

namespace qd {

struct CapturedRun {
  // Set when the program started and ended within the limit.
  std::optional<ExitStatus> status;
  std::string out;  // raw bytes
  std::string err;  // raw bytes
  // Why it did not start (`status` empty, `timed_out` false).
  SpawnError error;
  bool timed_out = false;
};

// Runs `spec` (its output modes are set to Pipe) for at most `limit` (already scaled by the caller).
Task<CapturedRun> run_captured(ChildSpec spec, std::chrono::steady_clock::duration limit, const char* what);

}  // namespace qd
