// The browser rows of the agent-settings and agent-configuration commands.
#include "commands/web_methods_config.hpp"

#include "commands/blocking_calls.hpp"
#include "commands/cli_config.hpp"
#include "commands/onboarding.hpp"
#include "commands/project_init.hpp"
#include "commands/settings.hpp"
#include "storage/agent_file_secrets.hpp"
#include "storage/browser_writes.hpp"
#include "storage/settings_secrets.hpp"
#include "storage/cli_config.hpp"
#include "storage/codex_config.hpp"
#include "storage/settings.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

// Answers the browser's calls on agent settings, CLI configuration, permissions and sign-in. A
// handler that takes parameters reads them into an argument record and returns the read error
// before any work starts. File-backed handlers then move what they need into a `work` lambda,
// which browser_blocking runs while the coroutine waits; the sign-in handlers await their command
// tasks directly. Replies that carry a configuration file are masked on the way out, and the
// matching updates put the stored secrets back before they check and write. The table at the end
// binds each method name to its handler.
Task<Result<Json>> get_agent_settings_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<AgentSettingsArgs>(params);
  if (!a) co_return a.err();
  auto work = [agent = std::move(a->agent)]() -> Result<Json> {
    return browser_value(agent_settings_to_ordered(get_agent_settings(agent)));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

// The patch is checked against the settings as stored at that moment, inside the same work item
// that writes them. A refusal returns before the store is touched, so nothing of a refused patch
// is kept.
Task<Result<Json>> update_agent_settings_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<AgentSettingsPatchArgs>(params);
  if (!a) co_return a.err();
  auto work = [agent = std::move(a->agent), patch = std::move(a->patch)]() -> Result<Json> {
    if (auto refused = check_browser_agent_settings_patch(patch, get_agent_settings(agent)); !refused)
      return refused.err();
    // Both a failed write and a reply that cannot be built end up in `updated`, so one test covers
    // them.
    auto updated = agent_settings_reply(update_agent_settings_store(agent, patch));
    if (!updated) return updated.err();
    return browser_value(*updated);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

// The AgentConfigFile value tells the masking which file's layout it is looking at; it must match
// the file that was read, here the Claude JSON one.
Task<Result<Json>> get_cli_config_method(const WsParams&, WebAppState& app) {
  auto work = []() -> Result<Json> {
    return mask_agent_config_secrets(cmd::get_cli_config(), AgentConfigFile::ClaudeJson);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

// The order inside the work matters: load, unmask, check, write, mask. The lambda is mutable
// because unmasking changes the captured patch in place.
Task<Result<Json>> update_cli_config_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<PatchArgs>(params);
  if (!a) co_return a.err();
  auto work = [patch = std::move(a->patch)]() mutable -> Result<Json> {
    // One loaded copy serves both the unmasking and the check, so the two judge the patch against
    // the same state.
    const Json current = load_cli_config();
    // A browser that read the configuration holds masks where secrets stand. If it sends one back
    // unchanged, the stored value takes its place here; without this step the mask itself would be
    // written to the file.
    if (auto kept = unmask_agent_config_secrets(patch, current, AgentConfigFile::ClaudeJson); !kept) return kept.err();
    // Runs after the unmasking so that it compares real values with real values; a mask would
    // otherwise look like a change.
    if (auto refused = check_browser_cli_config_patch(patch, current); !refused) return refused.err();
    auto updated = cmd::update_cli_config(patch);
    if (!updated) return updated;
    // The updated configuration holds the real secrets again, so it is masked just as in
    // get_cli_config_method.
    return mask_agent_config_secrets(std::move(*updated), AgentConfigFile::ClaudeJson);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

// The project's file is read for the given `cwd` and masked with the same ClaudeJson layout as the
// user's file.
Task<Result<Json>> get_project_cli_config_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ProjectConfigArgs>(params);
  if (!a) co_return a.err();
  auto work = [cwd = std::move(a->cwd)]() -> Result<Json> {
    return mask_agent_config_secrets(cmd::get_project_cli_config(cwd), AgentConfigFile::ClaudeJson);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

// The command's reply is a wrapper around the configuration, so only its `config` member is masked
// and the other members pass through as they are.
Task<Result<Json>> get_codex_config_method(const WsParams&, WebAppState& app) {
  auto work = []() -> Result<Json> {
    Json reply = browser_value(cmd::get_codex_config());
    // The contains test comes first because operator[] on a missing key would add a null `config`
    // member to the reply.
    if (reply.contains("config")) reply["config"] = mask_agent_config_secrets(reply["config"], AgentConfigFile::CodexToml);
    return reply;
  };
  co_return co_await browser_blocking(app, std::move(work));
}

// Follows the same steps as update_cli_config_method, with the CodexToml layout for both unmasking
// and masking.
Task<Result<Json>> update_codex_config_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<PatchArgs>(params);
  if (!a) co_return a.err();
  auto work = [patch = std::move(a->patch)]() mutable -> Result<Json> {
    // load_codex_config returns a pair; only its first part, the configuration, is needed to
    // compare with.
    const Json current = load_codex_config().first;
    if (auto kept = unmask_agent_config_secrets(patch, current, AgentConfigFile::CodexToml); !kept) return kept.err();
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
  // The command's result is returned as it is, error or value, so there is no conversion or
  // masking step.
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

// Hooks go out unmasked, in the same shape that update_codex_hooks_method reads back for its
// check.
Task<Result<Json>> get_codex_hooks_method(const WsParams&, WebAppState& app) {
  auto work = []() -> Result<Json> { return browser_value(cmd::get_codex_hooks()); };
  co_return co_await browser_blocking(app, std::move(work));
}

// The new hooks are checked against the present ones before the command replaces them; a refusal
// leaves the present hooks in place.
Task<Result<Json>> update_codex_hooks_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<CodexHooksArgs>(params);
  if (!a) co_return a.err();
  auto work = [hooks = std::move(a->hooks)]() -> Result<Json> {
    const Json current = browser_value(cmd::get_codex_hooks());
    // A reply without a `hooks` member counts as an empty object, so with none stored the check
    // compares the new hooks with `{}`.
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
    if (!permissions) return permissions.err();
    return browser_value(*permissions);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

// The whole record moves into the lambda, since all four of its fields are passed on. The command
// yields no data, so the browser gets true or the error.
Task<Result<Json>> update_cli_permissions_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<UpdateCliPermissionsArgs>(params);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)] {
    return true_or_error(cmd::update_cli_permissions(req.scope, req.category, req.rules, req.cwd));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> check_project_init_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ProjectInitArgs>(params);
  if (!a) co_return a.err();
  auto work = [cwd = std::move(a->cwd)]() -> Result<Json> { return browser_value(check_project_init(cwd)); };
  co_return co_await browser_blocking(app, std::move(work));
}

// Has no error branch: the status is converted and returned whatever it says.
Task<Result<Json>> check_auth_status_method(const WsParams&, WebAppState&) {
  auto status = co_await cmd::check_auth_status();
  co_return browser_value(status);
}

Task<Result<Json>> get_auth_overview_method(const WsParams&, WebAppState&) {
  auto overview = co_await cmd::get_auth_overview();
  co_return browser_value(overview);
}

// The key is moved on to the command, and the answer is just true or the error.
Task<Result<Json>> set_cli_api_key_method(const WsParams& params, WebAppState&) {
  auto a = read_args<ApiKeyArgs>(params);
  if (!a) co_return a.err();
  auto stored = co_await cmd::set_cli_api_key(std::move(a->key));
  co_return true_or_error(stored);
}

Task<Result<Json>> remove_cli_api_key_method(const WsParams&, WebAppState&) {
  auto removed = co_await cmd::remove_cli_api_key();
  co_return true_or_error(removed);
}

// A row's describe_args must name the same record its handler reads, or the described parameters
// and the accepted ones drift apart. Handlers that ignore their parameters use NoArgs. The
// desktop_only field is left at its default.
constexpr WsMethod kMethods[] = {
    {"get_agent_settings", get_agent_settings_method, describe_args<AgentSettingsArgs>},
    {"update_agent_settings", update_agent_settings_method, describe_args<AgentSettingsPatchArgs>},
    {"get_cli_config", get_cli_config_method, describe_args<NoArgs>},
    {"update_cli_config", update_cli_config_method, describe_args<PatchArgs>},
    {"get_project_cli_config", get_project_cli_config_method, describe_args<ProjectConfigArgs>},
    {"get_codex_config", get_codex_config_method, describe_args<NoArgs>},
    {"update_codex_config", update_codex_config_method, describe_args<PatchArgs>},
    {"set_codex_feature", set_codex_feature_method, describe_args<CodexFeatureArgs>},
    {"get_project_codex_config", get_project_codex_config_method, describe_args<ProjectConfigArgs>},
    {"get_codex_hooks", get_codex_hooks_method, describe_args<NoArgs>},
    {"update_codex_hooks", update_codex_hooks_method, describe_args<CodexHooksArgs>},
    {"get_cli_permissions", get_cli_permissions_method, describe_args<CliPermissionsArgs>},
    {"update_cli_permissions", update_cli_permissions_method, describe_args<UpdateCliPermissionsArgs>},
    {"check_project_init", check_project_init_method, describe_args<ProjectInitArgs>},
    {"check_auth_status", check_auth_status_method, describe_args<NoArgs>},
    {"get_auth_overview", get_auth_overview_method, describe_args<NoArgs>},
    {"set_cli_api_key", set_cli_api_key_method, describe_args<ApiKeyArgs>},
    {"remove_cli_api_key", remove_cli_api_key_method, describe_args<NoArgs>},
};

}  // namespace

// The span views the constexpr table, which lives as long as the process, so callers may keep it
// without copying.
std::span<const WsMethod> agent_config_web_methods() { return kMethods; }

}  // namespace qd
