#pragma once
// The session actor: one task per live interactive run. It owns the agent process and its three
// standard streams, and every request to that process passes through it, one at a time: commands
// arrive on its bounded command channel, each output line is handled in order, and a periodic tick
// enforces the turn deadlines. It ends the run cleanly when the process ends, when told to stop, or
// when the application shuts down.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/process/child_process.hpp"
#include "agent/codex/codex_appserver.hpp"
#include "agent/session/session_handle.hpp"
#include "util/json.hpp"
#include "util/oneshot.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

class BroadcastEmitter;
class DesktopNotifier;
class Shell;

// Everything an actor starts with; the caller has started the agent and owns nothing of it afterwards.
struct SessionActorSpawn {
  // Runs the actor (on a strand of its executor) and, on its blocking pool, the run-record writes.
  Runtime* runtime = nullptr;
  std::shared_ptr<BroadcastEmitter> emitter;
  // The application's session map; the actor only removes its own entry from it at the end.
  SessionMap* sessions = nullptr;
  std::string run_id;
  // The agent, started with piped standard input, output and error.
  std::optional<ChildProcess> process;
  bool is_resume = false;
  CancellationToken app_cancel;
  uint32_t initial_turn_index = 1;
  uint32_t initial_auto_ctx_id = 1;
  // Provider platform of the run's credentials; decides how result costs are trusted.
  std::optional<std::string> platform_id;
  // How long a user turn may stay silent before it is interrupted; none: no limit.
  std::optional<std::chrono::seconds> user_hard_timeout;
  // Present for a Codex app-server session: the protocol state left by the handshake.
  std::optional<CodexAppServerState> codex;
  // Frames written before anything else (the Codex handshake).
  std::vector<Json> startup_frames;
  // Codex: told once the thread is ready for turns, or the server's message when it refused the
  // handshake. Dropped unanswered when the actor ends first.
  OneshotSender<Status> handshake_done;
  // Web-view events that do not pass through the broadcaster ("context-snapshot").
  Shell* shell = nullptr;
  std::shared_ptr<DesktopNotifier> notifier;
};

namespace session_actor {

// Starts the actor task and returns its handle; never fails. The caller puts the handle into the
// session map.
SessionActorHandle spawn(SessionActorSpawn input);

}  // namespace session_actor

}  // namespace qd
