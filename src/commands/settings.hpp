#pragma once
// The four settings commands of the web view: read and patch the user settings and one agent's
// settings. `update_user_settings` runs as a task, the other three at once.
#include <span>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "storage/settings.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

namespace cmd {

// The body of `update_user_settings` for the web view and browsers: the read-modify-write of the file
// runs on the blocking pool; `read_patch` as for `update_user_settings_store`. `patch` must outlive the
// call.
Task<Result<UserSettings>> update_user_settings(Runtime& rt, const Json& patch, UserPatchReader read_patch = nullptr);

}  // namespace cmd

// The commands' argument records.
struct AgentSettingsArgs {
  std::string agent;
  template <class V>
  void visit(V& v) {
    v.text("agent", agent);
  }
};
// Unlike the user settings, a browser's absent patch is an empty one: the params also hold `agent`.
struct AgentSettingsPatchArgs {
  std::string agent;
  Json patch;
  template <class V>
  void visit(V& v) {
    v.text("agent", agent);
    v.value("patch", patch, ValueRule::OrEmpty);
  }
};

std::span<const CommandSpec> settings_commands();

}  // namespace qd
