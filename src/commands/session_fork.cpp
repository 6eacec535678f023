/*
 * Creates a new run that branches off an existing run's conversation and returns the new run's id.
 * fork_session takes the source run's spawn lock, loads its record and picks the path by agent.
 * The Claude path stops the live session, creates the run and then obtains a new session id from a
 * one-shot call, while the Codex path first obtains a new thread from the live session and only
 * then creates the run. Both copy the source's events and write the new conversation into the new
 * record. Neither starts a session for the new run.
 */
#include "commands/session_fork.hpp"

#include "agent/claude/claude_oneshot.hpp"
#include "agent/process/spawn_locks.hpp"
#include "commands/app_state.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "storage/events.hpp"
#include "storage/runs.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "bus/broadcaster.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

using namespace std::chrono_literals;

// Shared with the other session command files, so fork messages appear among theirs.
constexpr const char* kLog = "commands::session";
// How long the fork waits for the app server's answer to its fork request. Scaled.
constexpr auto kCodexForkWait = 10s;



// The new run from the source's record (blocking): the fields a fork carries over, the source as parent.
Result<RunMeta> create_fork_run(const RunMeta& source, const std::string& new_id) {
  // The host snapshot is cloned so that the new run owns its own; a source without one passes on
  // an empty optional.
  std::optional<RemoteHost> snapshot;
  if (source.remote_host_snapshot) snapshot = clone_remote_host(*source.remote_host_snapshot);
  // The agent's conversation is not set here. Each fork path records it later through
  // change_fork_run.
  return create_run(new_id, source.prompt, source.cwd, source.agent, source.model, source.id,
                    source.remote_host_name, source.remote_cwd, std::move(snapshot), source.platform_id);
}

// Edits the new run's record under its meta lock; a record that vanished is an error.
Task<Status> change_fork_run(Runtime& rt, const std::string& run_id, std::function<void(RunMeta&)> change) {
  // Named first: g++ 12 destroys a class temporary made inside a co_await expression twice.
  std::function<bool(RunMeta&)> edit = [change = std::move(change)](RunMeta& m) {
    // Callers supply an edit that returns nothing, while change_run_async takes one that returns a
    // bool, so this wrapper answers true every time.
    change(m);
    return true;
  };
  // The callers' edits capture their locals by reference. Those stay valid because the calling
  // coroutine is suspended, with its frame intact, until this await is over.
  auto changed = co_await change_run_async(rt, run_id, std::move(edit));
  if (!changed) co_return changed.err();
  // A missing record is reported as an outcome and not as an error, so it needs its own check
  // after the one above.
  if (*changed == RunChangeOutcome::NotFound) co_return errf("Run {} not found", run_id);
  co_return Status{};
}

// Through the emitter's own writer, so the copy shares the appends' per-run order.
Task<Status> copy_events(Runtime& rt, EventWriter& writer, const std::string& from, const std::string& to) {
  // The job holds references to the caller's ids and writer, so it has to be awaited here and must
  // not be left running on its own.
  auto job = [&writer, &from, &to] { return copy_bus_events(writer, from, to); };
  co_return co_await run_blocking(rt, std::move(job));
}

// The fork is to run the same way as its source, so the path is worked out from the source's
// record and stored in the new one.
ExecutionPath source_execution_path(const RunMeta& source) {
  return uses_pipe_exec(source) ? ExecutionPath::PipeExec : ExecutionPath::SessionActor;
}

// The steps are ordered: stop the source, create the run, copy the events, record the source's
// session, run the one-shot fork, then record the new session. The caller must hold the source's
// spawn lock.
Task<Result<std::string>> fork_claude(const SessionContext& ctx, const RunMeta& source) {
  auto& rt = *ctx.runtime;
  // Checked before anything is stopped, so a source that cannot be forked keeps its live session.
  if (!source.session_id) co_return Err{"No session_id available for fork"};
  const std::string source_sid = *source.session_id;
  // Only a true result leads to the stopped event and status. An error or a false result skips
  // them, and the fork goes on either way.
  auto stopped = co_await stop_existing_actor(*ctx.sessions, source.id);
  if (stopped && *stopped) {
    LOG_DEBUG(kLog, "[session] fork_session: stopped active source actor");
    (void)ctx.emitter->emit_bus_event(
        source.id, bus::RunState{.run_id = source.id, .state = "stopped", .exit_code = std::nullopt, .error = std::nullopt});
    (void)co_await update_status_async(rt, source.id, RunStatus::Stopped, std::nullopt, std::nullopt);
  }

  const std::string new_id = uuid_v4();
  auto create_job = [&source, &new_id] { return create_fork_run(source, new_id); };
  auto created = co_await run_blocking_value(rt, std::move(create_job));
  if (!created) co_return created.err();
  LOG_DEBUG(kLog, "[session] fork_session: fork {} ← parent {}, remote={}", new_id, source.id,
            debug_optional(source.remote_host_name));
  if (auto copied = co_await copy_events(rt, ctx.emitter->writer(), source.id, new_id); !copied) co_return copied.err();
  ExecutionPath path = source_execution_path(source);
  // Until the one-shot call answers, the new record carries the source's session id; record_fork
  // below replaces it.
  std::function<void(RunMeta&)> record_source = [&](RunMeta& m) {
    m.session_id = source_sid;
    m.execution_path = path;
  };
  auto recorded = co_await change_fork_run(rt, new_id, std::move(record_source));
  if (!recorded) co_return recorded.err();

  auto plan_job = [&source] { return plan_agent_start(source, std::nullopt, std::nullopt, std::nullopt); };
  auto plan = co_await run_blocking_value(rt, std::move(plan_job));
  if (!plan) co_return plan.err();
  // The remote directory wins when there is one: with cwd "/home/me/app" and remote_cwd "/srv/app"
  // the fork runs in "/srv/app".
  std::string cwd = source.remote_cwd ? *source.remote_cwd : source.cwd;
  LOG_DEBUG(kLog, "[session] fork_session: starting fork_oneshot, source_sid={}, remote={}", source_sid,
            plan->remote.has_value());
  ForkOneshotInput input{.source_session_id = source_sid,
                         .cwd = cwd,
                         .settings = plan->adapter,
                         .remote = plan->remote,
                         .auth = plan->auth};
  auto forked = co_await fork_oneshot(std::move(input));
  // The new run already exists by now, so it is marked Failed with the error text instead of being
  // removed. If that update fails too, its error is returned in place of the fork's.
  if (!forked) {
    LOG_ERROR(kLog, "[session] fork_oneshot failed, cleaning up run {}: {}", new_id, forked.error());
    std::optional<std::string> message = forked.error();
    auto failed = co_await update_status_async(rt, new_id, RunStatus::Failed, std::nullopt, std::move(message));
    if (!failed) co_return failed.err();
    co_return forked.err();
  }
  LOG_DEBUG(kLog, "[session] fork_session: fork_oneshot returned new_sid={}", *forked);
  const std::string new_sid = *forked;
  // The new id goes into both the session id and the conversation reference, which must name the
  // same conversation.
  std::function<void(RunMeta&)> record_fork = [&](RunMeta& m) {
    m.session_id = new_sid;
    m.conversation_ref = ConversationRef{ConversationRef::Kind::ClaudeSession, new_sid};
  };
  auto saved = co_await change_fork_run(rt, new_id, std::move(record_fork));
  if (!saved) co_return saved.err();
  LOG_DEBUG(kLog, "[session] fork_session completed: {} → {} (frontend will start_session to connect)", source.id,
            new_id);
  co_return new_id;
}

// Needs the source's actor alive, since the fork request goes through it. The session is not
// stopped.
Task<Result<std::string>> fork_codex(const SessionContext& ctx, const RunMeta& source) {
  auto& rt = *ctx.runtime;
  auto sender = co_await get_session_handle(*ctx.sessions, source.id);
  // Whatever the lookup's own error was, the user is told to start the session first.
  if (!sender) co_return Err{"Fork requires a live Codex session (start it first)"};
  // The exchange has two stages: the actor first answers with a ticket, and the agent's response
  // arrives later through the receiver in that ticket.
  auto [reply, answer] = make_oneshot<Result<ControlTicket>>();
  ActorCommand command = actor_cmd::SendControl{Json{{"subtype", "fork"}}, std::move(reply)};
  ActorRequestTexts texts{"Actor dead", "Actor dropped fork reply"};
  auto ticket = co_await await_actor(std::move(*sender), std::move(command), std::move(answer), texts);
  if (!ticket) co_return ticket.err();
  // Only this second stage has a time limit. An empty outer result means the time ran out; an
  // empty inner one means the channel closed without a response.
  auto response = co_await ticket->response.receive_for(scaled(kCodexForkWait));
  if (!response) co_return Err{"Timeout waiting for thread/fork response"};
  if (!*response) co_return Err{"Fork response channel closed (session may have ended)"};
  const Json& value = **response;
  // {"thread":{"id":"t1"}} yields "t1". A response that is no object, or whose "thread" is missing
  // or no object, leaves the pointer null and ends in the error below, which quotes a shortened
  // dump.
  const Json* thread = value.is_object() ? json_member(value, "thread") : nullptr;
  const std::string* thread_id = thread && thread->is_object() ? json_string_member(*thread, "id") : nullptr;
  if (!thread_id)
    co_return errf("thread/fork response missing thread.id: {}", utf8_prefix(dump_compact(value), 200));
  const std::string new_thread = *thread_id;
  LOG_DEBUG(kLog, "[session] fork_session_codex: source {} → new thread {}", source.id, new_thread);

  // The run is created only once the thread id is known, so a timeout or an unusable response
  // leaves no new run behind.
  const std::string new_id = uuid_v4();
  auto create_job = [&source, &new_id] { return create_fork_run(source, new_id); };
  auto created = co_await run_blocking_value(rt, std::move(create_job));
  if (!created) co_return created.err();
  if (auto copied = co_await copy_events(rt, ctx.emitter->writer(), source.id, new_id); !copied) co_return copied.err();
  ExecutionPath path = source_execution_path(source);
  // Unlike the Claude path this sets no session id; the thread is recorded in the conversation
  // reference alone.
  std::function<void(RunMeta&)> record_thread = [&](RunMeta& m) {
    m.execution_path = path;
    m.conversation_ref = ConversationRef{ConversationRef::Kind::CodexThread, new_thread};
  };
  auto saved = co_await change_fork_run(rt, new_id, std::move(record_thread));
  if (!saved) co_return saved.err();
  LOG_DEBUG(kLog, "[session] fork_session_codex completed: {} → {} (frontend will start_session to connect)",
            source.id, new_id);
  co_return new_id;
}

}  // namespace

namespace cmd {

// The lock is taken before the record is loaded, so the fork works from what the record holds
// under the lock. Lock, context and record live in this coroutine's frame, and the fork paths,
// which take the last two by reference, are awaited here for that reason.
Task<Result<std::string>> fork_session(SessionContext ctx, std::string run_id) {
  auto lock = co_await ctx.spawn_locks->acquire(run_id);
  LOG_DEBUG(kLog, "[session] fork_session: source run_id={}", run_id);
  auto source = co_await load_run(*ctx.runtime, run_id);
  // Any failure to load is reported as "not found".
  if (!source) co_return errf("Run {} not found", run_id);
  // Agent names are matched exactly; any other agent gets the error at the end and nothing is
  // changed.
  if (source->agent == "codex") co_return co_await fork_codex(ctx, *source);
  if (source->agent == "claude") co_return co_await fork_claude(ctx, *source);
  co_return errf("Fork is not supported for {} sessions", source->agent);
}

}  // namespace cmd

namespace {

// On success the reply is the new run's id as a plain string.
Task<Result<OJson>> fork_session_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<RunIdArgs>(args);
  if (!a) co_return a.err();
  auto ctx = session_context(state);
  auto forked = co_await cmd::fork_session(std::move(ctx), std::move(a->run_id));
  if (!forked) co_return forked.err();
  co_return OJson(std::move(*forked));
}

Task<Result<Json>> fork_session_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RunIdArgs>(params);
  if (!a) co_return a.err();
  const auto& c = app.context;
  // The context is put together from the web server's own handles, with no notifier, where the
  // desktop handler gets it from session_context.
  SessionContext ctx{.runtime = c.runtime,
                     .emitter = c.emitter,
                     .sessions = c.sessions,
                     .spawn_locks = c.spawn_locks,
                     .app_cancel = c.app_cancel,
                     .shell = c.shell,
                     .notifier = nullptr};
  auto forked = co_await cmd::fork_session(std::move(ctx), std::move(a->run_id));
  if (!forked) co_return forked.err();
  co_return Json(std::move(*forked));
}

// Both handlers read the same record, which holds just the source run's id.
constexpr CommandSpec kForkCommands[] = {
    task_command<RunIdArgs>("fork_session", fork_session_command, fork_session_method),
};

}  // namespace

std::span<const CommandSpec> session_fork_commands() { return kForkCommands; }

}  // namespace qd
