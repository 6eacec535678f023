#pragma once
// How the Claude tool authenticates: storing and removing its own API key, and the two status replies of
// the onboarding and settings pages (whether it is logged in, where a key comes from, which platform the
// application itself uses). No reply and no log line ever carries a whole key.
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

// The first API key found for the Claude tool and where: the settings' `apiKey` ("settings"),
// ANTHROPIC_API_KEY then ANTHROPIC_AUTH_TOKEN in the environment ("env"), then in the shell start-up
// files ("shell_config:{path}").
std::optional<std::pair<std::string, std::string>> find_cli_api_key(const Json& cli_settings);
// What a reply may show of a key: "***" for four characters or fewer, else "..." and its last four.
std::string api_key_hint(std::string_view key);

// Whether `program auth status` says the tool is logged in (exit 0 within 10 seconds), with the account's
// e-mail when its output is a JSON object holding one.
struct ClaudeLogin {
  bool logged_in = false;
  std::optional<std::string> account;
};
Task<ClaudeLogin> claude_auth_status_of(std::string program);
// The same for the Claude tool this application runs; not logged in when there is none.
Task<ClaudeLogin> claude_auth_status();

namespace cmd {

Task<Status> set_cli_api_key(std::string key);
Task<Status> remove_cli_api_key();
// `AuthStatus`: {has_oauth, has_api_key, oauth_account?}
Task<OJson> check_auth_status();
// `AuthOverview`
Task<OJson> get_auth_overview();

}  // namespace cmd

// The commands' argument records.
struct ApiKeyArgs {
  std::string key;
  template <class V>
  void visit(V& v) {
    v.text("key", key);
  }
};

std::span<const CommandSpec> onboarding_commands();

}  // namespace qd
