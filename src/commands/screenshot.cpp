#include "commands/screenshot.hpp"

#include "platform/global_shortcut.hpp"
#include "util/log.hpp"

namespace qd {

namespace {
constexpr const char* kModule = "commands::screenshot";
}

std::string normalize_hotkey(std::string_view text) {
  std::string out;
  size_t start = 0;
  for (;;) {
    auto plus = text.find('+', start);
    auto part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (!out.empty() || start > 0) out += '+';
    if (part == "Shift") out += "shift";
    else if (part == "Ctrl") out += "ctrl";
    else if (part == "Cmd") out += "super";
    else if (part == "Alt") out += "alt";
    else out += part;
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return out;
}

Status update_screenshot_hotkey(std::string_view normalized) {
  LOG_DEBUG(kModule, "[screenshot] registering hotkey: {}", normalized);
  auto shortcut = parse_shortcut(normalized);
  if (!shortcut) return errf("invalid shortcut '{}': {}", normalized, shortcut.error());
  auto st = register_global_shortcut(*shortcut, [] { LOG_DEBUG(kModule, "[screenshot] global hotkey pressed"); });
  if (!st) return errf("failed to register shortcut: {}", st.error());
  LOG_DEBUG(kModule, "[screenshot] hotkey registered successfully");
  return {};
}

}  // namespace qd
