#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

// Without the flush the old file is swapped out rather than renamed over; either way the name ends up
// on a whole owner-only file with the new bytes, a link at the name is replaced and not followed, another
// name of the old file keeps the old bytes, and no temporary file stays.
TEST(WriteFileReplacing, ReplacesWithOrWithoutTheFlush) {
  enum class Target { None, File, Symlink, HardLinked };
  for (bool sync : {true, false}) {
    for (Target target : {Target::None, Target::File, Target::Symlink, Target::HardLinked}) {
      SCOPED_TRACE(testing::Message() << "sync " << sync << ", target " << static_cast<int>(target));
      test::TempDir dir;
      auto path = dir / "cache.json";
      test::write_text(dir / "other", "other");
      if (target == Target::File || target == Target::HardLinked) test::write_text(path, "old");
      if (target == Target::HardLinked) {
        ASSERT_EQ(::link(path.c_str(), (dir / "second").c_str()), 0);
      }
      if (target == Target::Symlink) std::filesystem::create_symlink(dir / "other", path);
      AtomicWriteOptions options;
      options.sync = sync;
      ASSERT_FALSE(write_file_replacing(path, unique_tmp_path(path), "new", options));
      EXPECT_EQ(test::read_text(path), "new");
      EXPECT_FALSE(std::filesystem::is_symlink(path));
      EXPECT_EQ(test::file_mode(path), 0600u);
      EXPECT_EQ(test::read_text(dir / "other"), "other");
      if (target == Target::HardLinked) {
        EXPECT_EQ(test::read_text(dir / "second"), "old");
      }
      size_t names = 0;
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) names += e.path().filename() != "second";
      EXPECT_EQ(names, 2u);
    }
  }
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
