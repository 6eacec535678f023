// The sweep of run folders runs while the process already serves: it removes what crashed writes left
// behind, and never a temporary file of a write this process has in progress.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <stop_token>

#include <fmt/format.h>

#include "runs_test_home.hpp"
#include "storage/leftovers.hpp"
#include "util/random.hpp"
#include "util/time.hpp"

namespace qd {
namespace {

TEST(Leftovers, TheSweepKeepsThisProcessWritesInProgress) {
  test::runs_test_home();
  const auto run = runs_dir() / uuid_v4();
  std::filesystem::create_directories(run);
  const uint64_t pid = static_cast<uint64_t>(::getpid());
  const uint64_t started = unix_nanos_now();
  struct Case {
    std::string name;
    bool kept;
  };
  const Case cases[] = {
      {fmt::format("meta.json.{}.{}.tmp", pid, started + 5), true},
      {fmt::format("events.jsonl.{}.{}.tmp", pid, started), true},
      {fmt::format("meta.json.{}.{}.tmp", pid, started - 1), false},  // an earlier process with this pid
      {fmt::format("meta.json.{}.{}.tmp", pid + 1, started + 5), false},
      {"events.jsonl.99999999999999999999999.1.tmp", false},
      {"meta.json.tmp", true},
  };
  for (const auto& c : cases) test::write_text(run / c.name, "copy");
  sweep_run_leftovers(pid, started);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(run / c.name), c.kept) << c.name;
}

// A stop request ends the sweep before the next folder; the next start's sweep removes what it left.
TEST(Leftovers, AStoppedSweepLeavesTheRestToTheNext) {
  test::runs_test_home();
  const auto run = runs_dir() / uuid_v4();
  std::filesystem::create_directories(run);
  const auto leftover = run / "meta.json.1.1.tmp";
  test::write_text(leftover, "copy");
  std::stop_source stop;
  stop.request_stop();
  sweep_run_leftovers(static_cast<uint64_t>(::getpid()), unix_nanos_now(), stop.get_token());
  EXPECT_TRUE(std::filesystem::exists(leftover));
  sweep_run_leftovers(static_cast<uint64_t>(::getpid()), unix_nanos_now());
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

}  // namespace
}  // namespace qd
