#pragma once
// Launching a live session: the agent process (the Claude CLI locally or over SSH, or the Codex app
// server with its handshake), then the run's session actor with the first message; the restart that
// continues a session once a tool is allowed; and the building blocks the session commands share (the
// start plan, the stop of a run's actor, the look-up of its command sender, the run's remote host).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/launch/adapter.hpp"
#include "agent/launch/credentials.hpp"
#include "agent/process/child_process.hpp"
#include "agent/session/session_handle.hpp"
#include "storage/boundary/folder_trust.hpp"
#include "storage/remote_host.hpp"
#include "storage/settings.hpp"
#include "storage/turn_input.hpp"
#include "util/oneshot.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

struct RunMeta;
class BroadcastEmitter;
class DesktopNotifier;
class Shell;
class SpawnLocks;

// How a session command starts the agent.
enum class SessionMode { New, Resume, Continue, Fork };
// "new", "resume", "continue" or "fork"; anything else is refused.
Result<SessionMode> parse_session_mode(std::string_view text);
// "New", "Resume", "Continue", "Fork": the mode as log and error texts name it.
std::string_view session_mode_name(SessionMode mode);

// The longest the session commands wait, under the run's spawn lock, for a new agent to take its first
// message (and, for Codex, to finish its handshake). A start that runs out fails and kills the agent,
// so that a stop or fork of the run waits at most this long behind it. Scaled by the time scale.
inline constexpr std::chrono::seconds kAgentStartWait{60};

// The shared objects a session command works with; `session_context` takes them from the application.
struct SessionContext {
  Runtime* runtime = nullptr;
  std::shared_ptr<BroadcastEmitter> emitter;
  SessionMap* sessions = nullptr;
  std::shared_ptr<SpawnLocks> spawn_locks;
  CancellationToken app_cancel;
  Shell* shell = nullptr;
  std::shared_ptr<DesktopNotifier> notifier;
};

// ---- Requests to a run's actor ----

struct ActorRequestTexts {
  std::string_view dead = "Actor dead";
  std::string_view dropped = "Actor dropped reply";
};

// Sends `command` (which carries the sending side of `answer`), waiting for room, then waits for the
// actor's reply without a time limit.
template <class R>
Task<R> await_actor(ActorCommandSender sender, ActorCommand command, OneshotReceiver<R> answer,
                    ActorRequestTexts texts = {}) {
  if (!co_await sender.send(std::move(command))) co_return Err{std::string(texts.dead)};
  auto reply = co_await answer.receive();
  if (!reply) co_return Err{std::string(texts.dropped)};
  co_return std::move(*reply);
}

// The command sender of the run's live actor, or "Session {} not found".
Task<Result<ActorCommandSender>> get_session_handle(SessionMap& sessions, const std::string& run_id);

// ---- Building blocks ----

// run_blocking for results that have no empty state (a Result of a record or a process).
template <class F>
auto run_blocking_value(Runtime& rt, F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto job = [f = std::move(f)]() mutable { return std::optional<R>(f()); };
  auto out = co_await run_blocking(rt, std::move(job));
  co_return std::move(*out);
}

// The run's record, read on the blocking pool; none when there is no such run.
Task<std::optional<RunMeta>> load_run(Runtime& rt, const std::string& run_id);

// Everything an agent start reads from the settings and the credentials sources; read afresh at every
// start.
struct StartPlan {
  UserSettings user;
  AdapterSettings adapter;
  std::optional<RemoteHost> remote;
  std::optional<std::string> platform_id;
  AuthEnv auth;
  // Why a stored key was left out of this start (its address moved), for the chat.
  std::vector<std::string> key_notices;
  // The run's folder and the user's trust in its own agent configuration (a remote folder is not read
  // here: it counts as one without configuration). Unless trusted, the start leaves the folder's
  // configuration out (`adapter.user_settings_only` for Claude; Codex reads no layer of an untrusted
  // folder by itself).
  FolderTrustCheck folder_trust;
};

// Settings, remote host, provider platform and credentials of a start (blocking). `model` is the model
// the run asks for (none: the agent's or the user's configured one); `permission_override` replaces the
// settings' permission mode as it is. Fails with the remote host's error.
// A folder whose configuration waits for the user's answer starts without it; the session commands
// that ask the user look at `folder_trust` first.
Result<StartPlan> plan_agent_start(const RunMeta& meta, const std::optional<std::string>& platform_override,
                                   const std::optional<std::string>& permission_override,
                                   const std::optional<std::string>& model);

// The run's SSH host: its snapshot, else the settings' entry of its host name; none for a local run.
// Fails with "Remote host '{}' not found in settings".
Result<std::optional<RemoteHost>> resolve_remote_host(const RunMeta& meta);
// The id, or "No session_id for continue".
Result<std::string> continue_requires_session_id(const std::optional<std::string>& session_id);

// Starts the Claude CLI for a session with its three standard streams piped (locally, or through ssh
// on the run's host); the child is killed when the handle goes. Blocking (binary and path look-ups).
Result<ChildProcess> spawn_cli_process(Executor ex, SessionMode mode, const std::optional<std::string>& session_id,
                                       const AdapterSettings& settings, const AuthEnv& auth,
                                       const std::optional<std::string>& remote_cwd, const std::string& cwd,
                                       const std::optional<RemoteHost>& remote, std::string_view prompt);

// ---- Launching ----

// A bus RunState of the run (no exit code) to the page and the browsers.
void emit_run_state(const SessionContext& ctx, const std::string& run_id, std::string state,
                    std::optional<std::string> error = std::nullopt);
// A start that failed once the run was announced as spawning: whatever agent it left is stopped and the
// run is failed with the reason, so that no run stays "running" without an actor.
Task<void> fail_started_run(const SessionContext& ctx, const std::string& run_id, const std::string& error);
// Steps after "spawning": the old actor's end, the agent's start, the new actor and the first message
// (`initial_message`, else the run's prompt for a new session; none: the run is announced idle).
Task<Status> launch_session(const SessionContext& ctx, const RunMeta& meta, const StartPlan& plan, SessionMode mode,
                            const std::optional<std::string>& session_id, std::optional<std::string> initial_message,
                            std::vector<AttachmentData> attachments);
// The restart after "spawning" once `tool` is allowed: the new agent continues the session and its
// actor takes the retry message.
Task<Status> restart_with_tool(const SessionContext& ctx, const RunMeta& meta, const StartPlan& plan,
                               const std::string& session_id, const std::string& tool);

}  // namespace qd
