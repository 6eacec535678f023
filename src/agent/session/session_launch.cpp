#include "agent/session/session_launch.hpp"

#include "agent/codex/codex_appserver.hpp"
#include "agent/launch/binaries.hpp"
#include "agent/launch/cli_args.hpp"
#include "agent/launch/key_addresses.hpp"
#include "agent/launch/ssh.hpp"
#include "agent/session/session_actor.hpp"
#include "bus/broadcaster.hpp"
#include "storage/events.hpp"
#include "storage/runs.hpp"
#include "storage/settings.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The log target users already filter on for session starts.
constexpr const char* kLog = "commands::session";
constexpr auto kUserHardTimeoutDefault = 1800s;
// Far beyond any session, yet still addable to a clock reading without overflow.
constexpr auto kLongestHardTimeout =
    std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()) / 4;
// Lets the old agent's end settle before the new one is asked to retry.
constexpr auto kApproveRestartPause = 500ms;
std::string debug_remote(const std::optional<RemoteHost>& remote) {
  if (!remote) return "None";
  return fmt::format("Some({}@{})", remote->user, remote->host);
}

std::optional<std::chrono::seconds> user_hard_timeout(const UserSettings& user) {
  if (!user.timeout_minutes) return kUserHardTimeoutDefault;
  uint64_t minutes = *user.timeout_minutes;
  if (minutes == 0) return std::nullopt;
  if (minutes > static_cast<uint64_t>(kLongestHardTimeout.count()) / 60) return kLongestHardTimeout;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(minutes * 60));
}

// The run's user messages as the next turn index and automatic-context id continue them.
struct Baselines {
  uint32_t turn_index = 1;
  uint32_t auto_ctx_id = 1;
};

Task<Baselines> count_baselines(Runtime& rt, const std::string& run_id) {
  auto job = [&run_id] { return count_user_messages(run_id); };
  auto counts = co_await run_blocking(rt, std::move(job));
  co_return Baselines{counts.total + 1, counts.not_slash + 1};
}

// ---- The Codex app server ----

struct CodexAppServer {
  ChildProcess process;
  CodexAppServerState state;
  std::vector<Json> frames;
};

Result<CodexAppServer> start_codex_app_server(Executor ex, const AdapterSettings& settings, const AuthEnv& auth,
                                              const RunMeta& meta, const std::string& cwd) {
  ChildSpec spec;
  spec.program = resolve_agent_binary();
  spec.args = {"app-server", "--enable", "default_mode_request_user_input", "--enable", "respect_system_proxy",
               "-c",         "suppress_unstable_features_warning=true"};
  if (settings.codex_provider)
    for (auto& arg : codex_provider_overrides(*settings.codex_provider)) spec.args.push_back(std::move(arg));
  if (settings.codex_thread_provider)
    spec.args.push_back(codex_model_provider_override(*settings.codex_thread_provider));
  spec.cwd = cwd;
  spec.env = build_codex_env(auth, settings.codex_provider, current_environment(), augmented_path());
  set_codex_home(*spec.env);
  spec.stdin_mode = StdinMode::Pipe;
  auto spawned = spawn_child(std::move(ex), spec);
  if (!spawned) return errf("Failed to spawn codex app-server: {}", spawned.error.text);
  std::optional<std::string> resume_thread;
  if (auto ref = resume_conversation_ref(meta); ref && ref->kind == ConversationRef::Kind::CodexThread)
    resume_thread = ref->id;
  auto state = initial_codex_state(settings);
  state.list_turns_when_ready = resume_thread.has_value();
  auto frames = codex_handshake_frames(state, settings, cwd, resume_thread);
  return CodexAppServer{std::move(*spawned.child), std::move(state), std::move(frames)};
}
std::string start_timeout_text(std::string_view what) {
  return fmt::format("Timed out after {}s waiting for {}", kAgentStartWait.count(), what);
}

Clock::duration remaining(Clock::time_point deadline) {
  auto now = Clock::now();
  return deadline > now ? deadline - now : Clock::duration::zero();
}

// Hands the actor a message and waits, at most until `deadline`, for the actor to start it as a turn.
Task<Status> send_first_message(ActorCommandSender sender, std::string message, std::vector<AttachmentData> attachments,
                                Clock::time_point deadline, ActorRequestTexts texts) {
  auto channel = make_oneshot<Status>();
  ActorCommand command =
      actor_cmd::SendMessage{std::move(message), std::move(attachments), {}, std::move(channel.first)};
  if (!co_await sender.send(std::move(command))) co_return Err{std::string(texts.dead)};
  auto outcome = co_await channel.second.receive_for(remaining(deadline));
  if (!outcome) co_return Err{start_timeout_text("the agent to take the first message")};
  if (!*outcome) co_return Err{std::string(texts.dropped)};
  co_return std::move(**outcome);
}
}  // namespace

void emit_run_state(const SessionContext& ctx, const std::string& run_id, std::string state,
                    std::optional<std::string> error) {
  (void)ctx.emitter->emit_bus_event(
      run_id,
      bus::RunState{.run_id = run_id, .state = std::move(state), .exit_code = std::nullopt, .error = std::move(error)});
}
Task<void> fail_started_run(const SessionContext& ctx, const std::string& run_id, const std::string& error) {
  LOG_WARN(kLog, "[session] start failed for run_id={}: {}", run_id, error);
  (void)co_await stop_existing_actor(*ctx.sessions, run_id);
  emit_run_state(ctx, run_id, "failed", error);
  std::optional<std::string> message = error;
  auto updated =
      co_await update_status_async(*ctx.runtime, run_id, RunStatus::Failed, std::nullopt, std::move(message));
  if (!updated) LOG_WARN(kLog, "[session] failed-start status update failed: {}", updated.error());
}
Task<Status> launch_session(const SessionContext& ctx, const RunMeta& meta, const StartPlan& plan, SessionMode mode,
                            const std::optional<std::string>& session_id, std::optional<std::string> initial_message,
                            std::vector<AttachmentData> attachments) {
  auto& rt = *ctx.runtime;
  const std::string& run_id = meta.id;
  if (auto stopped = co_await stop_existing_actor(*ctx.sessions, run_id); stopped && *stopped)
    LOG_DEBUG(kLog, "[session] old actor teardown complete for run_id={}", run_id);
  std::string cwd = meta.remote_cwd ? *meta.remote_cwd : meta.cwd;

  for (const auto& notice : plan.key_notices)
    (void)ctx.emitter->emit_bus_event(run_id, bus::CommandOutput{.run_id = run_id, .content = "[notice] " + notice});

  SessionActorSpawn input;
  OneshotReceiver<Status> handshake;
  bool codex = meta.agent == "codex";
  if (!codex) {
    auto job = [&] {
      return spawn_cli_process(rt.executor(), mode, session_id, plan.adapter, plan.auth, meta.remote_cwd, cwd,
                               plan.remote, meta.prompt);
    };
    auto child = co_await run_blocking_value(rt, std::move(job));
    if (!child) co_return child.err();
    input.process = std::move(*child);
  } else if (plan.remote) {
    co_return Err{std::string(kCodexRemoteRefusal)};
  } else {
    auto job = [&] { return start_codex_app_server(rt.executor(), plan.adapter, plan.auth, meta, cwd); };
    auto server = co_await run_blocking_value(rt, std::move(job));
    if (!server) co_return server.err();
    input.process = std::move(server->process);
    input.codex = std::move(server->state);
    input.startup_frames = std::move(server->frames);
    auto channel = make_oneshot<Status>();
    input.handshake_done = std::move(channel.first);
    handshake = std::move(channel.second);
  }

  Baselines baselines;
  if (mode != SessionMode::New) baselines = co_await count_baselines(rt, run_id);
  LOG_DEBUG(kLog, "[session] turn baselines: initial_turn_index={}, initial_auto_ctx_id={}", baselines.turn_index,
            baselines.auto_ctx_id);

  input.runtime = ctx.runtime;
  input.emitter = ctx.emitter;
  input.sessions = ctx.sessions;
  input.run_id = run_id;
  input.is_resume = mode != SessionMode::New;
  input.app_cancel = ctx.app_cancel;
  input.initial_turn_index = baselines.turn_index;
  input.initial_auto_ctx_id = baselines.auto_ctx_id;
  input.platform_id = plan.platform_id;
  input.user_hard_timeout = user_hard_timeout(plan.user);
  input.shell = ctx.shell;
  input.notifier = ctx.notifier;
  auto handle = session_actor::spawn(std::move(input));
  ActorCommandSender sender = handle.commands;
  {
    auto guard = co_await ctx.sessions->mutex.lock();
    ctx.sessions->actors[run_id] = std::move(handle);
  }

  auto deadline = Clock::now() + scaled(kAgentStartWait);
  if (codex) {
    auto ready = co_await handshake.receive_for(remaining(deadline));
    if (!ready) co_return Err{start_timeout_text("the Codex app server's handshake")};
    if (!*ready) co_return Err{"Codex app server ended before its handshake completed"};
    if (!**ready) co_return std::move(**ready);
  }

  std::optional<std::string> message = std::move(initial_message);
  if (!message && mode == SessionMode::New) message = meta.prompt;
  if (message) {
    ActorRequestTexts texts{"Actor dead before initial message", "Actor dropped initial message reply"};
    auto sent = co_await send_first_message(std::move(sender), std::move(*message), std::move(attachments),
                                            deadline, texts);
    if (!sent) co_return sent;
    LOG_DEBUG(kLog, "[session] initial message sent through actor for run_id={}", run_id);
  } else {
    emit_run_state(ctx, run_id, "idle");
    auto again = co_await load_run(rt, run_id);
    if (again && again->status != RunStatus::Idle) {
      auto updated = co_await update_status_async(rt, run_id, RunStatus::Idle, std::nullopt, std::nullopt);
      if (updated)
        ctx.emitter->emit_status_changed(Json{{"run_id", run_id}, {"status", "idle"}}, run_id);
      else
        LOG_WARN(kLog, "[session] synthetic idle meta update failed: {}", updated.error());
    }
    LOG_DEBUG(kLog, "[session] resume/continue: emitted synthetic RunState(idle) for run_id={}", run_id);
  }
  LOG_DEBUG(kLog, "[session] actor spawned successfully for run_id={}", run_id);
  co_return Status{};
}
Task<Status> restart_with_tool(const SessionContext& ctx, const RunMeta& meta, const StartPlan& plan,
                               const std::string& session_id, const std::string& tool) {
  auto& rt = *ctx.runtime;
  const std::string& run_id = meta.id;
  std::string cwd = meta.remote_cwd ? *meta.remote_cwd : meta.cwd;
  auto job = [&] {
    return spawn_cli_process(rt.executor(), SessionMode::Continue, session_id, plan.adapter, plan.auth,
                             meta.remote_cwd, cwd, plan.remote, meta.prompt);
  };
  auto child = co_await run_blocking_value(rt, std::move(job));
  if (!child) co_return child.err();

  auto counts_job = [&run_id] { return count_user_messages(run_id); };
  auto counts = co_await run_blocking(rt, std::move(counts_job));
  LOG_DEBUG(kLog, "[session] approve: turn baselines total={}, normal={} → next=({}, {})", counts.total,
            counts.not_slash, counts.total + 1, counts.not_slash + 1);

  SessionActorSpawn input;
  input.runtime = ctx.runtime;
  input.emitter = ctx.emitter;
  input.sessions = ctx.sessions;
  input.run_id = run_id;
  input.process = std::move(*child);
  input.is_resume = true;
  input.app_cancel = ctx.app_cancel;
  input.initial_turn_index = counts.total + 1;
  input.initial_auto_ctx_id = counts.not_slash + 1;
  input.platform_id = plan.platform_id;
  input.user_hard_timeout = user_hard_timeout(plan.user);
  input.shell = ctx.shell;
  input.notifier = ctx.notifier;
  auto handle = session_actor::spawn(std::move(input));
  {
    auto guard = co_await ctx.sessions->mutex.lock();
    ctx.sessions->actors[run_id] = std::move(handle);
  }
  co_await sleep_for(scaled(kApproveRestartPause));

  auto sender = co_await get_session_handle(*ctx.sessions, run_id);
  if (!sender) co_return sender.err();
  auto deadline = Clock::now() + scaled(kAgentStartWait);
  auto retry = fmt::format("The tool {} is now allowed. Please retry your previous action using this tool.", tool);
  std::vector<AttachmentData> no_attachments;
  ActorRequestTexts texts{"Actor dead after approve restart", "Actor dropped reply"};
  co_return co_await send_first_message(std::move(*sender), std::move(retry), std::move(no_attachments), deadline,
                                        texts);
}

Task<std::optional<RunMeta>> load_run(Runtime& rt, const std::string& run_id) {
  auto job = [&run_id] { return get_run(run_id); };
  co_return co_await run_blocking(rt, std::move(job));
}

Result<StartPlan> plan_agent_start(const RunMeta& meta, const std::optional<std::string>& platform_override,
                                   const std::optional<std::string>& permission_override,
                                   const std::optional<std::string>& model) {
  StartPlan plan;
  auto agent = get_agent_settings(meta.agent);
  plan.user = get_user_settings();
  plan.adapter = build_adapter_settings(agent, plan.user, model);
  if (permission_override) {
    LOG_DEBUG(kLog, "[session] permission_mode override: {} → {}", debug_optional(plan.adapter.permission_mode),
              *permission_override);
    plan.adapter.permission_mode = *permission_override;
  } else if (meta.permission_mode) {
    LOG_DEBUG(kLog, "[session] permission_mode of the run: {} → {}", debug_optional(plan.adapter.permission_mode),
              *meta.permission_mode);
    plan.adapter.permission_mode = *meta.permission_mode;
  }
  auto remote = resolve_remote_host(meta);
  if (!remote) return remote.err();
  plan.remote = std::move(*remote);
  if (plan.user.auth_mode != "cli") plan.platform_id = platform_override ? platform_override : meta.platform_id;
  plan.auth = resolve_auth_env_for_platform(plan.remote, plan.user, plan.platform_id);
  clear_model_for_default_provider(plan.adapter, model, agent.model, plan.auth.models);
  plan.auth = supplement_shell_auth(std::move(plan.auth), plan.user.auth_mode, plan.remote.has_value(), meta.cwd);
  if (!plan.remote) {
    auto records = agent_trust_records();
    if (!records) return records.err();
    plan.folder_trust = check_folder_trust(meta.agent, meta.cwd, *records);
    const bool folder_config_left_out = leaves_out_folder_config(plan.folder_trust.state);
    if (meta.agent != "codex" && folder_config_left_out) plan.adapter.user_settings_only = true;
    // A remote agent reads its addresses on its own host; whether keys go there is the host's
    // `forward_api_key`. A folder whose configuration is left out moves no address either.
    plan.key_notices =
        withhold_moved_keys(meta.agent, plan.auth, plan.adapter.codex_provider,
                            read_agent_address_files(meta.agent, meta.cwd, !folder_config_left_out), current_environment());
  }
  if (plan.remote)
    LOG_DEBUG(kLog, "[session] remote mode: host={}, remote_cwd={}, has_key={}", debug_optional(meta.remote_host_name),
              debug_optional(meta.remote_cwd), plan.auth.api_key.has_value() || plan.auth.auth_token.has_value());
  return plan;
}


Result<SessionMode> parse_session_mode(std::string_view text) {
  if (text == "new") return SessionMode::New;
  if (text == "resume") return SessionMode::Resume;
  if (text == "continue") return SessionMode::Continue;
  if (text == "fork") return SessionMode::Fork;
  return errf("unknown variant `{}`, expected one of `new`, `resume`, `continue`, `fork`", text);
}

std::string_view session_mode_name(SessionMode mode) {
  switch (mode) {
    case SessionMode::New: return "New";
    case SessionMode::Resume: return "Resume";
    case SessionMode::Continue: return "Continue";
    case SessionMode::Fork: return "Fork";
  }
  return "New";
}
Task<Result<ActorCommandSender>> get_session_handle(SessionMap& sessions, const std::string& run_id) {
  auto guard = co_await sessions.mutex.lock();
  auto it = sessions.actors.find(run_id);
  if (it == sessions.actors.end()) co_return errf("Session {} not found", run_id);
  co_return it->second.commands;
}

Result<std::optional<RemoteHost>> resolve_remote_host(const RunMeta& meta) {
  if (meta.remote_host_snapshot) {
    LOG_DEBUG(kLog, "[session] resolve_remote_host: using snapshot for '{}'", meta.remote_host_snapshot->name);
    return std::optional<RemoteHost>(clone_remote_host(*meta.remote_host_snapshot));
  }
  if (!meta.remote_host_name) return std::optional<RemoteHost>{};
  auto settings = load_settings();
  for (const auto& host : settings.user.remote_hosts)
    if (host.name == *meta.remote_host_name) return std::optional<RemoteHost>(clone_remote_host(host));
  return errf("Remote host '{}' not found in settings", *meta.remote_host_name);
}

Result<std::string> continue_requires_session_id(const std::optional<std::string>& session_id) {
  if (!session_id) return Err{"No session_id for continue"};
  return *session_id;
}

Result<ChildProcess> spawn_cli_process(Executor ex, SessionMode mode, const std::optional<std::string>& session_id,
                                       const AdapterSettings& settings, const AuthEnv& auth,
                                       const std::optional<std::string>& remote_cwd, const std::string& cwd,
                                       const std::optional<RemoteHost>& remote, std::string_view prompt) {
  std::vector<std::string> args = {"--output-format", "stream-json", "--input-format",           "stream-json",
                                   "--verbose",       "--permission-prompt-tool", "stdio"};
  if (mode == SessionMode::Fork) return Err{"Fork mode not supported in spawn_cli_process — use fork_oneshot()"};
  if (mode == SessionMode::Resume || mode == SessionMode::Continue) {
    if (!session_id) return Err{"session_id required for resume/continue"};
    append_option(args, "--resume", *session_id);
  }
  auto flags = build_flag_args(settings, false);
  if (settings.include_partial_messages) flags.emplace_back("--include-partial-messages");
  LOG_DEBUG(kLog, "[session] session_mode={}, resume_id={}, flag_args={}, remote={}", session_mode_name(mode),
            debug_optional(session_id), debug_list(flags), debug_remote(remote));
  for (auto& flag : flags) args.push_back(std::move(flag));

  ChildSpec spec;
  if (remote) {
    std::string folder = remote_cwd ? *remote_cwd : cwd;
    auto command = build_remote_claude_command(*remote, folder, args, auth.api_key, auth.auth_token, auth.base_url,
                                               auth.models, auth.extra_env);
    auto ssh = build_ssh_command(*remote, command);
    if (!ssh) {
      LOG_ERROR(kLog, "[session] Failed to spawn ssh: {}", ssh.error());
      return errf("Failed to spawn ssh: {}", ssh.error());
    }
    LOG_DEBUG(kLog, "[session] spawning remote CLI via SSH: {}@{}, cwd={}", remote->user, remote->host, folder);
    spec = std::move(*ssh);
  } else {
    spec.program = resolve_claude_binary();
    LOG_DEBUG(kLog, "[session] resolved binary: {}", spec.program);
    spec.args = std::move(args);
    spec.cwd = cwd;
    auto path = augmented_path();
    LOG_DEBUG(kLog, "[session] PATH: {}", path);
    LOG_DEBUG(kLog, "[session] cwd: {}, prompt: {}", cwd, utf8_prefix(prompt, 80));
    spec.env = build_claude_env(auth, current_environment(), path);
  }
  spec.stdin_mode = StdinMode::Pipe;
  spec.stdout_mode = OutputMode::Pipe;
  spec.stderr_mode = OutputMode::Pipe;
  auto spawned = spawn_child(std::move(ex), spec);
  if (!spawned) {
    const char* what = remote ? "ssh" : "claude";
    LOG_ERROR(kLog, "[session] Failed to spawn {}: {}", what, spawned.error.text);
    return errf("Failed to spawn {}: {}", what, spawned.error.text);
  }
  LOG_DEBUG(kLog, "[session] child process spawned, pid=Some({})", spawned.child->pid());
  return std::move(*spawned.child);
}

}  // namespace qd
