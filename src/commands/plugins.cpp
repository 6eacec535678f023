// The plugin and marketplace commands of both agents: the Claude tool's through its `plugin` subcommand,
// the Codex tool's through its own list, its plugin cache and `config.toml`.
#include "commands/plugins.hpp"

#include <filesystem>

#include "agent/launch/binaries.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/claude_tool.hpp"
#include "commands/command_table.hpp"
#include "commands/mcp.hpp"
#include "extensions/extension_names.hpp"
#include "extensions/plugins.hpp"
#include "storage/boundary/url_credentials.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

// Lists, installs, removes and switches plugins and marketplaces through a chain of layers: a
// wrapper reads any arguments, a body in `cmd` does the work, and for the Claude verbs
// run_plugin_verb starts the tool and shapes its reply. Those verb bodies check names and sources
// before a process starts. The browser wrappers call the same bodies but refuse some changes
// first, and pass the listings and the Claude verbs' replies through plugin_reply_for_browser. The
// Codex listing asks the tool and falls back to a scan of its cache. The table at the end pairs
// both wrappers under one command name.
constexpr const char* kLog = "commands::plugins";
constexpr const char* kTag = "[plugins]";

// Runs `plugin <args>` and forms the reply by the rule of every plugin verb.
Task<Result<OJson>> run_plugin_verb(std::vector<std::string> args, std::optional<std::string> cwd) {
  // Callers leave this word out: {"marketplace", "update"} reaches the tool as `plugin marketplace
  // update`.
  args.insert(args.begin(), "plugin");
  auto run = co_await run_claude_tool(std::move(args), std::move(cwd), kTag, true);
  // Only a run that yields no result becomes an error here. A finished run goes to
  // command_result_of whatever its exit status, so a failed verb is reported there, unlike in
  // list_installed_plugins.
  if (!run) co_return run.err();
  co_return command_result_of(*run);
}

Result<OJson> list_marketplaces_command(AppState&, const CommandArgs&) { return cmd::list_marketplaces(); }
Result<OJson> list_marketplace_plugins_command(AppState&, const CommandArgs&) {
  return cmd::list_marketplace_plugins();
}

Task<Result<OJson>> list_installed_command(AppState&, const CommandArgs&) {
  auto result = co_await cmd::list_installed_plugins();
  co_return result;
}

Task<Result<OJson>> add_marketplace_command(AppState&, const CommandArgs& args) {
  auto a = read_args<MarketplaceSourceArgs>(args);
  if (!a) co_return a.err();
  auto result = co_await cmd::add_marketplace(std::move(a->source));
  co_return result;
}

Task<Result<OJson>> remove_marketplace_command(AppState&, const CommandArgs& args) {
  auto a = read_args<MarketplaceNameArgs>(args);
  if (!a) co_return a.err();
  auto result = co_await cmd::remove_marketplace(std::move(a->name));
  co_return result;
}

Task<Result<OJson>> update_marketplace_command(AppState&, const CommandArgs& args) {
  auto a = read_args<OptMarketplaceArgs>(args);
  if (!a) co_return a.err();
  auto result = co_await cmd::update_marketplace(std::move(a->name));
  co_return result;
}

// One body serves the five scoped verbs. The verb is a template argument, so each instance is a
// plain function the command table can hold without a capture.
template <const char* Verb>
Task<Result<OJson>> scoped_command(AppState&, const CommandArgs& args) {
  auto a = read_args<ScopedNameArgs>(args);
  if (!a) co_return a.err();
  auto result = co_await cmd::scoped_plugin_command(Verb, std::move(a->name), std::move(a->scope), std::move(a->cwd));
  co_return result;
}

// Named arrays, because a string literal cannot be a template argument for a `const char*`
// parameter. The same five names select the browser wrappers.
constexpr char kInstall[] = "install";
constexpr char kUninstall[] = "uninstall";
constexpr char kEnable[] = "enable";
constexpr char kDisable[] = "disable";
constexpr char kUpdate[] = "update";

Task<Result<OJson>> list_codex_installed_command(AppState&, const CommandArgs&) {
  auto list = co_await cmd::list_codex_installed_plugins();
  co_return list;
}

Result<OJson> toggle_codex_plugin_command(AppState&, const CommandArgs& args) {
  auto a = read_args<ToggleCodexPluginArgs>(args);
  if (!a) return a.err();
  if (auto st = cmd::toggle_codex_plugin(a->plugin_id, a->enabled); !st) return st.err();
  // Success has nothing to tell, so the reply is null; the browser's wrapper answers true instead.
  return OJson(nullptr);
}

}  // namespace

namespace cmd {

OJson list_marketplaces() {
  LOG_DEBUG(kLog, "[plugins] list_marketplaces");
  // The `qd::` is needed: unqualified, the name would find this very function first and call it
  // without end. The same holds for list_marketplace_plugins and toggle_codex_plugin below.
  return qd::list_marketplaces();
}

OJson list_marketplace_plugins() {
  LOG_DEBUG(kLog, "[plugins] list_marketplace_plugins");
  return qd::list_marketplace_plugins();
}

Task<Result<OJson>> list_installed_plugins() {
  LOG_DEBUG(kLog, "[plugins] list_installed_plugins");
  // Spells out "plugin" itself because it bypasses run_plugin_verb: the output has to be parsed
  // into the list, not wrapped as a verb's reply.
  std::vector<std::string> args = {"plugin", "list", "--json"};
  auto run = co_await run_claude_tool(std::move(args), std::nullopt, kTag, true);
  if (!run) co_return run.err();
  // Checked before parsing, so a failed run reports the tool's own error text and not a misleading
  // parse error.
  if (!run->status.success()) co_return errf("CLI error: {}", trim_unicode_white_space(run->err));
  auto plugins = parse_installed_plugins(run->out);
  if (!plugins) {
    LOG_WARN(kLog, "[plugins] failed to parse installed plugins JSON: {}", plugins.error());
    co_return errf("Failed to parse plugin list: {}", plugins.error());
  }
  LOG_DEBUG(kLog, "[plugins] list_installed_plugins_cli: {} plugins", plugins->size());
  co_return std::move(*plugins);
}

Task<Result<OJson>> add_marketplace(std::string source) {
  LOG_DEBUG(kLog, "[plugins] add_marketplace: source={}", source);
  if (auto st = validate_marketplace_source(source); !st) co_return st.err();
  if (auto st = refuse_option_like("Marketplace source", source); !st) co_return st.err();
  // The source follows `--`, the usual end of options, so that it is read as an operand. This
  // comes on top of refuse_option_like, and both precede the start of the process.
  std::vector<std::string> args = {"marketplace", "add", "--", source};
  auto result = co_await run_plugin_verb(std::move(args), std::nullopt);
  co_return result;
}

Task<Result<OJson>> remove_marketplace(std::string name) {
  LOG_DEBUG(kLog, "[plugins] remove_marketplace: name={}", name);
  if (auto st = validate_plugin_name(name); !st) co_return st.err();
  if (auto st = refuse_option_like("Marketplace name", name); !st) co_return st.err();
  std::vector<std::string> args = {"marketplace", "remove", "--", name};
  auto result = co_await run_plugin_verb(std::move(args), std::nullopt);
  co_return result;
}

// Without a name the tool gets `plugin marketplace update` and no operand; with "acme" it gets
// `plugin marketplace update -- acme`. An empty string is not the same as no name: it goes through
// the name checks.
Task<Result<OJson>> update_marketplace(std::optional<std::string> name) {
  LOG_DEBUG(kLog, "[plugins] update_marketplace: name={}", name ? debug_text(*name) : std::string("None"));
  std::vector<std::string> args = {"marketplace", "update"};
  if (name) {
    if (auto st = validate_plugin_name(*name); !st) co_return st.err();
    if (auto st = refuse_option_like("Marketplace name", *name); !st) co_return st.err();
    args.insert(args.end(), {"--", *name});
  }
  auto result = co_await run_plugin_verb(std::move(args), std::nullopt);
  co_return result;
}

// Carries out the five scoped verbs for both kinds of caller. For "install", "fmt" and "project"
// the tool gets `plugin install --scope project -- fmt` and the given folder to run in. The verb
// itself is not checked, so callers must pass one of the fixed constants and not text from a
// request.
Task<Result<OJson>> scoped_plugin_command(std::string verb, std::string name, std::string scope,
                                          std::optional<std::string> cwd) {
  LOG_DEBUG(kLog, "[plugins] {}: name={}, scope={}, cwd={}", verb, name, scope,
            cwd ? debug_text(*cwd) : std::string("None"));
  if (auto st = validate_plugin_name(name); !st) co_return st.err();
  if (auto st = refuse_option_like("Plugin name", name); !st) co_return st.err();
  if (auto st = validate_plugin_scope(scope); !st) co_return st.err();
  // Stays unset for scopes other than "project" and "local"; a folder sent with one of those is
  // ignored and not even checked for existence.
  std::optional<std::string> run_in;
  if (scope == "project" || scope == "local") {
    if (!cwd || cwd->empty()) co_return errf("Scope '{}' requires a working directory (cwd)", scope);
    // With the error code the test does not throw on a file-system error. A path that cannot be
    // examined, or that is a plain file, is refused with the same message as a missing one.
    std::error_code ec;
    if (!std::filesystem::is_directory(*cwd, ec)) co_return errf("Working directory does not exist: {}", *cwd);
    run_in = *cwd;
  }
  std::vector<std::string> args = {verb, "--scope", scope, "--", name};
  auto result = co_await run_plugin_verb(std::move(args), std::move(run_in));
  co_return result;
}

// Has no error result: a run that does not succeed, or output that cannot be parsed, leads to the
// cache scan. The caller gets a list either way and only the debug log tells which source it came
// from.
Task<OJson> list_codex_installed_plugins() {
  LOG_DEBUG(kLog, "[plugins] list_codex_installed_plugins");
  ChildSpec spec;
  spec.program = resolve_agent_binary();
  spec.args = {"plugin", "list", "--json"};
  EnvMap env = current_environment();
  env["PATH"] = augmented_path();
  // Adjusts the copy meant for the child, so it must come before that copy is moved into `spec`;
  // the application's own environment stays as it was.
  set_codex_home(env);
  spec.env = std::move(env);
  auto run = co_await run_captured(std::move(spec), scaled(kCodexPluginListLimit), "codex plugin list limit");
  if (run.succeeded()) {
    // Tests whether parsing gave a list, not whether the list has entries: an empty one is a valid
    // answer and does not start the scan.
    if (auto listed = parse_codex_plugin_list(lossy_utf8(run.out))) {
      LOG_DEBUG(kLog, "[plugins] list_codex_installed_plugins via CLI: {} plugin(s)", listed->size());
      co_return std::move(*listed);
    }
  }
  LOG_DEBUG(kLog, "[plugins] list_codex_installed_plugins: CLI path unavailable, using dir scan");
  co_return scan_codex_plugin_cache();
}

Status toggle_codex_plugin(const std::string& plugin_id, bool enabled) {
  return qd::toggle_codex_plugin(plugin_id, enabled);
}

}  // namespace cmd

namespace {

// What the plugin pages show a browser: the listings and the CLI's replies, with the user and password
// of every address masked (a private marketplace's source URL carries its token there). An error text
// may quote the address too.
Result<Json> plugin_reply_for_browser(Result<OJson> r) {
  if (!r) return Err{mask_url_credentials(r.error())};
  // Converted first and masked in place after, so the value returned is the masked one. A new
  // browser wrapper that returns tool output has to go through here too.
  Json value = browser_value(*r);
  mask_url_credentials_in(value);
  return value;
}

Task<Result<Json>> list_marketplaces_method(const WsParams&, WebAppState& app) {
  // The listing and its masking both run inside the closure handed to browser_blocking. The
  // wrappers that await a `cmd` task need no such closure for the listing or verb itself.
  auto work = []() -> Result<Json> { return plugin_reply_for_browser(cmd::list_marketplaces()); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> list_marketplace_plugins_method(const WsParams&, WebAppState& app) {
  auto work = []() -> Result<Json> { return plugin_reply_for_browser(cmd::list_marketplace_plugins()); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> list_installed_plugins_method(const WsParams&, WebAppState&) {
  auto result = co_await cmd::list_installed_plugins();
  co_return plugin_reply_for_browser(std::move(result));
}

Task<Result<Json>> list_codex_installed_plugins_method(const WsParams&, WebAppState&) {
  auto list = co_await cmd::list_codex_installed_plugins();
  co_return plugin_reply_for_browser(std::move(list));
}

// Installing, enabling or updating a plugin loads its hooks and servers at the next session: a browser
// may do it only for one that carries none.
template <const char* Verb>
Task<Result<Json>> scoped_plugin_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ScopedNameArgs>(params);
  if (!a) co_return a.err();
  // Compared as string views because `==` on the bare pointers would compare addresses, not text.
  // "uninstall" and "disable" skip the check, so a browser can still turn off or remove a plugin
  // it may not install.
  if (std::string_view(Verb) == "install" || std::string_view(Verb) == "enable" || std::string_view(Verb) == "update") {
    // Captures a copy of the name, since `a->name` is still needed for the verb after the check.
    auto check = [name = a->name]() -> Result<Json> {
      if (auto refused = check_browser_plugin(name); !refused) return refused.err();
      return Json(true);
    };
    // The verb must wait for this answer: started earlier, it could change the plugin before a
    // refusal arrives.
    auto allowed = co_await browser_blocking(app, std::move(check));
    if (!allowed) co_return allowed.err();
  }
  auto result = co_await cmd::scoped_plugin_command(Verb, std::move(a->name), std::move(a->scope), std::move(a->cwd));
  co_return plugin_reply_for_browser(std::move(result));
}

Task<Result<Json>> add_marketplace_method(const WsParams& params, WebAppState&) {
  auto a = read_args<MarketplaceSourceArgs>(params);
  if (!a) co_return a.err();
  auto result = co_await cmd::add_marketplace(std::move(a->source));
  co_return plugin_reply_for_browser(std::move(result));
}

Task<Result<Json>> remove_marketplace_method(const WsParams& params, WebAppState&) {
  auto a = read_args<MarketplaceNameArgs>(params);
  if (!a) co_return a.err();
  auto result = co_await cmd::remove_marketplace(std::move(a->name));
  co_return plugin_reply_for_browser(std::move(result));
}

Task<Result<Json>> update_marketplace_method(const WsParams& params, WebAppState&) {
  auto a = read_args<OptMarketplaceArgs>(params);
  if (!a) co_return a.err();
  auto result = co_await cmd::update_marketplace(std::move(a->name));
  co_return plugin_reply_for_browser(std::move(result));
}

Task<Result<Json>> toggle_codex_plugin_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ToggleCodexPluginArgs>(params);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)]() -> Result<Json> {
    // For a browser this switch only turns off: a request to enable is refused before
    // `config.toml` is touched, whatever the plugin holds. The plain command has no such limit.
    if (req.enabled)
      return errf("The Codex plugin {} may carry hooks and servers that run programs on this computer; enable it on "
                  "that computer, or in the desktop window",
                  req.plugin_id);
    if (auto st = cmd::toggle_codex_plugin(req.plugin_id, req.enabled); !st) return st.err();
    return Json(true);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

}  // namespace

std::span<const CommandSpec> plugins_commands() {
  // Static because the returned span refers to it after the call. Where a row names an argument
  // record, it is the one both of its wrappers read, and both wrappers of a scoped row carry the
  // same verb constant; change them together, or one command name would act differently for a
  // browser.
  static const CommandSpec table[] = {
      at_once_command("list_marketplaces", list_marketplaces_command, list_marketplaces_method),
      at_once_command("list_marketplace_plugins", list_marketplace_plugins_command, list_marketplace_plugins_method),
      task_command("list_installed_plugins", list_installed_command, list_installed_plugins_method),
      task_command<MarketplaceSourceArgs>("add_marketplace", add_marketplace_command, add_marketplace_method),
      task_command<MarketplaceNameArgs>("remove_marketplace", remove_marketplace_command, remove_marketplace_method),
      task_command<OptMarketplaceArgs>("update_marketplace", update_marketplace_command, update_marketplace_method),
      task_command<ScopedNameArgs>("install_plugin", scoped_command<kInstall>, scoped_plugin_method<kInstall>),
      task_command<ScopedNameArgs>("uninstall_plugin", scoped_command<kUninstall>, scoped_plugin_method<kUninstall>),
      task_command<ScopedNameArgs>("enable_plugin", scoped_command<kEnable>, scoped_plugin_method<kEnable>),
      task_command<ScopedNameArgs>("disable_plugin", scoped_command<kDisable>, scoped_plugin_method<kDisable>),
      task_command<ScopedNameArgs>("update_plugin", scoped_command<kUpdate>, scoped_plugin_method<kUpdate>),
      task_command("list_codex_installed_plugins", list_codex_installed_command, list_codex_installed_plugins_method),
      at_once_command<ToggleCodexPluginArgs>("toggle_codex_plugin", toggle_codex_plugin_command, toggle_codex_plugin_method),
  };
  return table;
}

}  // namespace qd
