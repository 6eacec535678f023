#pragma once
// Screenshots into the conversation: `capture_screenshot` runs the desktop's interactive capture tool
// (maim, gnome-screenshot or ImageMagick's import) and sends the PNG to the page as "screenshot-taken";
// the global shortcut does the same. Desktop only.
#include <span>
#include <string>
#include <string_view>

#include "commands/registry.hpp"
#include "util/result.hpp"

namespace qd {

struct AppState;

// "Cmd+Ctrl+S" -> "super+ctrl+S": the words Shift, Ctrl, Cmd and Alt become the shell's modifier names.
std::string normalize_hotkey(std::string_view text);
// Registers an already normalised shortcut text as the global screenshot shortcut, replacing the one
// registered before: "invalid shortcut '{}': {}" or "failed to register shortcut: {}".
Status register_screenshot_hotkey(AppState& state, std::string_view normalized);

std::span<const CommandSpec> screenshot_commands();

}  // namespace qd
