/*
 * Decides whether a page may call a command, by the caller first and the command's name second.
 * check_command_access refuses any caller that is not a local page in the window "main"; for one
 * that is, split_shell_command tells shell commands from system commands. A shell command must
 * then be found whole in the sorted table kGranted, while a system command passes without a
 * lookup. The table is fixed at compile time, and no state is kept between calls.
 */
#include "platform/capabilities.hpp"

#include <algorithm>
#include <array>

namespace qd {

namespace {

// The default abilities of the shell's core and of the dialog, notification and shell plugins, plus
// web-view zoom. No window-changing command (size, title, close, hide, show) and no global-shortcut
// command is among them: the screenshot shortcut is registered by native code.
constexpr std::array<std::string_view, 111> kGranted = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|version",
    "plugin:dialog|ask",
    "plugin:dialog|confirm",
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|check_permissions",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels",
    "plugin:notification|notify",
    "plugin:notification|permission_state",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|request_permission",
    "plugin:notification|show",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:shell|open",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|set_webview_zoom",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|theme",
    "plugin:window|title",
};

// Compares neighbours with a strict less-than, so a duplicate fails just as a wrong order does.
// The order is by bytes: "plugin:event|emit" precedes "plugin:event|emit_to" because it is a
// prefix of it.
constexpr bool sorted_and_unique() {
  for (size_t i = 1; i < kGranted.size(); ++i)
    if (!(kGranted[i - 1] < kGranted[i])) return false;
  return true;
}
// An unsorted table could make std::binary_search miss a key that is present, so the build stops
// instead. This also catches an entry removed without lowering the array's count: the array then
// ends in an empty view, which sorts before its predecessor.
static_assert(sorted_and_unique(), "the granted keys are looked up by binary search");

// Every grant names the window "main" and the local context; nothing else is granted to anyone.
bool main_window_local(const PageCaller& caller) {
  // Both tests are needed: a remote page in "main" fails the second, a local page in another
  // window the first. A PageCaller whose context was not set is Remote and so is refused.
  return caller.window_label == "main" && caller.context == PageContext::Local;
}

}  // namespace

std::span<const std::string_view> granted_shell_commands() { return kGranted; }

// The parts are views into `name` and must not outlive its characters. "plugin:window|title" loses
// its 7-character prefix, and "window|title" splits at index 6 into "window" and "title".
std::optional<ShellCommandName> split_shell_command(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  auto rest = name.substr(kPrefix.size());
  auto bar = rest.find('|');
  // Without a bar the name still counts as a shell command, so "plugin:window" goes to the table
  // lookup and is refused rather than passing as a system command.
  if (bar == std::string_view::npos) return ShellCommandName{rest, {}};
  return ShellCommandName{rest.substr(0, bar), rest.substr(bar + 1)};
}

Status check_command_access(std::string_view command, const PageCaller& caller) {
  bool allowed = main_window_local(caller);
  // The lookup can only take permission away from a caller already accepted. "plugin:window|title"
  // is in the table and stays allowed; "plugin:window|close" is not and is refused.
  if (allowed && split_shell_command(command))
    allowed = std::binary_search(kGranted.begin(), kGranted.end(), command);
  if (allowed) return {};
  return errf("Command {} not allowed by ACL", command);
}

}  // namespace qd
