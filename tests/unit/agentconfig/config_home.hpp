#pragma once
// One home folder for the whole agent-configuration test program, set before any test runs: the
// Claude tool's folder, the shell start-up files and the data folder all live under it, so no test
// reaches the real home. CODEX_HOME is set per test.
#include <filesystem>

namespace qd::test {

// QUILLMOOR_HOME and HOME point here; the key variables of the environment are unset.
const std::filesystem::path& config_home();

}  // namespace qd::test
