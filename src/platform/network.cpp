#include "platform/network.hpp"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/fd.hpp"

namespace qd {

namespace {

std::optional<std::string> address_text(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if (!::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
  }
  if (addr->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (!::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> probe_outgoing_address(std::string_view target, bool v6) {
  std::string host(target);
  sockaddr_storage local{}, remote{};
  socklen_t length = 0;
  if (v6) {
    auto* r = reinterpret_cast<sockaddr_in6*>(&remote);
    r->sin6_family = AF_INET6;
    r->sin6_port = htons(80);
    if (::inet_pton(AF_INET6, host.c_str(), &r->sin6_addr) != 1) return std::nullopt;
    auto* l = reinterpret_cast<sockaddr_in6*>(&local);
    l->sin6_family = AF_INET6;
    l->sin6_addr = in6addr_any;
    length = sizeof(sockaddr_in6);
  } else {
    auto* r = reinterpret_cast<sockaddr_in*>(&remote);
    r->sin_family = AF_INET;
    r->sin_port = htons(80);
    if (::inet_pton(AF_INET, host.c_str(), &r->sin_addr) != 1) return std::nullopt;
    auto* l = reinterpret_cast<sockaddr_in*>(&local);
    l->sin_family = AF_INET;
    l->sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof(sockaddr_in);
  }
  Fd sock{::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return std::nullopt;
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&local), length) != 0) return std::nullopt;
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&remote), length) != 0) return std::nullopt;
  sockaddr_storage chosen{};
  socklen_t chosen_length = sizeof chosen;
  if (::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&chosen), &chosen_length) != 0) return std::nullopt;
  return address_text(reinterpret_cast<sockaddr*>(&chosen));
}

Result<std::vector<InterfaceAddress>> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Err{os_error_text(errno)};
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    auto text = address_text(it->ifa_addr);
    if (!text) continue;
    out.push_back({it->ifa_name ? it->ifa_name : "", std::move(*text), it->ifa_addr->sa_family == AF_INET6});
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace qd
