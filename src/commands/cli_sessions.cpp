// The commands over the CLIs' own sessions (discover, import, sync) and their browser rows; the work runs
// on the blocking pool.
#include "commands/cli_sessions.hpp"

#include <chrono>

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "import/codex_sessions.hpp"
#include "storage/events.hpp"
#include "storage/runs.hpp"
#include "util/log.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::cli_sync";
// Serves as a format string: a job that throws "disk full" is reported as "spawn_blocking: disk
// full".
constexpr std::string_view kHandOff = "spawn_blocking: {}";

using Clock = std::chrono::steady_clock;


// Runs `work` on the blocking pool; a job that throws gives the hand-off error.
template <class F>
Task<Result<OJson>> off_the_loop(Runtime& rt, F work) {
  // Empty means that the job threw. An error that `work` returns in the normal way still fills it,
  // so the two kinds of failure stay distinct and a returned error keeps its own text.
  std::optional<Result<OJson>> out;
  std::string failure;
  try {
    // The closure owns `work`, and it is `mutable` so that a callable which changes its captures
    // can be run too.
    auto job = [work = std::move(work)]() mutable { return std::optional<Result<OJson>>(work()); };
    out = co_await run_blocking(rt, std::move(job));
  } catch (const std::exception& e) {
    // The text is copied because the exception object is gone once the handler ends. Exceptions
    // not derived from `std::exception` are not caught here and pass on to the awaiting caller.
    failure = e.what();
  }
  if (!out) co_return Err{fmt::format(fmt::runtime(kHandOff), failure)};
  co_return std::move(*out);
}

Task<Result<OJson>> discover_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<DiscoverCliSessionsArgs>(args);
  if (!a) co_return a.err();
  co_return co_await cmd::discover_cli_sessions(state.runtime, std::move(a->cwd), std::move(a->agent));
}

Task<Result<OJson>> import_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<ImportCliSessionArgs>(args);
  if (!a) co_return a.err();
  // The writer is shared by pointer, while the strings are moved out of the record, which is not
  // used again.
  co_return co_await cmd::import_cli_session(state.runtime, state.event_writer, std::move(a->session_id),
                                             std::move(a->cwd), std::move(a->agent));
}

Task<Result<OJson>> sync_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<RunIdArgs>(args);
  if (!a) co_return a.err();
  co_return co_await cmd::sync_cli_session(state.runtime, state.event_writer, std::move(a->run_id));
}

// Joins the shared bodies to the browser rows: it awaits the body, hands an error on unchanged and
// converts a success to the browser's JSON type. It takes the task by value, so it owns the
// coroutine until the result is there.
Task<Result<Json>> as_browser_value(Task<Result<OJson>> task) {
  auto out = co_await std::move(task);
  if (!out) co_return out.err();
  co_return browser_value(*out);
}

Task<Result<Json>> discover_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<DiscoverCliSessionsArgs>(params);
  if (!a) co_return a.err();
  auto task = cmd::discover_cli_sessions(*app.context.runtime, std::move(a->cwd), std::move(a->agent));
  co_return co_await as_browser_value(std::move(task));
}

Task<Result<Json>> import_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ImportCliSessionArgs>(params);
  if (!a) co_return a.err();
  auto task = cmd::import_cli_session(*app.context.runtime, app.context.event_writer, std::move(a->session_id),
                                      std::move(a->cwd), std::move(a->agent));
  co_return co_await as_browser_value(std::move(task));
}

Task<Result<Json>> sync_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RunIdArgs>(params);
  if (!a) co_return a.err();
  auto task = cmd::sync_cli_session(*app.context.runtime, app.context.event_writer, std::move(a->run_id));
  co_return co_await as_browser_value(std::move(task));
}

}  // namespace

namespace cmd {

// The strings are taken by value, so the coroutine keeps its own copies across the suspension. The
// runtime is a reference and must outlive the task. An absent agent means "claude"; any other name
// is left to `discover_sessions` to accept or reject.
Task<Result<OJson>> discover_cli_sessions(Runtime& rt, std::string cwd, std::optional<std::string> agent) {
  std::string chosen = agent.value_or("claude");
  LOG_DEBUG(kLog, "[cli_sync] discover_cli_sessions: agent={}, cwd={}", chosen, cwd);
  auto t0 = Clock::now();
  auto work = [chosen, cwd]() -> Result<OJson> {
    auto found = discover_sessions(chosen, cwd);
    if (!found) return found.err();
    return cli_discovery_to_json(*found);
  };
  // A failure comes back as a value, even when the job throws a standard exception, so the "done"
  // line below is logged for failures too. The time includes the wait for the pool.
  auto out = co_await off_the_loop(rt, std::move(work));
  LOG_DEBUG(kLog, "[cli_sync] discover_cli_sessions: done in {}", elapsed_text(t0));
  co_return out;
}

Task<Result<OJson>> import_cli_session(Runtime& rt, std::shared_ptr<EventWriter> writer, std::string session_id,
                                       std::string cwd, std::optional<std::string> agent) {
  std::string chosen = agent.value_or("claude");
  LOG_DEBUG(kLog, "[cli_sync] import_cli_session: agent={}, session_id={}, cwd={}", chosen, session_id, cwd);
  auto t0 = Clock::now();
  auto work = [chosen, session_id, cwd, writer]() -> Result<OJson> {
    // Exactly "codex" selects the thread import; an absent agent or any other text goes to the
    // Claude import. The folder matters only to the latter: with agent "codex" and a `cwd`, the
    // folder is logged but not used.
    auto imported = chosen == "codex" ? import_codex_thread(session_id, writer)
                                      : import_claude_session(session_id, cwd, writer);
    if (!imported) return imported.err();
    return import_result_to_json(*imported);
  };
  auto out = co_await off_the_loop(rt, std::move(work));
  LOG_DEBUG(kLog, "[cli_sync] import_cli_session: done in {}", elapsed_text(t0));
  co_return out;
}

// Takes no agent argument: the stored run decides which tool's session is synced, so a caller
// cannot pick the wrong one.
Task<Result<OJson>> sync_cli_session(Runtime& rt, std::shared_ptr<EventWriter> writer, std::string run_id) {
  LOG_DEBUG(kLog, "[cli_sync] sync_cli_session: run_id={}", run_id);
  auto t0 = Clock::now();
  auto meta = get_run(run_id);
  // An unknown run ends here, before a job is queued and without a "done" line. For the id "r1"
  // the error reads "run r1 not found".
  if (!meta) co_return errf("run {} not found", run_id);
  // Reduced to a bool before the hand-off, so the job need not carry the run's record. As in the
  // import, an agent other than "codex" is treated as Claude.
  bool codex = meta->agent == "codex";
  auto work = [codex, run_id, writer]() -> Result<OJson> {
    auto synced = codex ? sync_codex_thread(run_id, writer) : sync_claude_session(run_id, writer);
    if (!synced) return synced.err();
    return sync_result_to_json(*synced);
  };
  auto out = co_await off_the_loop(rt, std::move(work));
  LOG_DEBUG(kLog, "[cli_sync] sync_cli_session: done in {}", elapsed_text(t0));
  co_return out;
}

}  // namespace cmd

// Each row ties one name to its argument record, its web view function and its browser function.
// Being static, the table outlives the span returned from here.
std::span<const CommandSpec> cli_sessions_commands() {
  static const CommandSpec table[] = {
      task_command<DiscoverCliSessionsArgs>("discover_cli_sessions", discover_command, discover_method),
      task_command<ImportCliSessionArgs>("import_cli_session", import_command, import_method),
      task_command<RunIdArgs>("sync_cli_session", sync_command, sync_method),
  };
  return table;
}

}  // namespace qd
