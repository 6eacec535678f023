#pragma once
// What runs once the shell's event loop is ready: background work, the broadcaster, the web server's
// start task, the tray and the global screenshot shortcut.
#include "util/result.hpp"

namespace qd {

struct AppState;

// Runs on the main thread; an error is fatal for the start.
Status setup_app(AppState& state);

}  // namespace qd
