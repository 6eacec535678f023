#pragma once
// One home folder for the whole agent test program, set before any test runs: the data folder (and so
// settings.json) is fixed at its first use, and no test may reach the real home or the real login shell.
#include <filesystem>

namespace qd::test {

// QUILLMOOR_HOME and HOME point here; SHELL names a shell the login-shell probe does not run.
const std::filesystem::path& agent_home();

}  // namespace qd::test
