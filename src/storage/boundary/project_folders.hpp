#pragma once
// The folders the user opened as projects. A folder becomes one of the file guard's roots only when it
// is a real project folder: never the file system's root, a folder above the home, a system tree
// (/etc, /usr, /var/lib, ...), a shared folder itself (/tmp, /opt, ...) or the program's own data
// folder; for a browser, neither a hidden folder of a home (beyond the agents' listed parts) nor
// another account's home or anything below it. The home itself, folders directly under "/" (/app,
// /workspace), paths through hidden folders outside a home's top level and folders another account
// owns outside its home (a checkout bind-mounted into a container where the program runs as root, a
// web root of a service account, an sshfs mount) may be projects. A folder opened on the start screen,
// or restored as a remembered project, is a root from then on, before its first run; the list is kept
// in "opened-projects.json" in the data folder, newest last, so it outlives a restart.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "storage/boundary/file_guard.hpp"
#include "util/result.hpp"

namespace qd {

// At most this many opened folders are remembered; the oldest goes first.
inline constexpr size_t kOpenedProjectsLimit = 200;

// Whether a canonical folder may be a project folder (and so a root) for `asker`: see above.
bool is_project_folder(const std::filesystem::path& canonical, FileAsker asker = FileAsker::Browser);

// Records `path` as opened: it must be an existing folder that `is_project_folder` accepts for `asker`,
// and is stored in its canonical form. Fails with "Path does not exist: {}", "Path is not a directory:
// {}" or "Not a project folder: {}" (the path as sent), or the store's write error.
Status open_project_folder(std::string_view path, FileAsker asker = FileAsker::Browser);

// An account of the password database with a home folder that exists (canonical); "/" is no one's home.
struct AccountHome {
  uint32_t uid = 0;
  std::filesystem::path home;
};
// The password database's accounts with their homes, read again at most every 10 seconds.
std::vector<AccountHome> account_homes();
// Whether the canonical path is another account's home or lies below one: a home of `accounts` or the
// home of the account owning the path or a folder above it (a directory service that lists no accounts
// still answers for one). A home that is our own (the home folder, or the database's home of this
// process's account), holds ours, or is a shared folder (/tmp, /srv, ...) is none. With no accounts at
// all nothing tells homes apart, and a folder counts as another's when another account owns it; one
// whose owner cannot be read counts as another's.
bool in_other_account_home(const std::filesystem::path& canonical, const std::vector<AccountHome>& accounts);

// The opened folders (canonical), oldest first; empty when the file is missing or unreadable.
std::vector<std::filesystem::path> opened_project_folders();

}  // namespace qd
