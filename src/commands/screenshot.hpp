#pragma once
// The global screenshot shortcut: normalising the user's shortcut text and registering it.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qd {

// "Cmd+Ctrl+S" -> "super+ctrl+S": the words Shift, Ctrl, Cmd and Alt become the shell's modifier names.
std::string normalize_hotkey(std::string_view text);
// Registers an already normalised shortcut text as the global screenshot shortcut.
Status update_screenshot_hotkey(std::string_view normalized);

}  // namespace qd
