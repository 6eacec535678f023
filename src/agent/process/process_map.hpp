#pragma once
// Operations on the map of running one-shot agent processes. A run may hold more than one at a time
// (messages that overlap): each run task finds its own process by identity, while a stop and the
// shut-down end every process of a run.
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "util/runtime.hpp"

namespace qd {

class ChildProcess;

// Run id -> the running one-shot agent processes of a `pipe_exec` run (more than one while messages
// overlap), behind an asynchronous mutex.
struct ProcessMap {
  AsyncMutex mutex;
  std::multimap<std::string, std::shared_ptr<ChildProcess>> processes;
};

// Sends SIGKILL to the process (and its group), waits for it to end, then at most `wait` more for its
// exit status. Errors are ignored: the process is gone or beyond reach either way.
Task<void> kill_and_reap(std::shared_ptr<ChildProcess> process, std::chrono::steady_clock::duration wait);

// Adds a process of the run; those already there stay.
Task<void> insert_process(ProcessMap& processes, const std::string& run_id, std::shared_ptr<ChildProcess> process);

// Removes exactly `process` of the run; false when it was no longer there (a stop or a time-out took it).
Task<bool> take_process(ProcessMap& processes, const std::string& run_id, const ChildProcess* process);

// Removes every process of the run, kills each and waits for it; false when the run had none.
Task<bool> stop_process(ProcessMap& processes, const std::string& run_id);

}  // namespace qd
