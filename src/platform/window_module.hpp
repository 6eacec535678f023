#pragma once
// The desktop window's module ("quillmoor-desktop-window.so", beside the program): GTK, WebKitGTK, the
// tray and the global shortcuts load with it, which is most of a start's time, so only a start that
// opens a window loads it.
#include <memory>

#include "platform/app_context.hpp"
#include "platform/window_shell.hpp"
#include "util/result.hpp"

namespace qd {

// Loads the module and makes the window shell; the error names the module and why it did not load.
Result<std::unique_ptr<WindowShell>> load_window_shell(const AppContext& context);

}  // namespace qd
