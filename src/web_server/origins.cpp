/*
 * Turns URL text into a normalized scheme, host and port, and decides with these which `Host` and
 * `Origin` values pass. parse_web_url does the reading: the text is cleaned, Boost.URL splits it
 * by the RFC grammar, and further checks refuse what a browser would. Configured values become
 * serialized origins, which the two request checks take as `allowed` and parse again on each call.
 * No state is kept between calls.
 */
#include "web_server/origins.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "util/text.hpp"

namespace qd {

namespace {

// Also decides which schemes must have a host and which explicit port is redundant. A scheme
// missing here, such as "file", may have an empty host.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Schemes whose URLs always carry a host, so that an empty one is a parse error.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value(); }

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and count as
// a control character.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Browsers strip leading and trailing control characters and spaces and drop tabs and line breaks.
std::string clean_input(std::string_view text) {
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// The colon must come before any "/", "?" or "#": "/a:b" has no scheme. "localhost:8080" does have
// one, "localhost", so an allowed origin written that way fails for not being http or https.
bool has_scheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto stop = text.find_first_of("/?#");
  return stop == std::string_view::npos || colon < stop;
}

std::optional<uint16_t> parse_port_digits(std::string_view digits, bool& bad) {
  bad = false;
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535) {
    bad = true;
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// A message for a special URL the grammar refused, in the browser parser's words.
std::string describe_refused_authority(std::string_view text) {
  auto start = text.find("//");
  if (start == std::string_view::npos) return "invalid URL";
  auto authority = text.substr(start + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return "empty host";
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return "invalid IPv6 address";
    // The bracketed address is removed first, so that its own colons are not taken for the one
    // before a port.
    authority.remove_prefix(close + 1);
    if (authority.empty()) return "invalid IPv6 address";
  }
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    bool bad = false;
    (void)parse_port_digits(authority.substr(colon + 1), bad);
    if (bad) return "invalid port number";
  }
  return "invalid domain character";
}

// Space and tab pass, so a caller that cannot accept them needs its own check, as
// host_header_allowed has. Bytes from 0x80 up fail.
bool visible_ascii_or_tab(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

// The bits of `base` past the prefix must be zero, since the range test compares a masked address
// with it directly.
struct Ipv4Range {
  uint32_t base;
  int bits;
};

// Each byte is widened before its shift; as a plain int, 192 << 24 would overflow.
constexpr uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

constexpr std::array<Ipv4Range, 5> kPrivateRanges = {{
    {ipv4(10, 0, 0, 0), 8},
    {ipv4(127, 0, 0, 0), 8},
    {ipv4(172, 16, 0, 0), 12},
    {ipv4(192, 168, 0, 0), 16},
    {ipv4(169, 254, 0, 0), 16},
}};

std::optional<uint32_t> parse_dotted_ipv4(std::string_view host) {
  uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (host.empty() || host.front() != '.') return std::nullopt;
      host.remove_prefix(1);
    }
    unsigned octet = 0;
    auto [end, ec] = std::from_chars(host.data(), host.data() + host.size(), octet);
    if (ec != std::errc{} || end == host.data() || octet > 255) return std::nullopt;
    host.remove_prefix(static_cast<size_t>(end - host.data()));
    value = (value << 8) | octet;
  }
  if (!host.empty()) return std::nullopt;
  return value;
}

constexpr std::array<std::string_view, 4> kLoopbackHosts = {"127.0.0.1", "localhost", "[::1]", "::1"};

}  // namespace

std::optional<uint16_t> WebOrigin::effective_port() const { return port ? port : default_port(scheme); }

std::string WebOrigin::serialize() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

Result<WebOrigin> parse_web_url(std::string_view raw) {
  std::string text = clean_input(raw);
  if (!has_scheme(text)) return Err{"relative URL without a base"};
  auto parsed = boost::urls::parse_uri(text);
  std::string scheme = ascii_lowercase(text.substr(0, text.find(':')));
  if (!parsed) {
    if (is_special(scheme)) return Err{describe_refused_authority(text)};
    return Err{parsed.error().message()};
  }
  const auto& url = *parsed;
  WebOrigin origin;
  origin.scheme = ascii_lowercase(url.scheme());
  switch (url.host_type()) {
    case boost::urls::host_type::none:
      break;
    case boost::urls::host_type::ipv4:
      origin.host = url.host_address();
      origin.host_is_ipv4 = true;
      break;
    case boost::urls::host_type::ipv6:
      // Printing the parsed address gives one spelling, so "[0:0:0:0:0:0:0:1]" and "[::1]" compare
      // equal.
      origin.host = "[" + url.host_ipv6_address().to_string() + "]";
      break;
    case boost::urls::host_type::ipvfuture:
      return Err{"invalid IPv6 address"};
    case boost::urls::host_type::name:
      origin.host = ascii_lowercase(url.host_name());
      break;
  }
  if (origin.host.empty() && is_special(origin.scheme)) return Err{"empty host"};
  // RFC 3986 lets a path follow the authority without a "/" ("http://h:80x" is host h, port 80, path
  // "x"); browsers read the whole of it as the port, or as the host when there is no port, and refuse it.
  const std::string_view path(url.encoded_path().data(), url.encoded_path().size());
  if (url.has_authority() && !path.empty() && path.front() != '/')
    return Err{url.has_port() ? "invalid port number" : "invalid domain character"};
  bool bad_port = false;
  origin.port = parse_port_digits(std::string_view(url.port()), bad_port);
  if (bad_port) return Err{"invalid port number"};
  if (origin.port && origin.port == default_port(origin.scheme)) origin.port.reset();
  return origin;
}

Result<std::optional<std::vector<std::string>>> validate_allowed_origins(
    const std::optional<std::vector<std::string>>& entries) {
  if (!entries || entries->empty()) return std::optional<std::vector<std::string>>{};
  std::vector<std::string> out;
  for (const auto& entry : *entries) {
    auto url = parse_web_url(entry);
    if (!url) return errf("Invalid origin '{}': {}", entry, url.error());
    if (url->scheme != "http" && url->scheme != "https") return errf("Origin must use http or https: '{}'", entry);
    if (url->host.empty()) return errf("Origin must have a host: '{}'", entry);
    std::string origin = url->serialize();
    if (std::find(out.begin(), out.end(), origin) == out.end()) out.push_back(std::move(origin));
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

Result<std::string> tunnel_origin(std::string_view url_text) {
  std::string_view trimmed = trim(url_text);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return Err{"tunnel URL is empty"};
  auto url = parse_web_url(trimmed);
  if (!url) return errf("Invalid tunnel URL '{}': {}", trimmed, url.error());
  if (url->scheme != "http" && url->scheme != "https") return errf("Tunnel URL must use http or https: '{}'", trimmed);
  if (url->host.empty()) return errf("Tunnel URL must have a host: '{}'", trimmed);
  return url->serialize();
}

std::optional<std::vector<std::string>> merge_cors_origins(const std::optional<std::vector<std::string>>& origins,
                                                           const std::optional<std::string>& tunnel) {
  std::vector<std::string> out = origins.value_or(std::vector<std::string>{});
  if (tunnel && std::find(out.begin(), out.end(), *tunnel) == out.end()) out.push_back(*tunnel);
  if (out.empty()) return std::nullopt;
  return out;
}

Result<WebOrigin> parse_origin_header(std::string_view origin) {
  if (!visible_ascii_or_tab(origin)) return Err{"invalid character"};
  auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return Err{"not an origin"};
  // Scheme, host and port alone: a browser never sends a path, a query, a fragment or credentials.
  if (origin.substr(scheme_end + 3).find_first_of("/?#@\\") != std::string_view::npos) return Err{"not an origin"};
  return parse_web_url(origin);
}

bool host_header_allowed(std::string_view host, const std::optional<std::vector<std::string>>& allowed,
                         uint16_t bound_port) {
  host = trim(host);
  if (host.empty() || !visible_ascii_or_tab(host) || host.find_first_of("/?#@\\ \t") != std::string_view::npos)
    return false;
  auto reached = parse_web_url("http://" + std::string(host));
  if (!reached) return false;
  // A name that a page's own DNS could point at this machine is admitted only when configured; an
  // address or "localhost" cannot be rebound by a page of another site.
  if (reached->host_is_ipv4 || reached->host.starts_with('[') || reached->host == "localhost") return true;
  if (!allowed) return false;
  for (const auto& entry : *allowed) {
    auto listed = parse_web_url(entry);
    if (!listed || listed->host != reached->host) continue;
    // Without a port the browser used its scheme's default, which the tunnel's own scheme decides.
    if (!reached->port || reached->port == listed->effective_port() || reached->port == bound_port) return true;
  }
  return false;
}

bool cors_origin_allowed(std::string_view origin, const std::optional<std::vector<std::string>>& allowed,
                         uint16_t bound_port) {
  if (!visible_ascii_or_tab(origin)) return false;
  if (origin.empty()) return true;
  auto url = parse_origin_header(origin);
  if (!url) return false;
  // A listed origin must match in scheme, host and effective port, and then passes whatever port
  // this server is on. The rules further down are tied to the server's own port.
  if (allowed) {
    for (const auto& entry : *allowed) {
      auto listed = parse_web_url(entry);
      if (listed && listed->scheme == url->scheme && listed->host == url->host &&
          listed->effective_port() == url->effective_port())
        return true;
    }
  }
  bool on_own_port = url->effective_port() == bound_port;
  for (auto name : kLoopbackHosts)
    if (url->host == name) return on_own_port;
  if (!url->host_is_ipv4) return false;
  auto address = parse_dotted_ipv4(url->host);
  if (!address) return false;
  for (const auto& range : kPrivateRanges) {
    uint32_t mask = range.bits == 0 ? 0 : ~uint32_t{0} << (32 - range.bits);
    if ((*address & mask) == range.base) return on_own_port;
  }
  return false;
}

}  // namespace qd
