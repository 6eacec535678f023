#pragma once
// Tells the desktop page when the Claude agent changes a team's configuration, an inbox or a task
// file, so the page reads them again: inotify on the teams and tasks folders (sub-folders added as
// they appear), one plain thread that wakes every 100 ms to notice a stop.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace qd {

inline constexpr std::chrono::milliseconds kTeamWatcherTick{100};
inline constexpr size_t kSeenMtimesPruneAbove = 200;

struct TeamWatchEvent {
  std::string name;  // "team-update" or "task-update"
  Json payload;
};

// The event a changed path stands for, if any (no file contents are read).
std::optional<TeamWatchEvent> classify_team_path(const std::filesystem::path& teams, const std::filesystem::path& tasks,
                                                 const std::filesystem::path& path);

// The last modification time seen per path, so that one write reported twice is announced once.
class SeenMtimes {
 public:
  // False when the path's time equals the one last seen; a path whose time cannot be read always
  // passes (a removal is always reported).
  bool passes(const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::map<std::string, std::pair<int64_t, int64_t>> seen_;
};

using TeamEventSink = std::function<void(std::string_view event, const Json& payload)>;

// The thread's body: creates and watches both folders, emits until `should_stop` answers true.
void run_team_watcher(const std::filesystem::path& teams, const std::filesystem::path& tasks, const TeamEventSink& emit,
                      const std::function<bool()>& should_stop);

}  // namespace qd
