#pragma once
// The one check every path from the interface passes before a file of the user's projects or of the
// agents' folders is read or written. A request's working folder widens the allowed roots only when it
// is one the application already knows (a run's working folder, a configured working directory or a
// folder the user opened) and a real project folder (storage/boundary/project_folders.hpp), so a
// browser cannot name "/", a system folder or another account's home and read every file; the files
// holding the application's secrets are never served, whatever root contains them. The commands open
// what was checked through `open_guarded_folder`, never by the path again.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace qd {

// Who asks for a file. The desktop window's page is the local user's own hand: it is served every file
// of a project the user's account reaches, whoever owns the folder, a file with a second name and the
// home's hidden files alike. A signed-in browser may be elsewhere: it is kept out of another account's
// home, the home's hidden files beyond the agents' listed parts (`browser_reach_refusal`) and files
// with a second name (which may be one outside every root).
// Where it is left out, the browser's rules hold: only the window's own command bodies say otherwise.
enum class FileAsker { Window, Browser };

// The Codex tool's folder, or `.da-deva` (`.vq-code` when only that exists) in the home folder when
// CODEX_HOME names no usable folder; none without a home.
std::optional<std::filesystem::path> codex_folder_or_default();

// The canonical form when the path exists, else the canonical parent joined with the last component,
// else the path unchanged.
std::filesystem::path canonicalize_best_effort(const std::filesystem::path& path);

// Whether `path` is `root` or lies below it, compared component by component (/a/b holds /a/b/c, not
// /a/bc).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The last component is "AGENTS.md" or "CLAUDE.md", ASCII letters compared without case.
bool is_agent_memory_file_name(const std::filesystem::path& path);

// Whether a request's working folder (canonical) is a project folder the application knows: the
// working folder of a recorded run, or a configured working directory (user or agent) or a folder the
// user opened, or a folder inside one.
bool is_known_working_folder(const std::filesystem::path& canonical_cwd, FileAsker asker = FileAsker::Browser);

// The project folders the application knows (canonical, each once): the configured working directories,
// the folders the user opened and the recorded runs' working folders, each a project to `asker`.
std::vector<std::filesystem::path> known_project_folders(FileAsker asker = FileAsker::Browser);

// A path the guard let through: its absolute, link-free form and the root that let it through.
struct GuardedPath {
  std::filesystem::path resolved;
  std::filesystem::path root;
};

// Resolves `input` to an absolute, link-free path and lets it through when it lies inside the data
// folder, the agents' folders, a configured working directory, a known working folder `cwd`, or is an
// instruction file of the repository above `cwd`; the error text otherwise. Files holding secrets are
// refused even inside a root, and so, to a browser, are another account's home and whatever
// `browser_reach_refusal` keeps out.
Result<GuardedPath> guard_file_path(std::string_view input, const std::optional<std::string>& cwd,
                                    FileAsker asker = FileAsker::Browser);
// The same, the resolved path only. Checking a path is not opening it: what a link swapped in meanwhile
// would reach is kept out only by opening through `open_guarded_folder`.
Result<std::filesystem::path> validate_file_path(std::string_view input, const std::optional<std::string>& cwd,
                                                 FileAsker asker = FileAsker::Browser);

// The folder holding a guarded path, opened (O_PATH) from its root with no symbolic link followed on the
// way, so a folder swapped for a link after the check fails (ELOOP) instead of leading out of the root;
// with `create`, missing folders below the root are made (0777 before the umask). The OS error text
// otherwise ("Is a directory (os error 21)" for the root itself).
Result<Fd> open_guarded_folder(const GuardedPath& guarded, bool create);
// The guarded path's root, opened (O_PATH) from "/" the same way.
Result<Fd> open_guarded_root(const GuardedPath& guarded, bool create);

// Whether a folder may be listed or probed: inside an allowed root (without a request's working
// folder), a known run's working folder, the user's home folder, or a folder that may be a project
// (so the folder picker can reach one outside the home).
bool is_browsable_path(const std::filesystem::path& canonical, FileAsker asker = FileAsker::Browser);

// The homes whose hidden entries a browser is kept out of (canonical): the home folder, $HOME, and the
// home of this process's account in the password database (a program run as root with HOME elsewhere
// still has /root).
std::vector<std::filesystem::path> own_homes();

// A browser's reach in the homes and the agents' folders, an allow-list: in the agents' folders (the
// Claude tool's, the Codex tool's and the home's `.agents`) only the parts the interface's pages open
// (settings, instructions, commands, skills, agents, plugins, prompts, rules, plans, memory) and the
// folders leading to them; elsewhere in a home, no hidden file or folder (.netrc, .git-credentials,
// .config, .claude.json, ...). The data folder is the guard's own business. The refusal text (with the
// input path) when the canonical path is out of reach, none otherwise; nothing is logged.
std::optional<std::string> browser_reach_refusal(const std::filesystem::path& canonical, std::string_view input);

// The refusal text when the canonical path is another account's home or lies below one.
std::optional<std::string> other_account_home_refusal(const std::filesystem::path& canonical, std::string_view input);

// Whether the canonical path is one of the files that hold the application's or the agents' secrets
// (the data folder's settings and their temporary siblings, the agents' credential files).
bool holds_secrets(const std::filesystem::path& canonical);

}  // namespace qd
