#pragma once
// Attachments from the desktop: the clipboard's file list (web view only), reading one of those files
// back, and saving content the interface holds into a private temporary file.
#include <chrono>
#include <span>

#include "commands/registry.hpp"
#include "web_server/dispatch.hpp"

namespace qd {

// A clipboard tool that has not answered by then (a hung clipboard owner) is killed; the list is empty.
inline constexpr std::chrono::seconds kClipboardQueryLimit{5};

std::span<const CommandSpec> clipboard_commands();

Task<Result<Json>> read_clipboard_file_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> save_temp_attachment_method(const WsParams& params, WebAppState& app);

}  // namespace qd
