// The agent-team commands and their browser rows over the team files, read on the blocking pool.
#include "commands/teams.hpp"

#include "commands/app_state.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "storage/teams/team_queries.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

// The team bodies return the web view's record; a browser receives it as its value.
template <class F>
Task<Result<Json>> browser_team_blocking(WebAppState& app, F work) {
  // The conversion sits inside the wrapper, so it runs right after the work and in the same place,
  // not back in the coroutine that waits. The lambda is mutable so that the stored work may be
  // called even if its call operator is not const.
  auto as_value = [work = std::move(work)]() mutable { return to_browser(work()); };
  // This function is no coroutine: it hands the inner task straight to the caller. Nothing in that
  // task may refer to locals here, which is why the work is moved into the wrapper and the wrapper
  // moved on.
  return browser_blocking(app, std::move(as_value));
}

Task<Result<OJson>> list_teams_cmd(AppState& state, const CommandArgs&) {
  // The spelled-out return type makes the lambda yield a Result whatever list_teams itself
  // returns, so both kinds of team body fit the same runner.
  auto work = []() -> Result<OJson> { return list_teams(); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> get_team_config_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<TeamArgs>(args);
  // A failed read ends the command here, before any work is queued, so malformed arguments never
  // reach the team files.
  if (!a) co_return a.err();
  // The closure owns the name. It runs on another thread, so it must not refer to the argument
  // record, and moving the string out is fine because the record is not read again.
  auto work = [name = std::move(a->name)] { return get_team_config(name); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> list_team_tasks_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<TeamTasksArgs>(args);
  if (!a) co_return a.err();
  auto work = [team = std::move(a->team_name)]() -> Result<OJson> { return list_team_tasks(team); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> get_team_task_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<TeamTaskArgs>(args);
  if (!a) co_return a.err();
  // Two fields are needed, so the whole record moves into the closure and both strings live as
  // long as the work does.
  auto work = [req = std::move(*a)] { return get_team_task(req.team_name, req.task_id); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> get_team_inbox_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<TeamInboxArgs>(args);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)]() -> Result<OJson> { return get_team_inbox(req.team_name, req.member_name); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> get_all_team_inboxes_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<TeamArgs>(args);
  if (!a) co_return a.err();
  auto work = [name = std::move(a->name)]() -> Result<OJson> { return get_all_team_inboxes(name); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> delete_team_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<TeamArgs>(args);
  if (!a) co_return a.err();
  // delete_team yields only a status, so the reply is built from it here. The browser method
  // builds its own reply instead, and a change to one does not carry over to the other.
  auto work = [name = std::move(a->name)] { return null_or_error(delete_team(name)); };
  co_return co_await desktop_blocking(state, std::move(work));
}

// A row ties one command name to its desktop handler and its browser handler. The template
// argument is the record both handlers read, so a change of record must be made in the row and in
// both functions. Rows without one belong to commands that ignore their arguments.
constexpr CommandSpec kCommands[] = {
    task_command("list_teams", list_teams_cmd, list_teams_method),
    task_command<TeamArgs>("get_team_config", get_team_config_cmd, get_team_config_method),
    task_command<TeamTasksArgs>("list_team_tasks", list_team_tasks_cmd, list_team_tasks_method),
    task_command<TeamTaskArgs>("get_team_task", get_team_task_cmd, get_team_task_method),
    task_command<TeamInboxArgs>("get_team_inbox", get_team_inbox_cmd, get_team_inbox_method),
    task_command<TeamArgs>("get_all_team_inboxes", get_all_team_inboxes_cmd, get_all_team_inboxes_method),
    task_command<TeamArgs>("delete_team", delete_team_cmd, delete_team_method),
};

}  // namespace

// The array has static storage, so the span stays valid for the life of the program.
std::span<const CommandSpec> teams_commands() { return kCommands; }

// The browser methods stand outside the unnamed namespace because the header declares them; the
// desktop handlers are reached through the table alone.
Task<Result<Json>> list_teams_method(const WsParams&, WebAppState& app) {
  auto work = []() -> Result<OJson> { return list_teams(); };
  co_return co_await browser_team_blocking(app, std::move(work));
}

Task<Result<Json>> get_team_config_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<TeamArgs>(params);
  if (!a) co_return a.err();
  auto work = [name = std::move(a->name)] { return get_team_config(name); };
  co_return co_await browser_team_blocking(app, std::move(work));
}

Task<Result<Json>> list_team_tasks_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<TeamTasksArgs>(params);
  if (!a) co_return a.err();
  // The same query as the desktop command, so both sides answer from one body and differ only in
  // how the result is wrapped.
  auto work = [team = std::move(a->team_name)]() -> Result<OJson> { return list_team_tasks(team); };
  co_return co_await browser_team_blocking(app, std::move(work));
}

Task<Result<Json>> get_team_task_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<TeamTaskArgs>(params);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)] { return get_team_task(req.team_name, req.task_id); };
  co_return co_await browser_team_blocking(app, std::move(work));
}

Task<Result<Json>> get_team_inbox_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<TeamInboxArgs>(params);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)]() -> Result<OJson> { return get_team_inbox(req.team_name, req.member_name); };
  co_return co_await browser_team_blocking(app, std::move(work));
}

Task<Result<Json>> get_all_team_inboxes_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<TeamArgs>(params);
  if (!a) co_return a.err();
  auto work = [name = std::move(a->name)]() -> Result<OJson> { return get_all_team_inboxes(name); };
  co_return co_await browser_team_blocking(app, std::move(work));
}

Task<Result<Json>> delete_team_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<TeamArgs>(params);
  if (!a) co_return a.err();
  // Like every browser method whose body returns nothing, it replies true.
  auto work = [name = std::move(a->name)]() -> Result<OJson> {
    // An error from the deletion is passed on as it is; the value below is reached only when the
    // deletion succeeded.
    if (auto st = delete_team(name); !st) return st.err();
    return OJson(true);
  };
  co_return co_await browser_team_blocking(app, std::move(work));
}

}  // namespace qd
