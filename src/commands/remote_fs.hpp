#pragma once
// Browsing a configured remote host's folders: one non-interactive `ssh` call per request, built with
// the launcher's hardened SSH command line, under a time limit, awaited without holding a thread.
#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "storage/workspace/workspace_files.hpp"
#include "web_server/dispatch.hpp"

namespace qd {

// A remote command that has not ended by then is killed and reported as timed out.
inline constexpr std::chrono::seconds kRemoteCommandLimit{15};

// The remote `cd ... && pwd && ls -1pL` output as a listing: the first line is the folder, names ending
// in "/" are folders; sorted like a local listing, every size 0.
Result<DirListing> remote_listing_from_output(std::string_view output);

namespace cmd {
// The settings are read on `rt`'s blocking pool; the ssh child is awaited.
Task<Result<std::string>> resolve_remote_home(Runtime& rt, std::string host_name);
Task<Result<DirListing>> list_remote_directory(Runtime& rt, std::string host_name, std::string path, bool show_hidden);
}  // namespace cmd

// The commands' argument records.
struct RemoteHomeArgs {
  std::string host_name;
  template <class V>
  void visit(V& v) {
    v.text("host_name", host_name);
  }
};
struct RemoteDirectoryArgs {
  std::string host_name;
  std::string path;
  std::optional<bool> show_hidden;
  template <class V>
  void visit(V& v) {
    v.text("host_name", host_name);
    v.text("path", path, PathRole::NotLocal);
    v.flag("show_hidden", show_hidden);
  }
};

std::span<const CommandSpec> remote_fs_commands();

Task<Result<Json>> resolve_remote_home_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> list_remote_directory_method(const WsParams& params, WebAppState& app);

}  // namespace qd
