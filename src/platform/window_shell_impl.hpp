#pragma once
// Inside the desktop shell: shared by window_shell.cpp and window_plugins.cpp only (it pulls in GTK and
// WebKit, which nothing else should pay for).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/window_shell.hpp"

namespace qd {

using ShellReply = std::function<void(Result<OJson>)>;

// Which window a page message came from: its label and the slot holding its web view.
struct PageBinding {
  WindowShell::Impl* impl = nullptr;
  std::string label;
  WebKitWebView** view = nullptr;
};

struct WindowShell::Impl {
  WindowShell* shell = nullptr;
  AppContext context;
  WindowShellHandlers handlers;
  bool automation = false;

  GtkWidget* main_window = nullptr;
  WebKitWebView* main_view = nullptr;
  std::atomic<bool> main_focused{false};
  std::atomic<bool> main_visible{false};

  GtkWidget* preview_window = nullptr;
  WebKitWebView* preview_view = nullptr;
  std::string preview_instance;
  PageBinding main_binding;
  PageBinding preview_binding;

  void* tray = nullptr;  // the AppIndicator, once built
  std::mutex out_mutex;  // standard output in automation mode

  // A drag over the main window: whether its drop was asked for, and whether "enter" went out.
  bool drag_dropping = false;
  bool drag_entered = false;

  // Images the page made ("plugin:image|…"), by resource id, until it closes them. Main thread only.
  struct Image {
    int width = 0;
    int height = 0;
    std::string rgba;  // width × height × 4 bytes
  };
  std::map<uint32_t, Image> images;
  uint32_t next_resource_id = 1;
};

// The shell's own commands ("plugin:{plugin}|{command}"), already allowed for the caller. Dialogs
// answer when the user closes them; everything else answers at once.
void run_shell_command(WindowShell::Impl& impl, std::string_view plugin, std::string_view command,
                       const Json& args, ShellReply reply);

// Opens `target` with the system's default handler when it is a web address, an e-mail or a telephone
// link; otherwise the error says why not.
Status open_with_system(std::string_view target);

}  // namespace qd
