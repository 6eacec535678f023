// The repository queries: `git` runs without a shell and with the repository's own programs off, under a
// time limit.
#include "commands/git.hpp"

#include "agent/process/captured_run.hpp"
#include "commands/command_table.hpp"
#include "storage/workspace/git_summary.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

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

Task<GitRun> run_git(std::string cwd, std::vector<std::string> args) {
  GitRun run;
  std::error_code ec;
  if (!std::filesystem::is_directory(cwd, ec)) {
    run.error = {true, "No such file or directory (os error 2)"};
    co_return run;
  }
  ChildSpec spec;
  spec.program = "git";
  spec.args = {"-c", "core.fsmonitor=false", "-c", "core.untrackedCache=false"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.cwd = cwd;
  EnvMap env = current_environment();
  env["GIT_TERMINAL_PROMPT"] = "0";
  env["GIT_OPTIONAL_LOCKS"] = "0";
  env["GIT_PAGER"] = "cat";
  spec.env = std::move(env);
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

// Named, since g++ 12 cannot keep a braced list of literals alive across a co_await.
const std::vector<std::string> kStatusArgs = {"status", "--short"};
const std::vector<std::string> kWorkTreeArgs = {"rev-parse", "--is-inside-work-tree"};
const std::vector<std::string> kBranchArgs = {"branch", "--show-current"};
const std::vector<std::string> kShortHeadArgs = {"rev-parse", "--short", "HEAD"};
const std::vector<std::string> kNumstatArgs = {"diff", "--no-ext-diff", "--no-textconv", "--numstat", "HEAD"};

std::vector<std::string> diff_args(bool staged, const std::optional<std::string>& file) {
  std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-textconv"};
  if (staged) {
    args.push_back("--cached");
    if (file) args.insert(args.end(), {"--", *file});
  } else if (file) {
    args.insert(args.end(), {"HEAD", "--", *file});
  }
  return args;
}

}  // namespace

namespace cmd {

Task<Result<std::string>> get_git_status(std::string cwd) {
  LOG_DEBUG(kLog, "[git] get_git_status: cwd={}", cwd);
  auto run = co_await run_git(cwd, kStatusArgs);
  if (!run.output) co_return errf("Failed to run git status: {}", run.error.text);
  if (!run.output->status.success()) co_return errf("git status failed: {}", run.output->err);
  co_return std::move(run.output->out);
}

Task<Result<std::string>> get_git_diff(std::string cwd, bool staged, std::optional<std::string> file) {
  LOG_DEBUG(kLog, "[git] get_git_diff: cwd={}, staged={}, file={}", cwd, staged, file.value_or(""));
  std::vector<std::string> args = diff_args(staged, file);
  auto run = co_await run_git(cwd, std::move(args));
  if (!run.output) co_return errf("Failed to run git diff: {}", run.error.text);
  if (!run.output->status.success()) co_return errf("git diff failed: {}", run.output->err);
  co_return std::move(run.output->out);
}

Task<Result<std::string>> get_git_branch(std::string cwd) {
  LOG_DEBUG(kLog, "[git] get_git_branch: cwd={}", cwd);
  auto probe = co_await run_git(cwd, kWorkTreeArgs);
  if (!probe.output) {
    if (probe.error.not_found) {
      LOG_DEBUG(kLog, "[git] get_git_branch: git not installed, cwd={}", cwd);
      co_return std::string();
    }
    LOG_WARN(kLog, "[git] get_git_branch I/O error: cwd={}, err={}", cwd, probe.error.text);
    co_return Err{probe.error.text};
  }
  if (!probe.output->status.success()) {
    const int code = probe.output->status.code.value_or(-1);
    std::string err = trimmed(probe.output->err);
    if (code == 128 && err.find("not a git repository") != std::string::npos) {
      LOG_DEBUG(kLog, "[git] get_git_branch: not a git repo, cwd={}", cwd);
      co_return std::string();
    }
    LOG_WARN(kLog, "[git] get_git_branch: rev-parse error, cwd={}, code={}", cwd, code);
    co_return errf("git rev-parse failed (code {}): {}", code, err);
  }
  if (trim(probe.output->out) != "true") {
    LOG_DEBUG(kLog, "[git] get_git_branch: not a work tree, cwd={}", cwd);
    co_return std::string();
  }
  auto branch = co_await run_git(cwd, kBranchArgs);
  if (!branch.output) {
    LOG_WARN(kLog, "[git] get_git_branch: branch cmd I/O error: {}", branch.error.text);
    co_return Err{branch.error.text};
  }
  if (!branch.output->status.success()) {
    LOG_WARN(kLog, "[git] get_git_branch: branch cmd failed: code={}", branch.output->status.code_text());
    co_return errf("git branch failed: {}", trimmed(branch.output->err));
  }
  if (auto name = trimmed(branch.output->out); !name.empty()) co_return name;
  auto head = co_await run_git(cwd, kShortHeadArgs);
  std::string sha = head.output && head.output->status.success() ? trimmed(head.output->out) : std::string();
  LOG_DEBUG(kLog, "[git] get_git_branch: detached HEAD, sha={}, cwd={}", sha, cwd);
  co_return sha;
}

Task<Result<OJson>> get_git_summary(std::string cwd) {
  LOG_DEBUG(kLog, "[git] get_git_summary: cwd={}", cwd);
  auto branch = co_await run_git(cwd, kBranchArgs);
  std::string name = branch.output && branch.output->status.success() ? trimmed(branch.output->out) : std::string();
  auto numstat = co_await run_git(cwd, kNumstatArgs);
  if (!numstat.output) co_return errf("Failed to run git diff --numstat: {}", numstat.error.text);
  auto status = co_await run_git(cwd, kStatusArgs);
  if (!status.output) co_return errf("Failed to run git status: {}", status.error.text);
  co_return git_summary_to_json(build_git_summary(std::move(name), numstat.output->out, status.output->out));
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
  co_return co_await awaited_text_reply(cmd::get_git_status(std::move(a->cwd)));
}

Task<Result<OJson>> get_git_diff_cmd(AppState&, const CommandArgs& args) {
  auto a = read_args<GitDiffArgs>(args);
  if (!a) co_return a.err();
  co_return co_await awaited_text_reply(cmd::get_git_diff(std::move(a->cwd), a->staged, std::move(a->file)));
}

Task<Result<OJson>> get_git_branch_cmd(AppState&, const CommandArgs& args) {
  auto a = read_args<GitCwdArgs>(args);
  if (!a) co_return a.err();
  co_return co_await awaited_text_reply(cmd::get_git_branch(std::move(a->cwd)));
}

Task<Result<OJson>> get_git_summary_cmd(AppState&, const CommandArgs& args) {
  auto a = read_args<GitCwdArgs>(args);
  if (!a) co_return a.err();
  co_return co_await cmd::get_git_summary(std::move(a->cwd));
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
  co_return co_await browser_text(cmd::get_git_status(std::move(a->cwd)));
}

Task<Result<Json>> get_git_diff_method(const WsParams& params, WebAppState&) {
  auto a = read_args<GitDiffArgs>(params);
  if (!a) co_return a.err();
  co_return co_await browser_text(cmd::get_git_diff(std::move(a->cwd), a->staged, std::move(a->file)));
}

Task<Result<Json>> get_git_branch_method(const WsParams& params, WebAppState&) {
  auto a = read_args<GitCwdArgs>(params);
  if (!a) co_return a.err();
  co_return co_await browser_text(cmd::get_git_branch(std::move(a->cwd)));
}

Task<Result<Json>> get_git_summary_method(const WsParams& params, WebAppState&) {
  auto a = read_args<GitCwdArgs>(params);
  if (!a) co_return a.err();
  auto summary = co_await cmd::get_git_summary(std::move(a->cwd));
  if (!summary) co_return summary.err();
  co_return browser_value(*summary);
}

}  // namespace qd
