#pragma once
// Every test of this program shares one data folder (it is computed once per process), so each test
// mints its own run ids.
#include <cstdlib>
#include <filesystem>

#include "storage/dirs.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

namespace qd::test {

inline const std::filesystem::path& runs_test_home() {
  static TempDir home;
  static bool once = [] {
    ::setenv("QUILLMOOR_HOME", home.path().c_str(), 1);
    ::setenv("HOME", home.path().c_str(), 1);
    (void)ensure_dir(runs_dir());
    return true;
  }();
  (void)once;
  return home.path();
}

}  // namespace qd::test
