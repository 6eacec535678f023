#pragma once
// Attachments from the desktop: the clipboard's file list (web view only), reading one of those files
// back, and saving content the interface holds into a private temporary file.
#include <chrono>
#include <span>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "web_server/dispatch.hpp"

namespace qd {

// A clipboard tool that has not answered by then (a hung clipboard owner) is killed; the list is empty.
inline constexpr std::chrono::seconds kClipboardQueryLimit{5};

// The commands' argument records.
struct ClipboardFileArgs {
  std::string path;
  bool as_text = false;
  template <class V>
  void visit(V& v) {
    v.text("path", path, PathRole::ClipboardFile);
    v.flag("as_text", as_text, {.browser_default = false});
  }
};
struct TempAttachmentArgs {
  std::string name;
  std::string content_base64;
  template <class V>
  void visit(V& v) {
    v.text("name", name);
    v.text("content_base64", content_base64, TextCheck::Upload);
  }
};

std::span<const CommandSpec> clipboard_commands();

Task<Result<Json>> read_clipboard_file_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> save_temp_attachment_method(const WsParams& params, WebAppState& app);

}  // namespace qd
