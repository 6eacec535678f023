/*
 * Serves the agents' configuration commands by two routes that meet in the same bodies in `cmd`.
 * The `_command` functions read their arguments, call the body and shape its result as `OJson`;
 * the `_method` functions do the same for a browser, inside a job awaited through
 * `browser_blocking`. The browser route also masks the secrets in the configurations it reads out.
 * Its two patch updates first put masked values back, then run their checks, and only then write.
 * The table at the end pairs the two functions under one command name.
 */
#include "commands/cli_config.hpp"

#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "storage/agent_files.hpp"
#include "storage/boundary/agent_file_secrets.hpp"
#include "storage/boundary/browser_writes.hpp"
#include "storage/boundary/secret_addresses.hpp"
#include "storage/claude_settings.hpp"
#include "storage/cli_config.hpp"
#include "storage/codex_config.hpp"
#include "util/log.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::cli_config";

// Redaction comes before serialising, so the log line is built from the redacted form. The patch
// is taken by const reference and stays as it was, so the caller still writes the real values.
std::string patch_for_log(const Json& patch) { return dump_compact(redact_secrets_for_log(patch)); }

// The body returns plain `Json` and has no way to report a failure, so the `Result` here exists
// for the signature the table expects.
Result<OJson> get_cli_config_command(AppState&, const CommandArgs&) { return OJson(cmd::get_cli_config()); }

Result<OJson> update_cli_config_command(AppState&, const CommandArgs& args) {
  auto a = read_args<PatchArgs>(args);
  if (!a) return a.err();
  // `shaped` bridges the types: the body gives `Result<Json>` while a command must return
  // `Result<OJson>`. A failure from the body travels through it as well.
  return shaped(cmd::update_cli_config(a->patch));
}

Result<OJson> get_project_cli_config_command(AppState&, const CommandArgs& args) {
  auto a = read_args<ProjectConfigArgs>(args);
  if (!a) return a.err();
  return OJson(cmd::get_project_cli_config(a->cwd));
}

Result<OJson> get_codex_config_command(AppState&, const CommandArgs&) { return cmd::get_codex_config(); }

Result<OJson> update_codex_config_command(AppState&, const CommandArgs& args) {
  auto a = read_args<PatchArgs>(args);
  if (!a) return a.err();
  return shaped(cmd::update_codex_config(a->patch));
}

Result<OJson> set_codex_feature_command(AppState&, const CommandArgs& args) {
  auto a = read_args<CodexFeatureArgs>(args);
  if (!a) return a.err();
  return shaped(cmd::set_codex_feature(a->name, a->enabled));
}

Result<OJson> get_project_codex_config_command(AppState&, const CommandArgs& args) {
  auto a = read_args<ProjectConfigArgs>(args);
  if (!a) return a.err();
  return OJson(cmd::get_project_codex_config(a->cwd));
}

Result<OJson> get_codex_hooks_command(AppState&, const CommandArgs&) { return cmd::get_codex_hooks(); }

Result<OJson> update_codex_hooks_command(AppState&, const CommandArgs& args) {
  auto a = read_args<CodexHooksArgs>(args);
  if (!a) return a.err();
  return shaped(cmd::update_codex_hooks(a->hooks));
}

// A coroutine although it awaits nothing: its row is built with `task_command`, which takes
// functions returning a `Task`. The body runs to completion before the `co_return`.
Task<Result<OJson>> get_cli_permissions_command(AppState&, const CommandArgs& args) {
  auto a = read_args<CliPermissionsArgs>(args);
  if (!a) co_return a.err();
  co_return cmd::get_cli_permissions(a->cwd);
}

Task<Result<OJson>> update_cli_permissions_command(AppState&, const CommandArgs& args) {
  auto a = read_args<UpdateCliPermissionsArgs>(args);
  if (!a) co_return a.err();
  auto updated = cmd::update_cli_permissions(a->scope, a->category, a->rules, a->cwd);
  if (!updated) co_return updated.err();
  // A successful update has no value to report, so the reply is JSON null.
  co_return OJson(nullptr);
}

}  // namespace

namespace cmd {

Json get_cli_config() {
  LOG_DEBUG(kLog, "[cli_config] get_cli_config");
  return load_cli_config();
}

Result<Json> update_cli_config(const Json& patch) {
  LOG_DEBUG(kLog, "[cli_config] update_cli_config patch={}", patch_for_log(patch));
  return apply_cli_config_patch(patch);
}

Json get_project_cli_config(const std::string& cwd) {
  LOG_DEBUG(kLog, "[cli_config] get_project_cli_config cwd={}", cwd);
  return load_project_cli_config(cwd);
}

// The reply holds "config" on each call, but "warning" only when the load produced one. A reader
// must test for the key and not expect a null there.
OJson get_codex_config() {
  LOG_DEBUG(kLog, "[cli_config] get_codex_config");
  auto [config, warning] = load_codex_config();
  OJson out = OJson::object();
  out["config"] = OJson(config);
  if (warning) out["warning"] = *warning;
  return out;
}

Result<Json> update_codex_config(const Json& patch) {
  LOG_DEBUG(kLog, "[cli_config] update_codex_config patch={}", patch_for_log(patch));
  // The `qd::` prefix is required. Inside `cmd` the plain name finds this function first, so the
  // call would not reach the storage function of the same name.
  return qd::update_codex_config(patch);
}

// `enabled` has three states, and all are handed on unchanged: true, false and absent. The log
// keeps them apart as "Some(true)", "Some(false)" and "None".
Result<Json> set_codex_feature(const std::string& name, std::optional<bool> enabled) {
  LOG_DEBUG(kLog, "[cli_config] set_codex_feature {} = {}", name,
            enabled ? fmt::format("Some({})", *enabled) : std::string("None"));
  return qd::set_codex_feature(name, enabled);
}

Json get_project_codex_config(const std::string& cwd) {
  LOG_DEBUG(kLog, "[cli_config] get_project_codex_config cwd={}", cwd);
  return qd::get_project_codex_config(cwd);
}

OJson get_codex_hooks() {
  LOG_DEBUG(kLog, "[cli_config] get_codex_hooks");
  // Without the qualifier this call, having no arguments, would resolve to itself and recurse
  // without end.
  return qd::get_codex_hooks();
}

Result<Json> update_codex_hooks(const Json& hooks) {
  // Unlike the patch updates, this entry line leaves out the content it was given.
  LOG_DEBUG(kLog, "[cli_config] update_codex_hooks");
  return qd::update_codex_hooks(hooks);
}

Result<OJson> get_cli_permissions(const std::optional<std::string>& cwd) { return qd::get_cli_permissions(cwd); }

Status update_cli_permissions(const std::string& scope, const std::string& category,
                              const std::vector<std::string>& rules, const std::optional<std::string>& cwd) {
  return qd::update_cli_permissions(scope, category, rules, cwd);
}

}  // namespace cmd

namespace {

Task<Result<Json>> get_cli_config_method(const WsParams&, WebAppState& app) {
  auto work = []() -> Result<Json> {
    // The body returns the configuration with its secrets in place, as the other route uses it
    // too, so masking is this route's task. The enum value tells the masker which agent's file
    // layout it is dealing with.
    return mask_agent_config_secrets(cmd::get_cli_config(), AgentConfigFile::ClaudeJson);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> update_cli_config_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<PatchArgs>(params);
  if (!a) co_return a.err();
  // The job owns the patch, and the lambda is `mutable` because restoring the masked values
  // changes that captured copy before it is checked and written.
  auto work = [patch = std::move(a->patch)]() mutable -> Result<Json> {
    // One snapshot serves the restoring step and both checks, so all three judge the patch against
    // the same stored state. It is loaded inside the job, which keeps the read out of the
    // coroutine itself.
    const Json current = load_cli_config();
    // Must come first. A browser was shown masked secrets, so a patch that sends an untouched one
    // back carries the mask; here the stored value takes its place. Without this step the checks
    // would compare the mask with the real value, and the write would replace the secret by its
    // mask.
    if (auto kept = unmask_agent_config_secrets(patch, current, AgentConfigFile::ClaudeJson); !kept) return kept.err();
    // Works on the restored patch, so a value the browser merely sent back compares equal to the
    // stored one. An error here ends the job before anything is written.
    if (auto moved = check_browser_agent_config_patch_addresses(patch, current, AgentConfigFile::ClaudeJson); !moved)
      return moved.err();
    // The last gate before the write, with rules particular to this configuration; the Codex
    // update has its own counterpart at this place.
    if (auto refused = check_browser_cli_config_patch(patch, current); !refused) return refused.err();
    auto updated = cmd::update_cli_config(patch);
    if (!updated) return updated;
    // The update returns the resulting configuration unmasked, so it has to be masked again before
    // it goes out.
    return mask_agent_config_secrets(std::move(*updated), AgentConfigFile::ClaudeJson);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> get_project_cli_config_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ProjectConfigArgs>(params);
  if (!a) co_return a.err();
  auto work = [cwd = std::move(a->cwd)]() -> Result<Json> {
    return mask_agent_config_secrets(cmd::get_project_cli_config(cwd), AgentConfigFile::ClaudeJson);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> get_codex_config_method(const WsParams&, WebAppState& app) {
  auto work = []() -> Result<Json> {
    Json reply = browser_value(cmd::get_codex_config());
    // Only the configuration is masked; a warning stays as it is. The `contains` test matters
    // because `operator[]` on a mutable JSON object would insert a null "config" where there was
    // none.
    if (reply.contains("config")) reply["config"] = mask_agent_config_secrets(reply["config"], AgentConfigFile::CodexToml);
    return reply;
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> update_codex_config_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<PatchArgs>(params);
  if (!a) co_return a.err();
  auto work = [patch = std::move(a->patch)]() mutable -> Result<Json> {
    // The load gives a pair of configuration and optional warning; the comparison needs just the
    // first half.
    const Json current = load_codex_config().first;
    // Same order as in the Claude update, and for the same reason: restore, check twice, write,
    // mask. The `CodexToml` value must match in the restoring and masking calls, since a mask made
    // for one layout has to be recognised under the same one.
    if (auto kept = unmask_agent_config_secrets(patch, current, AgentConfigFile::CodexToml); !kept) return kept.err();
    if (auto moved = check_browser_agent_config_patch_addresses(patch, current, AgentConfigFile::CodexToml); !moved)
      return moved.err();
    if (auto refused = check_browser_codex_config_patch(patch, current); !refused) return refused.err();
    auto updated = cmd::update_codex_config(patch);
    if (!updated) return updated;
    return mask_agent_config_secrets(std::move(*updated), AgentConfigFile::CodexToml);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

// A Codex feature switch in `config.toml`; the chat page's feature panel of a browser writes it too.
Task<Result<Json>> set_codex_feature_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<CodexFeatureArgs>(params);
  if (!a) co_return a.err();
  // An absent `enabled` is captured as an empty optional, so it does not turn into false on the
  // way to the body.
  auto work = [name = std::move(a->name), enabled = a->enabled] { return cmd::set_codex_feature(name, enabled); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> get_project_codex_config_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ProjectConfigArgs>(params);
  if (!a) co_return a.err();
  auto work = [cwd = std::move(a->cwd)]() -> Result<Json> {
    return mask_agent_config_secrets(cmd::get_project_codex_config(cwd), AgentConfigFile::CodexToml);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> get_codex_hooks_method(const WsParams&, WebAppState& app) {
  auto work = []() -> Result<Json> { return browser_value(cmd::get_codex_hooks()); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> update_codex_hooks_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<CodexHooksArgs>(params);
  if (!a) co_return a.err();
  auto work = [hooks = std::move(a->hooks)]() -> Result<Json> {
    // The current hooks come from the same body that answers the read command, so the new hooks
    // are compared with what a browser would be shown.
    const Json current = browser_value(cmd::get_codex_hooks());
    // A reply without a "hooks" key counts as an empty object: for a reply of {} the check
    // compares the new hooks with {}. A refusal returns before the update, leaving the stored
    // hooks as they were.
    if (auto refused = check_browser_codex_hooks(hooks, current.value("hooks", Json::object())); !refused)
      return refused.err();
    return cmd::update_codex_hooks(hooks);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> get_cli_permissions_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<CliPermissionsArgs>(params);
  if (!a) co_return a.err();
  auto work = [cwd = std::move(a->cwd)]() -> Result<Json> {
    auto permissions = cmd::get_cli_permissions(cwd);
    // The error has to leave first, because `browser_value` needs the contained value and a failed
    // result has none.
    if (!permissions) return permissions.err();
    return browser_value(*permissions);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> update_cli_permissions_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<UpdateCliPermissionsArgs>(params);
  if (!a) co_return a.err();
  // The whole record moves into the job, so its four fields stay together. The body returns a bare
  // `Status`, which `true_or_error` turns into the JSON result a browser row must give.
  auto work = [req = std::move(*a)] {
    return true_or_error(cmd::update_cli_permissions(req.scope, req.category, req.rules, req.cwd));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

}  // namespace

// The table is a function-local static: it is built on the first call and lives until the program
// ends, so the returned span stays valid. `at_once_command` takes the commands that return their
// result directly, `task_command` the two coroutines. The template argument names the record a
// command reads its arguments into and is left out where there are none. A new command needs both
// its functions and a row here.
std::span<const CommandSpec> cli_config_commands() {
  static const CommandSpec table[] = {
      at_once_command("get_cli_config", get_cli_config_command, get_cli_config_method),
      at_once_command<PatchArgs>("update_cli_config", update_cli_config_command, update_cli_config_method),
      at_once_command<ProjectConfigArgs>("get_project_cli_config", get_project_cli_config_command, get_project_cli_config_method),
      at_once_command("get_codex_config", get_codex_config_command, get_codex_config_method),
      at_once_command<PatchArgs>("update_codex_config", update_codex_config_command, update_codex_config_method),
      at_once_command<CodexFeatureArgs>("set_codex_feature", set_codex_feature_command, set_codex_feature_method),
      at_once_command<ProjectConfigArgs>("get_project_codex_config", get_project_codex_config_command, get_project_codex_config_method),
      at_once_command("get_codex_hooks", get_codex_hooks_command, get_codex_hooks_method),
      at_once_command<CodexHooksArgs>("update_codex_hooks", update_codex_hooks_command, update_codex_hooks_method),
      task_command<CliPermissionsArgs>("get_cli_permissions", get_cli_permissions_command, get_cli_permissions_method),
      task_command<UpdateCliPermissionsArgs>("update_cli_permissions", update_cli_permissions_command, update_cli_permissions_method),
  };
  return table;
}

}  // namespace qd
