#pragma once
// A configured SSH host: an entry of the settings' `remote_hosts`, and the snapshot a run keeps of it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace qd {

struct RemoteHost {
  std::string name;
  std::string host;
  std::string user;
  uint16_t port = 22;
  std::optional<std::string> key_path;
  std::optional<std::string> remote_cwd;
  std::optional<std::string> remote_claude_path;
  bool forward_api_key = false;
};

// Codex runs on this computer only: its app server is never started over SSH, and a run of one process
// per message starts it here too. A run is refused with these words wherever it would reach a host:
// when it is created for one and when its session would start there. The start screen's target picker
// names the local choice "This computer".
inline constexpr std::string_view kCodexRemoteRefusal =
    "Codex app-server transport is not supported on remote hosts yet, and Codex has no other way to run on "
    "one: Codex runs on this computer only. Start a new chat with \"This computer\" as its target, or choose "
    "Claude for the remote host";

// Reads one record by the stored-record rules (name, host, user required; port 22 and false by default).
Result<RemoteHost> remote_host_from_json(const Json& v);
// The record in declared order, absent optionals left out.
OJson remote_host_to_json(const RemoteHost& h);

}  // namespace qd
