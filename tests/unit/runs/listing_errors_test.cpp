// A listing error on one entry of the runs folder must not hide the runs listed after it. The file
// system is played by an interposed readdir that fails once on the entry named kUnlistable (moving
// past it, as a real failing entry would) and passes every other call through.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "commands/runs.hpp"
#include "runs_test_home.hpp"
#include "storage/index_files.hpp"
#include "storage/reconcile.hpp"
#include "storage/runs.hpp"

namespace {
constexpr const char* kUnlistable = "unlistable-entry";
}  // namespace

extern "C" struct dirent* readdir(DIR* dir) {
  using Readdir = struct dirent* (*)(DIR*);
  static const auto real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  struct dirent* entry = real(dir);
  if (entry && std::strcmp(entry->d_name, kUnlistable) == 0) {
    errno = EIO;
    return nullptr;
  }
  return entry;
}

namespace qd {
namespace {

TEST(RunsListing, AnEntryThatCannotBeListedIsSkipped) {
  test::runs_test_home();
  std::error_code ec;
  std::filesystem::remove_all(runs_dir(), ec);
  ASSERT_TRUE(ensure_dir(runs_dir() / kUnlistable));
  // Enough runs that some are listed after the failing entry whatever the listing order.
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    RunMeta m;
    m.id = fmt::format("{:08x}-0000-4000-8000-000000000000", i);
    m.prompt = "p";
    m.cwd = "/w";
    m.agent = "claude";
    m.status = RunStatus::Running;
    m.started_at = "2025-03-01T09:15:27.123Z";
    ASSERT_TRUE(save_meta(m));
    ids.push_back(m.id);
  }
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<std::string> listed;
  for (const auto& m : list_run_metas()) listed.push_back(m.id);
  EXPECT_EQ(sorted(listed), ids);
  EXPECT_EQ(sorted(list_run_folder_names(runs_dir())), ids);
  std::vector<std::string> summarized;
  for (const auto& s : list_runs_worker()) summarized.push_back(s.id);
  EXPECT_EQ(sorted(summarized), ids);
  reconcile_active_runs();
  for (const auto& id : ids) EXPECT_EQ(read_run_meta(id)->status, RunStatus::Stopped) << id;
}

}  // namespace
}  // namespace qd
