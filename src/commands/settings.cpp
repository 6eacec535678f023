#include "commands/settings.hpp"

#include "commands/app_state.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "storage/boundary/settings_secrets.hpp"
#include "storage/settings.hpp"
#include "util/log.hpp"
#include "web_server/web_app_state.hpp"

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

namespace {

// A browser's view of the user settings: secrets masked, the access token never included.
Json browser_user_settings(UserSettings settings) {
  Json out = user_settings_to_value(mask_user_settings_secrets(std::move(settings)));
  out.erase("web_server_token");
  return out;
}

Task<Result<Json>> get_user_settings_method(const WsParams&, WebAppState& app) {
  auto work = []() -> Result<Json> { return browser_user_settings(get_user_settings()); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> update_user_settings_method(const WsParams& params, WebAppState& app) {
  // The web server's own settings (bind, port, origins, token) are not patch keys: they change only
  // through the desktop's web server commands, so a browser cannot open the server wider or learn or set
  // its token.
  auto a = read_args<PatchArgs>(params);
  if (!a) co_return a.err();
  auto updated = co_await cmd::update_user_settings(*app.context.runtime, a->patch, unmask_user_settings_patch);
  if (!updated) co_return updated.err();
  co_return browser_user_settings(std::move(*updated));
}

Task<Result<Json>> get_agent_settings_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<AgentSettingsArgs>(params);
  if (!a) co_return a.err();
  auto work = [agent = std::move(a->agent)]() -> Result<Json> {
    return browser_value(agent_settings_to_ordered(get_agent_settings(agent)));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> update_agent_settings_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<AgentSettingsPatchArgs>(params);
  if (!a) co_return a.err();
  auto work = [agent = std::move(a->agent), patch = std::move(a->patch)]() -> Result<Json> {
    if (auto refused = check_browser_agent_settings_patch(patch, get_agent_settings(agent)); !refused)
      return refused.err();
    auto updated = agent_settings_reply(update_agent_settings_store(agent, patch));
    if (!updated) return updated.err();
    return browser_value(*updated);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

}  // namespace

std::span<const CommandSpec> settings_commands() {
  static const CommandSpec table[] = {
      at_once_command("get_user_settings", get_user_settings_command, get_user_settings_method),
      task_command<PatchArgs>("update_user_settings", update_user_settings_command, update_user_settings_method),
      at_once_command<AgentSettingsArgs>("get_agent_settings", get_agent_settings_command, get_agent_settings_method),
      at_once_command<AgentSettingsPatchArgs>("update_agent_settings", update_agent_settings_command, update_agent_settings_method),
  };
  return table;
}

}  // namespace qd
