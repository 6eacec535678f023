#pragma once
// The shell of `--headless`: no window, no tray and no page of its own. Browsers are the only interface,
// and they receive run events through the web server's broadcast channels, so events pushed to the page
// go nowhere here.
#include "platform/shell.hpp"

namespace qd {

class HeadlessShell : public Shell {
 public:
  void emit(std::string_view event, const Json& payload) override;
  Status create_tray(const std::vector<MenuItem>&) override { return Err{"no system tray in headless mode"}; }
};

}  // namespace qd
