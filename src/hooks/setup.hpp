#pragma once
// Start-up removal of the foreign "hook-bridge.mjs" hook from the Claude tool's user settings, and of
// the script itself once nothing refers to it.
#include <filesystem>

#include "util/json.hpp"

namespace qd {

// Runs once during start-up; never fails the start, only logs.
void cleanup_hook_bridge();
// True when the entry's compact JSON text does not name `script`, this program's own bridge script: a
// hook of another tool that happens to use the same file name is not ours to remove.
bool is_not_hook_bridge_entry(const Json& entry, const std::filesystem::path& script);

}  // namespace qd
