#pragma once
// The `--stdio` shell: the web view's stand-in for scripts and tests. Requests arrive as JSON lines
// {"id":…,"cmd":"name","args":{…}} on standard input; replies leave as {"id":…,"ok":…} or
// {"id":…,"err":"text"}, and every event pushed to the page as {"event":"name","payload":…}.
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>
#include <mutex>

#include "platform/shell.hpp"

namespace qd {

struct AppState;

class StdioShell : public Shell {
 public:
  void emit_json(std::string_view event, std::string_view payload_json) override;
  Status create_tray(const std::vector<MenuItem>&) override { return Err{"no system tray in the stdio shell"}; }
  // The stand-in main window is never on screen: whoever drives this shell sees only lines of text in
  // some other program, so nothing shows them that a prompt waits for an answer. Reporting the window
  // as neither focused nor visible lets such prompts reach the desktop's notifications.
  std::optional<WindowState> main_window_state() const override { return WindowState{false, false}; }
  // Reads standard input on a thread of its own and hands every request to the command handler on the
  // main loop; end of input calls `on_close` there (the main window's close request).
  void start_reader(AppState& state, std::function<void()> on_close);
  void write_line(const std::string& line);
  // Writes the pieces as one line, without joining them first (a reply of megabytes is not copied).
  void write_pieces(std::initializer_list<std::string_view> pieces);
  void write_pieces(std::span<const std::string_view> pieces);
  // Parses one request line and hands it to the command handler (on the main loop).
  void handle_request_line(AppState& state, const std::string& text);
  // Answers the request on the calling thread when its command can answer it quickly and no call
  // before it waits for its reply (so replies keep the order of the calls); false when it goes to the
  // main loop.
  bool answered_at_once(AppState& state, const std::string& text);

 private:
  std::mutex out_mutex_;
  // Calls whose reply has not been written yet; end of input waits for them before closing.
  std::mutex pending_mutex_;
  std::condition_variable pending_cv_;
  size_t pending_ = 0;
  void begin_call();
  void end_call();
};

}  // namespace qd
