/*
 * Answers two information commands, one about the CLI and one listing Codex models, for the web
 * view and for browsers. Both read one optional refresh flag and pass it down as a plain bool. The
 * CLI information comes from a synchronous call, so it is moved to a blocking job, while the model
 * list is a coroutine awaited in place with a cache object from the application's state. The
 * browser variants build the same JSON and convert it with `browser_value`.
 */
#include "commands/cli_info.hpp"

#include "agent/codex/codex_models.hpp"
#include "agent/launch/cli_info.hpp"
#include "commands/app_state.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "history/builder.hpp"
#include "util/log.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::control";

Task<Result<OJson>> get_cli_info_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<ForceRefreshArgs>(args);
  if (!a) co_return a.err();
  // An absent flag means no forced refresh: missing gives false, and an explicit true or false is
  // kept.
  bool forced = a->force_refresh.value_or(false);
  LOG_DEBUG(kLog, "[control] get_cli_info IPC, force={}", forced);
  auto build = [forced] { return get_cli_info(forced); };
  // The settings file is read from disk; keep that off the task threads.
  CliInfo info = co_await run_blocking(state.runtime, std::move(build));
  co_return cli_info_to_json(info);
}

Task<Result<OJson>> get_codex_models_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<ForceRefreshArgs>(args);
  if (!a) co_return a.err();
  bool forced = a->force_refresh.value_or(false);
  LOG_DEBUG(kLog, "[control] get_codex_models IPC, force={}", forced);
  // The cache object belongs to the application state and is passed in, so repeated calls work on
  // the same one.
  auto list = co_await get_codex_models(state.runtime, state.codex_info, forced);
  co_return codex_model_list_to_json(list);
}

Task<Result<Json>> get_cli_info_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ForceRefreshArgs>(params);
  if (!a) co_return a.err();
  // The flag is resolved while the lambda is created, so the job holds a single bool and does not
  // refer to the argument record.
  auto work = [forced = a->force_refresh.value_or(false)]() -> Result<Json> {
    return browser_value(cli_info_to_json(get_cli_info(forced)));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

// The Codex models for the model picker of a browser's Codex run: the same cache as the web view's.
Task<Result<Json>> get_codex_models_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ForceRefreshArgs>(params);
  if (!a) co_return a.err();
  bool forced = a->force_refresh.value_or(false);
  LOG_DEBUG(kBrowserCallLog, "[dispatch] get_codex_models: force={}", forced);
  // The context holds the cache through a pointer that may be null, so this test must stay ahead
  // of the dereference in the next statement. The caller then gets an error reply.
  if (!app.context.codex_info) co_return Err{"Codex model cache not available"};
  auto list = co_await get_codex_models(*app.context.runtime, *app.context.codex_info, forced);
  co_return browser_value(codex_model_list_to_json(list));
}

// A constant at namespace scope has static storage, so the span handed out below stays valid for
// the whole run.
constexpr CommandSpec kCliInfoCommands[] = {
    task_command<ForceRefreshArgs>("get_cli_info", get_cli_info_command, get_cli_info_method),
    task_command<ForceRefreshArgs>("get_codex_models", get_codex_models_command, get_codex_models_method),
};

}  // namespace

std::span<const CommandSpec> cli_info_commands() { return kCliInfoCommands; }

}  // namespace qd
