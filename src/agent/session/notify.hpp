#pragma once
// Desktop notifications for agents that wait for the user: at most one every five seconds, and none
// while the user is already looking at the application's main window.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qd {

class Shell;
class NotificationSink;

class DesktopNotifier {
 public:
  DesktopNotifier(Shell& shell, std::shared_ptr<NotificationSink> sink);
  // Shows the notification unless one was shown less than five seconds ago or the main window is in
  // front (or missing). Callable from any task; never fails towards its caller.
  void send(std::string_view title, std::string_view body);
  // The same at a given wall-clock time in milliseconds since the Unix epoch.
  void send_at(std::string_view title, std::string_view body, uint64_t now_ms);

 private:
  Shell& shell_;
  std::shared_ptr<NotificationSink> sink_;
  // When the last notification was shown. Relaxed and lock-free: two racing calls may both show.
  std::atomic<uint64_t> last_ms_{0};
};

// `notifier->send`, doing nothing without a notifier.
void send_desktop_notification(DesktopNotifier* notifier, std::string_view title, std::string_view body);

// The run as notification bodies name it: the chat's title as the sidebar shows it (its name, else the
// first line of its prompt, cut to 60 characters; a fork says so), else the first 8 bytes of its id.
std::string notification_run_name(std::string_view run_id);

}  // namespace qd
