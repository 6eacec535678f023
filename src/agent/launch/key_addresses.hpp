#pragma once
// The stored keys of one start, checked against every address the agent about to start will read
// (storage/boundary/stored_key_addresses.hpp): its environment as this program hands it over, the
// `env` blocks of the Claude tool's user, project and local settings, and the model providers of the
// Codex tool's user and project configuration. A key whose address moved is left out, so the agent
// starts without it (on its own sign-in, or none) and the chat tells why.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/launch/credentials.hpp"
#include "agent/process/child_process.hpp"
#include "storage/settings.hpp"
#include "util/json.hpp"

namespace qd {

// What the agent reads of addresses besides its environment, each with the file it comes from.
struct AgentAddressFiles {
  std::vector<std::pair<std::string, Json>> claude_env;       // a settings file and its `env` object
  std::vector<std::pair<std::string, Json>> codex_providers;  // a config.toml and its `model_providers`
};

// The files of `agent` ("claude" or "codex") for a start in `cwd`, the folder's own layers only when
// `with_folder_layers` (an untrusted folder's configuration is left out of the start); a file missing or
// unreadable adds nothing (the agent reads nothing there either).
AgentAddressFiles read_agent_address_files(std::string_view agent, const std::filesystem::path& cwd,
                                           bool with_folder_layers = true);

// Leaves out of `auth` and `codex_provider` each stored key the agent would send elsewhere than stored,
// logs why, and returns the notices for the chat. `environment` is this program's own.
std::vector<std::string> withhold_moved_keys(std::string_view agent, AuthEnv& auth,
                                             std::optional<CodexProviderCredential>& codex_provider,
                                             const AgentAddressFiles& files, const EnvMap& environment);

}  // namespace qd
