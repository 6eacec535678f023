#pragma once
// Desktop notifications as this Linux machine offers them: a notification daemon on the D-Bus session
// bus (through libnotify) when the user's desktop runs one, otherwise a log line, so headless runs lose
// nothing but the pop-up.
#include <functional>
#include <memory>
#include <string>

namespace qd {

class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  // Shows one notification. Never blocks the caller and never fails towards it.
  virtual void show(std::string title, std::string body) = 0;
};

// The desktop's sink. The first notification decides once whether a daemon answers: without a session
// bus address, or when none answers, every notification becomes the log line
// "[notify] no notification daemon, showing as log: {title} — {body}" at info level.
// `on_activate`, when given, runs when the user clicks a notification (daemons that offer actions only;
// it arrives through the GLib main loop, so only a shell that runs one, the window's, sees it).
std::shared_ptr<NotificationSink> make_desktop_notification_sink(std::function<void()> on_activate = {});

}  // namespace qd
