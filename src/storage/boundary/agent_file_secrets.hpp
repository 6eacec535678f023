#pragma once
// The secrets the agents keep in their own configuration files, as a browser sees them: the same mask as
// the application's own keys (storage/boundary/secret_masks.hpp), and the same round trip: a mask sent back
// where the file holds a secret with that mask keeps the stored value. Secret are the values of
// variables and headers whose names say so (`is_secret_env_name`: ANTHROPIC_API_KEY,
// AWS_SECRET_ACCESS_KEY, Authorization, ...) in the Claude tool's `env`, its MCP servers' `env` and
// `headers`, and the Codex tool's providers' `http_headers` and bearer tokens, its MCP servers' `env`,
// `http_headers` and bearer tokens and `shell_environment_policy.set`, profiles included.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// How an agent reads one of its configuration files.
enum class AgentConfigFile { ClaudeJson, CodexToml };

// The kind of a file the agents read as configuration: a `.claude` folder's `settings.json` or
// `settings.local.json`, any `hooks.json`, `.mcp.json`, `.lsp.json`, `plugin.json` or
// `marketplace.json` (JSON), a `.codex` folder's or the Codex home's `config.toml` (TOML). None for others.
std::optional<AgentConfigFile> agent_config_file_kind(const std::filesystem::path& resolved);

// The document with every secret masked, and the user and password of every address in it
// (`mask_url_credentials`).
Json mask_agent_config_secrets(Json doc, AgentConfigFile kind);
// Puts back the stored value of every mask of `sent` (a whole document, or a patch of top-level keys)
// from `current` at the same place, and only there (an address with its user and password masked comes
// back only as it was shown, `stored_url_for_mask`): a mask anywhere else (under another key, in a list
// entry) stands for no stored value and fails with "The masked value of {place} matches no stored
// value; send the value itself"; one as a member name fails with "A masked value can only be saved
// where it was shown; send the value itself".
Status unmask_agent_config_secrets(Json& sent, const Json& current, AgentConfigFile kind);
// The file's text with every secret masked where it is written, and every address's user and password
// wherever the text writes one, the rest byte for byte. Fails with
// "{input} holds secrets that cannot be shown masked; open it in the desktop app" when a secret is
// written in a form this cannot find, and passes text it cannot parse unchanged (no agent reads a
// secret from it).
Result<std::string> mask_agent_config_text(std::string_view text, AgentConfigFile kind, std::string_view input);
// A browser's new text of the file against the current text: every mask becomes the stored value it
// stands for (the same mask at the same place of the current text), with the errors above; a mask
// written anywhere else in the text (a comment, inside a longer text) fails with "A masked value can
// only be saved where it was shown; send the value itself".
Result<std::string> unmask_agent_config_text(std::string_view text, std::string_view current, AgentConfigFile kind);

}  // namespace qd
