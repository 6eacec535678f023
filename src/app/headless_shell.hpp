#pragma once
// The shell of `--headless`: no window, no tray and no page of its own. Browsers are the only interface,
// and they receive run events through the web server's broadcast channels, so events pushed to the page
// go nowhere here.
#include "platform/shell.hpp"

namespace qd {

class HeadlessShell : public Shell {
 public:
  void emit_json(std::string_view event, std::string_view payload_json) override;
  Status create_tray(const std::vector<MenuItem>&) override { return Err{"no system tray in headless mode"}; }
  // No window is ever in front here, so prompts that wait for an answer may reach the desktop's
  // notifications (or their log line), as with the stdio shell.
  std::optional<WindowState> main_window_state() const override { return WindowState{false, false}; }
};

}  // namespace qd
