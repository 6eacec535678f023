#pragma once
// Start-up removal of the foreign "hook-bridge.mjs" hook from the Claude tool's user settings, and of
// the script itself once nothing refers to it.
#include "util/json.hpp"

namespace qd {

// Runs once during start-up; never fails the start, only logs.
void cleanup_hook_bridge();
// True when the entry's compact JSON text does not mention "hook-bridge.mjs".
bool is_not_hook_bridge_entry(const Json& entry);

}  // namespace qd
