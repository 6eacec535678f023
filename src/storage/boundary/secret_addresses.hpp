#pragma once
// Where a stored secret may go when a browser changes the address it is sent to. A secret goes only to
// the address it was stored with: a browser that changes the address gives the secret for the new
// address itself, or the change is refused; and it may not point an agent whose own sign-in would be
// sent there (the Claude tool's login, the Codex tool's `auth.json`, a cloud's credential chain, a key
// the agent takes from its environment) at an address of its choice. The desktop window's user sets
// any address as before. Every setting that decides where a request goes is such an address: base URLs,
// endpoint variables, proxies and the hosts that bypass them, and the certificates trusted. Every refusal
// reads "{where} would send a stored key to a new address; enter the key again for the new address",
// `where` naming the setting as the Connection page does ("The Base URL") or as the file writes it.
#include <string_view>

#include "storage/boundary/agent_file_secrets.hpp"
#include "storage/settings.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// The refusal, `where` naming the address ("The Base URL", "env.HTTPS_PROXY", ...).
Err new_address_needs_key(std::string_view where);

// A browser's user settings patch, as sent (masks not yet put back), against the stored settings.
// `anthropic_base_url` changes with a new key in clear beside it, a masked key that stands for a key
// stored with that address (put in the patch in its place), no key for a provider of the program's
// list that needs none at its own address, or the key emptied for the active provider the settings hold
// at that address (a keyless provider made active again); `codex_provider.base_url` changes with a new
// key in clear (without one the stored key, or the agent's own sign-in, would go there); a platform
// credential whose address changes (`base_url`, or an endpoint, proxy or certificate variable of
// `extra_env`, in any letter case) may not send back a secret masked, and one whose Bedrock or Vertex
// endpoint changes must give a secret in clear.
Status check_browser_settings_addresses(Json& patch, const UserSettings& stored);

// An agent's configuration as a browser would leave it (`after`, its secrets put back) against the file
// as it is (`before`). The Claude tool's `env`: an address variable (`ANTHROPIC_BASE_URL`, the Bedrock and
// Vertex endpoints, proxies and certificates) added or changed needs a new key in clear in the same `env`
// and no provider secret kept as stored. The Codex tool's configuration: `openai_base_url` and
// `chatgpt_base_url` (profiles included) are the CLI's own sign-in's addresses and stay the desktop's; a
// model provider whose `base_url` is new or changed, or that turns `requires_openai_auth` on, may not use
// the CLI's sign-in, a key from the environment (`env_key`, `env_http_headers`) or a secret kept as stored.
Status check_browser_agent_config_addresses(const Json& before, const Json& after, AgentConfigFile kind);
// The same for a patch of top-level keys (each set whole, or removed by null) of `current`.
Status check_browser_agent_config_patch_addresses(const Json& patch, const Json& current, AgentConfigFile kind);
// The same for a file's new text against its text now; text the agent cannot read sends nothing.
Status check_browser_agent_config_text_addresses(std::string_view text, std::string_view current, AgentConfigFile kind);

// The stored key that a browser's masked key stands for when it asks to test a provider: the key of a
// stored provider (or the single Anthropic key) with that mask and the same base URL (trailing slashes
// aside), so a stored key only ever goes to the address it was saved with. No such key, or two
// different ones, fail with "The masked API key matches no stored key for this address; enter the key
// again".
Result<std::string> stored_key_for_mask(std::string_view masked, std::string_view base_url, const UserSettings& stored);

}  // namespace qd
