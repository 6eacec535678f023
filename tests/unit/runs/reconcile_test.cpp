#include <gtest/gtest.h>

#include <filesystem>

#include "storage/runs.hpp"
#include "test_support.hpp"
#include "util/time.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::read_text;

struct Expected {
  const char* id;
  RunStatus status;
  const char* error;
};

TEST(Reconcile, StartUpRepairsRunsLeftActive) {
  test::TempDir home;
  auto runs = home / ".da-deva-gui" / "runs";
  fs::create_directories(runs);
  fs::copy(test::fixture("runs/reconcile"), runs, fs::copy_options::recursive);
  auto completed = runs / "44444444-4444-4444-8444-444444444444" / "meta.json";
  auto stopped = runs / "66666666-6666-4666-8666-666666666666" / "meta.json";
  auto broken = runs / "55555555-5555-4555-8555-555555555555" / "meta.json";
  auto completed_before = read_text(completed);
  auto stopped_before = read_text(stopped);
  auto broken_before = read_text(broken);
  auto before = now_rfc3339();

  auto out = test::run_app_stdio(home.path(), "", 20, {"RUST_LOG=quillmoor_desktop_lib=debug,warn"});
  EXPECT_EQ(out.status, 0) << out.err;

  const Expected repaired[] = {
      {"11111111-1111-4111-8111-111111111111", RunStatus::Stopped, "Recovered after app restart"},
      {"22222222-2222-4222-8222-222222222222", RunStatus::Stopped, "Recovered after app restart"},
      {"33333333-3333-4333-8333-333333333333", RunStatus::Failed, "Session never started"},
  };
  for (const auto& e : repaired) {
    auto meta = parse_run_meta(read_text(runs / e.id / "meta.json"));
    ASSERT_TRUE(meta) << e.id;
    EXPECT_EQ(meta->status, e.status) << e.id;
    EXPECT_EQ(meta->error_message, e.error) << e.id;
    ASSERT_TRUE(meta->ended_at) << e.id;
    EXPECT_GE(*meta->ended_at, before);
    EXPECT_EQ(test::file_mode(runs / e.id / "meta.json"), 0600u);
  }
  // Only status, ended_at and error_message change.
  auto running = parse_run_meta(read_text(runs / repaired[0].id / "meta.json"));
  EXPECT_EQ(running->exit_code, 3);
  EXPECT_EQ(running->result_subtype, "error_during_execution");
  EXPECT_EQ(running->session_id, "sess-1");

  EXPECT_EQ(read_text(completed), completed_before);
  EXPECT_EQ(read_text(stopped), stopped_before);
  EXPECT_EQ(read_text(broken), broken_before);

  EXPECT_NE(out.err.find("[storage/runs] reconcile: pending orphan 33333333-3333-4333-8333-333333333333 -> failed"),
            std::string::npos)
      << out.err;
  EXPECT_EQ(out.err.find("reconcile: pending orphan 1111"), std::string::npos);
}

TEST(Reconcile, StartUpWithoutRunsFolderGoesOn) {
  test::TempDir home;
  auto out = test::run_app_stdio(home.path(), "");
  EXPECT_EQ(out.status, 0) << out.err;
}

}  // namespace
}  // namespace qd
