#include "app/setup.hpp"

#include <thread>

#include "app/app_state.hpp"
#include "commands/screenshot.hpp"
#include "platform/shell.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

Task<void> start_web_server_task(AppState&) {
  // The built-in web server is not part of this build; its start task reports it as off.
  LOG_DEBUG("", "[app] web server disabled");
  co_return;
}

void build_tray(AppState& state) {
  auto tray = state.shell.create_tray({{"show", "Show Window"}, {"", ""}, {"quit", "Quit"}});
  if (!tray) {
    LOG_WARN("", "[app] tray unavailable: {}, window close = quit", tray.error());
    return;
  }
  LOG_DEBUG("", "[app] system tray created");
  state.tray_available.store(true);
}

}  // namespace

Status setup_app(AppState& state) {
  spawn_detached(state.runtime.executor(), start_web_server_task(state), "web server start");
  build_tray(state);
  return {};
}

}  // namespace qd
