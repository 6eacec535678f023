#pragma once
// What the rest of the system needs of the desktop shell: pushing events to the page, running work on
// the shell's main thread and ending the process. The `--stdio` shell is one backend; a window with a
// web view is another behind the same interface.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/runtime.hpp"

namespace qd {

class Shell {
 public:
  virtual ~Shell() = default;
  // Sends `event` with `payload_json`, one JSON value already written (compact), to the page (and
  // whatever listens in its place). Taking text lets each caller keep its own member order.
  virtual void emit_json(std::string_view event, std::string_view payload_json) = 0;
  // The same for a value: keys sorted (Json) or in declared order (OJson).
  void emit(std::string_view event, const Json& payload) { emit_json(event, dump_compact(payload)); }
  void emit(std::string_view event, const OJson& payload) { emit_json(event, dump_compact(payload)); }
  // Ends the event loop; the process exits with `code`.
  virtual void request_exit(int code) { main_loop_.quit(code); }
  MainLoop& main_loop() { return main_loop_; }
  // The main window "main"; a shell without windows ignores these.
  virtual void show_main_window() {}
  virtual void hide_main_window() {}
  // Whether the main window is focused and whether it is visible; none when the shell has no main
  // window. A window that cannot tell reports itself focused and visible.
  struct WindowState {
    bool focused = true;
    bool visible = true;
  };
  virtual std::optional<WindowState> main_window_state() const { return std::nullopt; }
  // Builds the tray icon with its menu (id, label; an empty id is a separator). A shell without a tray
  // returns the reason.
  struct MenuItem {
    std::string id;
    std::string label;
  };
  virtual Status create_tray(const std::vector<MenuItem>& items) = 0;
  // The preview window (label "preview", at most one) showing `url`, already checked; every event of it
  // names `instance_id`. Opening replaces a preview window that exists. Called on the main thread.
  virtual Status open_preview_window(const std::string& url, const std::string& instance_id) {
    (void)url;
    (void)instance_id;
    return Err{"desktop only"};
  }
  virtual Status close_preview_window() { return {}; }
  // Whether the shell reads the desktop clipboard itself (a window connected to the display does);
  // without, callers ask the session's clipboard tools.
  virtual bool has_clipboard() const { return false; }
  // Asks the clipboard for its "text/uri-list" and calls `done` once, on the main thread, with the text,
  // or none when the clipboard holds no file list. Called on the main thread.
  virtual void request_clipboard_uri_list(std::function<void(std::optional<std::string>)> done) {
    done(std::nullopt);
  }

 private:
  MainLoop main_loop_;
};

}  // namespace qd
