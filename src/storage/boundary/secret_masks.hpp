#pragma once
// How a secret looks to a signed-in browser, and which values are secrets: the one mask of the settings'
// keys and of the agents' own configuration files, and the names that say a value is a secret.
#include <cstddef>
#include <string>
#include <string_view>

namespace qd {

// Begins every masked value; no real key begins with it.
inline constexpr std::string_view kSecretMask = "********";
// Secrets shorter than this are shown as the mask alone: four characters would give away too much.
inline constexpr size_t kMaskedTailMinLength = 12;

// kSecretMask, followed by the secret's last four characters when it has at least kMaskedTailMinLength.
std::string mask_secret(std::string_view secret);
// Whether a value from a browser is a mask standing for a stored secret rather than a new value.
bool is_masked_secret(std::string_view value);
// Whether a variable or a header carries a secret, by its name: one of the words of the name (split at
// "_" and "-", any letter case) is KEY, APIKEY, TOKEN, SECRET, PASSWORD, PASSWD, CREDENTIAL(S), AUTH,
// AUTHORIZATION or COOKIE. "AWS_SECRET_ACCESS_KEY", "Authorization" and "X-Api-Key" do;
// "API_TIMEOUT_MS" and "MAX_OUTPUT_TOKENS" do not.
bool is_secret_env_name(std::string_view name);

}  // namespace qd
