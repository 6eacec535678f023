// Browsing a remote host's folders: one non-interactive `ssh` call per request, under a time limit.
#include "commands/remote_fs.hpp"

#include "agent/launch/ssh.hpp"
#include "agent/process/captured_run.hpp"
#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "storage/settings.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::remote_fs";

// Read anew on every call (the settings file may have changed), on the blocking pool.
Task<Result<RemoteHost>> find_remote_host(Runtime& rt, std::string name) {
  // The job owns a copy of the name, because it runs on a pool thread apart from this coroutine.
  auto job = [name] {
    auto settings = load_settings();
    // Names are compared exactly, and the first match in settings order wins if two hosts share a
    // name.
    for (const auto& host : settings.user.remote_hosts)
      if (host.name == name) return std::optional<Result<RemoteHost>>(host);
    return std::optional<Result<RemoteHost>>(errf("Remote host '{}' not found in settings", name));
  };
  // Both returns of the job fill the optional, so it is dereferenced without a check; an unknown
  // host is an error inside the Result.
  auto found = co_await run_blocking(rt, std::move(job));
  co_return std::move(*found);
}

// Turns the possible ends of an ssh run into one Result: standard output on success, otherwise one
// line of reasoning about what failed.
Task<Result<std::string>> run_ssh_command(RemoteHost host, std::string command_line) {
  auto spec = build_ssh_command(host, command_line);
  if (!spec) co_return spec.err();
  // Nothing is sent to the remote command; ssh must not wait on our standard input either.
  spec->stdin_mode = StdinMode::Null;
  auto run = co_await run_captured(std::move(*spec), kRemoteCommandLimit, "ssh command limit");
  // A failed spawn and a time-out are asked about before the exit status, so each keeps its own
  // message instead of passing for a failed remote command.
  if (run.spawn_error) co_return errf("SSH spawn failed: {}", run.spawn_error->text);
  if (run.timed_out) co_return errf("SSH command timed out ({}s)", kRemoteCommandLimit.count());
  if (run.status.success()) co_return lossy_utf8(run.out);
  // What the remote side wrote to standard error is the most telling message and is returned
  // alone; the exit code is named only when that text is blank.
  std::string err(trim(lossy_utf8(run.err)));
  if (!err.empty()) co_return Err{std::move(err)};
  co_return errf("Remote command failed (exit {})", run.status.code_text());
}

}  // namespace

// Example: "/home/u", "src/", "a.txt" on three lines give the path "/home/u", a folder "src" and a
// file "a.txt". A folder with nothing in it still has its path line, so only output without lines
// is an error.
Result<DirListing> remote_listing_from_output(std::string_view output) {
  auto lines = split_lines(output);
  if (lines.empty()) return Err{"Empty response from remote shell"};
  DirListing listing;
  listing.path = std::string(lines.front());
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    DirEntryInfo entry;
    if (line.ends_with('/')) {
      while (line.ends_with('/')) line.remove_suffix(1);
      // A line made of slashes alone has no name left once they are stripped, so it adds no entry.
      if (line.empty()) continue;
      entry.is_dir = true;
    }
    entry.name = std::string(line);
    listing.entries.push_back(std::move(entry));
  }
  sort_dir_entries(listing.entries);
  return listing;
}

namespace cmd {

Task<Result<std::string>> resolve_remote_home(Runtime& rt, std::string host_name) {
  auto host = co_await find_remote_host(rt, host_name);
  if (!host) co_return host.err();
  LOG_INFO(kLog, "[remote_fs] resolve_remote_home: host={}", host_name);
  // The tilde stays unquoted so that the remote shell expands it, and `&&` turns a failed `cd`
  // into a non-zero exit, which comes back as an error.
  std::string command = "cd ~ && pwd";
  auto out = co_await run_ssh_command(std::move(*host), std::move(command));
  if (!out) co_return out.err();
  auto lines = split_lines(*out);
  std::string home = lines.empty() ? std::string() : std::string(trim(lines.front()));
  // A command that succeeds but prints a blank first line is still an error, so callers never
  // receive an empty home path.
  if (home.empty()) co_return Err{"Empty pwd response from remote shell"};
  co_return home;
}

Task<Result<DirListing>> list_remote_directory(Runtime& rt, std::string host_name, std::string path,
                                               bool show_hidden) {
  auto host = co_await find_remote_host(rt, host_name);
  if (!host) co_return host.err();
  // An empty path means the home folder. It is replaced before the logging and the quoting, so
  // both work on the folder really asked for.
  if (path.empty()) path = "~";
  LOG_INFO(kLog, "[remote_fs] list_remote_directory: host={}, path={}, show_hidden={}", host_name, path, show_hidden);
  // `pwd` must run before `ls`, since the parser takes the first line as the folder. `-1` puts one
  // name on a line, `-p` marks folders with "/", `-L` makes a link to a folder count as a folder,
  // and `-A` adds dot names except "." and "..". The `--` keeps a path that starts with "-" from
  // being read as an option.
  std::string command = fmt::format("cd -- {} && pwd && LC_ALL=C ls {} -- .", shell_quote_remote_path(path),
                                    show_hidden ? "-1ApL" : "-1pL");
  auto out = co_await run_ssh_command(std::move(*host), std::move(command));
  if (!out) co_return out.err();
  // This can fail even after a successful run, when nothing was printed; the error then passes
  // through the return below unlogged.
  auto listing = remote_listing_from_output(*out);
  if (listing)
    LOG_INFO(kLog, "[remote_fs] list_remote_directory: canonical={}, entries={}", listing->path,
             listing->entries.size());
  co_return listing;
}

}  // namespace cmd

namespace {

Task<Result<OJson>> resolve_remote_home_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<RemoteHomeArgs>(args);
  if (!a) co_return a.err();
  auto home = co_await cmd::resolve_remote_home(state.runtime, std::move(a->host_name));
  if (!home) co_return home.err();
  co_return OJson(std::move(*home));
}

Task<Result<OJson>> list_remote_directory_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<RemoteDirectoryArgs>(args);
  if (!a) co_return a.err();
  // An omitted show_hidden counts as false.
  auto listing = co_await cmd::list_remote_directory(state.runtime, std::move(a->host_name), std::move(a->path),
                                                     a->show_hidden.value_or(false));
  if (!listing) co_return listing.err();
  co_return dir_listing_to_json(*listing);
}

// Each row ties one name to its two entry points, the AppState handler and the web method, which
// must read the same argument record.
constexpr CommandSpec kCommands[] = {
    task_command<RemoteHomeArgs>("resolve_remote_home", resolve_remote_home_cmd, resolve_remote_home_method),
    task_command<RemoteDirectoryArgs>("list_remote_directory", list_remote_directory_cmd, list_remote_directory_method),
};

}  // namespace

std::span<const CommandSpec> remote_fs_commands() { return kCommands; }

Task<Result<Json>> resolve_remote_home_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RemoteHomeArgs>(params);
  if (!a) co_return a.err();
  auto home = co_await cmd::resolve_remote_home(*app.context.runtime, std::move(a->host_name));
  if (!home) co_return home.err();
  co_return Json(std::move(*home));
}

Task<Result<Json>> list_remote_directory_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RemoteDirectoryArgs>(params);
  if (!a) co_return a.err();
  auto listing = co_await cmd::list_remote_directory(*app.context.runtime, std::move(a->host_name), std::move(a->path),
                                                     a->show_hidden.value_or(false));
  if (!listing) co_return listing.err();
  // The reply is built by the same dir_listing_to_json as the command's, then converted to the
  // Json type that web methods return.
  co_return browser_value(dir_listing_to_json(*listing));
}

}  // namespace qd
