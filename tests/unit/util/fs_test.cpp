#include <gtest/gtest.h>

#include <sys/stat.h>

#include "test_support.hpp"
#include "util/fs.hpp"

namespace qd {
namespace {

// The runs folder was made by the first run's ensure_dir and so followed the umask (0755).
TEST(EnsureDir, EveryFolderItMakesIsOwnerOnly) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const mode_t old_mask = ::umask(022);
  auto made = ensure_dir(dir / "data" / "runs" / "run-1");
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error();
  for (const char* folder : {"data", "data/runs", "data/runs/run-1"})
    EXPECT_EQ(test::file_mode(dir / folder), 0700u) << folder;
  EXPECT_EQ(test::file_mode(dir.path()), 0755u);  // an existing parent is left as it is
  test::write_text(dir / "file", "x");
  EXPECT_EQ(ensure_dir(dir / "file").error(), "Not a directory (os error 20)");
  EXPECT_EQ(ensure_dir(dir / "file" / "below").error(), "Not a directory (os error 20)");
}

TEST(UniqueTmpName, MatchesOnlyTheNamesUniqueTmpPathMakes) {
  const auto made = unique_tmp_path("/data/settings.json").filename().string();
  EXPECT_TRUE(is_unique_tmp_name(made, "settings.json")) << made;
  const std::pair<const char*, bool> cases[] = {
      {"settings.json.12.3456.tmp", true}, {"settings.json.tmp", false},       {"settings.json.12.tmp", false},
      {"settings.json.1.2.3.tmp", false},  {"settings.json.a.2.tmp", false},   {"settings.json.1.2.tmpx", false},
      {"settings.json..2.tmp", false},     {"xsettings.json.1.2.tmp", false},  {"meta.json.1.2.tmp", false},
  };
  for (auto [name, ours] : cases) EXPECT_EQ(is_unique_tmp_name(name, "settings.json"), ours) << name;
}

}  // namespace
}  // namespace qd
