#include "commands/settings.hpp"

#include "commands/app_state.hpp"
#include "storage/settings.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::settings";

Result<OJson> get_user_settings_command(AppState&, const CommandArgs&) {
  LOG_DEBUG(kLog, "[settings] get_user_settings");
  return user_settings_to_ordered(get_user_settings());
}

Task<Result<OJson>> update_user_settings_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<PatchArgs>(args);
  if (!a) co_return a.err();
  auto updated = co_await cmd::update_user_settings(state.runtime, a->patch);
  if (!updated) co_return updated.err();
  co_return user_settings_to_ordered(*updated);
}

Result<OJson> get_agent_settings_command(AppState&, const CommandArgs& args) {
  auto a = read_args<AgentSettingsArgs>(args);
  if (!a) return a.err();
  LOG_DEBUG(kLog, "[settings] get_agent_settings: agent={}", a->agent);
  return agent_settings_to_ordered(get_agent_settings(a->agent));
}

Result<OJson> update_agent_settings_command(AppState&, const CommandArgs& args) {
  auto a = read_args<AgentSettingsPatchArgs>(args);
  if (!a) return a.err();
  LOG_DEBUG(kLog, "[settings] update_agent_settings: agent={}", a->agent);
  return agent_settings_reply(update_agent_settings_store(a->agent, a->patch));
}

}  // namespace

namespace cmd {

Task<Result<UserSettings>> update_user_settings(Runtime& rt, const Json& patch, UserPatchReader read_patch) {
  LOG_DEBUG(kLog, "[settings] update_user_settings");
  // File work and the settings lock stay off the task threads. The patch is captured by reference: g++ 12
  // destroys a temporary closure with owning captures twice when it is passed by value to a coroutine
  // inside a co_await.
  const Json* value = &patch;
  auto job = [value, read_patch] {
    return std::optional<Result<UserSettings>>(update_user_settings_store(*value, read_patch));
  };
  auto updated = co_await run_blocking(rt, std::move(job));
  co_return std::move(*updated);
}

}  // namespace cmd

std::span<const CommandSpec> settings_commands() {
  static const CommandSpec table[] = {
      {"get_user_settings", get_user_settings_command, nullptr},
      {"update_user_settings", nullptr, update_user_settings_command},
      {"get_agent_settings", get_agent_settings_command, nullptr},
      {"update_agent_settings", update_agent_settings_command, nullptr},
  };
  return table;
}

}  // namespace qd
