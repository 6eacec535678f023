#pragma once
// Operations on the map of running one-shot agent processes.
#include <chrono>
#include <memory>
#include <string>

#include "app/app_state.hpp"

namespace qd {

// Sends SIGKILL to the process (and its group), waits for it to end, then at most `wait` more for its
// exit status. Errors are ignored: the process is gone or beyond reach either way.
Task<void> kill_and_reap(std::shared_ptr<ChildProcess> process, std::chrono::steady_clock::duration wait);

// Removes the run's one-shot process from the map and kills it; nothing when there is none.
Task<void> stop_process(ProcessMap& processes, const std::string& run_id);

}  // namespace qd
