#include "storage/boundary/program_places.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

std::string outcome(const Status& st) { return st ? std::string() : st.error(); }

// The places are compared by their real paths, component by component: a place reached through a link
// is the same place, and a neighbour that only shares a prefix of the name is not.
TEST(BrowserProgramPlaces, AWriteToAnAgentProgramIsRefusedWhereverItsPathLeads) {
  test::TempDir dir;
  fs::create_directories(dir / "real/bin");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const fs::path real = fs::canonical(dir.path());
  const std::vector<fs::path> places = {dir / "link/bin/claude", dir / "app/vq"};
  const std::string refused =
      "The agent program ~/x runs programs on this computer; change it on that computer, or in the desktop window";

  struct Case {
    fs::path resolved;
    std::string refusal;
  };
  const Case cases[] = {
      {real / "real/bin/claude", refused},   // the place a link names, by its real path
      {real / "app/vq", refused},            // a place that does not exist yet
      {real / "app/vq/inside", refused},     // below a place
      {real / "real/bin/claude2", ""},       // a neighbour sharing the name's start
      {real / "real/bin", ""},               // the folder above a place
      {real / "real/bin/other", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(check_browser_program_place(c.resolved, "~/x", places)), c.refusal) << c.resolved;
  EXPECT_EQ(outcome(check_browser_program_place(real / "real/bin/claude", "~/x", {})), "");
}

}  // namespace
}  // namespace qd
