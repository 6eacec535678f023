#pragma once
// The desktop clipboard's file list on Linux: the clipboard's "text/uri-list" target, read through the
// clipboard tool of the session (wl-paste on Wayland, xclip on X11), and turned into local paths.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd {

// One way of asking for the clipboard's uri list: a program (searched on PATH) and its arguments.
struct ClipboardQuery {
  std::string program;
  std::vector<std::string> args;
};

// The queries to try in order, given the session's WAYLAND_DISPLAY and DISPLAY; none without a display.
std::vector<ClipboardQuery> clipboard_uri_list_queries(const std::optional<std::string>& wayland_display,
                                                       const std::optional<std::string>& display);
// The same for this process's environment.
std::vector<ClipboardQuery> clipboard_uri_list_queries();

// The local paths named by a "text/uri-list" text, in order: "file:" URLs of this machine (no host or
// "localhost"), percent-decoded. Comments, other schemes, other hosts and names holding a NUL byte are
// left out.
std::vector<std::string> paths_from_uri_list(std::string_view text);

}  // namespace qd
