/*
 * Decides whether a pop-up is due and builds the run name that its text uses. A call has to pass
 * the interval check and then the window check, and a call that passes both stamps the shared time
 * that later calls are measured against. The run name is worked out separately from the run's
 * stored meta, read anew on each call.
 */
#include "agent/session/notify.hpp"

#include <chrono>

#include "platform/notifications.hpp"
#include "platform/shell.hpp"
#include "storage/runs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "agent::notify";
constexpr uint64_t kMinIntervalMs = 5000;
constexpr size_t kTitleChars = 60;

uint64_t wall_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 counts negative, and the cast would turn that into a huge time.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

DesktopNotifier::DesktopNotifier(Shell& shell, std::shared_ptr<NotificationSink> sink)
    : shell_(shell), sink_(std::move(sink)) {}

void DesktopNotifier::send(std::string_view title, std::string_view body) { send_at(title, body, wall_millis_now()); }

void DesktopNotifier::send_at(std::string_view title, std::string_view body, uint64_t now_ms) {
  uint64_t last = last_ms_.load(std::memory_order_relaxed);
  // A clock set back counts as no time passed. With last at 10000, a call at 14999 is skipped and
  // one at 15000 goes on.
  uint64_t elapsed = now_ms >= last ? now_ms - last : 0;
  if (elapsed < kMinIntervalMs) {
    LOG_TRACE(kLog, "[notify] rate-limited, skipping: {}", title);
    return;
  }
  auto window = shell_.main_window_state();
  if (!window) return;
  // A window in front needs no pop-up, and does not start a new quiet period either.
  if (window->focused && window->visible) return;
  if (sink_) sink_->show(std::string(title), std::string(body));
  last_ms_.store(now_ms, std::memory_order_relaxed);
  LOG_DEBUG(kLog, "[notify] sent: {} — {}", title, body);
}

void send_desktop_notification(DesktopNotifier* notifier, std::string_view title, std::string_view body) {
  if (notifier) notifier->send(title, body);
}

std::string notification_run_name(std::string_view run_id) {
  auto meta = read_run_meta(run_id);
  std::string title;
  if (meta && meta->name) title = std::string(trim(*meta->name));
  if (meta && title.empty()) {
    std::string_view prompt = trim(meta->prompt);
    // Without a newline, find returns npos and substr keeps the whole prompt.
    prompt = prompt.substr(0, prompt.find('\n'));
    auto head = utf8_first_chars(prompt, kTitleChars);
    // Fewer bytes than the prompt means it was cut, which earns the ellipsis.
    title = head.size() < prompt.size() ? std::string(head) + "…" : std::string(head);
    if (!title.empty() && meta->parent_run_id) title = "Fork: " + title;
  }
  if (title.empty()) return std::string(utf8_prefix(run_id, 8));
  return title;
}

}  // namespace qd
