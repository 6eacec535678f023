#pragma once
// The long-lived shared objects of the application, created once at start-up and handed to every
// command and task explicitly. They live until the process exits.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "agent/launch/info_cache.hpp"
#include "agent/process/process_map.hpp"
#include "agent/session/session_handle.hpp"
#include "util/runtime.hpp"
#include "web_server/web_state.hpp"

namespace qd {

class Shell;
class EventWriter;
class SpawnLocks;
class BroadcastEmitter;
class DesktopNotifier;
struct BroadcastSenders;
struct CommandCaches;

// Whoever starts the shut-down first flips it from 0 to 1; later attempts see 1 and do nothing.
struct ShutdownGate {
  std::atomic<uint8_t> flag{0};
  bool pass() {
    uint8_t expected = 0;
    return flag.compare_exchange_strong(expected, 1);
  }
};

struct AppState {
  // Makes the process's event writer (every append, and every reader that needs its per-run locks, is
  // handed this one object) and the commands' caches.
  AppState(Runtime& rt, Shell& sh);
  ~AppState();

  Runtime& runtime;
  Shell& shell;

  ProcessMap processes;
  SessionMap sessions;
  CliInfoCache cli_info;
  CodexInfoCache codex_info;
  std::shared_ptr<EventWriter> event_writer;
  // What the commands keep between calls; the web server is handed the same.
  std::shared_ptr<CommandCaches> caches;
  std::shared_ptr<SpawnLocks> spawn_locks;
  ShutdownGate shutdown_gate;
  int data_dir_lock_fd = -1;
  // Cancelled when the shut-down begins or the main window is destroyed.
  CancellationToken app_cancel;
  WebServerState web;
  // Added by setup once the shell runs: the broadcaster's two channel senders and the emitter.
  std::shared_ptr<BroadcastSenders> broadcast_senders;
  std::shared_ptr<BroadcastEmitter> emitter;
  // Desktop notifications for prompts that wait for the user; added by setup.
  std::shared_ptr<DesktopNotifier> notifier;

  // True once a tray icon exists; closing the main window then hides it instead of quitting.
  std::atomic<bool> tray_available{false};
  // A screenshot capture is waiting for the user's selection.
  std::atomic<bool> screenshot_capture_running{false};
  // Started with `--headless`: no window; the web server always starts and its login link is printed.
  bool headless = false;
  // Whether the Codex CLI can be driven through its app server, asked once; set by start-up (none: one
  // process per message).
  bool (*codex_app_server_probe)() = nullptr;

  // Reports changes of the agent's team files to the page; stopped with the application token, and
  // asked to stop and joined when the state goes away. Last, so it ends before anything it uses.
  std::jthread team_watcher;
};

}  // namespace qd
