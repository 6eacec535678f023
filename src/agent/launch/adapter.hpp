#pragma once
// The settings of one agent start, merged from the stored agent and user settings and the run's own
// model, and what they become: the Claude CLI's flags, or a Codex session's approval policy and
// sandbox mode.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/settings.hpp"

namespace qd {

// The resolved settings of one agent start; built fresh for each start and owned by the caller.
struct AdapterSettings {
  std::optional<std::string> model;
  std::optional<std::string> permission_mode;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> disallowed_tools;
  std::optional<double> max_budget_usd;
  std::optional<std::string> fallback_model;
  std::optional<std::string> system_prompt;
  std::optional<std::string> append_system_prompt;
  std::optional<std::string> tool_set;
  std::vector<std::string> add_dirs;
  std::optional<std::string> json_schema;  // compact JSON text
  bool include_partial_messages = true;
  std::optional<std::string> cli_debug;
  bool no_session_persistence = false;
  std::optional<uint32_t> max_turns;
  std::optional<std::string> effort;
  std::vector<std::string> betas;
  std::optional<std::string> agents_json;
  // The folder's own configuration is left out (a folder the user has not trusted): the user's settings
  // only, which also leaves out the project's `.mcp.json` servers, commands, agents and skills.
  bool user_settings_only = false;
  // Read by the Codex-protocol CLI only.
  bool ephemeral = false;
  std::optional<std::string> profile;
  bool ignore_user_config = false;
  bool ignore_rules = false;
  bool web_search = false;
  std::optional<CodexProviderCredential> codex_provider;
  // The provider a resumed Codex thread was made with, when it is not `codex_provider`: the CLI refuses
  // to move a thread to another provider, so the start names this one instead of the managed one.
  std::optional<std::string> codex_thread_provider;
};

// Merges agent settings, user settings and the run's model. Never fails.
AdapterSettings build_adapter_settings(const AgentSettings& agent, const UserSettings& user,
                                       const std::optional<std::string>& run_model);

// Maps the interface's and older settings' mode names onto the Claude CLI's modes (exact match);
// unknown names pass through with a warning.
std::string normalize_permission_mode(std::string_view mode);

// Drops `model` when it only came from the user's default and the chosen provider platform has its own
// models (which then reach the CLI as environment variables).
void clear_model_for_default_provider(AdapterSettings& settings, const std::optional<std::string>& run_model,
                                      const std::optional<std::string>& agent_model,
                                      const std::optional<std::vector<std::string>>& platform_models);

// The Claude CLI flags in their fixed order, each value joined to its option ("--model=m", see
// cli_args.hpp); `with_json_schema` adds "--json-schema" when one is set.
std::vector<std::string> build_flag_args(const AdapterSettings& settings, bool with_json_schema);

// False (with a warning) for the tools that need approval on every use and so never go on
// "--allowedTools".
bool filter_per_use_tools(std::string_view tool);

// A Codex session's approval policy and sandbox mode for a permission mode.
std::string codex_approval_policy(const std::optional<std::string>& permission_mode);
std::string codex_sandbox_mode(const std::optional<std::string>& permission_mode);

// A resumed Codex thread continues with the provider it was made with (`thread_provider`, from its
// rollout): one other than the managed provider replaces it for this start, the managed provider's model
// with it.
void keep_codex_thread_provider(AdapterSettings& settings, const std::optional<std::string>& thread_provider);

inline CodexProviderCredential clone_codex_provider(const CodexProviderCredential& p) { return p; }

// The shortest decimal text that reads back as `value`, without exponent or a trailing ".0".
std::string format_budget(double value);

}  // namespace qd
