#pragma once
// Which commands a page in one of the application's windows may call. The interface of the embedded
// asset table, shown in the window "main", may call the system's own commands and a fixed set of the
// shell's commands ("plugin:{plugin}|{command}"); any other window, and any page loaded from an outside
// address, may call nothing. A page of the preview window therefore never reaches a system command.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qd {

// Where the calling page came from: the application's own interface (the custom scheme of the embedded
// table) or anywhere else.
enum class PageContext { Local, Remote };

struct PageCaller {
  std::string_view window_label;
  PageContext context = PageContext::Remote;
};

// The shell's command keys ("plugin:window|title") that the main window's local pages are granted, in
// ascending order.
std::span<const std::string_view> granted_shell_commands();

// Whether `caller` may call `command`; a refusal is "Command {command} not allowed by ACL".
Status check_command_access(std::string_view command, const PageCaller& caller);

// The plugin and command of a shell command name "plugin:{plugin}|{command}"; none for a system command.
struct ShellCommandName {
  std::string_view plugin;
  std::string_view command;
};
std::optional<ShellCommandName> split_shell_command(std::string_view name);

}  // namespace qd
