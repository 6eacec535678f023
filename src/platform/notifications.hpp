#pragma once
// Desktop notifications as this Linux machine offers them: a notification daemon on the D-Bus session
// bus (through libnotify) when the user's desktop runs one, otherwise a log line, so headless runs lose
// nothing but the pop-up.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qd {

// A notification the page shows: its id, the buttons it offers ({id, title}), and what the page hears
// of it. The callbacks run on the GLib main loop (the window's).
struct PageNotification {
  int64_t id = 0;
  std::string title;
  std::string body;
  std::vector<std::pair<std::string, std::string>> actions;
  std::function<void(std::string action_id)> on_action;
  std::function<void()> on_closed;
};

class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  // Shows one notification. Never blocks the caller and never fails towards it.
  virtual void show(std::string title, std::string body) = 0;
  // Shows a notification of the page; one that could not be shown is reported closed.
  virtual void show_page(PageNotification notification) { show(std::move(notification.title), std::move(notification.body)); }
  // Closes a page's notification still on screen.
  virtual void close_page(int64_t) {}
};

// The desktop's sink. The first notification decides once whether a daemon answers: without a session
// bus address, or when none answers, every notification becomes the log line
// "[notify] no notification daemon, showing as log: {title} — {body}" at info level.
// `on_activate`, when given, runs when the user clicks a notification (daemons that offer actions only;
// it arrives through the GLib main loop, so only a shell that runs one, the window's, sees it).
std::shared_ptr<NotificationSink> make_desktop_notification_sink(std::function<void()> on_activate = {});

}  // namespace qd
