#pragma once
// A configured SSH host: an entry of the settings' `remote_hosts`, and the snapshot a run keeps of it.
#include <cstdint>
#include <optional>
#include <string>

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

// Reads one record by the stored-record rules (name, host, user required; port 22 and false by default).
Result<RemoteHost> remote_host_from_json(const Json& v);
// The record in declared order, absent optionals left out.
OJson remote_host_to_json(const RemoteHost& h);

}  // namespace qd
