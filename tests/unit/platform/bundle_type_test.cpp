// How this copy was installed, told by where its executable lies.
#include <gtest/gtest.h>

#include <set>

#include "platform/bundle_type.hpp"

namespace qd {
namespace {

TEST(BundleType, ByTheExecutablesPlace) {
  struct Case {
    const char* executable;
    const char* appimage;
    std::set<std::string> present;
    std::optional<std::string> want;
  };
  const std::set<std::string> debian = {"/var/lib/dpkg/status"};
  // The rows with two possible answers fix which sign wins: `/usr/local` is a tarball although it
  // lies under `/usr`, a `CMakeCache.txt` beside the executable or one directory above it marks a
  // build tree and gives no type at all, and an AppImage path wins even where dpkg's status file
  // is present.
  const Case cases[] = {
      {"/usr/bin/quillmoor-desktop", "", debian, "deb"},
      {"/usr/lib/quillmoor/quillmoor-desktop", "", {"/var/lib/rpm"}, "rpm"},
      {"/usr/local/bin/quillmoor-desktop", "", debian, "tarball"},
      {"/opt/quillmoor/quillmoor-desktop", "", debian, "tarball"},
      {"/home/u/quillmoor-0.162.6/quillmoor-desktop", "", debian, "tarball"},
      // Neither package manager: whatever put it under /usr was no package.
      {"/usr/bin/quillmoor-desktop", "", {}, "tarball"},
      {"/home/u/src/quillmoor/build/quillmoor-desktop", "", {"/home/u/src/quillmoor/build/CMakeCache.txt"}, std::nullopt},
      {"/home/u/src/q/build/sub/quillmoor-desktop", "", {"/home/u/src/q/build/CMakeCache.txt"}, std::nullopt},
      {"/tmp/.mount_Quill/usr/bin/quillmoor-desktop", "/home/u/Quill.AppImage", debian, "appimage"},
  };
  for (const auto& c : cases) {
    // The presence check is passed in, so just the row's own paths exist and the machine running
    // the test has no say.
    auto got = bundle_type_for(c.executable, c.appimage, [&](const std::filesystem::path& p) { return c.present.contains(p.string()); });
    EXPECT_EQ(got, c.want) << c.executable;
  }
}

}  // namespace
}  // namespace qd
