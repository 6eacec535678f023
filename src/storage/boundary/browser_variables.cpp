/*
 * Decides which environment variables a browser may set, and to what values. A name passes in one
 * of two ways: as a provider's variable, by list or by key suffix, or by its words, when they
 * speak of a limit or switch, none speaks of a place, and the value is equally plain. Names are
 * compared in upper case, so the case a browser sends does not matter. check_browser_variables
 * applies this to each member of an object and gathers the failures into one error.
 */
#include "storage/boundary/browser_variables.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "storage/boundary/refusals.hpp"
#include "storage/boundary/secret_masks.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::files";

// The variables of the providers: those the settings' presets and forms set (endpoints, keys, the
// Bedrock switch and region, model tiers, time limits) and the agents' documented provider settings,
// proxies and the certificates they need. Upper case.
constexpr std::array<std::string_view, 46> kProviderVariables = {
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_MODEL",
    "ANTHROPIC_SMALL_FAST_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "ANTHROPIC_CUSTOM_HEADERS",
    "ANTHROPIC_BEDROCK_BASE_URL",
    "ANTHROPIC_BEDROCK_SERVICE_TIER",
    "ANTHROPIC_VERTEX_BASE_URL",
    "ANTHROPIC_VERTEX_PROJECT_ID",
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_SKIP_BEDROCK_AUTH",
    "CLAUDE_CODE_SKIP_VERTEX_AUTH",
    "CLAUDE_CODE_MAX_OUTPUT_TOKENS",
    "CLAUDE_CODE_SUBAGENT_MODEL",
    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
    "MAX_THINKING_TOKENS",
    "API_TIMEOUT_MS",
    "BASH_MAX_OUTPUT_LENGTH",
    "TASK_MAX_OUTPUT_LENGTH",
    "MCP_TIMEOUT",
    "MCP_TOOL_TIMEOUT",
    "DISABLE_TELEMETRY",
    "DISABLE_ERROR_REPORTING",
    "DISABLE_AUTOUPDATER",
    "AWS_REGION",
    "AWS_DEFAULT_REGION",
    "AWS_PROFILE",
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
    "AWS_BEARER_TOKEN_BEDROCK",
    "CLOUD_ML_REGION",
    "OPENAI_BASE_URL",
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "NO_PROXY",
    "ALL_PROXY",
    "NODE_EXTRA_CA_CERTS",
    "NODE_TLS_REJECT_UNAUTHORIZED",
    "NODE_USE_ENV_PROXY",
    "SSL_CERT_FILE",
};
// A provider's key, whatever the provider (the Codex providers' `env_key`s: OPENROUTER_API_KEY, ...).
constexpr std::string_view kProviderKeySuffix = "_API_KEY";

// Changes ASCII letters only, whatever the locale; other bytes stay as they are and fail the
// character tests that follow.
std::string uppercase_name(std::string_view name) {
  std::string out(name);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

bool browser_may_set_variable(std::string_view env_name) {
  const std::string name = uppercase_name(env_name);
  // The array's declared size must match its entries: a missing one would leave an empty string in
  // the list, and an empty name would then be found.
  if (std::find(kProviderVariables.begin(), kProviderVariables.end(), name) != kProviderVariables.end()) return true;
  // The suffix needs something before it: OPENROUTER_API_KEY passes, a bare _API_KEY does not.
  if (!name.ends_with(kProviderKeySuffix) || name.size() == kProviderKeySuffix.size()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

namespace {

// Splits at underscores and drops empty pieces, so "MCP__TOOL_TIMEOUT" gives MCP, TOOL and
// TIMEOUT. After the last word start becomes size + 1, which ends the loop.
std::vector<std::string> name_words(const std::string& upper) {
  std::vector<std::string> words;
  for (size_t start = 0; start <= upper.size();) {
    const size_t end = std::min(upper.find('_', start), upper.size());
    if (end > start) words.push_back(upper.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// The words of a name that say a limit, a time-out or a switch.
constexpr std::array<std::string_view, 17> kLimitWords = {
    "TIMEOUT", "MS", "SECONDS", "SECS", "MAX", "MIN", "LIMIT", "TOKENS", "LENGTH", "SIZE", "COUNT", "RETRIES",
    "INTERVAL", "DISABLE", "DISABLED", "ENABLE", "ENABLED"};
// The words of a name that may say a program, a path, an address, a key or something loaded.
constexpr std::array<std::string_view, 46> kPlaceWords = {
    "PATH", "PATHS", "FILE", "FILES", "DIR", "DIRS", "HOME", "ROOT", "URL", "URI", "HOST", "HOSTS", "ENDPOINT",
    "PROXY", "ADDR", "ADDRESS", "SOCKET", "KEY", "TOKEN", "SECRET", "PASSWORD", "AUTH", "CREDENTIALS", "COMMAND",
    "CMD", "SHELL", "PREFIX", "OPTIONS", "OPTS", "ENV", "EXEC", "BIN", "CONFIG", "HELPER", "SCRIPT", "LIB",
    "PRELOAD", "LOAD", "MODULE", "MODULES", "PLUGIN", "PLUGINS", "HOOK", "HOOKS", "EDITOR", "PAGER"};

// Words match whole, never in part: MONKEY does not count as KEY, and TOKENS is a limit word while
// TOKEN is a place word.
bool has_word(const std::vector<std::string>& words, const auto& list) {
  return std::any_of(words.begin(), words.end(),
                     [&](const std::string& w) { return std::find(list.begin(), list.end(), w) != list.end(); });
}

// A number, a switch or a fixed word: nothing a process could read as a program, a path or an address.
bool is_limit_value(const Json& value) {
  if (value.is_boolean() || value.is_number()) return true;
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  // A leading '-' could be read as an option and a leading '.' as a relative path. Slashes, colons
  // and spaces are outside the accepted set, so "30000" and "3.5" pass while "/bin/sh" and the
  // empty text fail.
  return !text.empty() && text.size() <= 64 && text.front() != '-' && text.front() != '.' &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
         });
}

}  // namespace

bool browser_may_set_variable_to(std::string_view env_name, const Json& value) {
  // Provider variables take any text, since addresses and keys need characters that is_limit_value
  // rejects; null, lists and objects are still refused.
  if (browser_may_set_variable(env_name)) return value.is_string() || value.is_number() || value.is_boolean();
  const std::string name = uppercase_name(env_name);
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }))
    return false;
  // The dynamic loader reads variables with these prefixes, so they are refused before their words
  // are looked at, even when one contains a limit word.
  if (name.starts_with("LD_") || name.starts_with("DYLD_") || is_secret_env_name(name)) return false;
  const auto words = name_words(name);
  // BASH_DEFAULT_TIMEOUT_MS set to "30000" meets all three conditions. MAX_PATH_LENGTH fails
  // despite MAX and LENGTH, because one place word outweighs any number of limit words.
  return has_word(words, kLimitWords) && !has_word(words, kPlaceWords) && is_limit_value(value);
}

Err desktop_only_variable(std::string_view where) { return browser_refusal(where, kVariableRefusal, kChangeElsewhere); }

Status check_browser_variables(const Json& env, std::string_view where) {
  // Anything but an object holds no named variables and passes; its shape is not judged here.
  if (!env.is_object()) return {};
  std::vector<std::string> refused;
  for (const auto& [name, value] : env.items())
    if (!browser_may_set_variable_to(name, value)) {
      // Only the name is logged, because the value may be a key.
      LOG_WARN(kLog, "[files] a browser's variable {} refused", name);
      refused.push_back(fmt::format("{}.{} {}", where, name, kVariableRefusal));
    }
  if (refused.empty()) return {};
  std::string text;
  // The loop above does not stop at the first failure, so the user sees every refused variable at
  // once, joined by "; ", with a single closing hint on where to change them.
  for (const auto& r : refused) text += (text.empty() ? "" : "; ") + r;
  return errf("{}; {}", text, refused.size() > 1 ? "change them on that computer, or in the desktop window" : kChangeElsewhere);
}

}  // namespace qd
