// The repository queries: `git` runs without a shell, on the repository it found for the folder and
// named explicitly from then on, reading a copy of the repository's configuration that names no
// program, under a time limit. Names travel NUL-separated and are shown as stored, from the folder the
// query was asked for.
#include "commands/git.hpp"

#include <stdlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "agent/process/captured_run.hpp"
#include "commands/command_table.hpp"
#include "storage/boundary/file_guard.hpp"
#include "storage/workspace/git_config_cache.hpp"
#include "storage/workspace/git_summary.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLog = "commands::git";

struct GitOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};
// The run's output, or why it did not start (or did not end in time). A located folder that is no
// work tree (a bare repository, a folder inside `.git`) and a repository a browser may not query are
// failed runs of their own kind.
struct GitRun {
  std::optional<GitOutput> output;
  SpawnError error;
  bool not_work_tree = false;
  bool refused = false;
};

// Settings that no repository may choose for these queries, set on every run's command line, where the
// user's own files cannot undo them either. A file-system monitor is a program the configuration names;
// the untracked cache and the optional locks would have a read-only query write to the repository; no
// query runs a hook or needs the network, so none may run one (a partial clone's missing object would
// otherwise be fetched with the remote, ssh command and credential helper its configuration names); a
// folder shaped like a bare repository is one only when named as such. Names are printed as stored.
const std::vector<std::string> kFixedSettings = {"-c", "core.fsmonitor=false",     "-c", "core.untrackedCache=false",
                                                 "-c", "core.hooksPath=/dev/null", "-c", "protocol.allow=never",
                                                 "-c", "safe.bareRepository=explicit", "-c", "core.quotePath=false"};
// Finds the repository of a folder the way git does (ownership checked, no implicit bare repository),
// and where the folder lies in its work tree. In a bare repository or inside `.git` it stops after the
// folders, at the top.
const std::vector<std::string> kLocateArgs = {"rev-parse",           "--is-bare-repository", "--is-inside-git-dir",
                                              "--path-format=absolute", "--git-dir",          "--git-common-dir",
                                              "--show-toplevel",     "--show-prefix"};
// Lists every setting with its scope and file, reading files only.
const std::vector<std::string> kConfigListArgs = {"config", "--list", "--show-scope", "--show-origin", "--includes",
                                                  "-z"};
// What an inherited environment would use to point git at another repository than the one found.
constexpr const char* kRepositoryVariables[] = {"GIT_DIR",         "GIT_WORK_TREE",         "GIT_COMMON_DIR",
                                                "GIT_INDEX_FILE",  "GIT_OBJECT_DIRECTORY",  "GIT_CONFIG",
                                                "GIT_NAMESPACE",   "GIT_IMPLICIT_WORK_TREE", "GIT_PREFIX",
                                                "GIT_GRAFT_FILE",  "GIT_SHALLOW_FILE",      "GIT_ALTERNATE_OBJECT_DIRECTORIES"};
// Submodules inside submodules are looked into this deep.
constexpr int kSubmoduleDepth = 8;
// Untracked files read for their lines in one summary.
constexpr size_t kUntrackedReads = 1000;

// The folder that stands in for the repository's common folder in the queries: the configuration
// snapshot as its `config`, every other entry a link to the real one. Removed with the query.
struct CommonFolderCopy {
  fs::path path;
  CommonFolderCopy() = default;
  CommonFolderCopy(CommonFolderCopy&& other) noexcept : path(std::exchange(other.path, {})) {}
  CommonFolderCopy& operator=(CommonFolderCopy&&) = delete;
  ~CommonFolderCopy() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The queries of one command in one folder. The repository is found once (`locate`); from then on git
// is told which folder is the repository and which its work tree, and reads, as the repository's own
// configuration, a snapshot with only the settings that name no program. Whatever the repository's
// files say by the time a later run starts (a configuration rewritten in between, new attributes
// naming a filter), the configuration git reads is the one checked: a filter driver exists only where
// the user's own files (system, global) define it, a repository's driver does not exist.
struct GitQuery {
  std::string cwd;
  FileAsker asker = FileAsker::Window;
  // For a submodule's query, the superproject's work tree, already let through: the submodule must
  // lie in it.
  fs::path superproject;
  EnvMap env;
  fs::path git_dir;
  fs::path common_dir;
  fs::path work_tree;
  // The folder asked about, from the work tree's top: "" or ending in "/".
  std::string prefix;
  // A browser's queries keep to the opened project's folder when the work tree reaches beyond it:
  // nothing outside it is listed or compared. Empty when they need not; `bound_pathspec` is its pathspec.
  fs::path bound;
  std::string bound_pathspec;
  std::vector<std::string> settings;  // kFixedSettings and the submodule diff format
  std::vector<std::string> skipped_filters;
  bool log_format = false;
  CommonFolderCopy common;
};

GitQuery git_query(std::string cwd, FileAsker asker) {
  GitQuery q;
  q.cwd = std::move(cwd);
  q.asker = asker;
  q.env = current_environment();
  for (const char* name : kRepositoryVariables) q.env.erase(name);
  q.env["GIT_TERMINAL_PROMPT"] = "0";
  q.env["GIT_OPTIONAL_LOCKS"] = "0";
  q.env["GIT_PAGER"] = "cat";
  q.env["GIT_NO_LAZY_FETCH"] = "1";
  q.settings = kFixedSettings;
  return q;
}

Task<GitRun> spawn_git(const GitQuery& q, std::vector<std::string> args) {
  GitRun run;
  std::error_code ec;
  if (!fs::is_directory(q.cwd, ec)) {
    run.error = {true, "No such file or directory (os error 2)"};
    co_return run;
  }
  ChildSpec spec;
  spec.program = "git";
  spec.args = q.settings;
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.cwd = q.cwd;
  spec.env = q.env;
  auto captured = co_await run_captured(std::move(spec), kGitLimit, "git limit");
  if (!captured.started()) {
    run.error = *captured.spawn_error;
    co_return run;
  }
  if (captured.timed_out) {
    run.error = {false, fmt::format("timed out after {} s", kGitLimit.count())};
    co_return run;
  }
  run.output = GitOutput{captured.status, lossy_utf8(captured.out), lossy_utf8(captured.err)};
  co_return run;
}

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

// A failed run as git's own failure, so that callers word it as before.
GitRun refused_run(std::string text) {
  GitRun run;
  run.output = GitOutput{ExitStatus{128, std::nullopt}, "", std::move(text)};
  run.refused = true;
  return run;
}

// What git says of a query that needs a work tree where there is none.
GitRun not_work_tree_run() {
  GitRun run;
  run.output = GitOutput{ExitStatus{128, std::nullopt}, "", "fatal: this operation must be run in a work tree\n"};
  run.not_work_tree = true;
  return run;
}

std::string read_small_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return {};
  char buf[4096];
  ssize_t n;
  do n = ::read(fd.fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Whether the repository a `.git` file names was made for this work tree by git: a linked worktree's
// folder in `<common>/worktrees/` whose `gitdir` names this `.git` file, or a submodule's repository
// whose `core.worktree` is this work tree.
bool names_work_tree_back(const GitQuery& q, const fs::path& dot_git, const std::vector<GitConfigEntry>& entries) {
  if (q.git_dir.parent_path() == q.common_dir / "worktrees") {
    const std::string named = trimmed(read_small_file(q.git_dir / "gitdir"));
    return !named.empty() && canonicalize_best_effort(named) == canonicalize_best_effort(dot_git);
  }
  if (q.git_dir != q.common_dir) return false;
  std::optional<std::string> worktree;
  for (const auto& e : entries)
    if (e.scope == "local" && e.key == "core.worktree" && e.value) worktree = *e.value;
  if (!worktree || worktree->empty()) return false;
  fs::path named(*worktree);
  if (named.is_relative()) named = q.git_dir / named;
  return canonicalize_best_effort(named.lexically_normal()) == q.work_tree;
}

// For a browser git runs only in a folder of an opened project, on the repository whose `.git` lies in
// the work tree's top folder (which may lie above the project: the queries then keep to the folder).
// A `.git` folder is its own repository; a `.git` file is followed when the repository it names lies in
// opened projects, or was made for this work tree (a linked worktree, a submodule). A folder written
// to look like a repository under another name, a configuration whose `core.worktree` leads elsewhere
// or a `.git` file naming another repository is the desktop app's to query.
std::optional<std::string> browser_refusal(const GitQuery& q, const std::vector<GitConfigEntry>& entries) {
  const fs::path cwd = canonicalize_best_effort(q.cwd);
  if (q.superproject.empty() ? !is_known_working_folder(cwd, FileAsker::Browser) : !path_within(q.work_tree, q.superproject))
    return fmt::format("{} is in no opened project; open it as a project first", q.cwd);
  const auto elsewhere = [&] {
    return fmt::format(
        "{}: its repository is not the .git of its own work tree, so a browser does not query it; open it in the "
        "desktop app",
        q.cwd);
  };
  if (!path_within(cwd, q.work_tree)) return elsewhere();
  const fs::path dot_git = q.work_tree / ".git";
  std::error_code ec;
  const auto status = fs::symlink_status(dot_git, ec);
  if (ec) return elsewhere();
  if (fs::is_directory(status)) {
    if (canonicalize_best_effort(dot_git) != q.git_dir || q.common_dir != q.git_dir) return elsewhere();
    return std::nullopt;
  }
  if (!fs::is_regular_file(status)) return elsewhere();
  if (is_known_working_folder(q.git_dir, FileAsker::Browser) && is_known_working_folder(q.common_dir, FileAsker::Browser))
    return std::nullopt;
  if (names_work_tree_back(q, dot_git, entries)) return std::nullopt;
  return fmt::format(
      "{}: its .git file names a repository outside the opened projects that does not name this folder back, so a "
      "browser does not follow it; keep the repository inside the project, or make the folder with `git worktree "
      "add`",
      q.cwd);
}

// The outermost folder from the one asked about up to the work tree's top that a browser reaches (an
// opened project, or a submodule of one): the queries keep to it when it is not the top.
void keep_to_project(GitQuery& q) {
  if (!q.superproject.empty() || is_known_working_folder(q.work_tree, FileAsker::Browser)) return;
  fs::path bound = canonicalize_best_effort(q.cwd);
  for (fs::path up = bound.parent_path(); path_within(up, q.work_tree) && up != q.work_tree; up = up.parent_path()) {
    if (is_known_working_folder(up, FileAsker::Browser)) bound = up;
    if (up == up.parent_path()) break;
  }
  q.bound = bound;
  q.bound_pathspec = fmt::format(":(top,literal){}", bound.lexically_relative(q.work_tree).generic_string());
}

// The copy of the common folder: the snapshot as `config`, links to everything else but the objects,
// which git is pointed at directly (their relative alternates are read from their real place).
Status make_common_folder(CommonFolderCopy& copy, const fs::path& common, const std::string& snapshot) {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  std::string pattern = (temp / "quillmoor-git-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return Err{os_error_text(errno)};
  copy.path = pattern;
  for (fs::directory_iterator it(common, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "config" || name == "config.worktree" || name == "objects") continue;
    fs::create_symlink(it->path(), copy.path / name, ec);
  }
  if (ec) return Err{ec.message()};
  fs::create_directory(copy.path / "objects", ec);
  Fd fd(::open((copy.path / "config").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.fd < 0) return Err{os_error_text(errno)};
  for (size_t done = 0; done < snapshot.size();) {
    const ssize_t n = ::write(fd.fd, snapshot.data() + done, snapshot.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{os_error_text(errno)};
    done += static_cast<size_t>(n);
  }
  return {};
}

std::string env_or_empty(const EnvMap& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// The repository's settings: those read before while their files are unchanged, else a new reading.
Task<std::optional<std::vector<GitConfigEntry>>> config_entries(const GitQuery& q) {
  std::string key = q.git_dir.string() + '\0' + q.common_dir.string();
  for (const auto& [name, value] : q.env)
    if (name.starts_with("GIT_CONFIG") || name == "HOME" || name == "XDG_CONFIG_HOME") key += '\0' + name + '=' + value;
  if (auto kept = cached_git_config(key)) co_return kept;
  const long long started = git_config_clock();
  std::vector<std::string> args = kConfigListArgs;
  auto listing = co_await spawn_git(q, std::move(args));
  if (!listing.output || !listing.output->status.success()) co_return std::nullopt;
  auto entries = parse_git_config_listing(listing.output->out);
  GitConfigLocations where{q.git_dir,
                           q.common_dir,
                           env_or_empty(q.env, "HOME"),
                           env_or_empty(q.env, "XDG_CONFIG_HOME"),
                           env_or_empty(q.env, "GIT_CONFIG_GLOBAL"),
                           env_or_empty(q.env, "GIT_CONFIG_SYSTEM"),
                           q.env.contains("GIT_CONFIG_NOSYSTEM")};
  keep_git_config(key, git_config_sources(where, entries), entries, started);
  co_return entries;
}

// Finds the repository, reads its configuration and checks it for a browser; the failed run when git
// refused the folder (none, another account's), found no work tree, or could not be run.
Task<std::optional<GitRun>> locate(GitQuery& q) {
  std::vector<std::string> locate_args = kLocateArgs;
  auto found = co_await spawn_git(q, std::move(locate_args));
  if (!found.output) co_return found;
  const std::string& out = found.output->out;
  if (out.starts_with("true\n") || out.starts_with("false\ntrue\n") ||
      found.output->err.find("cannot use bare repository") != std::string::npos)
    co_return not_work_tree_run();
  if (!found.output->status.success()) co_return found;
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < out.size();) {
    size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    lines.push_back(out.substr(pos, eol - pos));
    pos = eol + 1;
  }
  if (lines.size() < 5) co_return refused_run("git rev-parse printed no repository");
  q.git_dir = canonicalize_best_effort(lines[2]);
  q.common_dir = canonicalize_best_effort(lines[3]);
  q.work_tree = canonicalize_best_effort(lines[4]);
  q.prefix = lines.size() > 5 ? lines[5] : std::string();
  q.env["GIT_DIR"] = q.git_dir.string();
  q.env["GIT_WORK_TREE"] = q.work_tree.string();
  auto entries = co_await config_entries(q);
  if (!entries) co_return refused_run("git config could not read the repository's configuration");
  if (q.asker == FileAsker::Browser) {
    if (auto refusal = browser_refusal(q, *entries)) co_return refused_run(std::move(*refusal));
    keep_to_project(q);
  }
  if (auto made = make_common_folder(q.common, q.common_dir, repository_config_snapshot(*entries)); !made) {
    GitRun failed;
    failed.error = {false, made.error()};
    co_return failed;
  }
  q.env["GIT_COMMON_DIR"] = q.common.path.string();
  q.env["GIT_OBJECT_DIRECTORY"] = (q.common_dir / "objects").string();
  q.skipped_filters = repository_only_filters(*entries);
  // A submodule shown as a diff runs git in the submodule, under the submodule's own configuration:
  // its log is shown instead.
  const std::string format = submodule_diff_format(*entries);
  q.log_format = format == "log" || format == "diff";
  q.settings.insert(q.settings.end(), {"-c", q.log_format ? "diff.submodule=log" : "diff.submodule=short"});
  co_return std::nullopt;
}

// The failure's text in the words callers use: "Failed to run git <what>: ..." when git did not run,
// "git <what> failed: ..." with git's own words when it did.
Err run_failure(const GitRun& run, std::string_view what) {
  if (!run.output) return errf("Failed to run git {}: {}", what, run.error.text);
  return errf("git {} failed: {}", what, run.output->err);
}

bool not_a_repository(const GitRun& run) {
  return run.output && run.output->err.find("not a git repository") != std::string::npos;
}

// The pathspec that keeps a browser's query to its folder (a pathspec is read from the folder git runs
// in), after the arguments.
std::vector<std::string> kept_to_folder(const GitQuery& q, std::vector<std::string> args) {
  if (!q.bound.empty()) args.insert(args.end(), {"--", q.bound_pathspec});
  return args;
}

// Named, since g++ 12 cannot keep a braced list of literals alive across a co_await.
// A submodule's modified content is looked for by a query of its own (`dirty_submodules`): git asked
// for it would run git in the submodule, under the submodule's own configuration.
const std::vector<std::string> kStatusArgs = {"status", "--short", "--ignore-submodules=dirty"};
const std::vector<std::string> kStatusV2Args = {"status", "--porcelain=v2", "-z", "--branch", "--no-ahead-behind",
                                                "--ignore-submodules=dirty"};
const std::vector<std::string> kBranchArgs = {"branch", "--show-current"};
const std::vector<std::string> kShortHeadArgs = {"rev-parse", "--short", "HEAD"};
const std::vector<std::string> kNumstatArgs = {"diff",         "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty",
                                               "--no-relative", "--numstat",    "-z",            "HEAD"};

// A file named by the interface as a literal pathspec. For a browser it must lie in the folder asked
// about; none when it does not.
std::optional<std::string> file_pathspec(const GitQuery& q, const std::string& file) {
  if (!q.bound.empty()) {
    // Git reads a relative name from the folder it runs in, whose real path is the one compared; a full
    // name through the folder as asked is read from it too.
    fs::path path = fs::path(file).lexically_normal();
    const fs::path asked = fs::path(q.cwd).lexically_normal();
    if (path.is_absolute() && path_within(path, asked)) path = path.lexically_relative(asked);
    if (path.is_relative()) path = canonicalize_best_effort(q.cwd) / path;
    path = path.lexically_normal();
    if (!path_within(path, q.bound)) return std::nullopt;
    return fmt::format(":(top,literal){}", path.lexically_relative(q.work_tree).generic_string());
  }
  return fmt::format(":(literal){}", file);
}

std::vector<std::string> diff_args(const GitQuery& q, bool staged, const std::optional<std::string>& pathspec) {
  std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty"};
  if (staged) {
    args.push_back("--cached");
    if (pathspec) args.insert(args.end(), {"--", *pathspec});
  } else if (pathspec) {
    args.insert(args.end(), {"HEAD", "--", *pathspec});
  }
  return pathspec ? args : kept_to_folder(q, std::move(args));
}

// Whether the work tree may hold submodules: git writes `.gitmodules` for each it adds, and keeps
// their repositories in the common folder's `modules`.
bool may_hold_submodules(const GitQuery& q) {
  std::error_code ec;
  return fs::exists(q.work_tree / ".gitmodules", ec) || fs::exists(q.common_dir / "modules", ec);
}

// The submodules checked out in the work tree (gitlinks of the index with a `.git` of their own) whose
// content differs from their commit, each found by a query of its own: its own repository located and
// its own configuration read and left out as the superproject's is, and the submodules inside it.
// Paths are from the work tree's top.
Task<std::vector<DirtySubmodule>> dirty_submodules(const GitQuery& q, int depth);

Task<std::optional<DirtySubmodule>> submodule_state(const GitQuery& super, std::string path, int depth) {
  GitQuery q = git_query((super.work_tree / path).string(), super.asker);
  q.superproject = super.work_tree;
  std::error_code ec;
  if (!fs::exists(fs::path(q.cwd) / ".git", ec)) co_return std::nullopt;
  if (co_await locate(q)) co_return std::nullopt;
  if (q.work_tree != canonicalize_best_effort(q.cwd)) co_return std::nullopt;
  std::vector<std::string> status_args = kStatusV2Args;
  auto status = co_await spawn_git(q, std::move(status_args));
  if (!status.output || !status.output->status.success()) co_return std::nullopt;
  const auto listing = parse_git_status_v2(status.output->out);
  bool modified = false, untracked = false;
  for (const auto& e : listing.entries) (e.x == '?' ? untracked : modified) = true;
  if (!modified && depth < kSubmoduleDepth && may_hold_submodules(q)) {
    const auto inner_subs = co_await dirty_submodules(q, depth + 1);
    for (const auto& inner : inner_subs) {
      (inner.modified ? modified : untracked) = true;
      if (modified) break;
    }
  }
  if (!modified && !untracked) co_return std::nullopt;
  DirtySubmodule sub{std::move(path), listing.head, modified};
  co_return sub;
}

Task<std::vector<DirtySubmodule>> dirty_submodules(const GitQuery& q, int depth) {
  std::vector<DirtySubmodule> subs;
  if (!may_hold_submodules(q)) co_return subs;
  std::vector<std::string> args = {"ls-files", "--stage", "-z", "--full-name"};
  if (q.bound.empty()) args.insert(args.end(), {"--", ":/"});
  args = kept_to_folder(q, std::move(args));
  auto listing = co_await spawn_git(q, std::move(args));
  if (!listing.output || !listing.output->status.success()) co_return subs;
  std::string_view rest = listing.output->out;
  std::vector<std::string> paths;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t tab = entry.find('\t');
    if (!entry.starts_with("160000 ") || tab == std::string_view::npos) continue;
    paths.emplace_back(entry.substr(tab + 1));
  }
  for (auto& path : paths)
    if (auto sub = co_await submodule_state(q, std::move(path), depth)) subs.push_back(std::move(*sub));
  co_return subs;
}

// The submodules with their paths from the folder asked about, as the short status prints them.
std::vector<DirtySubmodule> from_folder(const GitQuery& q, std::vector<DirtySubmodule> subs) {
  for (auto& sub : subs) sub.path = path_from_folder(sub.path, q.prefix);
  return subs;
}

// The filter drivers the attributes give the listed files, of those the repository alone defines.
Task<std::vector<std::string>> filters_not_run(const GitQuery& q, const GitSummary& summary) {
  std::set<std::string> named;
  if (q.skipped_filters.empty() || summary.files.empty()) co_return std::vector<std::string>();
  std::vector<std::string> args = {"check-attr", "-z", "filter", "--"};
  for (size_t i = 0; i < summary.files.size() && i < 1000; ++i)
    args.push_back(path_from_folder(summary.files[i].path, q.prefix));
  auto run = co_await spawn_git(q, std::move(args));
  if (!run.output || !run.output->status.success()) co_return std::vector<std::string>();
  // path NUL attribute NUL value NUL, repeated.
  std::vector<std::string_view> fields;
  std::string_view rest = run.output->out;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  for (size_t i = 2; i < fields.size(); i += 3) {
    const std::string value(fields[i]);
    if (std::find(q.skipped_filters.begin(), q.skipped_filters.end(), value) != q.skipped_filters.end())
      named.insert(value);
  }
  co_return std::vector<std::string>(named.begin(), named.end());
}

// The untracked files (from the work tree's top) that pathspecs name: git's own listing, so that only
// files of the work tree that git takes for untracked, and does not ignore, are read.
Task<std::vector<std::string>> untracked_files(const GitQuery& q, std::vector<std::string> pathspecs) {
  std::vector<std::string> args = {"ls-files", "--others", "--exclude-standard", "-z", "--full-name", "--"};
  args.insert(args.end(), pathspecs.begin(), pathspecs.end());
  auto run = co_await spawn_git(q, std::move(args));
  std::vector<std::string> files;
  if (!run.output || !run.output->status.success()) co_return files;
  std::string_view rest = run.output->out;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    if (end > 0 && rest[end == std::string_view::npos ? rest.size() - 1 : end - 1] != '/')
      files.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  co_return files;
}

// New files count their lines, as a commit of them would; an untracked folder the lines of the files
// in it that git does not ignore.
Task<void> count_untracked_lines(const GitQuery& q, GitSummary& summary) {
  size_t read = 0;
  std::vector<std::string> folders;
  for (auto& f : summary.files) {
    if (f.status != "?") continue;
    if (f.path.ends_with('/')) {
      folders.push_back(fmt::format(":(top,literal){}", f.path));
      continue;
    }
    if (read++ >= kUntrackedReads) continue;
    if (auto content = read_untracked_file(q.work_tree / f.path)) {
      f.insertions = added_line_count(*content);
      summary.total_insertions += f.insertions;
    }
  }
  if (folders.empty()) co_return;
  const auto files = co_await untracked_files(q, std::move(folders));
  std::map<std::string, GitFileStat*, std::less<>> listed;
  for (auto& f : summary.files)
    if (f.status == "?" && f.path.ends_with('/')) listed[f.path] = &f;
  for (const auto& file : files) {
    // The listed folder the file lies in: the one of its parent folders that is listed.
    GitFileStat* folder = nullptr;
    for (size_t slash = file.find('/'); slash != std::string::npos && !folder; slash = file.find('/', slash + 1))
      if (auto it = listed.find(std::string_view(file).substr(0, slash + 1)); it != listed.end()) folder = it->second;
    if (!folder || read++ >= kUntrackedReads) continue;
    if (auto content = read_untracked_file(q.work_tree / file)) {
      const uint32_t lines = added_line_count(*content);
      folder->insertions += lines;
      summary.total_insertions += lines;
    }
  }
}

// The diff of untracked files against nothing: a file, or each file of an untracked folder.
std::string new_files_diff(const GitQuery& q, const std::vector<std::string>& files) {
  std::string diff;
  size_t read = 0;
  for (const auto& file : files) {
    if (read++ >= kUntrackedReads) break;
    if (auto content = read_untracked_file(q.work_tree / file)) diff += new_file_diff(file, *content);
  }
  return diff;
}

// The current branch from the head, without a process: none when the head is not the plain form
// (a detached head, another reference format), which git then reads.
std::optional<std::string> branch_of_head(const GitQuery& q) {
  const std::string head = read_small_file(q.git_dir / "HEAD");
  constexpr std::string_view kRef = "ref: refs/heads/";
  if (!head.starts_with(kRef) || !head.ends_with('\n')) return std::nullopt;
  std::string name = head.substr(kRef.size(), head.size() - kRef.size() - 1);
  if (name.empty() || name == ".invalid" || name.find('\n') != std::string::npos) return std::nullopt;
  return name;
}

}  // namespace

namespace cmd {

Task<Result<std::string>> get_git_status(std::string cwd, FileAsker asker) {
  LOG_DEBUG(kLog, "[git] get_git_status: cwd={}", cwd);
  GitQuery q = git_query(std::move(cwd), asker);
  if (auto failed = co_await locate(q)) co_return run_failure(*failed, "status");
  auto args = kept_to_folder(q, kStatusArgs);
  auto run = co_await spawn_git(q, std::move(args));
  if (!run.output || !run.output->status.success()) co_return run_failure(run, "status");
  auto subs = co_await dirty_submodules(q, 0);
  if (subs.empty()) co_return std::move(run.output->out);
  co_return with_dirty_submodules_status(run.output->out, from_folder(q, std::move(subs)));
}

Task<Result<std::string>> get_git_diff(std::string cwd, bool staged, std::optional<std::string> file, FileAsker asker) {
  LOG_DEBUG(kLog, "[git] get_git_diff: cwd={}, staged={}, file={}", cwd, staged, file.value_or(""));
  GitQuery q = git_query(std::move(cwd), asker);
  if (auto failed = co_await locate(q)) co_return run_failure(*failed, "diff");
  std::optional<std::string> pathspec;
  if (file) {
    pathspec = file_pathspec(q, *file);
    if (!pathspec)
      co_return errf("git diff failed: {} lies outside the opened project {}, which is all of the repository a browser "
                     "compares; open it in the desktop app",
                     *file, q.bound.string());
  }
  auto args = diff_args(q, staged, pathspec);
  auto run = co_await spawn_git(q, std::move(args));
  if (!run.output || !run.output->status.success()) co_return run_failure(run, "diff");
  std::string diff = std::move(run.output->out);
  // The index has no submodule content: only a comparison with the work tree shows it.
  if (staged) co_return diff;
  auto subs = co_await dirty_submodules(q, 0);
  if (file) {
    const std::string asked = fs::path(*file).lexically_normal().string();
    std::erase_if(subs, [&](const DirtySubmodule& s) {
      return path_from_folder(s.path, q.prefix) != asked && (q.work_tree / s.path).string() != asked;
    });
  }
  if (!subs.empty()) diff = with_dirty_submodules_diff(diff, subs, q.log_format);
  if (!diff.empty() || !file) co_return diff;
  // A file git does not track yet compares with nothing: all its lines are new; so do the files of an
  // untracked folder.
  std::vector<std::string> named = {*pathspec};
  const auto files = co_await untracked_files(q, std::move(named));
  co_return new_files_diff(q, files);
}

Task<Result<std::string>> get_git_branch(std::string cwd, FileAsker asker) {
  LOG_DEBUG(kLog, "[git] get_git_branch: cwd={}", cwd);
  GitQuery q = git_query(cwd, asker);
  if (auto failed = co_await locate(q)) {
    if (!failed->output) {
      if (failed->error.not_found) {
        LOG_DEBUG(kLog, "[git] get_git_branch: git not installed or no folder, cwd={}", cwd);
        co_return std::string();
      }
      LOG_WARN(kLog, "[git] get_git_branch I/O error: cwd={}, err={}", cwd, failed->error.text);
      co_return Err{failed->error.text};
    }
    if (failed->not_work_tree) {
      LOG_DEBUG(kLog, "[git] get_git_branch: not a work tree, cwd={}", cwd);
      co_return std::string();
    }
    const int code = failed->output->status.code.value_or(-1);
    std::string err = trimmed(failed->output->err);
    if (failed->refused || (code == 128 && not_a_repository(*failed))) {
      LOG_DEBUG(kLog, "[git] get_git_branch: not a git repo, cwd={}", cwd);
      co_return std::string();
    }
    LOG_WARN(kLog, "[git] get_git_branch: rev-parse error, cwd={}, code={}", cwd, code);
    co_return errf("git rev-parse failed (code {}): {}", code, err);
  }
  if (auto name = branch_of_head(q)) co_return std::move(*name);
  auto branch = co_await spawn_git(q, kBranchArgs);
  if (!branch.output) {
    LOG_WARN(kLog, "[git] get_git_branch: branch cmd I/O error: {}", branch.error.text);
    co_return Err{branch.error.text};
  }
  if (!branch.output->status.success()) {
    LOG_WARN(kLog, "[git] get_git_branch: branch cmd failed: code={}", branch.output->status.code_text());
    co_return errf("git branch failed: {}", trimmed(branch.output->err));
  }
  if (auto name = trimmed(branch.output->out); !name.empty()) co_return name;
  auto head = co_await spawn_git(q, kShortHeadArgs);
  std::string sha = head.output && head.output->status.success() ? trimmed(head.output->out) : std::string();
  LOG_DEBUG(kLog, "[git] get_git_branch: detached HEAD, sha={}, cwd={}", sha, cwd);
  co_return sha;
}

Task<Result<OJson>> get_git_summary(std::string cwd, FileAsker asker) {
  LOG_DEBUG(kLog, "[git] get_git_summary: cwd={}", cwd);
  GitQuery q = git_query(std::move(cwd), asker);
  if (auto failed = co_await locate(q)) {
    if (!failed->output) co_return run_failure(*failed, "rev-parse");
    GitSummary none;
    // Git's own reason, with its remedy where it gives one (another account's checkout: the
    // `safe.directory` line to add); a folder that is simply no repository, or no work tree, says
    // nothing.
    if (!not_a_repository(*failed) && !failed->not_work_tree) {
      std::string reason = trimmed(failed->output->err);
      if (reason.starts_with("fatal: ")) reason.erase(0, 7);
      none.error = std::move(reason);
    }
    co_return git_summary_to_json(none);
  }
  // The branch comes with the status.
  auto status_args = kept_to_folder(q, kStatusV2Args);
  auto status = co_await spawn_git(q, std::move(status_args));
  if (!status.output) co_return run_failure(status, "status");
  auto numstat_args = kept_to_folder(q, kNumstatArgs);
  auto numstat = co_await spawn_git(q, std::move(numstat_args));
  if (!numstat.output) co_return run_failure(numstat, "diff --numstat");
  auto listing = parse_git_status_v2(status.output->status.success() ? status.output->out : std::string());
  auto counts = parse_git_numstat_z(numstat.output->out);
  const auto subs = co_await dirty_submodules(q, 0);
  for (const auto& sub : subs) {
    if (!sub.modified) continue;
    if (std::none_of(counts.begin(), counts.end(), [&](const GitNumstatEntry& e) { return e.path == sub.path; })) {
      auto at = std::find_if(counts.begin(), counts.end(), [&](const GitNumstatEntry& e) { return e.path > sub.path; });
      counts.insert(at, {sub.path, 0, 0});
    }
    auto same = std::find_if(listing.entries.begin(), listing.entries.end(),
                             [&](const GitStatusEntry& e) { return e.path == sub.path && e.x != '?'; });
    if (same == listing.entries.end()) listing.entries.push_back({sub.path, ' ', 'm'});
    else if (same->y == ' ') same->y = 'm';
  }
  GitSummary summary = build_git_summary(std::move(listing.branch), counts, listing.entries);
  co_await count_untracked_lines(q, summary);
  summary.skipped_filters = co_await filters_not_run(q, summary);
  for (auto& f : summary.files) f.path = path_from_folder(f.path, q.prefix);
  co_return git_summary_to_json(summary);
}

}  // namespace cmd

namespace {

Task<Result<OJson>> awaited_text_reply(Task<Result<std::string>> call) {
  auto r = co_await std::move(call);
  if (!r) co_return r.err();
  co_return OJson(std::move(*r));
}

Task<Result<OJson>> get_git_status_cmd(AppState&, const CommandArgs& args) {
  auto a = read_args<GitCwdArgs>(args);
  if (!a) co_return a.err();
  co_return co_await awaited_text_reply(cmd::get_git_status(std::move(a->cwd), FileAsker::Window));
}

Task<Result<OJson>> get_git_diff_cmd(AppState&, const CommandArgs& args) {
  auto a = read_args<GitDiffArgs>(args);
  if (!a) co_return a.err();
  co_return co_await awaited_text_reply(cmd::get_git_diff(std::move(a->cwd), a->staged, std::move(a->file), FileAsker::Window));
}

Task<Result<OJson>> get_git_branch_cmd(AppState&, const CommandArgs& args) {
  auto a = read_args<GitCwdArgs>(args);
  if (!a) co_return a.err();
  co_return co_await awaited_text_reply(cmd::get_git_branch(std::move(a->cwd), FileAsker::Window));
}

Task<Result<OJson>> get_git_summary_cmd(AppState&, const CommandArgs& args) {
  auto a = read_args<GitCwdArgs>(args);
  if (!a) co_return a.err();
  co_return co_await cmd::get_git_summary(std::move(a->cwd), FileAsker::Window);
}

constexpr CommandSpec kCommands[] = {
    task_command<GitCwdArgs>("get_git_status", get_git_status_cmd, get_git_status_method),
    task_command<GitDiffArgs>("get_git_diff", get_git_diff_cmd, get_git_diff_method),
    task_command<GitCwdArgs>("get_git_branch", get_git_branch_cmd, get_git_branch_method),
    task_command<GitCwdArgs>("get_git_summary", get_git_summary_cmd, get_git_summary_method),
};

Task<Result<Json>> browser_text(Task<Result<std::string>> call) {
  auto r = co_await std::move(call);
  if (!r) co_return r.err();
  co_return Json(std::move(*r));
}

}  // namespace

std::span<const CommandSpec> git_commands() { return kCommands; }

Task<Result<Json>> get_git_status_method(const WsParams& params, WebAppState&) {
  auto a = read_args<GitCwdArgs>(params);
  if (!a) co_return a.err();
  co_return co_await browser_text(cmd::get_git_status(std::move(a->cwd), FileAsker::Browser));
}

Task<Result<Json>> get_git_diff_method(const WsParams& params, WebAppState&) {
  auto a = read_args<GitDiffArgs>(params);
  if (!a) co_return a.err();
  co_return co_await browser_text(cmd::get_git_diff(std::move(a->cwd), a->staged, std::move(a->file), FileAsker::Browser));
}

Task<Result<Json>> get_git_branch_method(const WsParams& params, WebAppState&) {
  auto a = read_args<GitCwdArgs>(params);
  if (!a) co_return a.err();
  co_return co_await browser_text(cmd::get_git_branch(std::move(a->cwd), FileAsker::Browser));
}

Task<Result<Json>> get_git_summary_method(const WsParams& params, WebAppState&) {
  auto a = read_args<GitCwdArgs>(params);
  if (!a) co_return a.err();
  auto summary = co_await cmd::get_git_summary(std::move(a->cwd), FileAsker::Browser);
  if (!summary) co_return summary.err();
  co_return browser_value(*summary);
}

}  // namespace qd
