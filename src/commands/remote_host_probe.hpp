#pragma once
// Before a remote host is saved the interface tests it: a non-interactive SSH login, then whether the
// Claude CLI answers on the far side. The user's SSH key pair is shown and, when missing, created.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "commands/arg_source.hpp"
#include "commands/cli_checks.hpp"
#include "commands/registry.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

inline constexpr std::chrono::seconds kSshTestLimit{15};
inline constexpr std::chrono::seconds kHostnameLimit{5};
inline constexpr std::chrono::seconds kKeygenLimit{30};

struct RemoteHostTestArgs {
  std::string host;
  std::string user;
  std::optional<uint16_t> port;
  std::optional<std::string> key_path;
  std::optional<std::string> remote_claude_path;
  template <class V>
  void visit(V& v) {
    v.text("host", host);
    v.text("user", user);
    v.integer("port", port);
    v.text("key_path", key_path, PathRole::SshKey);
    v.text("remote_claude_path", remote_claude_path, PathRole::NotLocal);
  }
};

// `RemoteHostTest`; never fails: how far the test got is in `ssh_ok` and `cli_found`, what went wrong
// in `error`.
Task<OJson> test_remote_host_with(RemoteHostTestArgs args, ToolSearch tools);
// `SshKeyInfo` of the user's preferred key pair under the home folder.
OJson check_ssh_key_with(const ToolSearch& tools);
// Creates ~/.ssh/id_ed25519 (no pass phrase) and returns `SshKeyInfo`.
Task<Result<OJson>> generate_ssh_key_with(ToolSearch tools);

std::span<const CommandSpec> remote_host_probe_commands();

}  // namespace qd
