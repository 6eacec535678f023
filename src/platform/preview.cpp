/*
 * Decides which addresses the preview may load and decodes what its picker sends back through
 * navigations. Both functions work on the text of a URL alone and share no state. A refused
 * address comes back as an error, while a bad picker payload becomes a warning, since the
 * navigation must still be recognised as a bridge one and kept from loading.
 */
#include "platform/preview.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/url/parse.hpp>

#include "util/text.hpp"

namespace qd {

namespace {

constexpr std::array<std::string_view, 4> kAllowedHosts = {"localhost", "127.0.0.1", "0.0.0.0", "::1"};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

int preview_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode_lenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs two characters after the "%": "%41" becomes "A", while "%4" at the end of the text is
    // copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = preview_hex_value(s[i + 1]), lo = preview_hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

Result<std::string> check_preview_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return errf("preview_invalid_url: {}", parsed.error().message());
  const auto& u = *parsed;
  std::string host_as_written = u.has_authority() ? std::string(u.encoded_host()) : std::string();
  std::string host;
  // The host as written keeps the brackets of an IPv6 address, "[::1]"; the address form drops
  // them, so that it can match "::1" in the list.
  if (u.host_type() == boost::urls::host_type::ipv6) host = lower_ascii(u.encoded_host_address());
  else host = lower_ascii(host_as_written);
  // Compares the whole host, so "localhost.example" is refused, and so is a URL without an
  // authority, whose host is empty. The port is not looked at.
  if (std::find(kAllowedHosts.begin(), kAllowedHosts.end(), host) == kAllowedHosts.end())
    return errf("preview_invalid_url: only localhost allowed, got {}", host_as_written);
  auto scheme = lower_ascii(u.scheme());
  if (scheme != "http" && scheme != "https")
    return errf("preview_invalid_url: only http/https allowed, got {}", scheme);
  return std::string(url);
}

BridgeNavigation read_bridge_navigation(std::string_view url) {
  BridgeNavigation nav;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || lower_ascii(url.substr(0, colon)) != "qrl-bridge") return nav;
  nav.is_bridge = true;
  auto hash = url.find('#');
  // Without a fragment this is still a bridge navigation, with neither payload nor warning.
  if (hash == std::string_view::npos) return nav;
  std::string text = percent_decode_lenient(url.substr(hash + 1));
  // Percent-decoding can produce any bytes, so the text is checked before it reaches the JSON
  // parser and gets a warning of its own.
  if (!is_valid_utf8(text)) {
    nav.warning = "[preview] URL decode failed: invalid utf-8 sequence";
    return nav;
  }
  auto value = parse_json(text);
  if (!value) {
    nav.warning = "[preview] element payload JSON invalid: " + value.error();
    return nav;
  }
  nav.payload = std::move(*value);
  return nav;
}

}  // namespace qd
