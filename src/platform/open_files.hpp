#pragma once
// The process's allowance of open descriptors. Agents, their pipes, run files and browser connections all
// draw on it; the default soft limit (often 1,024) is far below what the system allows.
#include <cstdint>

namespace qd {

// Raises the soft limit of open descriptors to the hard limit; returns the soft limit in force after.
uint64_t raise_open_file_limit();
// The soft limit in force now.
uint64_t open_file_limit();

}  // namespace qd
