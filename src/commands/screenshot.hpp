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

// The shortcut without an override, as the interface writes it: Super+Ctrl+S.
inline constexpr std::string_view kDefaultScreenshotHotkey = "Cmd+Meta+S";

// The interface's key text as this desktop's modifiers, the way the interface records keys outside
// macOS: "Cmd" and "Ctrl" are Control, "Meta" (and "Super") the Super key, so "Cmd+Meta+S" ->
// "ctrl+super+S" and a recorded "Cmd+X" is Control+X.
std::string normalize_hotkey(std::string_view text);
// Registers an already normalised shortcut text as the global screenshot shortcut, replacing the one
// registered before: "invalid shortcut '{}': {}" or "failed to register shortcut: {}".
Status register_screenshot_hotkey(AppState& state, std::string_view normalized);

std::span<const CommandSpec> screenshot_commands();

}  // namespace qd
