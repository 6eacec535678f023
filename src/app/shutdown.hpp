#pragma once
// Window and tray handlers and the graceful shut-down: session actors get time to end, the rest are
// stopped, one-shot agent processes are killed, then the process exits with status 0.
#include <string_view>

#include "util/runtime.hpp"

namespace qd {

struct AppState;

enum class WindowEventKind { CloseRequested, Destroyed };

// Events of windows other than "main" are ignored. Close: hide to the tray when one exists, else shut
// down. Destroyed: cancel the application token.
void on_window_event(AppState& state, std::string_view window_label, WindowEventKind kind);
// Tray menu items "show" and "quit".
void on_tray_menu_event(AppState& state, std::string_view item_id);
// Passes the shut-down gate once, cancels the application token and starts the shut-down task, which
// asks the shell to exit with status 0 when it is done.
void start_shutdown(AppState& state);
Task<void> graceful_shutdown(AppState& state);

}  // namespace qd
