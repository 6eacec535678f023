#include "storage/boundary/project_folders.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/boundary/file_guard.hpp"
#include "storage/dirs.hpp"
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

bool is_shared_folder(const fs::path& canonical) {
  return std::any_of(kSharedFolders.begin(), kSharedFolders.end(),
                     [&](std::string_view shared) { return canonical == fs::path(shared); });
}

// A home folder as the database names it, canonical, when it exists and is not "/".
std::optional<fs::path> existing_home(const char* dir) {
  if (!dir || !*dir) return std::nullopt;
  std::error_code ec;
  auto home = fs::canonical(fs::path(dir), ec);
  if (ec || home == home.root_path() || !fs::is_directory(home, ec)) return std::nullopt;
  return home;
}

std::vector<AccountHome> read_account_homes() {
  // The enumeration's position is the process's own: one reader at a time.
  static std::mutex enumeration;
  std::lock_guard lock(enumeration);
  std::vector<AccountHome> accounts;
  ::setpwent();
  while (const struct passwd* pw = ::getpwent())
    if (auto home = existing_home(pw->pw_dir)) accounts.push_back({static_cast<uint32_t>(pw->pw_uid), std::move(*home)});
  ::endpwent();
  return accounts;
}

std::optional<fs::path> home_of_account(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return existing_home(found->pw_dir);
}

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

std::vector<AccountHome> account_homes() {
  static std::mutex lock;
  static std::vector<AccountHome> cached;
  static std::optional<std::chrono::steady_clock::time_point> read_at;
  std::lock_guard guard(lock);
  const auto now = std::chrono::steady_clock::now();
  if (!read_at || now - *read_at > std::chrono::seconds(10)) {
    cached = read_account_homes();
    read_at = now;
  }
  return cached;
}

bool in_other_account_home(const fs::path& canonical, const std::vector<AccountHome>& accounts) {
  const uid_t me = ::geteuid();
  if (accounts.empty()) {
    struct stat st {};
    if (::stat(canonical.c_str(), &st) == 0) return st.st_uid != me;
    return errno != ENOENT;
  }
  std::vector<fs::path> ours;
  if (auto home = home_dir()) ours.push_back(canonicalize_best_effort(*home));
  for (const auto& account : accounts)
    if (account.uid == me) ours.push_back(account.home);
  const auto holds = [&](const fs::path& home) {
    if (is_shared_folder(home)) return false;
    for (const auto& own : ours)
      if (path_within(own, home)) return false;  // our own home, or a folder holding it
    return path_within(canonical, home);
  };
  for (const auto& account : accounts)
    if (account.uid != me && holds(account.home)) return true;
  // A home is its account's: the owners of the path and of the folders above it name the homes a
  // directory service that lists no one would leave out.
  std::set<uid_t> asked;
  for (fs::path folder = canonical;; folder = folder.parent_path()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
      if (errno != ENOENT) return true;  // an owner that cannot be read is no one we know
    } else if (st.st_uid != me && asked.insert(st.st_uid).second) {
      auto home = home_of_account(st.st_uid);
      if (home && holds(*home)) return true;
    }
    if (folder == folder.root_path() || folder.empty()) return false;
  }
}

bool is_project_folder(const fs::path& canonical, FileAsker asker) {
  if (!canonical.is_absolute() || canonical == canonical.root_path()) return false;
  for (auto tree : kSystemTrees)
    if (path_within(canonical, fs::path(tree))) return false;
  if (is_shared_folder(canonical)) return false;
  if (auto home = home_dir()) {
    const fs::path h = canonicalize_best_effort(*home);
    if (path_within(h, canonical) && h != canonical) return false;  // a folder above the home
  }
  if (path_within(canonical, canonicalize_best_effort(data_dir()))) return false;  // the program's own records
  // The window's user opens whatever the account reaches: a container's checkout owned by the user
  // outside it, a web root edited through its group, a mount. A browser is kept out of the home's hidden
  // folders and of other people's homes, whatever the permissions of a program run as root allow.
  if (asker == FileAsker::Window) return true;
  if (browser_reach_refusal(canonical, canonical.string())) return false;
  return !in_other_account_home(canonical, account_homes());
}

Status open_project_folder(std::string_view path, FileAsker asker) {
  std::error_code ec;
  const fs::path folder{std::string(path)};
  auto status = fs::status(folder, ec);
  if (ec || !fs::exists(status)) return errf("Path does not exist: {}", path);
  if (!fs::is_directory(status)) return errf("Path is not a directory: {}", path);
  auto canonical = fs::canonical(folder, ec);
  if (ec || !is_project_folder(canonical, asker)) {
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
