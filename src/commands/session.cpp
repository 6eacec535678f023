/*
 * Starts and stops a run's live agent session, and restarts it with one more tool allowed. Desktop
 * commands and browser methods differ only in how they read arguments and shape replies: both
 * build a `SessionContext` and call the same bodies in `cmd`. Each body first takes the run's
 * spawn lock and holds it until it returns, so these operations on one run follow one another. A
 * start or restart makes its checks before it announces "spawning" and records the run as running;
 * a failure after that point goes through `fail_started_run`.
 */
#include "commands/session.hpp"

#include "agent/launch/credentials.hpp"
#include "agent/process/spawn_locks.hpp"
#include "commands/app_state.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "commands/folder_trust.hpp"
#include "commands/web_server.hpp"
#include "import/codex_sessions.hpp"
#include "storage/runs.hpp"
#include "storage/settings.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::session";

// A tool that must be approved at every use, or a name that would break the comma-separated flag.
std::optional<std::string> refused_tool_name(const std::string& tool) {
  if (tool == "ExitPlanMode" || tool == "EnterPlanMode") {
    LOG_WARN(kLog, "[session] approve_session_tool: refusing to permanently allow '{}' (requires per-use approval)",
             tool);
    return fmt::format("'{}' cannot be permanently allowed — it requires approval each time", tool);
  }
  if (tool.empty() || tool.find(',') != std::string::npos || has_unicode_white_space(tool)) {
    LOG_WARN(kLog, "[session] approve_session_tool: refusing tool name '{}'", tool);
    return fmt::format("'{}' is not a valid tool name: it must be non-empty, without commas or white space", tool);
  }
  return std::nullopt;
}

// Adds the tool to the agent's allowed tools unless it is there already.
Status allow_tool(const std::string& agent, const std::string& tool) {
  auto settings = get_agent_settings(agent);
  for (const auto& t : settings.allowed_tools)
    if (t == tool) return {};
  settings.allowed_tools.push_back(tool);
  auto saved = update_agent_settings_store(agent, Json{{"allowed_tools", settings.allowed_tools}});
  if (!saved) return saved.err();
  LOG_DEBUG(kLog, "[session] added {} to allowed_tools for {}", tool, agent);
  return {};
}
}  // namespace

// The runtime, the session map and the shell are passed as plain pointers into `state`, so a
// context must not be used after the state is gone.
SessionContext session_context(AppState& state) {
  return SessionContext{.runtime = &state.runtime,
                        .emitter = state.emitter,
                        .sessions = &state.sessions,
                        .spawn_locks = state.spawn_locks,
                        .app_cancel = state.app_cancel,
                        .shell = &state.shell,
                        .notifier = state.notifier};
}
// ---- Command bodies ----

namespace cmd {

// Arguments are taken by value because the coroutine needs them after its first suspension. When
// the folder still needs the user's trust, a caller that passes `trust_ask` gets success with the
// question stored there, so success alone does not mean that a session started; a caller passing
// null gets an error.
Task<Status> start_session(SessionContext ctx, StartSessionArgs args, std::optional<Json>* trust_ask) {
  auto& rt = *ctx.runtime;
  const std::string run_id = args.run_id;
  // Taken before the record is loaded, so that the status and session id read below already
  // include what an earlier start or stop of this run wrote.
  auto lock = co_await ctx.spawn_locks->acquire(run_id);
  SessionMode mode = args.mode.value_or(SessionMode::New);
  LOG_DEBUG(kLog, "[session] start_session called, run_id={}, mode={}, session_id={}, has_message={}, attachments={}",
            run_id, session_mode_name(mode), debug_optional(args.session_id), args.initial_message.has_value(),
            args.attachments.size());

  auto meta = co_await load_run(rt, run_id);
  if (!meta) co_return errf("Run {} not found", run_id);
  // Runs that use one process per message have no session actor and are refused here.
  if (uses_pipe_exec(*meta))
    co_return errf("start_session requires execution_path=session_actor, got {} for run {}", "PipeExec", run_id);
  LOG_DEBUG(kLog, "[session] meta loaded: agent={}, prompt={}, cwd={}, exec_path={}", meta->agent,
            utf8_prefix(meta->prompt, 80), meta->cwd, "SessionActor");

  // The job runs on the blocking pool and refers to locals of this coroutine. They stay valid
  // because the coroutine is suspended until the job is done.
  auto plan_job = [&] { return plan_agent_start(*meta, args.platform_id, args.permission_mode_override, meta->model); };
  auto plan = co_await run_blocking_value(rt, std::move(plan_job));
  if (!plan) co_return plan.err();
  // For Codex the provider found for an imported thread goes into the adapter settings, which has
  // to happen before the launch reads the plan.
  if (meta->agent == "codex") {
    auto provider_job = [&] { return imported_thread_provider(*meta); };
    // Named first: g++ 12 destroys a temporary that owns data twice inside a co_await expression.
    std::optional<std::string> thread_provider = co_await run_blocking_value(rt, std::move(provider_job));
    keep_codex_thread_provider(plan->adapter, thread_provider);
  }

  // A new session keeps this empty. Otherwise the id from the arguments wins over the one in the
  // run's record: with none passed and "abc" recorded, "abc" is used; with neither, the call
  // fails.
  std::optional<std::string> session_id;
  if (mode == SessionMode::Fork)
    co_return Err{"Fork mode not supported in start_session — use fork_session command instead"};
  if (mode != SessionMode::New) {
    session_id = args.session_id ? args.session_id : meta->session_id;
    if (!session_id)
      co_return errf("session_id required for {} but not found in params or run metadata", session_mode_name(mode));
  }
  // An agent set not to persist its sessions has nothing stored to pick up again, so only a new
  // session can start.
  if (plan->adapter.no_session_persistence && mode != SessionMode::New)
    co_return Err{"Cannot resume/continue with no_session_persistence enabled"};
  // Returns before any event or status change, so the run is left as it was and the same call can
  // be made again once the user has answered.
  if (plan->folder_trust.state == FolderTrustState::Ask) {
    LOG_DEBUG(kLog, "[session] folder {} waits for the user's trust, run_id={}", plan->folder_trust.folder, run_id);
    if (!trust_ask) co_return Err{folder_trust_needed_error(plan->folder_trust)};
    *trust_ask = folder_trust_reply(plan->folder_trust);
    co_return Status{};
  }

  // The check is made from this machine, so it says nothing about a run that executes on a remote
  // host and is left out there.
  if (!plan->remote) {
    auto reachable = co_await preflight_base_url(rt, plan->auth.base_url, plan->platform_id);
    if (!reachable) {
      // Only a new run that is still pending is recorded as failed. Resuming an ended run against
      // an unreachable address returns the error and leaves its earlier status alone.
      if (mode == SessionMode::New && meta->status == RunStatus::Pending) {
        std::optional<std::string> message = reachable.error();
        (void)co_await update_status_async(rt, run_id, RunStatus::Failed, std::nullopt, std::move(message));
      }
      co_return reachable.err();
    }
  }

  // From here on the run counts as started for the interface and in its record, so each later
  // failure has to be undone through `fail_started_run`.
  emit_run_state(ctx, run_id, "spawning");
  (void)co_await update_status_async(rt, run_id, RunStatus::Running, std::nullopt, std::nullopt);
  // Moved into named locals first, which keeps temporaries that own data out of the co_await
  // expression below.
  std::optional<std::string> initial_message = std::move(args.initial_message);
  std::vector<AttachmentData> attachments = std::move(args.attachments);
  auto launched =
      co_await launch_session(ctx, *meta, *plan, mode, session_id, std::move(initial_message), std::move(attachments));
  // Records the failure for the run; the caller still receives the launch error through the return
  // below.
  if (!launched) co_await fail_started_run(ctx, run_id, launched.error());
  co_return launched;
}

// Waits for the spawn lock, so a stop sent during a start acts on the actor which that start
// created. When no actor was running, or stopping it failed, neither an event nor a status is
// written, and an ended run keeps the status it had.
Task<void> stop_session(SessionContext ctx, std::string run_id) {
  auto lock = co_await ctx.spawn_locks->acquire(run_id);
  auto stopped = co_await stop_existing_actor(*ctx.sessions, run_id);
  if (!stopped || !*stopped) co_return;
  emit_run_state(ctx, run_id, "stopped");
  (void)co_await update_status_async(*ctx.runtime, run_id, RunStatus::Stopped, std::nullopt, std::nullopt);
}

// Saves the tool in the agent's settings, then replaces the live session by one that continues the
// same session id. Everything that can refuse the request comes before the old actor is stopped,
// so a refusal leaves the live session running. The saved permission is not taken back if a later
// step fails, and it belongs to the agent, not just to this run.
Task<Status> approve_session_tool(SessionContext ctx, std::string run_id, std::string tool_name) {
  auto& rt = *ctx.runtime;
  auto lock = co_await ctx.spawn_locks->acquire(run_id);
  LOG_DEBUG(kLog, "[session] approve_session_tool: run_id={}, tool={}", run_id, tool_name);
  if (auto refused = refused_tool_name(tool_name)) co_return Err{*refused};
  auto meta = co_await load_run(rt, run_id);
  if (!meta) co_return errf("Run {} not found", run_id);
  // The restart below starts the Claude CLI; a Codex run has no such process to continue.
  if (meta->agent == "codex") co_return Err{"approve_session_tool is not supported for Codex runs"};

  // Settings are read and written on the blocking pool. An error here ends the call with the
  // session untouched.
  auto allow_job = [&] { return allow_tool(meta->agent, tool_name); };
  if (auto allowed = co_await run_blocking(rt, std::move(allow_job)); !allowed) co_return allowed;

  auto plan_job = [&] { return plan_agent_start(*meta, std::nullopt, std::nullopt, meta->model); };
  auto plan = co_await run_blocking_value(rt, std::move(plan_job));
  if (!plan) co_return plan.err();
  // Continuing needs the id recorded for the run; without one the call ends here, while the old
  // actor still runs.
  auto session_id = continue_requires_session_id(meta->session_id);
  if (!session_id) co_return session_id.err();
  if (!plan->remote) {
    auto reachable = co_await preflight_base_url(rt, plan->auth.base_url, plan->platform_id);
    if (!reachable) co_return reachable;
  }

  (void)co_await stop_existing_actor(*ctx.sessions, run_id);
  // The old actor has been stopped by now, so a failed restart leaves the run without a session
  // and must be recorded as a failure below.
  emit_run_state(ctx, run_id, "spawning");
  (void)co_await update_status_async(rt, run_id, RunStatus::Running, std::nullopt, std::nullopt);
  auto restarted = co_await restart_with_tool(ctx, *meta, *plan, *session_id, tool_name);
  if (!restarted) {
    co_await fail_started_run(ctx, run_id, restarted.error());
    co_return restarted;
  }
  LOG_DEBUG(kLog, "[session] approve_session_tool completed for run_id={}", run_id);
  co_return Status{};
}

}  // namespace cmd

// ---- Registration ----

namespace {

// Three replies are possible: an error, the trust question, or null for a started session.
Task<Result<OJson>> start_session_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<cmd::StartSessionArgs>(args);
  if (!a) co_return a.err();
  auto ctx = session_context(state);
  std::optional<Json> trust_ask;
  auto started = co_await cmd::start_session(std::move(ctx), std::move(*a), &trust_ask);
  if (!started) co_return started.err();
  // The question is a `Json` and the desktop replies with `OJson`, so it is converted by way of
  // its text.
  if (trust_ask) co_return OJson::parse(dump_compact(*trust_ask));
  co_return OJson(nullptr);
}

// Replies null even when there was nothing to stop, since `stop_session` reports no outcome.
Task<Result<OJson>> stop_session_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<RunIdArgs>(args);
  if (!a) co_return a.err();
  auto ctx = session_context(state);
  co_await cmd::stop_session(std::move(ctx), std::move(a->run_id));
  co_return OJson(nullptr);
}

Task<Result<OJson>> approve_session_tool_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<cmd::ApproveSessionToolArgs>(args);
  if (!a) co_return a.err();
  auto ctx = session_context(state);
  auto approved = co_await cmd::approve_session_tool(std::move(ctx), std::move(a->run_id), std::move(a->tool_name));
  if (!approved) co_return approved.err();
  co_return OJson(nullptr);
}

// The shared objects of the session commands, as the desktop's command handler hands them over.
SessionContext browser_session_context(WebAppState& app) {
  const WebServerContext& c = app.context;
  return SessionContext{.runtime = c.runtime,
                        .emitter = c.emitter,
                        .sessions = c.sessions,
                        .spawn_locks = c.spawn_locks,
                        .app_cancel = c.app_cancel,
                        .shell = c.shell,
                        .notifier = c.notifier};
}

// The browser's counterpart replies true for a started session where the desktop replies null. The
// trust question takes the place of true, so it must be looked at before the status is turned into
// a reply.
Task<Result<Json>> start_session_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::StartSessionArgs>(params);
  if (!a) co_return a.err();
  auto ctx = browser_session_context(app);
  std::optional<Json> trust_ask;
  auto started = co_await cmd::start_session(std::move(ctx), std::move(*a), &trust_ask);
  if (started && trust_ask) co_return std::move(*trust_ask);
  co_return true_or_error(started);
}

Task<Result<Json>> stop_session_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RunIdArgs>(params);
  if (!a) co_return a.err();
  auto ctx = browser_session_context(app);
  co_await cmd::stop_session(std::move(ctx), std::move(a->run_id));
  co_return Json(true);
}

// Hands the stored approval and restart to the same body as the desktop; a refusal's text comes
// back as the error.
Task<Result<Json>> approve_session_tool_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::ApproveSessionToolArgs>(params);
  if (!a) co_return a.err();
  auto ctx = browser_session_context(app);
  auto approved = co_await cmd::approve_session_tool(std::move(ctx), std::move(a->run_id), std::move(a->tool_name));
  co_return true_or_error(approved);
}

// Each entry ties one command name to its argument type, its desktop handler and its browser
// method, in that order.
constexpr CommandSpec kSessionCommands[] = {
    task_command<cmd::StartSessionArgs>("start_session", start_session_command, start_session_method),
    task_command<RunIdArgs>("stop_session", stop_session_command, stop_session_method),
    task_command<cmd::ApproveSessionToolArgs>("approve_session_tool", approve_session_tool_command, approve_session_tool_method),
};

}  // namespace

// The table has static storage, so the returned span stays valid for the life of the program.
std::span<const CommandSpec> session_commands() { return kSessionCommands; }

}  // namespace qd
