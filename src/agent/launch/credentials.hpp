#pragma once
// Which credentials an agent process gets and how: the provider platform chosen for the run (its stored
// credential or a built-in preset), the user's global key, the user's shell start-up files, or nothing
// when the CLI uses its own login; the environment they become for a local Claude CLI or a Codex app
// server; and a quick check that a configured base URL answers before a start. Keys and tokens are
// never logged, only whether they are present.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/process/child_process.hpp"
#include "storage/remote_host.hpp"
#include "storage/settings.hpp"
#include "util/http_client.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

// The credentials chosen for one agent start; at most one of `api_key` and `auth_token` is set.
struct AuthEnv {
  std::optional<std::string> api_key;
  std::optional<std::string> auth_token;
  std::optional<std::string> base_url;
  std::optional<std::vector<std::string>> models;  // never an empty list
  std::optional<std::map<std::string, std::string>> extra_env;
  // Where the key or token was entered, when it is one this program stores (not a placeholder, nor one
  // of the shell's start-up files): the key goes only to the address stored beside it.
  std::optional<std::string> stored_key_place;
};

// The placeholder credential of provider platforms that work without a key (local proxies).
inline constexpr const char* kProxyManagedCredential = "PROXY_MANAGED";

// Credentials for a start: `remote` is the run's host (none for a local run), `platform_id` the chosen
// provider platform (none when the user's auth mode is "cli"). Never fails; every gap falls back.
AuthEnv resolve_auth_env_for_platform(const std::optional<RemoteHost>& remote, const UserSettings& user,
                                      const std::optional<std::string>& platform_id);

// For a local run in "cli" auth mode without credentials: a key or token found only in the user's shell
// start-up files (when neither the CLI's own configuration nor this process's environment has one).
AuthEnv supplement_shell_auth(AuthEnv env, const std::string& auth_mode, bool is_remote,
                              const std::filesystem::path& cwd);

struct ShellAuth {
  std::optional<std::string> api_key;
  std::optional<std::string> auth_token;
};
// ANTHROPIC_API_KEY, else ANTHROPIC_AUTH_TOKEN, from the shell start-up files; nothing when this
// process's environment already has either (the child inherits it anyway).
ShellAuth read_shell_auth();

// True when the extra variables select Bedrock (CLAUDE_CODE_USE_BEDROCK=1).
bool uses_bedrock(const std::optional<std::map<std::string, std::string>>& extra_env);

// The model-tier variables for a platform's model list, in the order ANTHROPIC_MODEL,
// ANTHROPIC_DEFAULT_OPUS_MODEL, ANTHROPIC_DEFAULT_SONNET_MODEL, ANTHROPIC_DEFAULT_HAIKU_MODEL.
std::vector<std::pair<std::string, std::string>> resolve_model_tiers(const std::vector<std::string>& models);

// The environment of a local Claude CLI: `inherited` with PATH = `path`, CLAUDECODE removed, file
// checkpointing on (unless `file_checkpointing` is false: one-shot runs keep no checkpoints), and the
// credentials, model tiers and extra variables of `auth`.
EnvMap build_claude_env(const AuthEnv& auth, EnvMap inherited, const std::string& path,
                        bool file_checkpointing = true);

// The environment of the Codex app server: PATH = `path`, the Anthropic credentials and CLAUDECODE
// removed, the extra variables, and the provider's key under its `env_key`.
EnvMap build_codex_env(const AuthEnv& auth, const std::optional<CodexProviderCredential>& provider,
                       EnvMap inherited, const std::string& path);

// The "--config" overrides that point the Codex-protocol CLI at a custom provider; none (with a
// warning) for a provider whose id is not a plain name.
std::vector<std::string> codex_provider_overrides(const CodexProviderCredential& provider);
// The "--config" argument that makes `provider` the CLI's provider.
std::string codex_model_provider_override(std::string_view provider);

// HEAD {base_url}/v1/models with a 1 s (local) or 3 s limit; any HTTP answer counts as reachable.
// Fails with "{name} is unreachable ({base_url}). {hint}" or "HTTP client error: {}". Blocking.
Status preflight_base_url_blocking(const std::optional<std::string>& base_url,
                                   const std::optional<std::string>& platform_id);
// The same on the run time's blocking pool.
Task<Status> preflight_base_url(Runtime& rt, std::optional<std::string> base_url,
                                std::optional<std::string> platform_id);

}  // namespace qd
