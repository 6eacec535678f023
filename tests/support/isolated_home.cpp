#include "isolated_home.hpp"

#include <cstdlib>

#include "test_support.hpp"

namespace qd::test {

const std::filesystem::path& isolated_home() {
  static TempDir dir;
  static const bool configured = [] {
    ::setenv("QUILLMOOR_HOME", dir.path().c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("SHELL", "/bin/tcsh-not-probed", 1);
    ::unsetenv("ANTHROPIC_API_KEY");
    ::unsetenv("ANTHROPIC_AUTH_TOKEN");
    ::unsetenv("CODEX_HOME");
    return true;
  }();
  (void)configured;
  return dir.path();
}

namespace {
// Before main: nothing may read the environment above before it is in place.
const bool installed = (isolated_home(), true);
}  // namespace

}  // namespace qd::test
