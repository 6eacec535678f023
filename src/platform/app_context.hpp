#pragma once
// The fixed description of the application that the desktop shell needs before it opens anything: its
// identity and its main window. Nothing here is read from disk or from the settings.
#include <string_view>

namespace qd {

struct AppIdentity {
  std::string_view product_name = "Vq Ziva";
  std::string_view version = "0.162.6";
  std::string_view identifier = "com.tolvaneai.vqcode";
};

struct MainWindowConfig {
  std::string_view label = "main";
  std::string_view title = "Vq Ziva";
  int width = 1280;  // the size it returns to when un-maximized
  int height = 800;
  int min_width = 900;
  int min_height = 600;
  bool maximized = true;
};

struct AppContext {
  AppIdentity identity;
  MainWindowConfig main_window;
};

}  // namespace qd
