// The repository queries: `git` runs without a shell, on the repository it found for the folder and
// named explicitly from then on, reading a copy of the repository's configuration that names no
// program, under a time limit.
#include "commands/git.hpp"

#include <stdlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

#include "agent/process/captured_run.hpp"
#include "commands/command_table.hpp"
#include "storage/boundary/file_guard.hpp"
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
// The run's output, or why it did not start (or did not end in time).
struct GitRun {
  std::optional<GitOutput> output;
  SpawnError error;
};

// Settings that no repository may choose for these queries, set on every run's command line, where the
// user's own files cannot undo them either. A file-system monitor is a program the configuration names;
// the untracked cache and the optional locks would have a read-only query write to the repository; no
// query runs a hook or needs the network, so none may run one (a partial clone's missing object would
// otherwise be fetched with the remote, ssh command and credential helper its configuration names); a
// folder shaped like a bare repository is one only when named as such.
const std::vector<std::string> kFixedSettings = {"-c", "core.fsmonitor=false",    "-c", "core.untrackedCache=false",
                                                 "-c", "core.hooksPath=/dev/null", "-c", "protocol.allow=never",
                                                 "-c", "safe.bareRepository=explicit"};
// Finds the repository of a folder the way git does (ownership checked, no implicit bare repository).
const std::vector<std::string> kLocateArgs = {"rev-parse",    "--path-format=absolute", "--git-dir",
                                              "--git-common-dir", "--show-toplevel"};
// Lists every setting with the file it came from, reading files only.
const std::vector<std::string> kConfigListArgs = {"config", "--list", "--show-scope", "--includes", "-z"};
// What an inherited environment would use to point git at another repository than the one found.
constexpr const char* kRepositoryVariables[] = {"GIT_DIR",         "GIT_WORK_TREE",         "GIT_COMMON_DIR",
                                                "GIT_INDEX_FILE",  "GIT_OBJECT_DIRECTORY",  "GIT_CONFIG",
                                                "GIT_NAMESPACE",   "GIT_IMPLICIT_WORK_TREE", "GIT_PREFIX",
                                                "GIT_GRAFT_FILE",  "GIT_SHALLOW_FILE",      "GIT_ALTERNATE_OBJECT_DIRECTORIES"};
// Submodules inside submodules are looked into this deep.
constexpr int kSubmoduleDepth = 8;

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
// configuration, the snapshot taken then with only the settings that name no program. Whatever the
// repository's files say by the time a later run starts (a configuration rewritten in between, new
// attributes naming a filter), the configuration git reads is the one checked: a filter driver exists
// only where the user's own files (system, global) define it, a repository's driver does not exist.
struct GitQuery {
  std::string cwd;
  FileAsker asker = FileAsker::Window;
  // For a submodule's query, the superproject's work tree, already let through: the submodule must
  // lie in it.
  fs::path superproject;
  EnvMap env;
  fs::path work_tree;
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
  return run;
}

// For a browser git runs only on the repository whose `.git` (a folder, or the file of a linked
// worktree or submodule, which a browser cannot write) lies in the work tree's top folder, and that
// folder lies in an opened project. A folder written to look like a repository under another name, a
// configuration whose `core.worktree` leads elsewhere, or a repository above the project is the desktop
// app's to query.
std::optional<std::string> browser_refusal(const GitQuery& q, const fs::path& git_dir, const fs::path& top) {
  const auto refusal = [&] {
    return fmt::format(
        "{} is not in a repository whose .git folder and work tree lie in an opened project; open it in the "
        "desktop app",
        q.cwd);
  };
  const fs::path dot_git = top / ".git";
  std::error_code ec;
  const auto status = fs::symlink_status(dot_git, ec);
  if (ec) return refusal();
  if (fs::is_directory(status)) {
    if (canonicalize_best_effort(dot_git) != git_dir) return refusal();
  } else if (!fs::is_regular_file(status)) {
    return refusal();
  }
  if (!path_within(canonicalize_best_effort(q.cwd), top)) return refusal();
  if (q.superproject.empty() ? !is_known_working_folder(top, FileAsker::Browser) : !path_within(top, q.superproject))
    return refusal();
  return std::nullopt;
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

// Finds the repository, checks it for a browser and reads its configuration; the failed run when git
// refused the folder (none, another account's, a bare repository) or could not be run.
Task<std::optional<GitRun>> locate(GitQuery& q) {
  auto found = co_await spawn_git(q, kLocateArgs);
  if (!found.output || !found.output->status.success()) co_return found;
  const auto lines = split_lines(found.output->out);
  if (lines.size() < 3) co_return refused_run("git rev-parse printed no repository");
  const fs::path git_dir = canonicalize_best_effort(std::string(lines[0]));
  const fs::path common = canonicalize_best_effort(std::string(lines[1]));
  q.work_tree = canonicalize_best_effort(std::string(lines[2]));
  if (q.asker == FileAsker::Browser)
    if (auto refusal = browser_refusal(q, git_dir, q.work_tree)) co_return refused_run(std::move(*refusal));
  q.env["GIT_DIR"] = git_dir.string();
  q.env["GIT_WORK_TREE"] = q.work_tree.string();
  auto listing = co_await spawn_git(q, kConfigListArgs);
  if (!listing.output || !listing.output->status.success()) co_return listing;
  const auto entries = parse_git_config_listing(listing.output->out);
  if (auto made = make_common_folder(q.common, common, repository_config_snapshot(entries)); !made) {
    GitRun failed;
    failed.error = {false, made.error()};
    co_return failed;
  }
  q.env["GIT_COMMON_DIR"] = q.common.path.string();
  q.env["GIT_OBJECT_DIRECTORY"] = (common / "objects").string();
  q.skipped_filters = repository_only_filters(entries);
  // A submodule shown as a diff runs git in the submodule, under the submodule's own configuration:
  // its log is shown instead.
  const std::string format = submodule_diff_format(entries);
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

// Named, since g++ 12 cannot keep a braced list of literals alive across a co_await.
// A submodule's modified content is looked for by a query of its own (`dirty_submodules`): git asked
// for it would run git in the submodule, under the submodule's own configuration.
const std::vector<std::string> kStatusArgs = {"status", "--short", "--ignore-submodules=dirty"};
const std::vector<std::string> kPorcelainArgs = {"status", "--porcelain", "--ignore-submodules=dirty"};
const std::vector<std::string> kBranchArgs = {"branch", "--show-current"};
const std::vector<std::string> kHeadArgs = {"rev-parse", "HEAD"};
const std::vector<std::string> kShortHeadArgs = {"rev-parse", "--short", "HEAD"};
const std::vector<std::string> kGitlinkArgs = {"ls-files", "--stage", "-z"};
const std::vector<std::string> kNumstatArgs = {"diff",      "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty",
                                               "--numstat", "HEAD"};

std::vector<std::string> diff_args(bool staged, const std::optional<std::string>& file) {
  std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty"};
  if (staged) {
    args.push_back("--cached");
    if (file) args.insert(args.end(), {"--", *file});
  } else if (file) {
    args.insert(args.end(), {"HEAD", "--", *file});
  }
  return args;
}

// The submodules checked out in the work tree (gitlinks of the index with a `.git` of their own) whose
// content differs from their commit, each found by a query of its own: its own repository located and
// its own configuration read and left out as the superproject's is, and the submodules inside it.
Task<std::vector<DirtySubmodule>> dirty_submodules(const GitQuery& q, int depth);

Task<std::optional<DirtySubmodule>> submodule_state(const GitQuery& super, std::string path, int depth) {
  GitQuery q = git_query((super.work_tree / path).string(), super.asker);
  q.superproject = super.work_tree;
  std::error_code ec;
  if (!fs::exists(fs::path(q.cwd) / ".git", ec)) co_return std::nullopt;
  if (co_await locate(q)) co_return std::nullopt;
  if (q.work_tree != canonicalize_best_effort(q.cwd)) co_return std::nullopt;
  auto status = co_await spawn_git(q, kPorcelainArgs);
  if (!status.output || !status.output->status.success()) co_return std::nullopt;
  bool modified = false, untracked = false;
  for (auto line : split_lines(status.output->out)) {
    if (line.starts_with("??")) untracked = true;
    else if (!line.empty()) modified = true;
  }
  if (!modified && depth < kSubmoduleDepth) {
    for (const auto& inner : co_await dirty_submodules(q, depth + 1)) {
      (inner.modified ? modified : untracked) = true;
      if (modified) break;
    }
  }
  if (!modified && !untracked) co_return std::nullopt;
  auto head = co_await spawn_git(q, kHeadArgs);
  DirtySubmodule sub{std::move(path), head.output ? trimmed(head.output->out) : std::string(), modified};
  co_return sub;
}

Task<std::vector<DirtySubmodule>> dirty_submodules(const GitQuery& q, int depth) {
  std::vector<DirtySubmodule> subs;
  auto listing = co_await spawn_git(q, kGitlinkArgs);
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

// The filter drivers the attributes give the listed files, of those the repository alone defines.
Task<std::vector<std::string>> filters_not_run(const GitQuery& q, const GitSummary& summary) {
  std::set<std::string> named;
  if (q.skipped_filters.empty() || summary.files.empty()) co_return std::vector<std::string>();
  std::vector<std::string> args = {"check-attr", "-z", "filter", "--"};
  for (size_t i = 0; i < summary.files.size() && i < 1000; ++i)
    args.push_back(git_unquoted_path(summary.files[i].path));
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

// The untracked file a path names, when it is one: git's own status of that literal path, so that only a
// file of the work tree that git lists as untracked is read.
Task<std::optional<std::string>> untracked_path(const GitQuery& q, std::string file) {
  std::vector<std::string> args = {"status", "--porcelain", "-z", "--untracked-files=all", "--ignore-submodules=all",
                                   "--", ":(literal)" + file};
  auto run = co_await spawn_git(q, std::move(args));
  if (!run.output || !run.output->status.success()) co_return std::nullopt;
  std::string_view out = run.output->out;
  if (!out.starts_with("?? ") || out.find('\0') != out.size() - 1) co_return std::nullopt;
  co_return std::string(out.substr(3, out.size() - 4));
}

}  // namespace

namespace cmd {

Task<Result<std::string>> get_git_status(std::string cwd, FileAsker asker) {
  LOG_DEBUG(kLog, "[git] get_git_status: cwd={}", cwd);
  GitQuery q = git_query(std::move(cwd), asker);
  if (auto failed = co_await locate(q)) co_return run_failure(*failed, "status");
  auto run = co_await spawn_git(q, kStatusArgs);
  if (!run.output || !run.output->status.success()) co_return run_failure(run, "status");
  auto subs = co_await dirty_submodules(q, 0);
  if (subs.empty()) co_return std::move(run.output->out);
  co_return with_dirty_submodules_status(run.output->out, subs);
}

Task<Result<std::string>> get_git_diff(std::string cwd, bool staged, std::optional<std::string> file, FileAsker asker) {
  LOG_DEBUG(kLog, "[git] get_git_diff: cwd={}, staged={}, file={}", cwd, staged, file.value_or(""));
  std::vector<std::string> args = diff_args(staged, file);
  GitQuery q = git_query(std::move(cwd), asker);
  if (auto failed = co_await locate(q)) co_return run_failure(*failed, "diff");
  auto run = co_await spawn_git(q, std::move(args));
  if (!run.output || !run.output->status.success()) co_return run_failure(run, "diff");
  std::string diff = std::move(run.output->out);
  // The index has no submodule content: only a comparison with the work tree shows it.
  if (staged) co_return diff;
  auto subs = co_await dirty_submodules(q, 0);
  if (file) std::erase_if(subs, [&](const DirtySubmodule& s) { return s.path != *file; });
  if (!subs.empty()) diff = with_dirty_submodules_diff(diff, subs, q.log_format);
  if (!diff.empty() || !file) co_return diff;
  // A file git does not track yet compares with nothing: all its lines are new.
  auto path = co_await untracked_path(q, *file);
  if (!path) co_return diff;
  auto content = read_untracked_file(q.work_tree / *path);
  if (!content) co_return diff;
  co_return new_file_diff(*path, *content);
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
    const int code = failed->output->status.code.value_or(-1);
    std::string err = trimmed(failed->output->err);
    // Outside a repository, and in a folder inside `.git` (git's "must be run in a work tree").
    if (code == 128 && (not_a_repository(*failed) || err.find("must be run in a work tree") != std::string::npos)) {
      LOG_DEBUG(kLog, "[git] get_git_branch: not a git repo, cwd={}", cwd);
      co_return std::string();
    }
    LOG_WARN(kLog, "[git] get_git_branch: rev-parse error, cwd={}, code={}", cwd, code);
    co_return errf("git rev-parse failed (code {}): {}", code, err);
  }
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
    GitSummary none = build_git_summary("", "", "");
    // Git's own reason, with its remedy where it gives one (another account's checkout: the
    // `safe.directory` line to add); a folder that is simply no repository says nothing.
    if (!not_a_repository(*failed)) {
      std::string reason = trimmed(failed->output->err);
      if (reason.starts_with("fatal: ")) reason.erase(0, 7);
      none.error = std::move(reason);
    }
    co_return git_summary_to_json(none);
  }
  auto branch = co_await spawn_git(q, kBranchArgs);
  std::string name = branch.output && branch.output->status.success() ? trimmed(branch.output->out) : std::string();
  auto numstat = co_await spawn_git(q, kNumstatArgs);
  if (!numstat.output) co_return run_failure(numstat, "diff --numstat");
  auto status = co_await spawn_git(q, kStatusArgs);
  if (!status.output) co_return run_failure(status, "status");
  std::string numstat_text = std::move(numstat.output->out), status_text = std::move(status.output->out);
  if (auto subs = co_await dirty_submodules(q, 0); !subs.empty()) {
    numstat_text = with_dirty_submodules_numstat(numstat_text, subs);
    status_text = with_dirty_submodules_status(status_text, subs);
  }
  GitSummary summary = build_git_summary(std::move(name), numstat_text, status_text);
  // New files count their lines, as a commit of them would.
  size_t read = 0;
  for (auto& f : summary.files) {
    if (f.status != "?" || f.path.ends_with('/') || read++ >= 1000) continue;
    if (auto content = read_untracked_file(fs::path(q.cwd) / git_unquoted_path(f.path))) {
      f.insertions = added_line_count(*content);
      summary.total_insertions += f.insertions;
    }
  }
  summary.skipped_filters = co_await filters_not_run(q, summary);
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
