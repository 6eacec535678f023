#pragma once
// The preview window's commands: `open_preview_window` shows a page served by this machine in the window
// "preview" (with the element picker), `close_preview_window` destroys it. Desktop only.
#include <span>

#include "commands/registry.hpp"

namespace qd {

std::span<const CommandSpec> preview_commands();

}  // namespace qd
