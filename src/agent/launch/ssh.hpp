#pragma once
// Running the Claude CLI on another machine: the local `ssh` invocation, the one shell command line the
// remote host runs (change into the working folder, set the agent's variables, start the CLI), and the
// quoting and path helpers that remote folder listings and diagnostics use as well. The agent's
// standard streams pass through `ssh` unchanged.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/process/child_process.hpp"
#include "storage/remote_host.hpp"
#include "util/result.hpp"

namespace qd {

// The text quoted for a POSIX shell: '...' with every ' written as '\''.
std::string shell_quote(std::string_view text);
// Like shell_quote, but a leading "~" or "~/" stays bare so the remote shell expands it.
std::string shell_quote_remote_path(std::string_view path);
// "~/rest" → home folder / rest; every other path unchanged.
std::string expand_tilde(std::string_view path);

// Refuses a host or user that begins with "-", which ssh would read as an option.
Status check_ssh_destination(std::string_view host, std::string_view user);

// The remote command line, and what the caller must write to the ssh process's standard input before
// anything else: the secret values (key, token, extra variables), one per line. The line reads them
// with the shell's `read` into unexported variables, so no secret appears in any process list.
struct RemoteCommand {
  std::string line;
  std::string stdin_preamble;
};

RemoteCommand build_remote_claude_command(const RemoteHost& host, const std::string& cwd,
                                          const std::vector<std::string>& args,
                                          const std::optional<std::string>& api_key,
                                          const std::optional<std::string>& auth_token,
                                          const std::optional<std::string>& base_url,
                                          const std::optional<std::vector<std::string>>& models,
                                          const std::optional<std::map<std::string, std::string>>& extra_env);

// Where an `ssh` run goes: the port is passed only when set, the key path with "~/" expanded.
struct SshTarget {
  std::string host;
  std::string user;
  std::optional<uint16_t> port;
  std::optional<std::string> key_path;
};

// The arguments of every `ssh` run: the caller's own `options`, the port and key, then "--", the
// destination and the one remote command line, so that no setting is read as an ssh option. Refuses a
// host, user or key path that begins with "-".
Result<std::vector<std::string>> ssh_arguments(std::vector<std::string> options, const SshTarget& target,
                                                std::string command_line);

// The `ssh` process for `command` (not started; its stdin is piped and carries the preamble), with
// the arguments of ssh_arguments and its refusals.
Result<ChildSpec> build_ssh_command(const RemoteHost& host, const RemoteCommand& command);
// The same for a command line that carries no secrets.
Result<ChildSpec> build_ssh_command(const RemoteHost& host, const std::string& command_line);

}  // namespace qd
