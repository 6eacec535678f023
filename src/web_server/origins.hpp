#pragma once
// Web origins: reading a URL the way browsers do (scheme, host, port), validating the configured
// cross-origin list and the tunnel URL, and deciding whether a request's `Origin` may read answers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qd {

// The parts of a URL that make its origin.
struct WebOrigin {
  std::string scheme;             // lower case
  std::string host;               // lower case; IPv6 in brackets and in its shortest form
  std::optional<uint16_t> port;   // none when absent or equal to the scheme's default
  bool host_is_ipv4 = false;
  // The explicit port, else the scheme's default port (none for schemes without one).
  std::optional<uint16_t> effective_port() const;
  // "scheme://host" plus ":port" when the port is not the scheme's default.
  std::string serialize() const;
};

// Parses an absolute URL following the browser rules as far as origins need them; the error is the
// parser's message ("relative URL without a base", "empty host", "invalid port number", ...).
Result<WebOrigin> parse_web_url(std::string_view text);

// The value of an `Origin` header: scheme, host and an optional port, nothing else (no path, query,
// fragment or credentials).
Result<WebOrigin> parse_origin_header(std::string_view origin);
// Whether a request's `Host` names this server in a way no other site's page can bring about (DNS
// rebinding): an IP address or "localhost", or the host of an allowed origin or the tunnel (`allowed`,
// the merged list) on that origin's port or the server's own.
bool host_header_allowed(std::string_view host, const std::optional<std::vector<std::string>>& allowed,
                         uint16_t bound_port);

// Each entry reduced to its origin, duplicates dropped; none for an absent or empty list. The first bad
// entry fails the whole list with "Invalid origin '{}': {}", "Origin must use http or https: '{}'" or
// "Origin must have a host: '{}'".
Result<std::optional<std::vector<std::string>>> validate_allowed_origins(
    const std::optional<std::vector<std::string>>& entries);
// The origin of a tunnel or reverse-proxy URL (white space and trailing "/" ignored; path, query and
// fragment dropped).
Result<std::string> tunnel_origin(std::string_view url);
// The allowed origins with the tunnel origin appended once; none when the result would be empty.
std::optional<std::vector<std::string>> merge_cors_origins(const std::optional<std::vector<std::string>>& origins,
                                                           const std::optional<std::string>& tunnel);
// Whether a request carrying `Origin: origin` may read the answer: an empty value, a listed origin, or a
// loopback or private-network IPv4 origin on the server's own port.
bool cors_origin_allowed(std::string_view origin, const std::optional<std::vector<std::string>>& allowed,
                         uint16_t bound_port);

}  // namespace qd
