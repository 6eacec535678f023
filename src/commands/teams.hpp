/*
 * Declares the entry points of the team commands and the argument records that desktop and browser
 * handlers share. A record describes itself through visit, which pairs key names with fields, so
 * one description serves both argument sources; a handler reads its record first and then runs the
 * query with it.
 */
#pragma once
// The agent-team commands of the web view and of browsers; every body reads the team files on the
// blocking pool.
#include <span>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "web_server/dispatch.hpp"

namespace qd {

// The commands' argument records.
struct TeamArgs {
  std::string name;
  // A template, so the same key list works with whichever visitor type the argument reader passes
  // in.
  template <class V>
  void visit(V& v) {
    v.text("name", name);
  }
};
struct TeamTasksArgs {
  std::string team_name;
  template <class V>
  void visit(V& v) {
    v.text("team_name", team_name);
  }
};
struct TeamTaskArgs {
  std::string team_name;
  std::string task_id;
  template <class V>
  void visit(V& v) {
    v.text("team_name", team_name);
    v.text("task_id", task_id);
  }
};
struct TeamInboxArgs {
  std::string team_name;
  std::string member_name;
  template <class V>
  void visit(V& v) {
    v.text("team_name", team_name);
    // Two keys are offered for this one field, member_name and agentName; the other fields have a
    // single key.
    v.text({"member_name", "agentName"}, member_name);
  }
};

std::span<const CommandSpec> teams_commands();

Task<Result<Json>> list_teams_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> get_team_config_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> list_team_tasks_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> get_team_task_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> get_team_inbox_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> get_all_team_inboxes_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> delete_team_method(const WsParams& params, WebAppState& app);

}  // namespace qd
