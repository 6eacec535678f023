#pragma once
// What runs once the shell's event loop is ready: background work, the broadcaster, the web server's
// start task, the tray and the global screenshot shortcut.
#include <memory>

#include "util/result.hpp"

namespace qd {

struct AppState;
class NotificationSink;

// Makes the desktop's notification sink and the notifier of waiting prompts on it, once: the window's
// page shows its notifications through the same sink (one connection to the daemon, one log line
// without one). Returns the sink.
std::shared_ptr<NotificationSink> install_desktop_notifier(AppState& state);

// Runs on the main thread; an error is fatal for the start.
Status setup_app(AppState& state);

}  // namespace qd
