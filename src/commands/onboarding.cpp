// The Claude tool's authentication: its stored API key and the login status replies; no reply or log
// line carries a whole key.
#include "commands/onboarding.hpp"

#include <cstdlib>
#include <memory>

#include "agent/launch/binaries.hpp"
#include "agent/process/child_process.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "storage/claude_settings.hpp"
#include "storage/cli_config.hpp"
#include "storage/settings.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

// Stores, removes and reports the Claude tool's credentials for two kinds of caller: the
// `_command` wrappers return the plain reply, and the `_method` wrappers turn the outcome of the
// same `cmd` bodies into a browser's value. The status bodies join three sources: the
// application's own settings, a key found by find_cli_api_key, and the login learned by running
// the tool with `auth status`. Nothing is kept between requests here, so a status request probes
// again whenever a tool is found. The table at the end binds each command name to its two
// wrappers.
constexpr const char* kLog = "commands::onboarding";
// Bounds the whole probe, not a single read: the deadline is set once, before reading starts.
constexpr std::chrono::seconds kAuthProbeLimit{10};
// The order is a priority, since both loops in find_cli_api_key return at the first hit.
constexpr const char* kKeyVars[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"};

Task<Result<OJson>> set_cli_api_key_command(AppState&, const CommandArgs& args) {
  auto a = read_args<ApiKeyArgs>(args);
  if (!a) co_return a.err();
  auto stored = co_await cmd::set_cli_api_key(std::move(a->key));
  if (!stored) co_return stored.err();
  co_return OJson(nullptr);
}

Task<Result<OJson>> remove_cli_api_key_command(AppState&, const CommandArgs&) {
  auto removed = co_await cmd::remove_cli_api_key();
  if (!removed) co_return removed.err();
  co_return OJson(nullptr);
}

Task<Result<OJson>> check_auth_status_command(AppState&, const CommandArgs&) {
  auto status = co_await cmd::check_auth_status();
  co_return status;
}

Task<Result<OJson>> get_auth_overview_command(AppState&, const CommandArgs&) {
  auto overview = co_await cmd::get_auth_overview();
  co_return overview;
}

}  // namespace

// A candidate that is blank after trimming is passed over and the search goes on, so an `apiKey`
// of two spaces does not hide a key in the environment. Trimming serves the test only: the key
// returned keeps its surrounding spaces.
std::optional<std::pair<std::string, std::string>> find_cli_api_key(const Json& cli_settings) {
  if (cli_settings.is_object()) {
    auto key = cli_settings.find("apiKey");
    // The order of the tests matters: get_ref needs a value already known to be a string.
    bool stored = key != cli_settings.end() && key->is_string() &&
                  !trim_unicode_white_space(key->get_ref<const std::string&>()).empty();
    if (stored)
      return std::pair{key->get<std::string>(), std::string("settings")};
  }
  for (const char* name : kKeyVars) {
    const char* value = std::getenv(name);
    // getenv gives null for an unset variable, so that test comes first.
    if (value && is_valid_utf8(value) && !trim_unicode_white_space(value).empty())
      return std::pair{std::string(value), std::string("env")};
  }
  // A separate loop, so both names are tried in the environment before a start-up file counts:
  // ANTHROPIC_AUTH_TOKEN in the environment wins over ANTHROPIC_API_KEY in a file.
  for (const char* name : kKeyVars) {
    if (auto found = find_var_in_shell_config(name)) return std::pair{found->first, "shell_config:" + found->second};
  }
  return std::nullopt;
}

// The key "sk-12345" gives "...2345". An empty key equals its own tail, so it gives "***" as well.
std::string api_key_hint(std::string_view key) {
  std::string_view last = utf8_last_chars(key, 4);
  // Counted in characters: a key of four multi-byte characters would otherwise show whole.
  if (last.size() == key.size()) return "***";
  return "..." + std::string(last);
}

// A failed start, an expired deadline and a non-zero exit all give the same default ClaudeLogin,
// so callers cannot tell "logged out" from "could not ask".
Task<ClaudeLogin> claude_auth_status_of(std::string program) {
  ChildSpec spec;
  spec.program = std::move(program);
  spec.args = {"auth", "status"};
  EnvMap env = current_environment();
  env["PATH"] = augmented_path();
  spec.env = std::move(env);
  spec.stderr_mode = OutputMode::Null;
  auto ex = co_await asio::this_coro::executor;
  auto spawned = spawn_child(ex, spec);
  if (!spawned) co_return ClaudeLogin{};
  // Shared because the deadline takes the child too, while this coroutine goes on reading from it
  // and waiting for it.
  auto child = std::make_shared<ChildProcess>(std::move(*spawned.child));
  auto out = child->take_stdout();
  // The deadline kills the probe's process group, which ends its output and so the reading below.
  KillDeadline deadline(ex, child, scaled(kAuthProbeLimit), "auth status limit");
  std::string text;
  if (out) {
    // Output is drained before the wait; a child blocked on a full pipe would otherwise not reach
    // its exit.
    for (;;) {
      auto chunk = co_await out->read_some();
      if (!chunk) break;
      text += *chunk;
    }
  }
  auto status = co_await child->wait();
  // Stopped only after the wait, so the limit also covers a child that closes its output but keeps
  // running.
  deadline.stop();
  if (deadline.expired() || !status.success()) co_return ClaudeLogin{};
  ClaudeLogin login;
  // The exit status alone decides the login. Output that is no JSON, or has no e-mail, only leaves
  // the account unset.
  login.logged_in = true;
  auto parsed = parse_json(lossy_utf8(text));
  if (parsed && parsed->is_object()) {
    auto email = parsed->find("email");
    if (email != parsed->end() && email->is_string()) login.account = email->get<std::string>();
  }
  co_return login;
}

Task<ClaudeLogin> claude_auth_status() {
  std::string program = resolve_claude_binary();
  // A bare "claude" is a name still to be looked up; when the lookup finds nothing, no process is
  // started.
  if (program == "claude" && !which_binary("claude")) co_return ClaudeLogin{};
  auto login = co_await claude_auth_status_of(std::move(program));
  co_return login;
}

namespace cmd {

Task<Status> set_cli_api_key(std::string key) {
  LOG_DEBUG(kLog, "[onboarding] set_cli_api_key");
  std::string trimmed(trim_unicode_white_space(key));
  // Tested after trimming, so a key of spaces is refused before the configuration is touched, and
  // " abc " is stored as "abc".
  if (trimmed.empty()) co_return Err{"API key cannot be empty"};
  auto applied = apply_cli_config_patch(Json{{"apiKey", trimmed}});
  if (!applied) co_return applied.err();
  co_return Status{};
}

Task<Status> remove_cli_api_key() {
  LOG_DEBUG(kLog, "[onboarding] remove_cli_api_key");
  auto applied = apply_cli_config_patch(Json{{"apiKey", nullptr}});
  if (!applied) co_return applied.err();
  co_return Status{};
}

Task<OJson> check_auth_status() {
  LOG_DEBUG(kLog, "[onboarding] check_auth_status");
  UserSettings settings = get_user_settings();
  bool app_key = settings.anthropic_api_key && !settings.anthropic_api_key->empty();
  auto cli_key = find_cli_api_key(load_cli_config());
  auto login = co_await claude_auth_status();
  bool has_api_key = app_key || cli_key.has_value();
  LOG_DEBUG(kLog, "[onboarding] auth check result: has_oauth={}, has_api_key={} (app={}, cli={}), account={}",
            login.logged_in, has_api_key, app_key, cli_key ? fmt::format("Some(\"{}\")", cli_key->second) : "None",
            login.account ? fmt::format("Some(\"{}\")", *login.account) : "None");
  OJson out = OJson::object();
  out["has_oauth"] = login.logged_in;
  out["has_api_key"] = has_api_key;
  // The field is left out, not set to null, when the account is unknown.
  if (login.account) out["oauth_account"] = *login.account;
  co_return out;
}

Task<OJson> get_auth_overview() {
  LOG_DEBUG(kLog, "[onboarding] get_auth_overview");
  UserSettings settings = get_user_settings();
  auto login = co_await claude_auth_status();
  auto cli_key = find_cli_api_key(load_cli_config());
  OJson out = OJson::object();
  out["auth_mode"] = settings.auth_mode;
  out["cli_login_available"] = login.logged_in;
  if (login.account) out["cli_login_account"] = *login.account;
  out["cli_has_api_key"] = cli_key.has_value();
  if (cli_key) {
    out["cli_api_key_hint"] = api_key_hint(cli_key->first);
    out["cli_api_key_source"] = cli_key->second;
  }
  bool app_credentials = false;
  if (const auto& id = settings.active_platform_id) {
    app_credentials = *id == "bedrock";
    std::optional<std::string> name;
    for (const auto& credential : settings.platform_credentials) {
      // The loop has no early exit because it gathers two things: a non-empty key in any matching
      // entry sets the flag, while the name comes from the first matching entry alone. If the
      // first is unnamed and the second is "Work" with a key, the flag is true and the name falls
      // back to provider_display_name.
      if (credential.platform_id != *id) continue;
      if (credential.api_key && !credential.api_key->empty()) app_credentials = true;
      if (!name) name = credential.name.value_or("");
    }
    out["app_has_credentials"] = app_credentials;
    out["app_platform_id"] = *id;
    out["app_platform_name"] = name && !name->empty() ? *name : provider_display_name(*id);
  } else {
    out["app_has_credentials"] = false;
  }
  LOG_DEBUG(kLog, "[onboarding] auth overview: mode={}, cli_login={}, cli_key={} (source={}), app_cred={}",
            settings.auth_mode, login.logged_in, cli_key.has_value(), cli_key ? cli_key->second : "none",
            app_credentials);
  co_return out;
}

}  // namespace cmd

namespace {

Task<Result<Json>> check_auth_status_method(const WsParams&, WebAppState&) {
  auto status = co_await cmd::check_auth_status();
  co_return browser_value(status);
}

Task<Result<Json>> get_auth_overview_method(const WsParams&, WebAppState&) {
  auto overview = co_await cmd::get_auth_overview();
  co_return browser_value(overview);
}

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

}  // namespace

std::span<const CommandSpec> onboarding_commands() {
  // Static because the returned span only points at the table, which must outlive the call.
  static const CommandSpec table[] = {
      task_command<ApiKeyArgs>("set_cli_api_key", set_cli_api_key_command, set_cli_api_key_method),
      task_command("remove_cli_api_key", remove_cli_api_key_command, remove_cli_api_key_method),
      task_command("check_auth_status", check_auth_status_command, check_auth_status_method),
      task_command("get_auth_overview", get_auth_overview_command, get_auth_overview_method),
  };
  return table;
}

}  // namespace qd
