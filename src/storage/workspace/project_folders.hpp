#pragma once
// The folders the user opened as projects. A folder becomes one of the file guard's roots only when it
// is a real project folder: never the file system's root, a folder above the home, a system tree
// (/etc, /usr, /var/lib, ...), a shared folder itself (/tmp, /opt, ...), the program's own data folder,
// or a folder owned by another account. The home itself, folders directly under "/" (/app, /workspace)
// and paths through hidden folders may be projects. A folder opened on the start
// screen, or restored as a remembered project, is a root from then on, before its first run; the list
// is kept in "opened-projects.json" in the data folder, newest last, so it outlives a restart.
#include <filesystem>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qd {

// At most this many opened folders are remembered; the oldest goes first.
inline constexpr size_t kOpenedProjectsLimit = 200;

// Whether a canonical folder may be a project folder (and so a root): see above.
bool is_project_folder(const std::filesystem::path& canonical);

// Records `path` as opened: it must be an existing folder that `is_project_folder` accepts, and is
// stored in its canonical form. Fails with "Path does not exist: {}", "Path is not a directory: {}" or
// "Not a project folder: {}" (the path as sent), or the store's write error.
Status open_project_folder(std::string_view path);

// The opened folders (canonical), oldest first; empty when the file is missing or unreadable.
std::vector<std::filesystem::path> opened_project_folders();

}  // namespace qd
