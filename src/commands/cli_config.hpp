#pragma once
// The commands over the agents' own configuration: the Claude tool's settings and permission rules, the
// Codex tool's `config.toml` (with its project layers and feature switches) and `hooks.json`. Each body
// logs its entry line (secrets masked) and runs to completion; the browser rows call the same bodies.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

namespace cmd {

Json get_cli_config();
Result<Json> update_cli_config(const Json& patch);
Json get_project_cli_config(const std::string& cwd);
// {"config": object, "warning"?: text}
OJson get_codex_config();
Result<Json> update_codex_config(const Json& patch);
Result<Json> set_codex_feature(const std::string& name, std::optional<bool> enabled);
Json get_project_codex_config(const std::string& cwd);
OJson get_codex_hooks();
Result<Json> update_codex_hooks(const Json& hooks);
Result<OJson> get_cli_permissions(const std::optional<std::string>& cwd);
Status update_cli_permissions(const std::string& scope, const std::string& category,
                              const std::vector<std::string>& rules, const std::optional<std::string>& cwd);

}  // namespace cmd

// The commands' argument records.
struct ProjectConfigArgs {
  std::string cwd;
  template <class V>
  void visit(V& v) {
    v.text("cwd", cwd, PathRole::Project);
  }
};
struct CodexFeatureArgs {
  std::string name;
  std::optional<bool> enabled;
  template <class V>
  void visit(V& v) {
    v.text("name", name);
    v.flag("enabled", enabled);
  }
};
struct CliPermissionsArgs {
  std::optional<std::string> cwd;
  template <class V>
  void visit(V& v) {
    v.text("cwd", cwd, PathRole::Project);
  }
};
// Like a patch (PatchArgs), the hooks may stand at the top level of a browser's params.
struct CodexHooksArgs {
  Json hooks;
  template <class V>
  void visit(V& v) {
    v.value("hooks", hooks, ValueRule::OrParams);
  }
};
struct UpdateCliPermissionsArgs {
  std::string scope;
  std::string category;
  std::vector<std::string> rules;
  std::optional<std::string> cwd;
  template <class V>
  void visit(V& v) {
    v.text("scope", scope);
    v.text("category", category);
    v.texts("rules", rules, /*browser_required=*/true);
    v.text("cwd", cwd, PathRole::Project);
  }
};

std::span<const CommandSpec> cli_config_commands();

}  // namespace qd
