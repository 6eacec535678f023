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

// The run id as notification bodies name it: its first 8 bytes, cut back to a character boundary.
std::string_view notification_run_prefix(std::string_view run_id);

}  // namespace qd
