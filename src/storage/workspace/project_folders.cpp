#include "storage/workspace/project_folders.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "storage/dirs.hpp"
#include "storage/workspace/file_guard.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::files";
constexpr const char* kFileName = "opened-projects.json";

// The trees that belong to the operating system, never to a project, with everything below them.
constexpr std::array<std::string_view, 24> kSystemTrees = {
    "/bin",     "/boot",    "/dev",      "/etc",       "/lib",       "/lib32",    "/lib64",       "/libx32",
    "/proc",    "/run",     "/sbin",     "/sys",       "/usr",       "/snap",     "/lost+found",  "/var/lib",
    "/var/log", "/var/run", "/var/lock", "/var/cache", "/var/spool", "/var/mail", "/var/backups", "/var/db"};
// Folders that hold projects of anyone (or mounts) but are none themselves; what lies below them may be.
constexpr std::array<std::string_view, 8> kSharedFolders = {"/home", "/tmp", "/var", "/var/tmp",
                                                            "/opt",  "/srv", "/mnt", "/media"};

std::mutex& change_lock() {
  static std::mutex m;
  return m;
}

fs::path store_path() { return data_dir() / kFileName; }

std::vector<fs::path> read_store() {
  auto text = read_file(store_path());
  if (!text) return {};
  auto value = parse_json(*text);
  if (!value || !value->is_array()) {
    LOG_WARN(kLog, "[files] {} is not a list of folders; ignoring it", store_path().string());
    return {};
  }
  std::vector<fs::path> folders;
  for (const auto& item : *value)
    if (item.is_string()) folders.emplace_back(item.get<std::string>());
  return folders;
}

Status write_store(const std::vector<fs::path>& folders) {
  Json list = Json::array();
  for (const auto& f : folders) list.push_back(f.string());
  if (auto st = ensure_dir(data_dir()); !st) return st;
  const fs::path target = store_path();
  auto failure = write_file_replacing(target, unique_tmp_path(target), dump_pretty(list), AtomicWriteOptions{});
  if (!failure) return {};
  return errf("Failed to write {}: {}", target.string(), failure->text);
}

}  // namespace

bool is_project_folder(const fs::path& canonical) {
  if (!canonical.is_absolute() || canonical == canonical.root_path()) return false;
  for (auto tree : kSystemTrees)
    if (path_within(canonical, fs::path(tree))) return false;
  for (auto shared : kSharedFolders)
    if (canonical == fs::path(shared)) return false;
  if (auto home = home_dir()) {
    const fs::path h = canonicalize_best_effort(*home);
    if (path_within(h, canonical) && h != canonical) return false;  // a folder above the home
  }
  if (path_within(canonical, canonicalize_best_effort(data_dir()))) return false;  // the program's own records
  if (in_home_key_folder(canonical)) return false;
  // Another account's folder (its home, its checkout in /tmp) is never ours to serve, whatever the
  // permissions allow. A folder that does not exist yet is judged by its place alone; one that cannot
  // be looked at (inside another account's private folder) is none.
  struct stat st {};
  if (::stat(canonical.c_str(), &st) == 0) return st.st_uid == ::geteuid();
  return errno == ENOENT;
}

Status open_project_folder(std::string_view path) {
  std::error_code ec;
  const fs::path folder{std::string(path)};
  auto status = fs::status(folder, ec);
  if (ec || !fs::exists(status)) return errf("Path does not exist: {}", path);
  if (!fs::is_directory(status)) return errf("Path is not a directory: {}", path);
  auto canonical = fs::canonical(folder, ec);
  if (ec || !is_project_folder(canonical)) {
    LOG_WARN(kLog, "[files] not a project folder: {}", path);
    return errf("Not a project folder: {}", path);
  }
  std::lock_guard lock(change_lock());
  auto folders = read_store();
  if (!folders.empty() && folders.back() == canonical) return {};
  std::erase(folders, canonical);
  folders.push_back(canonical);
  if (folders.size() > kOpenedProjectsLimit)
    folders.erase(folders.begin(), folders.begin() + static_cast<std::ptrdiff_t>(folders.size() - kOpenedProjectsLimit));
  LOG_DEBUG(kLog, "[files] project folder opened: {}", canonical.string());
  return write_store(folders);
}

std::vector<fs::path> opened_project_folders() { return read_store(); }

}  // namespace qd
