#pragma once
// The machine's network facts the web server's address suggestion needs: which local address the
// system would send from, and the addresses of its interfaces.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qd {

struct InterfaceAddress {
  std::string interface;  // the interface's name, e.g. "eth0"
  std::string address;    // standard text form, IPv6 without brackets or zone
  bool v6 = false;
};

// The local address of a UDP socket connected to `target` port 80 (IPv6 when `v6`). Connecting a UDP
// socket sends nothing; it only makes the system pick the outgoing interface. None on any failure,
// including a target that is not an address of that family.
std::optional<std::string> probe_outgoing_address(std::string_view target, bool v6);

// Every IPv4 and IPv6 address of every interface, in the order the system lists them.
Result<std::vector<InterfaceAddress>> list_interface_addresses();

}  // namespace qd
