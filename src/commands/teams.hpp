#pragma once
// The agent-team commands of the web view and of browsers; every body reads the team files on the
// blocking pool.
#include <span>

#include "commands/registry.hpp"
#include "web_server/dispatch.hpp"

namespace qd {

std::span<const CommandSpec> teams_commands();

Task<Result<Json>> list_teams_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> get_team_config_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> list_team_tasks_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> get_team_task_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> get_team_inbox_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> get_all_team_inboxes_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> delete_team_method(const WsParams& params, WebAppState& app);

}  // namespace qd
