#pragma once
// Process start: descriptor repair, the logger, the data folder and its single-instance lock, the shared
// state and the shell's event loop.

namespace qd {

// The process entry's own steps (descriptors 0-2, SIGPIPE, thread name), then `run`.
int process_main(int argc, char** argv);

// Writes `message` to standard error and ends the process abnormally (status 101); nothing else runs.
[[noreturn]] void fatal_stop(const char* message);

}  // namespace qd
