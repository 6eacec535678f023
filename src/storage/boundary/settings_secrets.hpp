#pragma once
// The secrets of the settings as a browser sees them, and the way a browser's patch refers back to them.
// The desktop window shows the settings as stored; a browser (possibly on another machine, or a page
// left open in a shared one) never receives a key in the clear: it sees a fixed mask followed by the
// last four characters, and when it sends such a mask back the stored secret stays exactly as it was.
#include <string>
#include <string_view>

#include "storage/boundary/secret_masks.hpp"
#include "storage/settings.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// The user settings a browser may see: the Anthropic key, each provider's key and secret extra
// variables, and the Codex provider's key masked; the access token left out; the user and password of
// every address (a Base URL, a proxy variable, a service's address) masked.
UserSettings mask_user_settings_secrets(UserSettings settings);
// Reads a browser's patch against the stored settings: an address sent back as it was shown, its user
// and password masked, takes the stored value, and one changed around its mask is refused
// (`stored_url_for_mask`, storage/boundary/url_credentials.hpp); a masked `anthropic_api_key` is dropped from the
// patch (the stored key stays), and in `platform_credentials` a masked `api_key` or extra variable takes
// the stored value of the provider with the same `platform_id`; a masked `api_key` of `codex_provider`
// takes the stored Codex provider's key. A mask that stands for no stored value (the provider or its
// value is gone) fails with "Invalid platform_credentials: ..." or "Invalid codex_provider: ...", never
// storing the mask as a key. A patch that changes a program path (`claude_path`, `agent_binary_path`, a
// remote host's `remote_claude_path`) is refused whole: a signed-in browser must not choose what this
// computer runs (a host's `key_path` is a file SSH reads and never sends, a browser's to set). So is one
// that adds or changes a provider's extra variable that a browser may not set with its value
// (`browser_may_set_variable_to`, storage/boundary/browser_variables.hpp), or the Codex provider's `env_key` naming
// a variable outside the providers' own,
// and one that moves a stored key to another address (`check_browser_settings_addresses`,
// storage/boundary/secret_addresses.hpp).
// Before all that, a key that is no setting fails with "{key} is not a setting", and one that no patch
// changes (`web_server_*`, `mcp_registry_url`, `updated_at`, ...) sent with another
// value than the one shown fails with "{key} cannot be changed from a browser; change it in the desktop app".
Status unmask_user_settings_patch(Json& patch, const UserSettings& stored);
// The same two refusals for a browser's agent settings patch (`agent`, `max_turns`, `betas`, ...).
Status check_browser_agent_settings_patch(const Json& patch, const AgentSettings& stored);
// The stored address a browser's address with its user and password masked stands for when it asks to
// test a provider: the settings' or a stored provider's Base URL shown so. None, or two different ones,
// fail with "The masked address matches no stored address; enter the address again".
Result<std::string> stored_address_for_mask(std::string_view masked, const UserSettings& stored);

}  // namespace qd
