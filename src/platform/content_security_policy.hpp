#pragma once
// The content security policy of the interface's HTML pages: the pages may load scripts, styles, images,
// fonts and connections only from their own origin; the interface's own scripts are admitted by their
// hashes and its inline style elements by a nonce that changes with every response.
#include <span>
#include <string>
#include <string_view>

namespace qd {

// The configured policy, before hashes and nonces are added.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self'; font-src 'self' data:";

// The policy for the embedded page `page` ("/index.html" or "index.html"): script-src gains the hash of
// every script of the interface and the page's inline scripts, style-src one "'nonce-N'" per nonce.
std::string content_security_policy(std::string_view page, std::span<const std::string> style_nonces);

// An HTML page ready to send: its body and the value of its "Content-Security-Policy" header.
struct SecuredPage {
  std::string body;
  std::string policy;
};

// Gives every marked style element of an embedded HTML page a fresh nonce (8 random bytes read as an
// unsigned 64-bit number, in decimal) and builds the page's policy. Called for every HTML response, so
// no two responses share a nonce.
SecuredPage secure_html_page(std::string_view page, std::string_view html);

}  // namespace qd
