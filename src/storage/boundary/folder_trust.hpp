#pragma once
// A project's own agent configuration takes effect only in a folder the user trusted. Both CLIs ask a
// person before they trust a folder, but not when this program starts them (Claude in print mode, the
// Codex app server and exec), so the asking is done here, before the first session in a folder that
// ships configuration of its own: what that configuration would do, whether the CLI's own record
// already trusts the folder (looked up exactly as the CLI looks it up), and the answer stored where the
// CLI keeps its own (Claude's `.claude.json`, Codex's `config.toml`). A declined folder starts without
// its configuration: Claude with the user's settings only, Codex untrusted (it then reads no project
// layer).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// One thing a folder's configuration would do: `kind` a fixed word the pages translate ("hook",
// "mcp_server", "notify", "status_line", "helper", "plugin", "marketplace", "allow", "mode",
// "directory", "sandbox", "approval", "mcp_approval", "provider", "env"), `name` what the file calls
// it (a hook's event, a server's name, a setting's key), `detail` the command line, rule or address,
// `file` the configuration file that says so.
struct FolderConfigItem {
  std::string kind;
  std::string name;
  std::string detail;
  std::string file;
};

struct FolderConfigSummary {
  // The configuration files of the folder that exist, as the CLI would read them.
  std::vector<std::string> files;
  std::vector<FolderConfigItem> programs;
  std::vector<FolderConfigItem> permissions;
  std::vector<FolderConfigItem> addresses;
  std::vector<FolderConfigItem> environment;
};

enum class FolderTrustState {
  NoConfig,  // nothing of the folder's own to leave out: starts as it is
  Trusted,   // the CLI's record trusts it: starts with its configuration
  Declined,  // the user declined it: starts without its configuration, asks nothing
  Ask,       // the user is asked before a session starts; anything else starts without it
};

// Where the records live: Claude's `.claude.json`, Codex's `config.toml`, the home folder (whose trust
// Claude never records) and this program's note of the folders declined for Claude (the Claude CLI
// keeps no record of a "no").
struct TrustRecords {
  std::filesystem::path claude_json;
  std::filesystem::path codex_config;
  std::filesystem::path home;
  std::filesystem::path claude_declined;
};
// The records the CLIs started by this program read: `$CLAUDE_CONFIG_DIR/.claude.json` when that is
// set (the CLI inherits this program's environment), else `.claude.json` in the home folder; the Codex
// home this program gives the CLI as CODEX_HOME. Fails only without a home folder.
Result<TrustRecords> agent_trust_records();

struct FolderTrustCheck {
  FolderTrustState state = FolderTrustState::NoConfig;
  std::string agent;
  // The folder as the CLI sees it (real path).
  std::string folder;
  // The key a "trust" is stored under: the repository's root (the main checkout's for a linked
  // worktree) or the folder itself, as the CLI stores it when a person accepts its dialog.
  std::string record_key;
  // False where the CLI never records trust (Claude's home folder); the page then offers no "Trust".
  bool can_record = true;
  FolderConfigSummary summary;
};

// The configuration of `folder` that `agent` ("claude" or "codex") would read and what it would do.
// Claude: the folder's `.claude/settings.json` (not in the home folder, where it is the user's own)
// and `.claude/settings.local.json`, and a `.mcp.json` in the folder or any folder above it. Codex: the
// `.codex/config.toml` of each folder from the repository root down to the folder.
FolderConfigSummary summarize_folder_config(std::string_view agent, const std::filesystem::path& folder,
                                            const TrustRecords& records);

// Whether the CLI's own record trusts `folder`. Claude (`.claude.json` as parsed JSON): an entry
// `projects["<path>"].hasTrustDialogAccepted == true` for the folder or a folder above it up to the
// repository root (inclusive; outside a repository up to "/"), or for the main checkout of a linked
// worktree. Codex (`config.toml` as JSON): `projects."<path>".trust_level` of the folder, else of its
// repository root (the main checkout's for a linked worktree); "trusted" or "untrusted", none without.
bool claude_record_trusts(const Json& claude_json, const std::filesystem::path& folder);
std::optional<std::string> codex_record_trust(const Json& codex_config, const std::filesystem::path& folder);

// The rule, read afresh: no configuration, trusted in the CLI's record, declined, or to be asked.
FolderTrustCheck check_folder_trust(std::string_view agent, const std::filesystem::path& folder,
                                    const TrustRecords& records);
// Whether a start in this state leaves the folder's configuration out.
bool leaves_out_folder_config(FolderTrustState state);

// Stores the user's answer. Trust: Claude's `projects["<key>"].hasTrustDialogAccepted = true` (and the
// folder leaves this program's list of declined folders), Codex's `trust_level = "trusted"`. Decline:
// Claude's folder goes on that list, Codex's `trust_level = "untrusted"` (which the CLI keeps and
// honours). Each file is replaced atomically with every other byte kept. Refused where the CLI never
// records trust: "The home folder's trust is never recorded: start without its configuration, or
// open a project folder".
Status record_folder_trust(std::string_view agent, const std::filesystem::path& folder, bool trust,
                           const TrustRecords& records);

// `.claude.json`'s text with `projects["<key>"].hasTrustDialogAccepted` set to true, every other byte
// as it was (an empty text becomes a new object). Fails on text that is not a JSON object.
Result<std::string> with_claude_project_trust(std::string_view text, const std::string& key);

// {"agent", "folder", "canTrust", "files", "programs", "permissions", "addresses", "environment"}: what
// the page shows when it asks.
Json folder_trust_json(const FolderTrustCheck& check);

}  // namespace qd
