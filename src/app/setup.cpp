#include "app/setup.hpp"

#include <cstdio>
#include <thread>

#include "agent/launch/binaries.hpp"
#include "agent/session/notify.hpp"
#include "commands/app_state.hpp"
#include "commands/screenshot.hpp"
#include "commands/web_server.hpp"
#include "platform/notifications.hpp"
#include "platform/shell.hpp"
#include "platform/team_watcher.hpp"
#include "storage/teams/team_files.hpp"
#include "storage/events.hpp"
#include "storage/reconcile.hpp"
#include "storage/settings.hpp"
#include "util/log.hpp"
#include "bus/broadcaster.hpp"
#include "web_server/server.hpp"

namespace qd {

namespace {

// The address a browser on this machine opens for the server's bind: the loopback of its family.
std::string local_url_host(const std::string& bind) {
  return bind == "::" || bind == "::1" ? "[::1]" : "127.0.0.1";
}

// Without a window the login link is the way in: one line on standard output, flushed at once so a
// script that waits for it sees it.
void print_login_url(AppState& state) {
  std::string url = fmt::format("http://{}:{}/login#token={}", local_url_host(current_bind(state.web)),
                                state.web.effective_port.load(), current_token(state.web));
  std::fputs((url + "\n").c_str(), stdout);
  std::fflush(stdout);
}

Task<void> start_web_server_task(AppState& state) {
  auto outcome = co_await start_web_server_from_settings(web_server_context(state), state.headless);
  if (!outcome) {
    LOG_ERROR("", "[app] web server failed to start: {}", outcome.error());
    if (state.headless) {
      std::fprintf(stderr, "quillmoor-desktop: the web server could not start: %s\n", outcome.error().c_str());
      std::fflush(stderr);
      state.shell.request_exit(1);
    }
    co_return;
  }
  if (*outcome == WebStartOutcome::Disabled) {
    LOG_DEBUG("", "[app] web server disabled");
    co_return;
  }
  LOG_DEBUG("", "[app] web server started");
  if (state.headless) print_login_url(state);
}

// The team events go to the desktop page only; browsers ask for teams when they need them.
void start_team_watcher(AppState& state) {
  auto teams = teams_dir();
  auto tasks = tasks_dir();
  if (!teams || !tasks) return;
  Shell* shell = &state.shell;
  CancellationToken app_cancel = state.app_cancel;
  state.team_watcher = std::jthread([shell, app_cancel, teams = *teams, tasks = *tasks](std::stop_token stop) {
    run_team_watcher(
        teams, tasks, [shell](std::string_view event, const Json& payload) { shell->emit(event, payload); },
        [&] { return stop.stop_requested() || app_cancel.is_cancelled(); });
  });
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
void register_screenshot_shortcut(AppState& state) {
  constexpr const char* kModule = "commands::screenshot";
  auto settings = load_settings();
  std::string key(kDefaultScreenshotHotkey);
  for (const auto& binding : settings.user.keybinding_overrides) {
    if (binding.command != "app:screenshot") continue;
    if (binding.key.empty() || binding.key == "disabled") {
      LOG_DEBUG(kModule, "[screenshot] hotkey empty/disabled, skipping");
      return;
    }
    key = binding.key;
    break;
  }
  if (auto st = register_screenshot_hotkey(state, normalize_hotkey(key)); !st)
    LOG_WARN(kModule, "[screenshot] init hotkey failed: {}", st.error());
}

}  // namespace

std::shared_ptr<NotificationSink> install_desktop_notifier(AppState& state) {
  Shell& shell = state.shell;
  auto sink = make_desktop_notification_sink([&shell] { shell.show_main_window(); });
  state.notifier = std::make_shared<DesktopNotifier>(shell, sink);
  return sink;
}

Status setup_app(AppState& state) {
  // The user's login shell can take seconds; asking it now means the first agent start finds the answer.
  // It is forked once the repair of run records has ended: while the threads of that repair run, each
  // page they write after a fork is copied, which made the fork a sixth of a start with many runs.
  std::thread([] {
    await_run_reconciliation();
    (void)cached_login_shell_path();
  }).detach();

  if (!state.event_writer) return Err{"EventWriter state is not registered"};
  if (!state.broadcast_senders) state.broadcast_senders = std::make_shared<BroadcastSenders>(new_broadcast_channels());
  if (!state.emitter)
    state.emitter = std::make_shared<BroadcastEmitter>(state.shell, state.event_writer, *state.broadcast_senders);
  if (!state.notifier) install_desktop_notifier(state);

  start_team_watcher(state);
  spawn_detached(state.runtime.executor(), start_web_server_task(state), "web server start");
  build_tray(state);
  register_screenshot_shortcut(state);
  return {};
}

}  // namespace qd
