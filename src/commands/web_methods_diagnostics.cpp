// The browser rows of the onboarding and diagnostics checks.
#include "commands/web_methods_diagnostics.hpp"

#include "commands/api_probes.hpp"
#include "commands/app_state.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/cli_checks.hpp"
#include "commands/diagnostics.hpp"
#include "commands/remote_host_probe.hpp"
#include "commands/command_caches.hpp"
#include "storage/settings_secrets.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

// Answers the browser's calls that probe the machine and its connections: agent CLIs, sign-in,
// proxies, API access, remote hosts and SSH keys. Parameters are read first and a read error ends
// the call; the probe is then awaited and its report turned into the browser's value type. Several
// probes take their surroundings as arguments, such as the runtime, the shared caches or a tool
// search, and these handlers supply the real ones.
Task<Result<Json>> check_agent_cli_method(const WsParams& params, WebAppState&) {
  auto a = read_args<CheckAgentCliArgs>(params);
  if (!a) co_return a.err();
  auto check = co_await cmd::check_agent_cli(std::move(a->agent));
  if (!check) co_return check.err();
  co_return browser_value(*check);
}

Task<Result<Json>> check_codex_auth_method(const WsParams&, WebAppState&) {
  auto status = co_await cmd::check_codex_auth();
  co_return browser_value(status);
}

// The diagnostics sources are built over the app's shared caches, then moved into the run together
// with `cwd`.
Task<Result<Json>> run_diagnostics_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RunDiagnosticsArgs>(params);
  if (!a) co_return a.err();
  auto sources = system_diagnostics_sources(app.context.caches);
  auto report = co_await run_diagnostics_with(*app.context.runtime, std::move(a->cwd), std::move(sources));
  co_return browser_value(report);
}

// The cache entry is passed in from the app's caches, so separate calls work on the same one.
Task<Result<Json>> get_cli_dist_tags_method(const WsParams&, WebAppState& app) {
  auto info = co_await fetch_cli_dist_tags(*app.context.runtime, app.context.caches->cli_dist_tags);
  co_return browser_value(dist_tags_json(info));
}

Task<Result<Json>> detect_local_proxy_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<LocalProxyArgs>(params);
  if (!a) co_return a.err();
  auto status = co_await detect_local_proxy_with(*app.context.runtime, std::move(a->proxy_id), std::move(a->base_url));
  co_return browser_value(status);
}

// Tests with the key the browser sent, unless that key is a mask; then the stored key is looked up
// first and put in its place.
Task<Result<Json>> test_api_connectivity_method(const WsParams& params, WebAppState& app) {
  auto args = read_args<ApiTestArgs>(params);
  if (!args) co_return args.err();
  // A settings page opened again holds the saved key only masked: the test uses the stored key.
  if (is_masked_secret(args->api_key)) {
    // Mask and URL are copied, not moved, because `args` is still needed whole for the test below.
    auto work = [masked = args->api_key, url = args->base_url]() -> Result<Json> {
      // The base URL takes part in the lookup along with the mask. If no stored key is found, the
      // call ends with that error and no test is made.
      auto stored = stored_key_for_mask(masked, url, get_user_settings());
      if (!stored) return stored.err();
      // browser_blocking carries a Json result, so the key travels as a JSON string and is
      // unpacked after the wait; it is not the reply.
      return Json(std::move(*stored));
    };
    auto stored = co_await browser_blocking(app, std::move(work));
    if (!stored) co_return stored.err();
    args->api_key = stored->get<std::string>();
  }
  // A local string is made from the constant so that it can be moved into the test.
  std::string default_base = kDefaultAnthropicBaseUrl;
  auto result = co_await test_api_connectivity_with(*app.context.runtime, std::move(*args), std::move(default_base));
  co_return browser_value(result);
}

Task<Result<Json>> test_remote_host_method(const WsParams& params, WebAppState&) {
  auto a = read_args<RemoteHostTestArgs>(params);
  if (!a) co_return a.err();
  auto tools = system_tool_search();
  auto result = co_await test_remote_host_with(std::move(*a), std::move(tools));
  co_return browser_value(result);
}

// Nothing is awaited here: the check finishes within this call, unlike the generation below.
Task<Result<Json>> check_ssh_key_method(const WsParams&, WebAppState&) {
  co_return browser_value(check_ssh_key_with(system_tool_search()));
}

// Generation can fail, so its error is passed on before the result is read.
Task<Result<Json>> generate_ssh_key_method(const WsParams&, WebAppState&) {
  auto tools = system_tool_search();
  auto generated = co_await generate_ssh_key_with(std::move(tools));
  if (!generated) co_return generated.err();
  co_return browser_value(*generated);
}

Task<Result<Json>> detect_install_methods_method(const WsParams& params, WebAppState&) {
  auto a = read_args<InstallMethodsArgs>(params);
  if (!a) co_return a.err();
  auto methods = co_await cmd::detect_install_methods(std::move(a->agent));
  co_return browser_value(methods);
}

// Each row pairs a method name with its handler and the argument record that handler reads; change
// the two together.
constexpr WsMethod kMethods[] = {
    {"check_agent_cli", check_agent_cli_method, describe_args<CheckAgentCliArgs>},
    {"check_codex_auth", check_codex_auth_method, describe_args<NoArgs>},
    {"run_diagnostics", run_diagnostics_method, describe_args<RunDiagnosticsArgs>},
    {"get_cli_dist_tags", get_cli_dist_tags_method, describe_args<NoArgs>},
    {"detect_local_proxy", detect_local_proxy_method, describe_args<LocalProxyArgs>},
    {"test_api_connectivity", test_api_connectivity_method, describe_args<ApiTestArgs>},
    {"test_remote_host", test_remote_host_method, describe_args<RemoteHostTestArgs>},
    {"check_ssh_key", check_ssh_key_method, describe_args<NoArgs>},
    {"generate_ssh_key", generate_ssh_key_method, describe_args<NoArgs>},
    {"detect_install_methods", detect_install_methods_method, describe_args<InstallMethodsArgs>},
};

}  // namespace

// The view stays valid for the whole process, as the table is a namespace-scope constant.
std::span<const WsMethod> diagnostics_web_methods() { return kMethods; }

}  // namespace qd
