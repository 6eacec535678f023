#include "platform/notifications.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <libnotify/notify.h>

#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "platform::notifications";

bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address && *address;
}

// D-Bus calls can take a while (or time out when the daemon hangs), so they run on a thread of their
// own, one notification after another.
class LibnotifySink : public NotificationSink {
 public:
  ~LibnotifySink() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void show(std::string title, std::string body) override {
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back(std::move(title), std::move(body));
      if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    }
    cv_.notify_all();
  }

 private:
  void run() {
    for (;;) {
      std::pair<std::string, std::string> next;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      deliver(next.first, next.second);
    }
    if (daemon_ == Daemon::Present) notify_uninit();
  }

  void deliver(const std::string& title, const std::string& body) {
    if (daemon_ == Daemon::Unknown) daemon_ = probe() ? Daemon::Present : Daemon::Absent;
    if (daemon_ == Daemon::Absent) {
      LOG_INFO(kLog, "[notify] no notification daemon, showing as log: {} — {}", title, body);
      return;
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      LOG_WARN(kLog, "[notify] notification failed, showing as log: {} — {} ({})", title, body,
               error ? error->message : "unknown error");
      if (error) g_error_free(error);
    }
    g_object_unref(n);
  }

  // Only asks the bus when an address is set: without one GLib would try to start a bus of its own.
  static bool probe() {
    if (!session_bus_configured()) return false;
    if (!notify_init("Quillmoor Desktop")) return false;
    char* name = nullptr;
    if (!notify_get_server_info(&name, nullptr, nullptr, nullptr)) {
      notify_uninit();
      return false;
    }
    LOG_DEBUG(kLog, "[notify] notification daemon: {}", name ? name : "");
    g_free(name);
    return true;
  }

  enum class Daemon { Unknown, Present, Absent };
  Daemon daemon_ = Daemon::Unknown;  // touched by the worker only
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace

std::shared_ptr<NotificationSink> make_desktop_notification_sink() { return std::make_shared<LibnotifySink>(); }

}  // namespace qd
