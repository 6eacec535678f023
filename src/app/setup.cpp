#include "app/setup.hpp"

#include <thread>

#include "agent/binaries.hpp"
#include "agent/notify.hpp"
#include "app/app_state.hpp"
#include "commands/screenshot.hpp"
#include "platform/notifications.hpp"
#include "platform/shell.hpp"
#include "storage/events.hpp"
#include "storage/settings.hpp"
#include "web_server/broadcaster.hpp"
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

// The first "app:screenshot" override chooses the shortcut; an empty key or exactly "disabled" means none.
void register_screenshot_shortcut() {
  constexpr const char* kModule = "commands::screenshot";
  auto settings = load_settings();
  std::string key = "Cmd+Ctrl+S";
  for (const auto& binding : settings.user.keybinding_overrides) {
    if (binding.command != "app:screenshot") continue;
    if (binding.key.empty() || binding.key == "disabled") {
      LOG_DEBUG(kModule, "[screenshot] hotkey empty/disabled, skipping");
      return;
    }
    key = binding.key;
    break;
  }
  if (auto st = update_screenshot_hotkey(normalize_hotkey(key)); !st)
    LOG_WARN(kModule, "[screenshot] init hotkey failed: {}", st.error());
}

}  // namespace

Status setup_app(AppState& state) {
  // The user's login shell can take seconds; asking it now means the first agent start finds the answer.
  std::thread([] { (void)cached_login_shell_path(); }).detach();

  if (!state.event_writer) return Err{"EventWriter state is not registered"};
  if (!state.broadcast_senders) state.broadcast_senders = std::make_shared<BroadcastSenders>(new_broadcast_channels());
  if (!state.emitter)
    state.emitter = std::make_shared<BroadcastEmitter>(state.shell, state.event_writer, *state.broadcast_senders);
  if (!state.notifier) state.notifier = std::make_shared<DesktopNotifier>(state.shell, make_desktop_notification_sink());

  spawn_detached(state.runtime.executor(), start_web_server_task(state), "web server start");
  build_tray(state);
  register_screenshot_shortcut();
  return {};
}

}  // namespace qd
