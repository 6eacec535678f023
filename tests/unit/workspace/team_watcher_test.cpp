// The team watcher on real inotify: what a changed path announces, repeats dropped, new folders
// watched as they appear, and a prompt stop.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/team_watcher.hpp"
#include "test_support.hpp"
#include "wait_until.hpp"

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
  // The watcher reads one inotify queue in order: once a later write is announced, every event of the
  // writes before it has been. The later writes are markers, task files of a team of their own.
  const fs::path markers = tasks / "zz-marker";
  fs::create_directories(markers);
  test::LogCapture logs;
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
  const auto is_marker = [](const std::string& e) { return e.find(R"("team_name":"zz-marker")") != std::string::npos; };
  int marker = 0;
  // What was announced of the writes since the last call, markers left out, once all of it is in.
  const auto announced = [&] {
    const std::string id = std::to_string(++marker);
    test::write_text(markers / (id + ".json"), "{}");
    const std::string marked = R"("task_id":")" + id + "\"";
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, test::widened(10s), [&] {
      return std::any_of(events.begin(), events.end(),
                         [&](const std::string& e) { return is_marker(e) && e.find(marked) != std::string::npos; });
    })) << "marker " << id << " was not announced";
    std::vector<std::string> out;
    for (auto& e : events)
      if (!is_marker(e)) out.push_back(std::move(e));
    events.clear();
    return out;
  };
  ASSERT_TRUE(test::wait_until([&] { return logs.contains("[team_watcher] started"); }));

  // A team folder made after the start is watched, and the file written into it at once is reported.
  // The creation and the write may carry two modification times, so one write gives one or two events.
  test::write_text(teams / "alpha" / "config.json", R"({"name":"alpha"})");
  const auto once_or_twice = [](const std::vector<std::string>& seen, const std::string& expected) {
    EXPECT_FALSE(seen.empty());
    EXPECT_LE(seen.size(), 2u);
    for (const auto& e : seen) EXPECT_EQ(e, expected);
  };
  once_or_twice(announced(), R"(team-update {"change":"config","team_name":"alpha"})");
  const std::string task = R"(task-update {"change":"updated","task_id":"7","team_name":"alpha"})";
  test::write_text(tasks / "alpha" / "7.json", R"({"id":"7","subject":"s"})");
  once_or_twice(announced(), task);
  // A removal is always reported.
  fs::remove(tasks / "alpha" / "7.json");
  EXPECT_EQ(announced(), std::vector<std::string>{task});

  const auto asked = std::chrono::steady_clock::now();
  stop = true;
  watcher.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, test::widened(2s));
}

}  // namespace
}  // namespace qd
