#pragma once
// The desktop shell: a GTK window "main" whose web view (WebKitGTK) shows the interface from the
// embedded asset table through the custom scheme "quillmoor://app/", with the page's bridge
// (`window.__QD_INTERNALS__`) for commands and events, the shell's own commands (dialogs, opening links,
// version, zoom, paths, notifications, images, the page's menus and tray icons), the application icon, a
// tray icon, the preview window, global shortcuts on X11 and drag-and-drop of files. GTK and WebKit stay
// inside window_shell.cpp, window_plugins.cpp and window_menus.cpp, which make a module of their own: the program reaches the shell through `load_window_shell` (platform/window_module.hpp) and its
// virtual members only, so that a start without a window never loads those libraries.
#include <functional>
#include <memory>
#include <string>

#include "platform/app_context.hpp"
#include "platform/notifications.hpp"
#include "platform/shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// What the shell hands to the application above it.
struct WindowShellHandlers {
  // One call of a system command from an allowed page; false when the name is not a command. `reply`
  // is called exactly once, from any thread.
  std::function<bool(std::string name, Json args, std::function<void(Result<OJson>)> reply)> invoke;
  // The main window's close button (true) or its destruction (false).
  std::function<void(bool close_requested)> on_main_window_event;
  // A tray menu item was chosen.
  std::function<void(std::string_view item_id)> on_tray_menu;
  // Shows the desktop notifications the page asks for; never blocks and never fails towards the page.
  std::shared_ptr<NotificationSink> notifications;
};

// The origin of the application's own pages.
inline constexpr std::string_view kAppPageOrigin = "quillmoor://app";

class WindowShell : public Shell {
 public:
  explicit WindowShell(AppContext context);
  ~WindowShell() override;
  virtual void set_handlers(WindowShellHandlers handlers);

  // Connects to the display; the error says why there is none. Must come first, on the main thread.
  virtual Status init();
  // With `automation`, standard input takes test requests ({"id","window","script"} runs the script as
  // the body of an async function in that window and answers {"id","ok"|"err"}; {"id","window":"main",
  // "close":true} presses the window's close button; {"id","menus":true} describes the page's menus as
  // shown and {"id","activate_menu_item":"<item id>"} clicks one), and events and readiness are written
  // to standard output. Only a test harness starts the program this way.
  virtual void set_automation(bool on);
  // Opens the main window and runs the event loop until request_exit; returns the exit code.
  virtual int run();

  void emit_json(std::string_view event, std::string_view payload_json) override;
  void show_main_window() override;
  void hide_main_window() override;
  std::optional<WindowState> main_window_state() const override;
  Status create_tray(const std::vector<MenuItem>& items) override;
  Status open_preview_window(const std::string& url, const std::string& instance_id) override;
  Status close_preview_window() override;
  bool has_clipboard() const override { return true; }
  void request_clipboard_uri_list(std::function<void(std::optional<std::string>)> done) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qd
