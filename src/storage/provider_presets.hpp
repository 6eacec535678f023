#pragma once
// The built-in Anthropic-compatible provider presets, looked up by platform id, and the migrations
// that bring provider credentials written by earlier versions up to date.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd {

struct UserSettings;

// One built-in provider: its endpoint, default models, extra environment and key variable.
struct PlatformPreset {
  std::optional<std::string> base_url;
  std::optional<std::vector<std::string>> models;
  std::optional<std::map<std::string, std::string>> extra_env;
  std::optional<std::string> auth_env_var;
  bool key_optional = false;  // usable without an API key (local proxies, bedrock)
};

// The preset of an id (exact, case-sensitive), or null for ids that are not built in.
const PlatformPreset* builtin_platform_preset(std::string_view platform_id);
// The same lookup as a copy the caller may change.
std::optional<PlatformPreset> platform_preset_defaults(std::string_view platform_id);
// Every built-in id, in table order.
std::vector<std::string_view> builtin_platform_ids();

// Runs the credential migrations on `user`; true when anything changed. With `log_changes` each change
// is logged at info level (a dry run to see whether a write is needed passes false).
bool migrate_user_settings(UserSettings& user, bool log_changes = true);

// The endpoint of the China-region "kimi" API, which older versions stored for "kimi".
std::string_view kimi_china_endpoint();

}  // namespace qd
