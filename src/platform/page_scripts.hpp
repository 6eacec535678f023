#pragma once
// Scripts the desktop shell injects into its windows' pages, compiled in from src/platform/*.js.
#include <string_view>

namespace qd {

// The main window's bridge: `window.__QD_INTERNALS__` {invoke, listen, deliver}.
extern const std::string_view kWindowBridgeScript;
// The preview window's element picker (toolbar, highlight, "qrl-bridge:" hand-over).
extern const std::string_view kPickerBridgeScript;

}  // namespace qd
