#include "commands/cli_info.hpp"

#include "agent/codex/codex_models.hpp"
#include "agent/launch/cli_info.hpp"
#include "commands/app_state.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::control";

Task<Result<OJson>> get_cli_info_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<ForceRefreshArgs>(args);
  if (!a) co_return a.err();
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
  auto list = co_await get_codex_models(state.runtime, state.codex_info, forced);
  co_return codex_model_list_to_json(list);
}

constexpr CommandSpec kCliInfoCommands[] = {
    {"get_cli_info", nullptr, get_cli_info_command},
    {"get_codex_models", nullptr, get_codex_models_command},
};

}  // namespace

std::span<const CommandSpec> cli_info_commands() { return kCliInfoCommands; }

}  // namespace qd
