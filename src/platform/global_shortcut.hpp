#pragma once
// The desktop shell's global keyboard shortcuts, as far as this platform offers them: a shortcut text is
// parsed and kept as the registered one; pressing it is reported through `trigger`.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qd {

struct Shortcut {
  std::vector<std::string> modifiers;  // "shift", "ctrl", "super", "alt"
  std::string key;
};

// Parses "super+ctrl+S"; the error names what is wrong ("empty shortcut", "unknown modifier 'x'").
Result<Shortcut> parse_shortcut(std::string_view text);

// The shortcut as GTK writes accelerators: "super+ctrl+S" is "<Super><Control>s".
std::string gtk_accelerator_text(const Shortcut& shortcut);

// Replaces the registered shortcut; `on_press` runs when it is pressed.
Status register_global_shortcut(const Shortcut& shortcut, std::function<void()> on_press);
void unregister_global_shortcut();
std::optional<Shortcut> registered_global_shortcut();
// Reports a press of the registered shortcut (the shell's key source calls it).
void trigger_global_shortcut();

// The shell's key source: `bind` grabs a shortcut system-wide (its error text is the facility's message)
// and `unbind` releases it. Without one a shortcut is only recorded. Called on the main thread.
struct GlobalShortcutBackend {
  std::function<Status(const Shortcut&)> bind;
  std::function<void()> unbind;
};
void set_global_shortcut_backend(GlobalShortcutBackend backend);

}  // namespace qd
