#pragma once
// The long-lived shared objects of the application, created once at start-up and handed to every
// command and task explicitly.
#include <atomic>
#include <filesystem>

#include "util/runtime.hpp"

namespace qd {

class Shell;

struct AppState {
  Runtime& runtime;
  Shell& shell;
  // Cancelled when the shut-down begins or the main window is destroyed.
  CancellationToken app_cancel;
  // True once a tray icon exists; closing the main window then hides it instead of quitting.
  std::atomic<bool> tray_available{false};
};

}  // namespace qd
