#pragma once
// Where the agent executables are: the search path every agent process gets (the inherited PATH plus
// the folders where users keep their command-line tools and the login shell's PATH), and the two
// resolvers for the Claude CLI and the bundled Codex-protocol CLI `vq`, cached in agent/launch/path_cache.
// All of these block the calling thread (file-system checks, the one-time login-shell probe).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd {

// Brackets the PATH that the login shell prints, so greetings of its start-up files are ignored.
inline constexpr std::string_view kLoginShellPathDelimiter = "__QRLB_PATH_DELIM__";

// The search path given to agent processes, entries joined by ":". Never fails; never holds an empty
// entry (which a program's own lookups would read as the current folder).
std::string augmented_path();

// The pure part of `augmented_path`, with its three inputs given: the home folder, the inherited PATH
// (none = unset) and the login shell's PATH (none = unknown).
std::string build_augmented_path(const std::optional<std::filesystem::path>& home,
                                 const std::optional<std::string>& process_path,
                                 const std::optional<std::string>& login_shell_path);

// The node version an nvm alias names (following aliases of aliases up to `depth` files), if any.
std::optional<std::string> resolve_nvm_alias(const std::filesystem::path& home, std::string_view alias, int depth);

// The login shell's PATH, asked once per process (a failure is remembered too).
std::optional<std::string> cached_login_shell_path();
// The probe itself, uncached: runs $SHELL as a login shell, waits at most 4 s (time-scaled), kills it
// and its process group when it does not finish.
std::optional<std::string> query_login_shell_path();

// The first executable regular file called `name` on the augmented path.
std::optional<std::string> which_binary(std::string_view name);

// The Claude CLI to start: the settings' `claude_path`, a known install location, a PATH hit, or the
// bare name "claude". Cached until `invalidate_claude_path_cache`.
std::string resolve_claude_binary();
// The Codex-protocol CLI to start: the settings' `agent_binary_path`, `vq` beside this executable, `vq`
// on the augmented path, the Codex CLI `codex` there, or the bare name "vq". Cached until
// `invalidate_codex_path_cache`.
std::string resolve_agent_binary();

// The fixed places the two resolvers take a program from before any search: the Claude CLI's install
// locations (~/.claude/bin/claude first) and `vq` beside this executable. Each is taken only when it is
// an executable regular file; a browser may not write any of them.
std::vector<std::filesystem::path> agent_program_candidates();

// Gives a Codex-protocol process's environment the Codex home this program reads (`codex_home_dir`) as
// CODEX_HOME, so the CLI keeps its sessions, login and configuration where the program looks for them.
// The home is created (owner-only) when missing, since the CLI refuses a CODEX_HOME that does not
// exist; without a usable home the variable is left as it was.
void set_codex_home(std::map<std::string, std::string>& env);

}  // namespace qd
