// The browser rows of the extension commands: each reads its snake_case parameters and calls the desktop
// command's body.
#include "commands/web_methods_extensions.hpp"

#include "commands/mcp.hpp"
#include "commands/plugins.hpp"
#include "commands/command_caches.hpp"
#include "extensions/plugins.hpp"
#include "storage/browser_writes.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

// Answers the browser's calls on MCP servers, plugins and marketplaces. After reading its
// parameters, a handler either sends a blocking command body through on_blocking_pool or awaits a
// command that is already a task. Ordered JSON results pass through browser_result, which keeps
// errors and converts values. Calls that add a server, or that install, enable or update a plugin,
// go through a browser check first, and a refusal ends them before the command runs.
constexpr std::string_view kBlockingFailure = "spawn_blocking: {}";

// A plain function, not a coroutine: it builds the task and hands it back for the caller to await.
// `work` is moved in, so the lambdas must own what they use and not refer to the handler's
// parameters.
template <class F>
Task<Result<Json>> on_blocking_pool(WebAppState& app, F work) {
  return blocking_method_task(*app.context.runtime, kBlockingFailure, std::move(work));
}

// Joins the commands' ordered JSON to the browser's value type. The error is returned untouched,
// so the browser reads the command's own message.
Result<Json> browser_result(Result<OJson> value) {
  if (!value) return value.err();
  return browser_value(*value);
}

Task<Result<Json>> list_configured_mcp_servers_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<McpListArgs>(params);
  if (!a) co_return a.err();
  auto work = [cwd = std::move(a->cwd)]() -> Result<Json> {
    return browser_value(cmd::list_configured_mcp_servers(cwd));
  };
  co_return co_await on_blocking_pool(app, std::move(work));
}

// The check must come before the command, because the input is moved away in that call. A refused
// server is never handed on.
Task<Result<Json>> add_mcp_server_method(const WsParams& params, WebAppState&) {
  auto input = read_args<AddMcpServerInput>(params);
  if (!input) co_return input.err();
  if (auto refused = check_browser_mcp_input(*input); !refused) co_return refused.err();
  auto result = co_await cmd::add_mcp_server(std::move(*input));
  co_return browser_result(std::move(result));
}

Task<Result<Json>> remove_mcp_server_method(const WsParams& params, WebAppState&) {
  auto a = read_args<ScopedNameArgs>(params);
  if (!a) co_return a.err();
  auto result = co_await cmd::remove_mcp_server(std::move(a->name), std::move(a->scope), std::move(a->cwd));
  co_return browser_result(std::move(result));
}

// The record is moved into the lambda whole, as the command takes its name, switch, scope and
// `cwd`.
Task<Result<Json>> toggle_mcp_server_config_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ToggleMcpServerArgs>(params);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)] {
    return browser_result(cmd::toggle_mcp_server_config(req.name, req.enabled, req.scope, req.cwd));
  };
  co_return co_await on_blocking_pool(app, std::move(work));
}

// The servers switched off in the user's `.claude.json`, so that the chat page shows them disabled.
Task<Result<Json>> get_disabled_mcp_servers_method(const WsParams&, WebAppState& app) {
  auto work = []() -> Result<Json> { return browser_value(cmd::get_disabled_mcp_servers()); };
  co_return co_await on_blocking_pool(app, std::move(work));
}

Task<Result<Json>> list_codex_mcp_servers_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<McpListArgs>(params);
  if (!a) co_return a.err();
  auto work = [cwd = std::move(a->cwd)]() -> Result<Json> { return browser_value(cmd::list_codex_mcp_servers(cwd)); };
  co_return co_await on_blocking_pool(app, std::move(work));
}

// Unlike add_mcp_server_method, the command here is a blocking body, so the check and the write
// share one work item.
Task<Result<Json>> add_codex_mcp_server_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<AddCodexMcpServerArgs>(params);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)]() -> Result<Json> {
    // The check takes the configuration and the name, and a refusal returns before anything is
    // added.
    if (auto refused = check_browser_mcp_server(req.config, req.name); !refused) return refused.err();
    return browser_result(cmd::add_codex_mcp_server(req.name, req.config));
  };
  co_return co_await on_blocking_pool(app, std::move(work));
}

Task<Result<Json>> remove_codex_mcp_server_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ScopedNameArgs>(params);
  if (!a) co_return a.err();
  auto work = [name = std::move(a->name), scope = std::move(a->scope)] {
    return browser_result(cmd::remove_codex_mcp_server(name, scope));
  };
  co_return co_await on_blocking_pool(app, std::move(work));
}

// The lambda takes its own copy of the caches pointer rather than a reference to `app`, and the
// search works on the registry cache behind it.
Task<Result<Json>> search_mcp_registry_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<SearchMcpRegistryArgs>(params);
  if (!a) co_return a.err();
  auto work = [caches = app.context.caches, req = std::move(*a)] {
    return browser_result(cmd::search_mcp_registry(caches->mcp_registry, req.query, req.limit, req.cursor));
  };
  co_return co_await on_blocking_pool(app, std::move(work));
}

// Takes both the runtime and the caches, and its status is returned without an error branch: an
// unhealthy registry is an answer, not a failed call.
Task<Result<Json>> check_mcp_registry_health_method(const WsParams&, WebAppState& app) {
  auto status = co_await cmd::check_mcp_registry_health_shared(*app.context.runtime, *app.context.caches);
  co_return browser_value(status);
}

Task<Result<Json>> list_marketplaces_method(const WsParams&, WebAppState& app) {
  auto work = []() -> Result<Json> { return browser_value(cmd::list_marketplaces()); };
  co_return co_await on_blocking_pool(app, std::move(work));
}

Task<Result<Json>> list_marketplace_plugins_method(const WsParams&, WebAppState& app) {
  auto work = []() -> Result<Json> { return browser_value(cmd::list_marketplace_plugins()); };
  co_return co_await on_blocking_pool(app, std::move(work));
}

// Listing can fail here, so the result goes through browser_result; the Codex listing below
// returns a plain list and is converted directly.
Task<Result<Json>> list_installed_plugins_method(const WsParams&, WebAppState&) {
  auto result = co_await cmd::list_installed_plugins();
  co_return browser_result(std::move(result));
}

Task<Result<Json>> list_codex_installed_plugins_method(const WsParams&, WebAppState&) {
  auto list = co_await cmd::list_codex_installed_plugins();
  co_return browser_value(list);
}

// Installing, enabling or updating a plugin loads its hooks and servers at the next session: a browser
// may do it only for one that carries none.
template <const char* Verb>
Task<Result<Json>> scoped_plugin_method(const WsParams& params, WebAppState& app) {
  // One body serves five methods, with the verb fixed at compile time by the table's template
  // argument.
  auto a = read_args<ScopedNameArgs>(params);
  if (!a) co_return a.err();
  // The string_view comparison looks at the characters; comparing the pointers would only compare
  // addresses. With "disable" or "uninstall" none of the three matches, so the call goes straight
  // to the command.
  if (std::string_view(Verb) == "install" || std::string_view(Verb) == "enable" || std::string_view(Verb) == "update") {
    // The name is copied because `a->name` is moved into the command later. The check runs on the
    // pool, apart from the command itself.
    auto check = [name = a->name]() -> Result<Json> {
      if (auto refused = check_browser_plugin(name); !refused) return refused.err();
      // The value only marks success; the caller looks at whether there is an error and does not
      // read it.
      return Json(true);
    };
    auto allowed = co_await on_blocking_pool(app, std::move(check));
    if (!allowed) co_return allowed.err();
  }
  // Reached when the check passed or was not needed. The verb is handed on as text, so it must be
  // one the command knows.
  auto result = co_await cmd::scoped_plugin_command(Verb, std::move(a->name), std::move(a->scope), std::move(a->cwd));
  co_return browser_result(std::move(result));
}

// These are named arrays because a string literal cannot be a template argument, while an array
// with static storage can. Their text is compared in scoped_plugin_method, so a changed spelling
// of install, enable or update would skip the check.
constexpr char kInstall[] = "install";
constexpr char kUninstall[] = "uninstall";
constexpr char kEnable[] = "enable";
constexpr char kDisable[] = "disable";
constexpr char kUpdate[] = "update";

Task<Result<Json>> add_marketplace_method(const WsParams& params, WebAppState&) {
  auto a = read_args<MarketplaceSourceArgs>(params);
  if (!a) co_return a.err();
  auto result = co_await cmd::add_marketplace(std::move(a->source));
  co_return browser_result(std::move(result));
}

Task<Result<Json>> remove_marketplace_method(const WsParams& params, WebAppState&) {
  auto a = read_args<MarketplaceNameArgs>(params);
  if (!a) co_return a.err();
  auto result = co_await cmd::remove_marketplace(std::move(a->name));
  co_return browser_result(std::move(result));
}

// The name may be left out, as the record's type is the optional one; it is passed on as read, and
// the command decides what its absence means.
Task<Result<Json>> update_marketplace_method(const WsParams& params, WebAppState&) {
  auto a = read_args<OptMarketplaceArgs>(params);
  if (!a) co_return a.err();
  auto result = co_await cmd::update_marketplace(std::move(a->name));
  co_return browser_result(std::move(result));
}

// Works in one direction only: a browser can switch a Codex plugin off, while switching it on is
// answered with an error that points to the desktop app.
Task<Result<Json>> toggle_codex_plugin_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ToggleCodexPluginArgs>(params);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)]() -> Result<Json> {
    // Refuses before the command is called, whatever the plugin holds, unlike
    // scoped_plugin_method, which asks check_browser_plugin about the named one.
    if (req.enabled)
      return errf("The Codex plugin {} may carry hooks and servers that run programs on this computer; enable it in "
                  "the desktop app",
                  req.plugin_id);
    // `enabled` is false whenever this line is reached. Success carries no data, so true is
    // returned in its place.
    if (auto st = cmd::toggle_codex_plugin(req.plugin_id, req.enabled); !st) return st.err();
    return Json(true);
  };
  co_return co_await on_blocking_pool(app, std::move(work));
}

// The five plugin rows differ only in the verb array they pass to scoped_plugin_method. A row with
// the wrong array would run another action under its name, so name and verb must agree.
constexpr WsMethod kMethods[] = {
    {"list_configured_mcp_servers", list_configured_mcp_servers_method, describe_args<McpListArgs>},
    {"add_mcp_server", add_mcp_server_method, describe_args<AddMcpServerInput>},
    {"remove_mcp_server", remove_mcp_server_method, describe_args<ScopedNameArgs>},
    {"toggle_mcp_server_config", toggle_mcp_server_config_method, describe_args<ToggleMcpServerArgs>},
    {"get_disabled_mcp_servers", get_disabled_mcp_servers_method, describe_args<NoArgs>},
    {"list_codex_mcp_servers", list_codex_mcp_servers_method, describe_args<McpListArgs>},
    {"add_codex_mcp_server", add_codex_mcp_server_method, describe_args<AddCodexMcpServerArgs>},
    {"remove_codex_mcp_server", remove_codex_mcp_server_method, describe_args<ScopedNameArgs>},
    {"search_mcp_registry", search_mcp_registry_method, describe_args<SearchMcpRegistryArgs>},
    {"check_mcp_registry_health", check_mcp_registry_health_method, describe_args<NoArgs>},
    {"list_marketplaces", list_marketplaces_method, describe_args<NoArgs>},
    {"list_marketplace_plugins", list_marketplace_plugins_method, describe_args<NoArgs>},
    {"list_installed_plugins", list_installed_plugins_method, describe_args<NoArgs>},
    {"list_codex_installed_plugins", list_codex_installed_plugins_method, describe_args<NoArgs>},
    {"install_plugin", scoped_plugin_method<kInstall>, describe_args<ScopedNameArgs>},
    {"uninstall_plugin", scoped_plugin_method<kUninstall>, describe_args<ScopedNameArgs>},
    {"enable_plugin", scoped_plugin_method<kEnable>, describe_args<ScopedNameArgs>},
    {"disable_plugin", scoped_plugin_method<kDisable>, describe_args<ScopedNameArgs>},
    {"update_plugin", scoped_plugin_method<kUpdate>, describe_args<ScopedNameArgs>},
    {"add_marketplace", add_marketplace_method, describe_args<MarketplaceSourceArgs>},
    {"remove_marketplace", remove_marketplace_method, describe_args<MarketplaceNameArgs>},
    {"update_marketplace", update_marketplace_method, describe_args<OptMarketplaceArgs>},
    {"toggle_codex_plugin", toggle_codex_plugin_method, describe_args<ToggleCodexPluginArgs>},
};

}  // namespace

// Hands out a view of the constant table; nothing is copied and the rows outlive any caller.
std::span<const WsMethod> extension_web_methods() { return kMethods; }

}  // namespace qd
