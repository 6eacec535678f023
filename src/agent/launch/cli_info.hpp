#pragma once
// What the interface can pick for each agent: model choices (with their reasoning-effort levels), slash
// commands, output styles, the account and the configured model. The Claude information is built
// without running the Claude CLI; the Codex list is read from an app server's "model/list" answer, with
// a fixed list for when that fails.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace qd {

struct ModelOption {
  std::string value;
  std::string display_name;
  std::string description;
  std::optional<bool> supports_effort;
  std::optional<std::vector<std::string>> supported_effort_levels;
  std::optional<bool> supports_adaptive_thinking;
  bool operator==(const ModelOption&) const = default;
};

struct SlashCommandInfo {
  std::string name;
  std::string description;
  std::vector<std::string> aliases;
  std::map<std::string, Json> extra;  // written after the three named keys
};

struct AccountInfo {
  std::string token_source;
  std::map<std::string, Json> extra;
};

struct CliInfo {
  std::vector<ModelOption> models;
  std::vector<SlashCommandInfo> commands;
  std::vector<std::string> available_output_styles;
  std::optional<AccountInfo> account;
  std::optional<std::string> current_model;
  std::string fetched_at;
};

struct CodexModelList {
  std::vector<ModelOption> models;
  std::optional<std::string> default_model;
  bool operator==(const CodexModelList&) const = default;
};

// A model with every effort level, effort support and adaptive thinking.
ModelOption model_option(std::string value, std::string display_name, std::string description);

// The fixed Claude model list, no commands, the "default" output style, no account, the model of the
// user's Claude settings file when it names one, and the time of building. Never fails.
CliInfo build_static_cli_info();
// The body behind both front ends. The force flag changes nothing: the information is rebuilt on
// every call.
CliInfo get_cli_info(bool force_refresh);

OJson model_option_to_json(const ModelOption& option);
OJson slash_commands_to_json(const std::vector<SlashCommandInfo>& commands);
// {"models", "commands", "available_output_styles", "account", "current_model" (when known), "fetched_at"}.
OJson cli_info_to_json(const CliInfo& info);

// The entries of a "model/list" result's "data" array: hidden and id-less entries skipped, order kept;
// the last entry marked "isDefault" names the default.
CodexModelList parse_codex_model(const Json& data);
// The list used when asking the Codex CLI fails.
CodexModelList fallback_codex_models();
// {"models", "defaultModel" (when known)}.
OJson codex_model_list_to_json(const CodexModelList& list);

}  // namespace qd
