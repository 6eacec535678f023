// The MCP server commands of both agents and the public registry's search and health check.
#include "commands/mcp.hpp"

#include <chrono>

#include "commands/app_state.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/claude_tool.hpp"
#include "commands/command_caches.hpp"
#include "commands/command_table.hpp"
#include "extensions/extension_names.hpp"
#include "extensions/mcp_servers.hpp"
#include "storage/boundary/browser_writes.hpp"
#include "storage/boundary/url_credentials.hpp"
#include "storage/settings.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::mcp";
// Applies to each registry request by itself, so a command that makes several can take longer.
constexpr std::chrono::seconds kRegistryRequestLimit{10};

// Prints None for a missing value, so the log tells it from one that is present but empty.
std::string debug_mcp_opt(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_text(*value) + ")" : std::string("None");
}

// At most one run of the CLI's `mcp` subcommand at a time: the CLI rewrites `.claude.json` whole.
AsyncMutex& mcp_tool_lock() {
  // Built on the first call and then shared by every caller, so adds and removals from the desktop
  // and from a browser wait for one another.
  static AsyncMutex lock;
  return lock;
}

// One GET through the program's HTTP client: the status and body of any answer, the client's error
// text when none came.
Result<RegistryReply> registry_get(const std::string& url) {
  HttpClientRequest request;
  request.url = url;
  request.timeout = kRegistryRequestLimit;
  auto outcome = http_request(request);
  // Only a request without an answer is an error here. A 404, for instance, comes back as a reply
  // with its status, and the caller judges it.
  if (!outcome) return Err{outcome.error.text};
  return RegistryReply{outcome.response->status, std::move(outcome.response->body)};
}

// Asks for the settings on each call instead of keeping the address, so no copy of it is held
// here.
std::string registry_base_url() {
  return service_base_url(get_user_settings().mcp_registry_url, kDefaultMcpRegistryUrl);
}

// Shared by add and remove, and run before the CLI is started. The name is checked first, then the
// scope, then the directory, so the first problem found is the one reported.
Status check_tool_inputs(const std::string& name, const std::string& scope, const std::optional<std::string>& cwd) {
  if (auto st = validate_mcp_server_name(name); !st) return st;
  if (auto st = validate_mcp_scope(scope); !st) return st;
  // An empty directory counts as none: scope project with cwd "" is refused. Other scopes that
  // pass the check above need no directory.
  if ((scope == "local" || scope == "project") && (!cwd || cwd->empty()))
    return errf("Scope '{}' requires a working directory (cwd)", scope);
  return {};
}

// The `mcp` subcommand under the tool lock, with the reply rule of add and remove.
Task<Result<OJson>> run_mcp_tool(std::vector<std::string> args, std::optional<std::string> cwd, std::string verb,
                                 std::string name) {
  // The guard lives until this coroutine returns, so the lock is held for the whole run of the CLI
  // and not just for its start.
  auto guard = co_await mcp_tool_lock().lock();
  auto run = co_await run_claude_tool(std::move(args), std::move(cwd), "[mcp_registry] " + verb + "_server:", false);
  // An error means the run gave no result at all. A CLI that ran and exited with a failure is a
  // normal reply whose success flag is false.
  if (!run) co_return run.err();
  bool ok = run->status.success();
  // A success reports stdout and a failure reports stderr, trimmed in both cases.
  std::string message(trim_unicode_white_space(ok ? run->out : run->err));
  // Gives a silent success something to show, such as Added MCP server 'docs'. A verb other than
  // add is worded as a removal.
  if (ok && message.empty()) message = fmt::format("{} MCP server '{}'", verb == "add" ? "Added" : "Removed", name);
  co_return command_result(ok, std::move(message));
}

// The desktop listing runs directly in the handler, while the browser's version puts the same call
// on a blocking job.
Result<OJson> list_configured_command(AppState&, const CommandArgs& args) {
  auto a = read_args<McpListArgs>(args);
  if (!a) return a.err();
  return cmd::list_configured_mcp_servers(a->cwd);
}

Result<OJson> toggle_command(AppState&, const CommandArgs& args) {
  auto a = read_args<ToggleMcpServerArgs>(args);
  if (!a) return a.err();
  return cmd::toggle_mcp_server_config(a->name, a->enabled, a->scope, a->cwd);
}

Result<OJson> get_disabled_command(AppState&, const CommandArgs&) { return cmd::get_disabled_mcp_servers(); }

// The argument record is the input itself, so it is moved on whole, and the checks are left to
// cmd::add_mcp_server.
Task<Result<OJson>> add_command(AppState&, const CommandArgs& args) {
  auto input = read_args<AddMcpServerInput>(args);
  if (!input) co_return input.err();
  auto result = co_await cmd::add_mcp_server(std::move(*input));
  co_return result;
}

Task<Result<OJson>> remove_command(AppState&, const CommandArgs& args) {
  auto a = read_args<ScopedNameArgs>(args);
  if (!a) co_return a.err();
  auto result = co_await cmd::remove_mcp_server(std::move(a->name), std::move(a->scope), std::move(a->cwd));
  co_return result;
}

Result<OJson> list_codex_command(AppState&, const CommandArgs& args) {
  auto a = read_args<McpListArgs>(args);
  if (!a) return a.err();
  return cmd::list_codex_mcp_servers(a->cwd);
}

Result<OJson> add_codex_command(AppState&, const CommandArgs& args) {
  auto a = read_args<AddCodexMcpServerArgs>(args);
  if (!a) return a.err();
  return cmd::add_codex_mcp_server(a->name, a->config);
}

// Takes the same record as the Claude removal but passes on just the name and scope; a cwd in the
// request has no effect here.
Result<OJson> remove_codex_command(AppState&, const CommandArgs& args) {
  auto a = read_args<ScopedNameArgs>(args);
  if (!a) return a.err();
  return cmd::remove_codex_mcp_server(a->name, a->scope);
}

// The registry request blocks, so it runs as a job on the runtime and this coroutine waits for it.
Task<Result<OJson>> search_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<SearchMcpRegistryArgs>(args);
  if (!a) co_return a.err();
  // The job holds its own copy of the caches handle and owns the request, so neither depends on
  // this handler's locals.
  auto job = [caches = state.caches, req = std::move(*a)] {
    auto found = cmd::search_mcp_registry(caches->mcp_registry, req.query, req.limit, req.cursor);
    return std::optional<Result<OJson>>(std::move(found));
  };
  auto result = co_await run_blocking(state.runtime, std::move(job));
  // The job fills its optional on each path, so it can be unwrapped here without a test.
  co_return std::move(*result);
}

Task<Result<OJson>> health_command(AppState& state, const CommandArgs&) {
  auto status = co_await cmd::check_mcp_registry_health_shared(state.runtime, *state.caches);
  co_return status;
}

// The job holds the caches by reference, so they must outlive it; the caller passes a member of
// CommandCaches.
Task<OJson> registry_health_on_pool(Runtime& rt, McpRegistryCaches& caches) {
  auto job = [&caches] { return cmd::check_mcp_registry_health(caches); };
  auto status = co_await run_blocking(rt, std::move(job));
  co_return status;
}

}  // namespace

// Builds the CLI's argument list without running anything. An http server becomes mcp add with its
// URL, and stdio and sse become mcp add-json with a JSON definition; other transports are refused.
Result<std::vector<std::string>> mcp_add_arguments(const AddMcpServerInput& input) {
  std::string local_name = clean_mcp_server_name(input.name);
  if (input.transport == "http") {
    if (!input.url || input.url->empty()) return Err{"url is required for http transport"};
    // The URL is a positional argument, so a value that looks like an option is refused as well as
    // being placed after the -- below.
    if (auto st = refuse_option_like("url", *input.url); !st) return st.err();
    std::vector<std::string> args = {"mcp", "add", "--transport", "http", "--scope", input.scope};
    for (const auto& [key, value] : input.headers) {
      // Only the header's name is tested, because it opens the argument; the value follows it
      // after a colon and a space.
      if (auto st = refuse_option_like("header name", key); !st) return st.err();
      args.push_back("-H");
      args.push_back(fmt::format("{}: {}", key, value));
    }
    // The variables are dropped for this transport, and the log gives just their number, not their
    // names or values.
    if (!input.env_vars.empty())
      LOG_DEBUG(kLog, "[mcp_registry] add_server: {} envVars ignored for an http server", input.env_vars.size());
    // The -- ends the options, so the name and URL after it are read as plain arguments. Anything
    // meant as an option has to be added before this line.
    args.insert(args.end(), {"--", local_name, *input.url});
    return args;
  }
  if (input.transport == "stdio" || input.transport == "sse") {
    if (!input.config_json) return Err{"config_json is required for stdio/sse transport"};
    std::string definition = *input.config_json;
    // The JSON is parsed only when there are variables to merge in. Without them the caller's text
    // is passed on exactly as it came.
    if (!input.env_vars.empty()) {
      auto parsed = parse_json(definition);
      if (!parsed || !parsed->is_object()) return Err{"config_json must be a JSON object when envVars are given"};
      // Indexing creates the env entry when it is missing, and the next line replaces an entry
      // that isn't an object.
      Json& env = (*parsed)["env"];
      if (!env.is_object()) env = Json::object();
      // A given variable wins over one of the same name in the definition: env {"A":"1"} with A=2
      // and B=3 becomes {"A":"2","B":"3"}.
      for (const auto& [key, value] : input.env_vars) env[key] = value;
      definition = dump_compact(*parsed);
    }
    // Trimmed for the test alone, so that leading blanks can't hide an option-like start; the
    // argument itself keeps its blanks.
    if (auto st = refuse_option_like("config_json", trim_unicode_white_space(definition)); !st) return st.err();
    return std::vector<std::string>{"mcp", "add-json", "--scope", input.scope, "--", local_name, definition};
  }
  return errf("Unsupported transport: {}", input.transport);
}

// A browser's server is checked as the definition the agent will read: the URL and headers of an http
// server, or the JSON of an sse one; the variables of a process no server of a browser's has.
Status check_browser_mcp_input(const AddMcpServerInput& input) {
  const std::string what = fmt::format("The MCP server {}", input.name);
  // A stdio definition starts a program on this computer, so a browser is refused whatever else
  // the input holds.
  if (input.transport == "stdio") return browser_refusal(what, kStartsProgram, kChangeElsewhere);
  if (!input.env_vars.empty())
    return browser_refusal(fmt::format("{} envVars", what), "would set variables of a program this computer starts",
                           kChangeElsewhere);
  // The http input has separate fields, so they are put together in the form
  // check_browser_mcp_server reads. A missing URL is left out here and reported later by
  // mcp_add_arguments.
  if (input.transport == "http") {
    Json definition = {{"type", "http"}};
    if (input.url) definition["url"] = *input.url;
    if (!input.headers.empty()) definition["headers"] = Json(input.headers);
    return check_browser_mcp_server(definition, input.name);
  }
  // Nothing to check without a definition; mcp_add_arguments then answers that config_json is
  // required, or that the transport is unsupported.
  if (!input.config_json) return {};
  auto definition = parse_json(*input.config_json);
  // Checked here even without variables, although mcp_add_arguments parses the text only when it
  // has some to merge.
  if (!definition || !definition->is_object()) return Err{"config_json must be a JSON object"};
  return check_browser_mcp_server(*definition, input.name);
}

namespace cmd {

OJson list_configured_mcp_servers(const std::optional<std::string>& cwd) {
  LOG_DEBUG(kLog, "[mcp] list_configured_mcp_servers: cwd={}", debug_mcp_opt(cwd));
  return mcp_server_infos_json(list_claude_mcp_servers(cwd));
}

// A failed change is returned as an error, so a reply from here has its success flag set and
// carries the change's message.
Result<OJson> toggle_mcp_server_config(const std::string& name, bool enabled, const std::string& scope,
                                       const std::optional<std::string>& cwd) {
  LOG_DEBUG(kLog, "[mcp] toggle_mcp_server_config: name={}, enabled={}, scope={}, cwd={}", name, enabled, scope,
            debug_mcp_opt(cwd));
  auto message = toggle_claude_mcp_server(name, enabled, scope, cwd);
  if (!message) return message.err();
  return command_result(true, std::move(*message));
}

// Starts from an array, so no disabled servers gives an empty list and not null.
OJson get_disabled_mcp_servers() {
  OJson out = OJson::array();
  for (auto& name : disabled_claude_mcp_servers()) out.push_back(std::move(name));
  return out;
}

// The road of both the desktop and the browser: check the inputs, build the arguments, then run
// the CLI under the lock. A refused input returns before the lock is taken, so it doesn't wait for
// another run.
Task<Result<OJson>> add_mcp_server(AddMcpServerInput input) {
  LOG_DEBUG(kLog, "[mcp] add_mcp_server: name={}, transport={}, scope={}, cwd={}", input.name, input.transport,
            input.scope, debug_mcp_opt(input.cwd));
  if (auto st = check_tool_inputs(input.name, input.scope, input.cwd); !st) co_return st.err();
  if (auto st = refuse_option_like("Server name", input.name); !st) co_return st.err();
  auto args = mcp_add_arguments(input);
  if (!args) co_return args.err();
  LOG_DEBUG(kLog, "[mcp_registry] add_server: name={} → local_name={}, transport={}, scope={}", input.name,
            clean_mcp_server_name(input.name), input.transport, input.scope);
  // The original name goes along for the reply's text, while the arguments hold the cleaned one
  // made by mcp_add_arguments.
  auto result = co_await run_mcp_tool(std::move(*args), input.cwd, "add", input.name);
  co_return result;
}

// Applies the same input checks as add, in the same order, before the CLI is started.
Task<Result<OJson>> remove_mcp_server(std::string name, std::string scope, std::optional<std::string> cwd) {
  LOG_DEBUG(kLog, "[mcp] remove_mcp_server: name={}, scope={}, cwd={}", name, scope, debug_mcp_opt(cwd));
  if (auto st = check_tool_inputs(name, scope, cwd); !st) co_return st.err();
  if (auto st = refuse_option_like("Server name", name); !st) co_return st.err();
  LOG_DEBUG(kLog, "[mcp_registry] remove_server: name={}, scope={}", name, scope);
  // As with add, the name stands after the -- so that it is read as a name and not as an option.
  std::vector<std::string> args = {"mcp", "remove", "--scope", scope, "--", name};
  auto result = co_await run_mcp_tool(std::move(args), std::move(cwd), "remove", name);
  co_return result;
}

OJson list_codex_mcp_servers(const std::optional<std::string>& cwd) {
  LOG_DEBUG(kLog, "[mcp] list_codex_mcp_servers: cwd={}", debug_mcp_opt(cwd));
  // The qd:: is needed: inside cmd the bare name would find this function instead of the one that
  // lists the servers.
  return mcp_server_infos_json(qd::list_codex_mcp_servers(cwd));
}

Result<OJson> add_codex_mcp_server(const std::string& name, const Json& config) {
  LOG_DEBUG(kLog, "[mcp] add_codex_mcp_server: name={}", name);
  // Qualified for the same reason as the listing above. The work and its checks belong to the qd
  // function; this one turns its message into a reply.
  auto message = qd::add_codex_mcp_server(name, config);
  if (!message) return message.err();
  return command_result(true, std::move(*message));
}

Result<OJson> remove_codex_mcp_server(const std::string& name, const std::string& scope) {
  LOG_DEBUG(kLog, "[mcp] remove_codex_mcp_server: name={}, scope={}", name, scope);
  auto message = qd::remove_codex_mcp_server(name, scope);
  if (!message) return message.err();
  return command_result(true, std::move(*message));
}

// Supplies the real fetch function and base address to the qd search. It blocks while a request is
// under way, so both handlers call it from a job.
Result<OJson> search_mcp_registry(McpRegistryCaches& caches, const std::string& query, std::optional<uint32_t> limit,
                                  const std::optional<std::string>& cursor) {
  LOG_DEBUG(kLog, "[mcp] search_mcp_registry: query={}, limit={}, cursor={}", query,
            limit ? fmt::format("Some({})", *limit) : std::string("None"), debug_mcp_opt(cursor));
  return qd::search_mcp_registry(caches, registry_get, registry_base_url(), query, limit, cursor);
}

// Blocks like the search does, so it is reached through registry_health_on_pool and not called
// directly from a handler.
OJson check_mcp_registry_health(McpRegistryCaches& caches) {
  LOG_DEBUG(kLog, "[mcp] check_mcp_registry_health");
  return mcp_registry_health(caches, registry_get, registry_base_url());
}

// Both the desktop and the browser handler come through here, so their checks go through the one
// mcp_registry_health member of the caches. The runtime and the caches are held by reference and
// must outlive the check.
Task<OJson> check_mcp_registry_health_shared(Runtime& rt, CommandCaches& caches) {
  auto check = [&rt, &caches] { return registry_health_on_pool(rt, caches.mcp_registry); };
  auto status = co_await caches.mcp_registry_health.run(std::move(check));
  co_return status;
}

}  // namespace cmd

namespace {

Task<Result<Json>> list_configured_mcp_servers_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<McpListArgs>(params);
  if (!a) co_return a.err();
  auto work = [cwd = std::move(a->cwd)]() -> Result<Json> {
    // A server's address may carry its user and password: a browser sees them masked.
    Json listed = browser_value(cmd::list_configured_mcp_servers(cwd));
    // Masks the copy made for the browser; the desktop handler returns the listing without this
    // step.
    mask_url_credentials_in(listed);
    return listed;
  };
  co_return co_await browser_blocking(app, std::move(work));
}

// The browser's extra check comes before the shared add, while the input is still whole. After it,
// both roads follow the same checks and the same lock.
Task<Result<Json>> add_mcp_server_method(const WsParams& params, WebAppState&) {
  auto input = read_args<AddMcpServerInput>(params);
  if (!input) co_return input.err();
  if (auto refused = check_browser_mcp_input(*input); !refused) co_return refused.err();
  auto result = co_await cmd::add_mcp_server(std::move(*input));
  co_return to_browser(std::move(result));
}

// Waits on the shared coroutine directly, with no blocking job, since removal is already a task
// that awaits the lock and the CLI.
Task<Result<Json>> remove_mcp_server_method(const WsParams& params, WebAppState&) {
  auto a = read_args<ScopedNameArgs>(params);
  if (!a) co_return a.err();
  auto result = co_await cmd::remove_mcp_server(std::move(a->name), std::move(a->scope), std::move(a->cwd));
  co_return to_browser(std::move(result));
}

// The same change as on the desktop, but run as a job, because toggle_mcp_server_config does its
// work before it returns.
Task<Result<Json>> toggle_mcp_server_config_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ToggleMcpServerArgs>(params);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)] {
    return to_browser(cmd::toggle_mcp_server_config(req.name, req.enabled, req.scope, req.cwd));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

// The servers switched off in the user's `.claude.json`, so that the chat page shows them disabled.
Task<Result<Json>> get_disabled_mcp_servers_method(const WsParams&, WebAppState& app) {
  auto work = []() -> Result<Json> { return browser_value(cmd::get_disabled_mcp_servers()); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> list_codex_mcp_servers_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<McpListArgs>(params);
  if (!a) co_return a.err();
  auto work = [cwd = std::move(a->cwd)]() -> Result<Json> {
    Json listed = browser_value(cmd::list_codex_mcp_servers(cwd));
    // Codex listings get the same masking as the Claude ones; a new listing for browsers needs
    // this step too.
    mask_url_credentials_in(listed);
    return listed;
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> add_codex_mcp_server_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<AddCodexMcpServerArgs>(params);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)]() -> Result<Json> {
    // The config already is the definition, so it goes straight to check_browser_mcp_server,
    // without the assembling that check_browser_mcp_input does. A refusal returns before anything
    // is added.
    if (auto refused = check_browser_mcp_server(req.config, req.name); !refused) return refused.err();
    return to_browser(cmd::add_codex_mcp_server(req.name, req.config));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> remove_codex_mcp_server_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ScopedNameArgs>(params);
  if (!a) co_return a.err();
  // Only the name and scope are taken from the record, as in the desktop handler.
  auto work = [name = std::move(a->name), scope = std::move(a->scope)] {
    return to_browser(cmd::remove_codex_mcp_server(name, scope));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> search_mcp_registry_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<SearchMcpRegistryArgs>(params);
  if (!a) co_return a.err();
  // Copies the caches handle into the job, so the job has its own hold on it while the request
  // runs.
  auto work = [caches = app.context.caches, req = std::move(*a)] {
    return to_browser(cmd::search_mcp_registry(caches->mcp_registry, req.query, req.limit, req.cursor));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

// Takes no arguments and has no error of its own: whatever the check finds is returned as the
// reply's value.
Task<Result<Json>> check_mcp_registry_health_method(const WsParams&, WebAppState& app) {
  auto status = co_await cmd::check_mcp_registry_health_shared(*app.context.runtime, *app.context.caches);
  co_return browser_value(status);
}

}  // namespace

// The at_once rows have a desktop handler that returns its result directly, and the task rows one
// that is a coroutine; every browser handler is a coroutine. The table is built on the first call
// and kept, so the span stays valid.
std::span<const CommandSpec> mcp_commands() {
  static const CommandSpec table[] = {
      at_once_command<McpListArgs>("list_configured_mcp_servers", list_configured_command, list_configured_mcp_servers_method),
      at_once_command<ToggleMcpServerArgs>("toggle_mcp_server_config", toggle_command, toggle_mcp_server_config_method),
      at_once_command("get_disabled_mcp_servers", get_disabled_command, get_disabled_mcp_servers_method),
      task_command<AddMcpServerInput>("add_mcp_server", add_command, add_mcp_server_method),
      task_command<ScopedNameArgs>("remove_mcp_server", remove_command, remove_mcp_server_method),
      at_once_command<McpListArgs>("list_codex_mcp_servers", list_codex_command, list_codex_mcp_servers_method),
      at_once_command<AddCodexMcpServerArgs>("add_codex_mcp_server", add_codex_command, add_codex_mcp_server_method),
      at_once_command<ScopedNameArgs>("remove_codex_mcp_server", remove_codex_command, remove_codex_mcp_server_method),
      task_command<SearchMcpRegistryArgs>("search_mcp_registry", search_command, search_mcp_registry_method),
      task_command("check_mcp_registry_health", health_command, check_mcp_registry_health_method),
  };
  return table;
}

}  // namespace qd
