#pragma once
// One home folder for a whole test program, set before any test runs: the data folder (and so
// settings.json) is fixed at its first use, the agents' folders and the shell start-up files live under
// it, and no test may reach the real home or the real login shell. A program that calls isolated_home()
// links its source file, whose initializer sets the environment before main.
#include <filesystem>

namespace qd::test {

// QUILLMOOR_HOME and HOME point here; SHELL names a shell the login-shell probe does not run; the key
// variables and CODEX_HOME are unset (a test that needs a Codex home sets its own).
const std::filesystem::path& isolated_home();

}  // namespace qd::test
