/*
 * Joins the features' command tables into one list of spans, from which the commands can be looked
 * up or listed. Each feature keeps its own rows, and nothing is copied here except the views onto
 * them. A new feature needs both its include above and its entry in the list below; with the
 * include alone, its commands stay unknown to whoever reads this list.
 */
#include "commands/command_tables.hpp"
#include "commands/events.hpp"
#include "commands/history.hpp"
#include "commands/history_pages.hpp"
#include "commands/runs.hpp"
#include "commands/artifacts.hpp"
#include "commands/export.hpp"
#include "commands/settings.hpp"
#include "commands/favorites.hpp"
#include "commands/prompt_search.hpp"
#include "commands/web_server.hpp"
#include "commands/chat.hpp"
#include "commands/session.hpp"
#include "commands/folder_trust.hpp"
#include "commands/session_answers.hpp"
#include "commands/session_requests.hpp"
#include "commands/cli_info.hpp"
#include "commands/side_question.hpp"
#include "commands/session_fork.hpp"
#include "commands/preview.hpp"
#include "commands/screenshot.hpp"
#include "commands/cli_config.hpp"
#include "commands/cli_sessions.hpp"
#include "commands/onboarding.hpp"
#include "commands/cli_shim.hpp"
#include "commands/project_init.hpp"
#include "commands/usage.hpp"
#include "commands/billing.hpp"
#include "commands/files.hpp"
#include "commands/git.hpp"
#include "commands/teams.hpp"
#include "commands/remote_fs.hpp"
#include "commands/clipboard.hpp"
#include "commands/mcp.hpp"
#include "commands/plugins.hpp"
#include "commands/skills.hpp"
#include "commands/community.hpp"
#include "commands/cli_checks.hpp"
#include "commands/login_flows.hpp"
#include "commands/remote_host_probe.hpp"
#include "commands/api_probes.hpp"
#include "commands/diagnostics.hpp"

namespace qd {

// Builds a new vector on each call, holding one span per feature and not one per command: the
// clipboard's entry covers three rows, the shim's two. The spans own nothing, so a table must
// outlive them, as a `constexpr` array or a function's `static` array does; a table local to its
// function would leave a dangling span. Names are not compared here, so keeping them unique across
// features is up to the tables.
std::vector<std::span<const CommandSpec>> all_command_tables() {
  // In the order a browser's method table lists them: the browser's features first, then those only the
  // window calls.
  return {
      runs_commands(),
      prompt_search_commands(),
      events_commands(),
      artifacts_commands(),
      export_commands(),
      history_commands(),
      history_pages_commands(),
      favorites_commands(),
      session_commands(),
      folder_trust_commands(),
      session_request_commands(),
      chat_commands(),
      session_answer_commands(),
      side_question_commands(),
      settings_commands(),
      web_server_commands(),
      session_fork_commands(),
      cli_info_commands(),
      usage_commands(),
      files_commands(),
      git_commands(),
      teams_commands(),
      remote_fs_commands(),
      clipboard_commands(),
      cli_config_commands(),
      onboarding_commands(),
      project_init_commands(),
      cli_sessions_commands(),
      mcp_commands(),
      plugins_commands(),
      skills_commands(),
      community_commands(),
      cli_checks_commands(),
      api_probe_commands(),
      remote_host_probe_commands(),
      diagnostics_commands(),
      preview_commands(),
      screenshot_commands(),
      cli_shim_commands(),
      billing_commands(),
      login_flow_commands(),
  };
}

}  // namespace qd
