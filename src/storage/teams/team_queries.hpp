#pragma once
// The interface's questions about agent teams, answered from the team files on every call; and the
// removal of a team's folders.
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// A name used as one path component: non-empty, no slash or backslash, not "." or "..".
bool is_valid_team_component(std::string_view name);

OJson list_teams();
Result<OJson> get_team_config(std::string_view name);
OJson list_team_tasks(std::string_view team_name);
Result<OJson> get_team_task(std::string_view team_name, std::string_view task_id);
OJson get_team_inbox(std::string_view team_name, std::string_view agent_name);
OJson get_all_team_inboxes(std::string_view name);
Status delete_team(std::string_view name);

}  // namespace qd
