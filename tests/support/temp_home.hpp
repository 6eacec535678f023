#pragma once
// The data folder is fixed once per process, so the tests of one program share a single temporary home:
// the first suite to start creates it and points QUILLMOOR_HOME and HOME at it for the whole run.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include <gtest/gtest.h>

#include "storage/dirs.hpp"
#include "test_support.hpp"

namespace qd::test {

class TempHomeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::unique_ptr<TempDir> home;
    if (home) return;
    home = std::make_unique<TempDir>();
    ::setenv("QUILLMOOR_HOME", home->path().c_str(), 1);
    ::setenv("HOME", home->path().c_str(), 1);
  }
  // Removes the data folder left by an earlier test.
  static void clear_data_dir() {
    std::error_code ec;
    std::filesystem::remove_all(data_dir(), ec);
  }
};

}  // namespace qd::test
