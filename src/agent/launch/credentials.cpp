/*
 * Decides which credentials, endpoint and models an agent process gets, and turns them into
 * environment variables or Codex overrides. A provider choice and the user settings are first
 * resolved to an AuthEnv; for a local run in CLI mode, that can be supplemented from shell
 * configuration; the environment builders then apply it to a copy of a given environment. They
 * write in a fixed order, so later sources win over earlier ones. A separate check probes the
 * provider's base URL with a short HTTP request.
 */
#include "agent/launch/credentials.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>


#include "agent/launch/cli_args.hpp"
#include "storage/cli_config.hpp"
#include "storage/dirs.hpp"
#include "storage/provider_presets.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "commands::session";
constexpr const char* kApiKey = "ANTHROPIC_API_KEY";
constexpr const char* kAuthToken = "ANTHROPIC_AUTH_TOKEN";
constexpr const char* kBaseUrl = "ANTHROPIC_BASE_URL";

// Folds an empty string into "none", so that a settings field left blank falls through to defaults
// instead of overriding them with nothing.
std::optional<std::string> non_empty_or_none(const std::optional<std::string>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

std::optional<std::vector<std::string>> non_empty_or_none(const std::optional<std::vector<std::string>>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

// Quotes and backslashes are escaped so that the end of the value stays recognizable in a log
// line.
std::string show_credential(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(\"";
  for (char c : *v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

std::string show_credential(const std::optional<std::vector<std::string>>& v) {
  if (!v) return "None";
  std::string out = "Some([";
  for (size_t i = 0; i < v->size(); ++i) {
    // Cuts the wrapper off again: Some("x") has 9 characters, so substr(5, 3) leaves "x" with its
    // quotes.
    std::string item = show_credential(std::optional<std::string>((*v)[i]));  // Some("x")
    out += (i ? ", " : "") + item.substr(5, item.size() - 6);
  }
  return out + "])";
}

// A key counts only when it is a string with something besides whitespace; either of the two names
// is enough.
bool has_auth_key(const Json& config) {
  for (const char* key : {"apiKey", "primaryApiKey"}) {
    auto it = config.find(key);
    if (it != config.end() && it->is_string() && !trim(it->get<std::string>()).empty()) return true;
  }
  return false;
}

// The key as a token or as an API key, by the name of the variable the provider expects.
AuthEnv with_credential(std::string value, bool bearer) {
  AuthEnv env;
  if (bearer)
    env.auth_token = std::move(value);
  else
    env.api_key = std::move(value);
  return env;
}

// Three outcomes: "api" mode with a stored key gives key and base URL; "cli" mode gives nothing,
// not even the base URL; whatever remains, including "api" mode without a key, gives the base URL
// alone.
AuthEnv global_auth_env(const UserSettings& user) {
  auto base = non_empty_or_none(user.anthropic_base_url);
  if (user.auth_mode == "api" && non_empty_or_none(user.anthropic_api_key)) {
    AuthEnv env = with_credential(*user.anthropic_api_key, user.auth_env_var.value_or("") == kAuthToken);
    env.base_url = base;
    env.stored_key_place = "Settings → Connection";
    return env;
  }
  if (user.auth_mode == "cli") return {};
  AuthEnv env;
  env.base_url = base;
  return env;
}

}  // namespace

// The first matching case wins: a remote host that doesn't forward keys gets nothing, whatever the
// provider; no provider means the global settings; then the user's entry for the provider, then
// its preset. A provider that yields no usable credential ends at the global settings with a
// warning, so the returned key may belong to the global connection rather than to the provider
// asked for.
AuthEnv resolve_auth_env_for_platform(const std::optional<RemoteHost>& remote, const UserSettings& user,
                                      const std::optional<std::string>& platform_id) {
  if (remote && !remote->forward_api_key) {
    LOG_DEBUG(kLog, "[session] resolve_auth_env_for_platform: remote forward_api_key=false, no credentials forwarded");
    return {};
  }
  if (!platform_id) return global_auth_env(user);
  const std::string& p = *platform_id;
  auto cred = std::find_if(user.platform_credentials.begin(), user.platform_credentials.end(),
                           [&](const PlatformCredential& c) { return c.platform_id == p; });
  auto defaults = platform_preset_defaults(p);

  if (cred != user.platform_credentials.end()) {
    auto key = non_empty_or_none(cred->api_key);
    auto base = non_empty_or_none(cred->base_url);
    auto models = non_empty_or_none(cred->models);
    auto extra = cred->extra_env;
    bool bearer = cred->auth_env_var.value_or("") == kAuthToken;
    const std::string place = fmt::format("the provider {} in Settings → Connection",
                                          cred->name && !cred->name->empty() ? *cred->name : p);

    // Bedrock is handled before the key test because it needs no stored key: without one,
    // authentication is left to the AWS credential chain.
    if (p == "bedrock") {
      AuthEnv env;
      env.models = models ? models : (defaults ? non_empty_or_none(defaults->models) : std::nullopt);
      // Layered from weakest to strongest: the preset's variables, then the entry's, then the
      // stored key. An entry that sets one variable therefore keeps the preset's others.
      std::map<std::string, std::string> merged;
      if (defaults && defaults->extra_env) merged = *defaults->extra_env;
      if (extra)
        for (const auto& [k, v] : *extra) merged[k] = v;
      LOG_INFO(kLog, "[session] platform 'bedrock': using AWS credential chain (api_key={}, profile={})",
               key.has_value(), merged.count("AWS_PROFILE") > 0);
      if (key) {
        // The key travels in extra_env and not as api_key, because build_claude_env removes the
        // Anthropic key variables when Bedrock is switched on.
        merged["AWS_BEARER_TOKEN_BEDROCK"] = *key;
        env.stored_key_place = place;
      }
      env.extra_env = std::move(merged);
      return env;
    }
    if (key) {
      LOG_DEBUG(kLog,
                "[session] resolve_auth_env_for_platform: platform={}, use_bearer={}, has_base_url={}, models={}, "
                "extra_env_count={}",
                p, bearer, base.has_value(), show_credential(models), extra ? extra->size() : 0);
      AuthEnv env = with_credential(*key, bearer);
      env.base_url = base;
      env.models = models;
      env.extra_env = extra;
      env.stored_key_place = place;
      return env;
    }
    // Reached only without a stored key. The placeholder fills the credential variable, and
    // stored_key_place stays unset since there is no stored key to point the user to.
    if (defaults && defaults->key_optional) {
      // The preset's variable name takes precedence over the entry's here; the entry's is used
      // only if the preset names none.
      std::string auth_var = defaults->auth_env_var ? *defaults->auth_env_var : cred->auth_env_var.value_or("");
      AuthEnv env = with_credential(kProxyManagedCredential, auth_var == kAuthToken);
      env.base_url = base ? base : non_empty_or_none(defaults->base_url);
      env.models = models ? models : non_empty_or_none(defaults->models);
      // Here the entry's variables replace the preset's map as a whole; they are not merged as in
      // the Bedrock case.
      env.extra_env = extra ? extra : defaults->extra_env;
      LOG_INFO(kLog, "[session] platform '{}': key_optional, credential config with placeholder (base_url={})", p,
               show_credential(env.base_url));
      return env;
    }
    LOG_WARN(kLog,
             "[session] resolve_auth_env_for_platform: credential for platform '{}' has no api_key, falling back to "
             "global",
             p);
    return global_auth_env(user);
  }

  if (defaults && p == "bedrock") {
    LOG_INFO(kLog, "[session] platform 'bedrock': no credential entry, using AWS default credential chain");
    AuthEnv env;
    env.models = non_empty_or_none(defaults->models);
    env.extra_env = defaults->extra_env;
    return env;
  }
  if (defaults && defaults->key_optional) {
    AuthEnv env = with_credential(kProxyManagedCredential, defaults->auth_env_var.value_or("") == kAuthToken);
    env.base_url = non_empty_or_none(defaults->base_url);
    env.models = non_empty_or_none(defaults->models);
    env.extra_env = defaults->extra_env;
    LOG_INFO(kLog, "[session] platform '{}': no credential, using known defaults (key_optional, base_url={})", p,
             show_credential(env.base_url));
    return env;
  }
  LOG_WARN(kLog, "[session] resolve_auth_env_for_platform: no credential found for platform '{}', falling back to global",
           p);
  return global_auth_env(user);
}

// Only the exact text "1" counts; a value such as "true" is treated as not using Bedrock.
bool uses_bedrock(const std::optional<std::map<std::string, std::string>>& extra_env) {
  if (!extra_env) return false;
  auto it = extra_env->find("CLAUDE_CODE_USE_BEDROCK");
  return it != extra_env->end() && it->second == "1";
}

// An empty result has two meanings: the process environment already holds one of the variables, or
// neither was found in the shell configuration. At most one field is ever set, and the API key is
// looked for first.
ShellAuth read_shell_auth() {
  for (const char* var : {kApiKey, kAuthToken}) {
    const char* v = std::getenv(var);
    if (v && !trim(v).empty()) {
      LOG_TRACE(kLog, "[session] shell_auth: process env has auth var, skip injection");
      return {};
    }
  }
  ShellAuth out;
  if (auto found = find_var_in_shell_config(kApiKey)) {
    LOG_DEBUG(kLog, "[session] shell_auth: ANTHROPIC_API_KEY from {}", found->second);
    out.api_key = std::move(found->first);
    return out;
  }
  if (auto found = find_var_in_shell_config(kAuthToken)) {
    LOG_DEBUG(kLog, "[session] shell_auth: ANTHROPIC_AUTH_TOKEN from {}", found->second);
    out.auth_token = std::move(found->first);
  }
  return out;
}

// Fills in a credential only when nothing else supplies one. The tests on the arguments come
// before the configuration files are read, and the user and project configuration before the shell
// files; a key found in either configuration returns env unchanged.
AuthEnv supplement_shell_auth(AuthEnv env, const std::string& auth_mode, bool is_remote, const fs::path& cwd) {
  if (uses_bedrock(env.extra_env) || auth_mode != "cli" || is_remote || env.api_key || env.auth_token) return env;
  if (has_auth_key(load_cli_config())) {
    LOG_TRACE(kLog, "[session] shell_auth: user-level CLI config has auth key, skip");
    return env;
  }
  if (has_auth_key(load_project_cli_config(cwd))) {
    LOG_TRACE(kLog, "[session] shell_auth: project-level CLI config has auth key, skip");
    return env;
  }
  ShellAuth found = read_shell_auth();
  if (found.api_key || found.auth_token) {
    LOG_DEBUG(kLog, "[session] CLI+local: supplementing auth from shell config (key={}, token={})",
              found.api_key.has_value(), found.auth_token.has_value());
    env.api_key = std::move(found.api_key);
    env.auth_token = std::move(found.auth_token);
  }
  return env;
}

std::vector<std::pair<std::string, std::string>> resolve_model_tiers(const std::vector<std::string>& models) {
  std::string opus, sonnet, haiku;
  switch (models.size()) {
    case 0:
      return {};
    case 1:
      opus = sonnet = haiku = models[0];
      break;
    case 2:
      opus = sonnet = models[0];
      haiku = models[1];
      break;
    default:
      if (models[1].empty()) return {};
      sonnet = models[1];
      opus = models[0].empty() ? models[1] : models[0];
      haiku = models[2].empty() ? models[1] : models[2];
  }
  LOG_DEBUG(kLog, "[session] resolve_model_tiers: opus={}, sonnet={}, haiku={}", opus, sonnet, haiku);
  return {{"ANTHROPIC_MODEL", sonnet},
          {"ANTHROPIC_DEFAULT_OPUS_MODEL", opus},
          {"ANTHROPIC_DEFAULT_SONNET_MODEL", sonnet},
          {"ANTHROPIC_DEFAULT_HAIKU_MODEL", haiku}};
}

// Takes env by value and returns the changed copy. The order of the steps sets precedence:
// extra_env comes last and can override the path, the credentials, the base URL and the model
// tiers written before it.
EnvMap build_claude_env(const AuthEnv& auth, EnvMap env, const std::string& path, bool file_checkpointing) {
  env["PATH"] = path;
  env.erase("CLAUDECODE");
  if (file_checkpointing) env["CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING"] = "1";
  bool bedrock = uses_bedrock(auth.extra_env);
  // Inherited Anthropic variables are removed so that they don't reach a process meant to use
  // Bedrock; credentials in auth are ignored in this case too.
  if (bedrock) {
    env.erase(kApiKey);
    env.erase(kAuthToken);
    env.erase(kBaseUrl);
  } else if (auth.api_key) {
    LOG_DEBUG(kLog, "[session] setting ANTHROPIC_API_KEY env for local CLI");
    env[kApiKey] = *auth.api_key;
    env.erase(kAuthToken);
  }
  // Not an else branch: each credential erases the other's variable, so if auth holds both, this
  // later step leaves only the token. With neither set, inherited credentials stay in place.
  if (!bedrock && auth.auth_token) {
    LOG_DEBUG(kLog, "[session] setting ANTHROPIC_AUTH_TOKEN env for local CLI");
    env[kAuthToken] = *auth.auth_token;
    env.erase(kApiKey);
  }
  if (auth.base_url) {
    LOG_DEBUG(kLog, "[session] setting ANTHROPIC_BASE_URL={}", *auth.base_url);
    env[kBaseUrl] = *auth.base_url;
  }
  if (auth.models)
    for (auto& [k, v] : resolve_model_tiers(*auth.models)) env[k] = v;
  if (auth.extra_env) {
    for (const auto& [k, v] : *auth.extra_env) {
      LOG_DEBUG(kLog, "[session] setting extra env key={}", k);
      env[k] = v;
    }
  }
  return env;
}

// The Anthropic credentials are dropped before extra_env is applied, so a variable listed there
// survives. The provider's key is written last and wins over an extra variable of the same name;
// it needs both a non-empty key and a variable name.
EnvMap build_codex_env(const AuthEnv& auth, const std::optional<CodexProviderCredential>& provider, EnvMap env,
                       const std::string& path) {
  env["PATH"] = path;
  env.erase(kApiKey);
  env.erase(kAuthToken);
  env.erase("CLAUDECODE");
  if (auth.extra_env)
    for (const auto& [k, v] : *auth.extra_env) env[k] = v;
  if (provider && provider->api_key && !provider->api_key->empty() && !provider->env_key.empty())
    env[provider->env_key] = *provider->api_key;
  return env;
}

// Returns either the whole set of overrides or, for an unfit id, none. The key itself is not among
// the arguments: env_key only names the variable, and build_codex_env puts the value there.
std::vector<std::string> codex_provider_overrides(const CodexProviderCredential& p) {
  // The id is a part of the setting's dotted name, which Codex splits at "." and ends at "=".
  auto plain = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
  // The separate empty test is needed because all_of is true for an empty range.
  if (p.id.empty() || !std::all_of(p.id.begin(), p.id.end(), plain)) {
    LOG_WARN(kLog, "[session] not passing the codex provider '{}': its id is not a plain name", p.id);
    return {};
  }
  std::vector<std::string> out;
  out.push_back(codex_model_provider_override(p.id));
  const std::string table = "model_providers." + p.id;
  append_codex_text_override(out, table + ".name", p.name);
  append_codex_text_override(out, table + ".base_url", p.base_url);
  if (!p.env_key.empty()) append_codex_text_override(out, table + ".env_key", p.env_key);
  append_codex_text_override(out, table + ".wire_api", p.wire_api);
  // Goes through append_option directly because the value has to be a bare TOML boolean; the text
  // helper would write it as a quoted string.
  append_option(out, "--config", table + ".requires_openai_auth=false");
  return out;
}

// The helper appends exactly one argument, so front() is the complete
// "--config=model_provider=..." text.
std::string codex_model_provider_override(std::string_view provider) {
  std::vector<std::string> arg;
  append_codex_text_override(arg, "model_provider", provider);
  return std::move(arg.front());
}

// Tests reachability, not the credential: any HTTP status passes, a 401 or 404 included, and so
// does an unset base URL.
Status preflight_base_url_blocking(const std::optional<std::string>& base_url,
                                   const std::optional<std::string>& platform_id) {
  if (!base_url) {
    LOG_DEBUG(kLog, "[session] preflight: no base_url, skipping");
    return {};
  }
  std::string trimmed = *base_url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  std::string target = fmt::format("{}/v1/models", trimmed);
  bool local = is_local_url(*base_url);
  long timeout_ms = local ? 1000 : 3000;
  LOG_DEBUG(kLog, "[session] preflight: checking {} (local={}, timeout={})", target, local, local ? "1s" : "3s");

  HttpClientRequest request;
  request.method = "HEAD";
  request.url = target;
  request.head_only = true;
  request.timeout = std::chrono::milliseconds(timeout_ms);
  // Any answer shows the provider is there, a redirect included.
  request.max_redirects = 0;
  auto outcome = http_request(request);
  if (outcome) {
    LOG_DEBUG(kLog, "[session] preflight: {} responded with status {}", *base_url, outcome.response->status);
    return {};
  }
  // Reported apart from the rest, without the advice on network or server that is given for an
  // unreachable provider.
  if (outcome.error.kind == HttpFailure::Build) return errf("HTTP client error: {}", outcome.error.text);
  const std::string& error = outcome.error.text;
  std::string name = platform_id ? provider_display_name(*platform_id) : "Provider";
  std::string hint = local ? fmt::format("Make sure {} is running and listening on {}", name, *base_url)
                           : fmt::format("Check your network connection and verify {} is accessible", *base_url);
  LOG_WARN(kLog, "[session] preflight: {} unreachable: {}", *base_url, error);
  // The transport error's own text goes only to the log line above; the returned message carries
  // the name, the URL and the hint.
  return errf("{} is unreachable ({}). {}", name, *base_url, hint);
}

// Takes its strings by value because a coroutine keeps a reference parameter only as a reference,
// which could dangle once the caller moves on during the suspension.
Task<Status> preflight_base_url(Runtime& rt, std::optional<std::string> base_url,
                                std::optional<std::string> platform_id) {
  // The parameters live in this frame until the blocking call returns; the closure only refers to them
  // (a closure owning strings inside co_await is destroyed twice by g++ 12).
  auto job = [&base_url, &platform_id] { return preflight_base_url_blocking(base_url, platform_id); };
  co_return co_await run_blocking(rt, std::move(job));
}

}  // namespace qd
