#include "platform/notifications.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <string_view>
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
  explicit LibnotifySink(std::function<void()> on_activate) : on_activate_(std::move(on_activate)) {}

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
    // A click on the notification (its "default" action) brings the window to the front. The
    // notification then lives until the daemon reports it closed, so that the click can still arrive.
    bool clickable = on_activate_ && actions_supported_;
    if (clickable) {
      notify_notification_add_action(n, "default", "Show", on_action, this, nullptr);
      g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer) { g_object_unref(closed); }),
                       nullptr);
    }
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      LOG_WARN(kLog, "[notify] notification failed, showing as log: {} — {} ({})", title, body,
               error ? error->message : "unknown error");
      if (error) g_error_free(error);
      clickable = false;
    }
    if (!clickable) g_object_unref(n);
  }

  static void on_action(NotifyNotification*, char*, gpointer data) {
    auto* self = static_cast<LibnotifySink*>(data);
    if (self->on_activate_) self->on_activate_();
  }

  // Only asks the bus when an address is set: without one GLib would try to start a bus of its own.
  bool probe() {
    if (!session_bus_configured()) return false;
    if (!notify_init("Quillmoor Desktop")) return false;
    char* name = nullptr;
    if (!notify_get_server_info(&name, nullptr, nullptr, nullptr)) {
      notify_uninit();
      return false;
    }
    LOG_DEBUG(kLog, "[notify] notification daemon: {}", name ? name : "");
    g_free(name);
    GList* caps = notify_get_server_caps();
    for (GList* c = caps; c; c = c->next)
      if (std::string_view(static_cast<char*>(c->data)) == "actions") actions_supported_ = true;
    g_list_free_full(caps, g_free);
    return true;
  }

  std::function<void()> on_activate_;
  bool actions_supported_ = false;  // touched by the worker only
  enum class Daemon { Unknown, Present, Absent };
  Daemon daemon_ = Daemon::Unknown;  // touched by the worker only
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace

std::shared_ptr<NotificationSink> make_desktop_notification_sink(std::function<void()> on_activate) {
  return std::make_shared<LibnotifySink>(std::move(on_activate));
}

}  // namespace qd
