/*
 * Turns inotify events under two folder trees into events for a sink. The loop maps an event's
 * watch descriptor back to its folder and joins the name. A ".json" path then goes through the
 * mtime filter, and classification reads the team and task out of the path alone. The descriptor
 * table is shared between the tree walk that fills it and the loop that looks up and erases
 * entries, both on the calling thread.
 */
#include "platform/team_watcher.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <unordered_map>

#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "team_watcher";
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF;

// The components of `path` below `root` (compared as written), invalid UTF-8 ones left out; none when
// the path is not below the root.
std::optional<std::vector<std::string>> components_below(const fs::path& root, const fs::path& path) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A root written with a trailing slash ends in an empty component, which no path below it has
    // at that place, so it is skipped. Root "/a/teams/" and path "/a/teams/x/config.json" give
    // {"x", "config.json"}.
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  std::vector<std::string> out;
  for (; p != path.end(); ++p)
    if (auto s = p->string(); !s.empty() && is_valid_utf8(s)) out.push_back(std::move(s));
  return out;
}

struct Watches {
  int fd = -1;
  // Watch descriptor to folder path. An inotify event carries only the descriptor and a bare name,
  // so the full path can be rebuilt only through this table.
  std::unordered_map<int, fs::path> folders;

  // Watches `dir` and every folder below it; the error text of the top folder's watch.
  std::optional<std::string> add_tree(const fs::path& dir) {
    // The watch starts before the folder is listed, so a sub-folder made during the listing still
    // raises an event. Adding a folder twice is harmless: inotify gives the same descriptor again
    // and the entry is overwritten.
    int wd = inotify_add_watch(fd, dir.c_str(), kWatchMask);
    if (wd < 0) return std::error_code(errno, std::generic_category()).message();
    folders[wd] = dir;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec)) (void)add_tree(it->path());
    return std::nullopt;
  }
};

}  // namespace

std::optional<TeamWatchEvent> classify_team_path(const fs::path& teams, const fs::path& tasks, const fs::path& path) {
  if (path.extension() != ".json") return std::nullopt;
  if (auto parts = components_below(teams, path)) {
    if (parts->empty()) return std::nullopt;
    // The second component decides: "alpha/inboxes/bob.json" is an "inbox" change of team alpha,
    // while "alpha/config.json" is a "config" change.
    const std::string change = parts->size() > 1 && (*parts)[1] == "inboxes" ? "inbox" : "config";
    LOG_DEBUG(kLog, "[team_watcher] team-update: team={}, change={}", (*parts)[0], change);
    return TeamWatchEvent{"team-update", Json{{"change", change}, {"team_name", (*parts)[0]}}};
  }
  if (auto parts = components_below(tasks, path)) {
    // A file directly in the tasks folder has no team and stands for nothing. "alpha/3.json" gives
    // team alpha and task "3"; for a deeper path the id is still the second component.
    if (parts->size() < 2) return std::nullopt;
    std::string task_id = (*parts)[1];
    if (task_id.ends_with(".json")) task_id.resize(task_id.size() - 5);
    if ((!task_id.empty() && task_id.starts_with('.')) || task_id == "highwatermark" || task_id == "lock")
      return std::nullopt;
    LOG_DEBUG(kLog, "[team_watcher] task-update: team={}, task_id={}", (*parts)[0], task_id);
    return TeamWatchEvent{"task-update", Json{{"change", "updated"}, {"task_id", task_id}, {"team_name", (*parts)[0]}}};
  }
  return std::nullopt;
}

bool SeenMtimes::passes(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  const std::pair<int64_t, int64_t> mtime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  std::lock_guard lock(mutex_);
  auto [it, inserted] = seen_.try_emplace(path.string(), mtime);
  if (!inserted) {
    // One write can raise create, modify and close events; those that find the same mtime stop
    // here.
    if (it->second == mtime) return false;
    it->second = mtime;
  }
  // Entries of removed files stay until the map grows past the limit, then each path that can no
  // longer be read is dropped.
  if (seen_.size() > kSeenMtimesPruneAbove)
    std::erase_if(seen_, [](const auto& entry) {
      struct stat s {};
      return ::stat(entry.first.c_str(), &s) != 0;
    });
  return true;
}

void run_team_watcher(const fs::path& teams, const fs::path& tasks, const TeamEventSink& emit,
                      const std::function<bool()>& should_stop) {
  std::error_code ec;
  fs::create_directories(teams, ec);
  fs::create_directories(tasks, ec);
  Watches watches;
  watches.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watches.fd < 0) {
    LOG_WARN(kLog, "[team_watcher] failed to watch teams dir: {}", std::error_code(errno, std::generic_category()).message());
  } else {
    if (auto err = watches.add_tree(teams)) LOG_WARN(kLog, "[team_watcher] failed to watch teams dir: {}", *err);
    if (auto err = watches.add_tree(tasks)) LOG_WARN(kLog, "[team_watcher] failed to watch tasks dir: {}", *err);
  }
  LOG_INFO(kLog, "[team_watcher] started — watching {} and {}", teams.string(), tasks.string());
  SeenMtimes seen;
  const auto handle = [&](const fs::path& path) {
    if (path.extension() != ".json" || !seen.passes(path)) return;
    if (auto event = classify_team_path(teams, tasks, path)) emit(event->name, event->payload);
  };
  alignas(struct inotify_event) char buffer[64 * 1024];
  while (true) {
    if (should_stop()) {
      LOG_INFO(kLog, "[team_watcher] shutting down");
      break;
    }
    // Without inotify the loop still runs, sleeping one tick at a time, so that the stop request
    // is honoured.
    if (watches.fd < 0) {
      ::usleep(static_cast<useconds_t>(std::chrono::microseconds(kTeamWatcherTick).count()));
      continue;
    }
    pollfd pfd{watches.fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(kTeamWatcherTick.count()));
    if (ready <= 0) continue;
    ssize_t n = ::read(watches.fd, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EINTR)
        LOG_WARN(kLog, "[team_watcher] watch error: {}", std::error_code(errno, std::generic_category()).message());
      continue;
    }
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<const struct inotify_event*>(buffer + off);
      // Records vary in length, since the name follows the header. The offset moves on before any
      // `continue`, or the loop would read the same record for ever.
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      // An overflow record belongs to no folder (its descriptor is -1), so it must be tested
      // before the lookup.
      if (ev->mask & IN_Q_OVERFLOW) {
        LOG_WARN(kLog, "[team_watcher] watch error: {}", "event queue overflow");
        continue;
      }
      auto folder = watches.folders.find(ev->wd);
      if (folder == watches.folders.end()) continue;
      // The kernel sends this last record once a watch is gone, for instance after its folder was
      // deleted; the descriptor must not keep pointing at the old path.
      if (ev->mask & IN_IGNORED) {
        watches.folders.erase(folder);
        continue;
      }
      // Events about the watched folder itself, such as its own deletion, carry no name.
      if (ev->len == 0) continue;
      const fs::path path = folder->second / ev->name;
      if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
        // Files written before the new folder's watch began are reported as found.
        (void)watches.add_tree(path);
        std::error_code walk;
        for (fs::recursive_directory_iterator it(path, walk); !walk && it != fs::recursive_directory_iterator();
             it.increment(walk))
          if (it->is_regular_file(walk)) handle(it->path());
        continue;
      }
      if (!(ev->mask & IN_ISDIR)) handle(path);
    }
  }
  if (watches.fd >= 0) ::close(watches.fd);
}

}  // namespace qd
