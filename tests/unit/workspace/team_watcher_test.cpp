// The team watcher on real inotify: what a changed path announces, repeats dropped, new folders
// watched as they appear, and a prompt stop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/team_watcher.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TeamWatcher, PathsAndTheEventsTheyAnnounce) {
  const fs::path teams = "/h/.claude/teams", tasks = "/h/.claude/tasks";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/h/.claude/teams/alpha/config.json", R"(team-update {"change":"config","team_name":"alpha"})"},
      {"/h/.claude/teams/alpha/inboxes/bob.json", R"(team-update {"change":"inbox","team_name":"alpha"})"},
      {"/h/.claude/teams/alpha/notes.json", R"(team-update {"change":"config","team_name":"alpha"})"},
      {"/h/.claude/teams/alpha.json", R"(team-update {"change":"config","team_name":"alpha.json"})"},
      {"/h/.claude/tasks/alpha/7.json", R"(task-update {"change":"updated","task_id":"7","team_name":"alpha"})"},
      {"/h/.claude/tasks/alpha/sub/8.json", R"(task-update {"change":"updated","task_id":"sub","team_name":"alpha"})"},
      {"/h/.claude/tasks/alpha/lock.json", ""},
      {"/h/.claude/tasks/alpha/highwatermark.json", ""},
      {"/h/.claude/tasks/alpha/.x.json", ""},
      {"/h/.claude/tasks/alpha/.lock", ""},
      {"/h/.claude/tasks/8.json", ""},
      {"/h/.claude/teams/alpha/config.JSON", ""},
      {"/h/.claude/other/x.json", ""},
  };
  for (const auto& [path, expected] : cases) {
    auto event = classify_team_path(teams, tasks, path);
    EXPECT_EQ(event ? event->name + " " + event->payload.dump() : "", expected) << path;
  }
}

TEST(TeamWatcher, AnnouncesChangesOnceAndStopsPromptly) {
  test::TempDir home;
  const fs::path teams = home / ".claude" / "teams", tasks = home / ".claude" / "tasks";
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    run_team_watcher(
        teams, tasks,
        [&](std::string_view name, const Json& payload) {
          std::lock_guard lock(mutex);
          events.push_back(std::string(name) + " " + payload.dump());
          changed.notify_all();
        },
        [&] { return stop.load(); });
  });
  const auto wait_for = [&](size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return events.size() >= count; });
  };
  for (int i = 0; i < 100 && !(fs::exists(teams) && fs::exists(tasks)); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);  // the watches are in place once the folders exist and a tick has passed

  // A team folder made after the start is watched, and the file written into it at once is reported.
  test::write_text(teams / "alpha" / "config.json", R"({"name":"alpha"})");
  ASSERT_TRUE(wait_for(1));
  std::this_thread::sleep_for(300ms);
  // The creation and the write may carry two modification times, so one write gives one or two events.
  const auto all_equal = [&](const std::string& expected) {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(events.empty());
    EXPECT_LE(events.size(), 2u);
    for (const auto& e : events) EXPECT_EQ(e, expected);
    events.clear();
  };
  all_equal(R"(team-update {"change":"config","team_name":"alpha"})");
  const std::string task = R"(task-update {"change":"updated","task_id":"7","team_name":"alpha"})";
  test::write_text(tasks / "alpha" / "7.json", R"({"id":"7","subject":"s"})");
  ASSERT_TRUE(wait_for(1));
  std::this_thread::sleep_for(300ms);
  all_equal(task);
  // A removal is always reported.
  fs::remove(tasks / "alpha" / "7.json");
  ASSERT_TRUE(wait_for(1));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, std::vector<std::string>{task});
  }

  const auto asked = std::chrono::steady_clock::now();
  stop = true;
  watcher.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
}

}  // namespace
}  // namespace qd
