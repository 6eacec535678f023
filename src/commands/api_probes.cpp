// The network probes of the provider and diagnostics pages: an API request, a local proxy, and the
// registry's distribution tags of the Claude Code package.
#include "commands/api_probes.hpp"

#include "commands/app_state.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_caches.hpp"
#include "commands/command_table.hpp"
#include "storage/boundary/secret_addresses.hpp"
#include "storage/boundary/settings_secrets.hpp"
#include "storage/boundary/url_credentials.hpp"
#include "storage/cli_config.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

// The first constant tags this code's log lines; the next two set the test request's model when
// the caller names none and the byte limit for a quoted reply.
constexpr const char* kLog = "commands::diagnostics";
constexpr const char* kProbeModel = "claude-sonnet-4-6";
constexpr size_t kReplyCut = 50;

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The reply of the API test always has the same five keys; a missing reply or error is written as
// null rather than left out. The callers set `partial` only together with `success`.
OJson api_result(bool success, uint64_t latency_ms, const std::optional<std::string>& reply,
                 const std::optional<std::string>& error, bool partial) {
  OJson out = OJson::object();
  out["success"] = success;
  out["latencyMs"] = latency_ms;
  out["reply"] = reply ? OJson(*reply) : OJson(nullptr);
  out["error"] = error ? OJson(*error) : OJson(nullptr);
  out["partial"] = partial;
  return out;
}

// `base` is echoed as the caller sent it, with any trailing slashes, so it can differ from the
// address that was actually requested.
OJson proxy_result(const std::string& id, bool running, bool needs_auth, const std::string& base,
                   const std::optional<std::string>& error) {
  OJson out = OJson::object();
  out["proxyId"] = id;
  out["running"] = running;
  out["needsAuth"] = needs_auth;
  out["baseUrl"] = base;
  out["error"] = error ? OJson(*error) : OJson(nullptr);
  return out;
}

// Reads the text of {"error": {"message": "..."}}. Any other shape, such as an `error` that is a
// plain string, gives nothing, and the caller then reports the bare status.
std::optional<std::string> body_error_message(const std::optional<Json>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  const Json* error = json_member(*body, "error");
  if (!error || !error->is_object()) return std::nullopt;
  return json_opt_string(*error, "message");
}

// Looks at the first content block only: {"content": [{"type": "text", "text": "Hi"}]} gives "Hi".
// An empty list, or a first block without a text, gives nothing even if a later block has one.
std::optional<std::string> first_text(const std::optional<Json>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  const Json* content = json_member(*body, "content");
  if (!content || !content->is_array() || content->empty() || !(*content)[0].is_object()) return std::nullopt;
  return json_opt_string((*content)[0], "text");
}

// The desktop form passes the key and address on as given, without the lookup of masked values
// that the browser method does. Only unreadable arguments become an error here; a failed test is
// an ordinary reply with `success` false.
Task<Result<OJson>> test_api_connectivity_command(AppState& state, const CommandArgs& a) {
  auto args = read_args<ApiTestArgs>(a);
  if (!args) co_return args.err();
  auto result = co_await test_api_connectivity_with(state.runtime, std::move(*args), kDefaultAnthropicBaseUrl);
  co_return result;
}

Task<Result<OJson>> detect_local_proxy_command(AppState& state, const CommandArgs& a) {
  auto args = read_args<LocalProxyArgs>(a);
  if (!args) co_return args.err();
  auto status = co_await detect_local_proxy_with(state.runtime, std::move(args->proxy_id), std::move(args->base_url));
  co_return status;
}

Task<Result<OJson>> get_cli_dist_tags_command(AppState& state, const CommandArgs&) {
  LOG_DEBUG(kLog, "[diagnostics] get_cli_dist_tags");
  auto info = co_await fetch_cli_dist_tags(state.runtime, state.caches->cli_dist_tags);
  co_return dist_tags_json(info);
}

}  // namespace

std::string reply_preview(std::string_view text) { return shorten_utf8(text, kReplyCut, "…"); }

Task<OJson> test_api_connectivity_with(Runtime& rt, ApiTestArgs args, std::string default_base) {
  // Remembered before the model is filled in, because the handling of a 400 below depends on who
  // chose the model.
  bool probe = args.model.empty();
  std::string model = probe ? std::string(kProbeModel) : args.model;
  std::string url = without_trailing_slashes(args.base_url.empty() ? default_base : args.base_url) + "/v1/messages";
  LOG_DEBUG(kLog, "[diagnostics] test_api_connectivity: url={}, auth={}, model={}, probe={}", url, args.auth_env_var,
            model, probe);
  LOG_DEBUG(kLog, "[diagnostics] test_api_connectivity: key_len={}", args.api_key.size());

  HttpClientRequest request;
  request.method = "POST";
  request.url = url;
  request.timeout = std::chrono::seconds(15);
  request.carries_secret = true;
  request.headers = {{"content-type", "application/json"}, {"anthropic-version", "2023-06-01"}};
  // The key travels in exactly one header. Only this exact name selects the bearer form; any other
  // value, an empty one included, falls back to x-api-key.
  if (args.auth_env_var == "ANTHROPIC_AUTH_TOKEN")
    request.headers.emplace_back("authorization", "Bearer " + args.api_key);
  else
    request.headers.emplace_back("x-api-key", args.api_key);
  Json user_message = Json::object();
  user_message["role"] = "user";
  user_message["content"] = "hi";
  Json body = Json::object();
  body["model"] = model;
  // One token is enough, since the test only asks whether a text comes back, and it keeps the
  // request cheap.
  body["max_tokens"] = 1;
  body["messages"] = Json::array({user_message});
  request.body = dump_compact(body);
  auto outcome = co_await http_request_async(rt, std::move(request));
  if (!outcome) {
    // No request was timed in this case, so the latency is given as 0; the other failures below
    // report the time that passed until they failed.
    if (outcome.error.kind == HttpFailure::Build) {
      LOG_DEBUG(kLog, "[diagnostics] test_api_connectivity: client build failed: {}", outcome.error.text);
      co_return api_result(false, 0, {}, "HTTP client build failed: " + outcome.error.text, false);
    }
    std::string error;
    if (outcome.error.kind == HttpFailure::Timeout)
      error = "Connection timed out";
    else if (outcome.error.kind == HttpFailure::Refused)
      error = "Connection refused — is the service running?";
    else
      error = "Request failed: " + outcome.error.text;
    LOG_DEBUG(kLog, "[diagnostics] test_api_connectivity: failed, error={}", error);
    co_return api_result(false, static_cast<uint64_t>(outcome.error.elapsed.count()), {}, error, false);
  }
  const HttpClientResponse& response = *outcome.response;
  // Every reply from here on carries this latency, failures included, because the endpoint did
  // answer.
  auto latency = static_cast<uint64_t>(response.head_latency.count());
  // A body that is not JSON is no failure in itself. `parsed` stays empty and both body helpers
  // then find nothing, so an HTML page sent with status 502 ends as "HTTP 502".
  std::optional<Json> parsed;
  if (auto p = parse_json(response.body)) parsed = std::move(*p);
  // Status 200 alone does not count as success, because a server of another kind may answer any
  // path with a page; the body must also hold a Messages text. Other 2xx statuses are not
  // accepted: 204 ends as the failure "HTTP 204".
  if (response.status == 200) {
    if (auto text = first_text(parsed)) {
      LOG_DEBUG(kLog, "[diagnostics] test_api_connectivity: success, latency={}ms", latency);
      co_return api_result(true, latency, reply_preview(*text), {}, false);
    }
    LOG_DEBUG(kLog, "[diagnostics] test_api_connectivity: 200 but invalid response body");
    co_return api_result(false, latency, {}, "Received 200 but response is not a valid Messages API reply", false);
  }
  auto message = body_error_message(parsed);
  // A complaint about the model is forgiven only when the model was picked here. With no model
  // given, a 400 saying "Model not found" yields `success` and `partial` true with a null reply;
  // with the caller's own model, the same answer is the failure "HTTP 400: Model not found".
  if (response.status == 400 && message && probe) {
    std::string lower = ascii_lowercase(*message);
    // Either phrase is enough. The comparison uses the lowercased message, so "Model" matches too.
    if (lower.find("model") != std::string::npos || lower.find("not found") != std::string::npos) {
      LOG_DEBUG(kLog, "[diagnostics] test_api_connectivity: partial success (probe model rejected), latency={}ms",
                latency);
      co_return api_result(true, latency, {}, {}, true);
    }
  }
  std::string error;
  // For these statuses the fixed advice replaces the server's own message. Any other status shows
  // that message when there is one: a 500 with "overloaded" becomes "HTTP 500: overloaded".
  if (response.status == 401 || response.status == 403)
    error = "Authentication failed — check your API key";
  else if (response.status == 404)
    error = "Endpoint not found — check your base URL";
  else if (response.status == 429)
    error = "Rate limited — try again later";
  else if (message)
    error = fmt::format("HTTP {}: {}", response.status, *message);
  else
    error = fmt::format("HTTP {}", response.status);
  LOG_DEBUG(kLog, "[diagnostics] test_api_connectivity: failed, status={}, error={}", response.status, error);
  co_return api_result(false, latency, {}, error, false);
}

// Any HTTP response means the proxy is running, even a 404 or 500, because the question is only
// whether something answers. No key is sent, so 401 or 403 gives `running` and `needsAuth` both
// true, while a refused connection or a timeout gives `running` false with the error text.
Task<OJson> detect_local_proxy_with(Runtime& rt, std::string proxy_id, std::string base_url) {
  LOG_DEBUG(kLog, "[diagnostics] detect_local_proxy: proxy_id={}, base_url={}", proxy_id, base_url);
  HttpClientRequest request;
  request.url = without_trailing_slashes(base_url) + "/v1/models";
  request.timeout = std::chrono::seconds(2);
  // Since any answer counts as running, one given by an HTTP proxy in between would be mistaken
  // for the local service.
  request.no_proxy = true;
  auto outcome = co_await http_request_async(rt, std::move(request));
  if (!outcome && outcome.error.kind == HttpFailure::Build) {
    LOG_DEBUG(kLog, "[diagnostics] detect_local_proxy: client build failed: {}", outcome.error.text);
    co_return proxy_result(proxy_id, false, false, base_url, "HTTP client build failed: " + outcome.error.text);
  }
  if (!outcome) {
    LOG_DEBUG(kLog, "[diagnostics] detect_local_proxy result: proxy_id={}, running=false, err={}", proxy_id,
              outcome.error.text);
    co_return proxy_result(proxy_id, false, false, base_url, outcome.error.text);
  }
  long status = outcome.response->status;
  bool needs_auth = status == 401 || status == 403;
  LOG_DEBUG(kLog, "[diagnostics] detect_local_proxy result: proxy_id={}, running=true, status={}, needs_auth={}",
            proxy_id, status, needs_auth);
  co_return proxy_result(proxy_id, true, needs_auth, base_url, std::nullopt);
}

// Failures are logged and show up only as empty fields, never as an error. A failed request or a
// status outside 200 to 299 still goes on to read the update channel from the settings; a client
// that could not be built, or a body that is not JSON, returns at once with all three fields
// empty.
Task<CliDistInfo> fetch_cli_dist_tags_with(Runtime& rt, std::string registry_base) {
  CliDistInfo info;
  HttpClientRequest request;
  request.url = without_trailing_slashes(registry_base) + "/-/package/@anthropic-ai/claude-code/dist-tags";
  request.headers = {{"Accept", "application/json"}};
  request.timeout = std::chrono::seconds(10);
  auto outcome = co_await http_request_async(rt, std::move(request));
  if (!outcome && outcome.error.kind == HttpFailure::Build) {
    LOG_WARN(kLog, "[diagnostics] dist tags: client build failed: {}", outcome.error.text);
    co_return info;
  }
  if (!outcome) {
    LOG_WARN(kLog, "[diagnostics] dist tags fetch failed: {}", outcome.error.text);
  } else if (outcome.response->status < 200 || outcome.response->status > 299) {
    LOG_DEBUG(kLog, "[diagnostics] dist tags: HTTP {}", outcome.response->status);
  } else {
    auto parsed = parse_json(outcome.response->body);
    if (!parsed) {
      LOG_WARN(kLog, "[diagnostics] dist tags: json parse failed: {}", parsed.error());
      co_return info;
    }
    // JSON that is not an object leaves both tags empty and is not logged.
    if (parsed->is_object()) {
      info.latest = json_opt_string(*parsed, "latest");
      info.stable = json_opt_string(*parsed, "stable");
    }
  }
  // Reading the settings file blocks; it is small and read once per call.
  auto job = [] { return load_cli_config(); };
  Json config = co_await run_blocking(rt, std::move(job));
  if (config.is_object()) info.auto_update_channel = json_opt_string(config, "autoUpdatesChannel");
  co_return info;
}

// Callers who join a running fetch get its result whatever it is, so a failed one gives them all
// the same empty tags. `rt` and `flight` are held by reference and must outlive the wait.
Task<CliDistInfo> fetch_cli_dist_tags(Runtime& rt, SingleFlight<CliDistInfo>& flight) {
  // The lambda is not a coroutine itself; it only creates the task. The registry address is passed
  // by value and lives in that task's frame, so nothing there refers back to the lambda.
  auto fetch = [&rt] { return fetch_cli_dist_tags_with(rt, std::string(kPackageRegistryBaseUrl)); };
  auto info = co_await flight.run(std::move(fetch));
  co_return info;
}

// Tags that are not known are written as null. The update channel in `info` is not part of this
// reply.
OJson dist_tags_json(const CliDistInfo& info) {
  OJson out = OJson::object();
  out["latest"] = info.latest ? OJson(*info.latest) : OJson(nullptr);
  out["stable"] = info.stable ? OJson(*info.stable) : OJson(nullptr);
  return out;
}

namespace {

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

// Masked values are replaced by the stored ones before the test, the address first, because the
// key is looked up by address. If either lookup fails, its error is returned and no request is
// sent.
Task<Result<Json>> test_api_connectivity_method(const WsParams& params, WebAppState& app) {
  auto args = read_args<ApiTestArgs>(params);
  if (!args) co_return args.err();
  // And the saved address with its user and password masked: the test uses the stored address.
  if (has_masked_url_credentials(args->base_url)) {
    // The job owns a copy of the masked text, so it does not touch `args` while it runs. The
    // address comes back wrapped as a JSON string and is unwrapped after the wait.
    auto work = [masked = args->base_url]() -> Result<Json> {
      auto stored = stored_address_for_mask(masked, get_user_settings());
      if (!stored) return stored.err();
      return Json(std::move(*stored));
    };
    auto stored = co_await browser_blocking(app, std::move(work));
    if (!stored) co_return stored.err();
    args->base_url = stored->get<std::string>();
  }
  // A settings page opened again holds the saved key only masked: the test uses the stored key.
  if (is_masked_secret(args->api_key)) {
    // `url` is copied after the step above, so the key is looked up for the real address and not
    // for its masked form.
    auto work = [masked = args->api_key, url = args->base_url]() -> Result<Json> {
      auto stored = stored_key_for_mask(masked, url, get_user_settings());
      if (!stored) return stored.err();
      return Json(std::move(*stored));
    };
    auto stored = co_await browser_blocking(app, std::move(work));
    if (!stored) co_return stored.err();
    args->api_key = stored->get<std::string>();
  }
  std::string default_base = kDefaultAnthropicBaseUrl;
  auto result = co_await test_api_connectivity_with(*app.context.runtime, std::move(*args), std::move(default_base));
  co_return browser_value(result);
}

}  // namespace

std::span<const CommandSpec> api_probe_commands() {
  // Built on the first call and kept until the process ends, so the returned span stays valid.
  // Each row pairs the desktop handler with the browser handler of the same command name.
  static const CommandSpec table[] = {
      task_command<ApiTestArgs>("test_api_connectivity", test_api_connectivity_command, test_api_connectivity_method),
      task_command<LocalProxyArgs>("detect_local_proxy", detect_local_proxy_command, detect_local_proxy_method),
      task_command("get_cli_dist_tags", get_cli_dist_tags_command, get_cli_dist_tags_method),
  };
  return table;
}

}  // namespace qd
