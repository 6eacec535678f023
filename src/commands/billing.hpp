#pragma once
// Expense records of the maker's own model provider: the base URL and API key come from the Codex tool's
// configuration and `auth.json`, and one GET of the provider's transactions endpoint answers.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/registry.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

inline constexpr std::string_view kBuiltInBillingBaseUrl = "https://api.tolvane.com/v1";

struct BillingRequest {
  std::string url;
  std::string api_key;  // never logged
};

// The request to make, from the tool's configuration (its JSON form: `model_provider`,
// `model_providers`), the environment and the text of `auth.json` (none when unreadable). The key goes
// only over https or to this machine.
Result<BillingRequest> billing_request(const Json& config, const std::function<std::optional<std::string>(const std::string&)>& env,
                                       const std::optional<std::string>& auth_text);
// The error text of a status outside 200-299.
std::optional<std::string> billing_status_error(long status);
// The reply's `items`, each with its seven fields in order.
Result<OJson> parse_billing_entries(std::string_view body);
// Blocking: the whole command, given the tool's configuration and its home folder (for auth.json).
Result<OJson> get_billing_entries(const Json& config, const std::optional<std::filesystem::path>& codex_home);

std::span<const CommandSpec> billing_commands();

}  // namespace qd
