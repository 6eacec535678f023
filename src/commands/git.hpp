#pragma once
// The repository queries of the interface (status, diffs, branch, summary). `git` runs without a shell
// and runs no program that the repository's own files name (filter drivers, file-system monitors,
// external diff programs, text conversions, hooks, programs of the network transports, git in its
// submodules; a submodule is queried as a repository of its own), under a time limit, awaited without
// holding a thread.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "storage/boundary/file_guard.hpp"
#include "web_server/dispatch.hpp"

namespace qd {

// A `git` call that has not ended by then is killed and reported as failed.
inline constexpr std::chrono::seconds kGitLimit{30};

// `asker` Browser: only the repository whose `.git` lies in an opened project, with that folder as its
// work tree (git.cpp's `browser_refusal`).
namespace cmd {
Task<Result<std::string>> get_git_status(std::string cwd, FileAsker asker = FileAsker::Window);
Task<Result<std::string>> get_git_diff(std::string cwd, bool staged, std::optional<std::string> file,
                                       FileAsker asker = FileAsker::Window);
Task<Result<std::string>> get_git_branch(std::string cwd, FileAsker asker = FileAsker::Window);
Task<Result<OJson>> get_git_summary(std::string cwd, FileAsker asker = FileAsker::Window);
}  // namespace cmd

// The commands' argument records.
struct GitCwdArgs {
  std::string cwd;
  template <class V>
  void visit(V& v) {
    v.text("cwd", cwd, PathRole::Project);
  }
};
struct GitDiffArgs {
  std::string cwd;
  bool staged = false;
  std::optional<std::string> file;
  template <class V>
  void visit(V& v) {
    v.text("cwd", cwd, PathRole::Project);
    v.flag("staged", staged, {.browser_default = false, .lenient = true});
    v.text("file", file, PathRole::ProjectFile);
  }
};

std::span<const CommandSpec> git_commands();

Task<Result<Json>> get_git_status_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> get_git_diff_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> get_git_branch_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> get_git_summary_method(const WsParams& params, WebAppState& app);

}  // namespace qd
