/*
 * Completes the fixed policy for one HTML page. secure_html_page swaps each placeholder in the
 * page for a new nonce, collects the nonces, and only then has content_security_policy build the
 * header, so body and header carry the same values. The policy text is parsed into directives,
 * hashes and nonces are appended to the matching ones, and the result is written back as text.
 */
#include "platform/content_security_policy.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "platform/embedded_assets.hpp"
#include "platform/embedded_assets_data.hpp"
#include "util/random.hpp"

namespace qd {

namespace {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits at ';' and then at spaces; the first word is the name, the others its sources. Runs of
// spaces and empty parts add nothing, so a trailing ';' makes no directive.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  size_t pos = 0;
  while (pos <= policy.size()) {
    size_t end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view text = policy.substr(pos, end - pos);
    pos = end + 1;
    Directive directive;
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && text[i] == ' ') ++i;
      size_t j = text.find(' ', i);
      if (j == std::string_view::npos) j = text.size();
      if (j > i) {
        if (directive.name.empty()) directive.name = std::string(text.substr(i, j - i));
        else directive.sources.emplace_back(text.substr(i, j - i));
      }
      i = j;
    }
    if (!directive.name.empty()) out.push_back(std::move(directive));
  }
  return out;
}

std::string write_policy(const std::vector<Directive>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::string fresh_nonce() {
  uint64_t value = 0;
  secure_random_bytes(&value, sizeof value);
  // Decimal digits need no escaping in the HTML attribute or in the header.
  return std::to_string(value);
}

}  // namespace

std::string content_security_policy(std::string_view page, std::span<const std::string> style_nonces) {
  // The page's inline hashes are matched by exact equality, so "index.html" must first become
  // "/index.html".
  const std::string key = page.starts_with('/') ? std::string(page) : fmt::format("/{}", page);
  auto directives = parse_policy(kContentSecurityPolicy);
  for (auto& d : directives) {
    if (d.name == "script-src") {
      for (auto hash : embedded_csp_hashes(key)) d.sources.emplace_back(hash);
    } else if (d.name == "style-src") {
      // Browsers that support nonces ignore 'unsafe-inline' once a nonce is present, so a style
      // element without one is then blocked.
      for (const auto& nonce : style_nonces) d.sources.push_back(fmt::format("'nonce-{}'", nonce));
    }
  }
  return write_policy(directives);
}

SecuredPage secure_html_page(std::string_view page, std::string_view html) {
  const std::string_view placeholder = embedded_data::style_nonce_placeholder();
  SecuredPage out;
  out.body.reserve(html.size() + 64);
  std::vector<std::string> nonces;
  size_t pos = 0;
  for (size_t hit = html.find(placeholder); hit != std::string_view::npos; hit = html.find(placeholder, pos)) {
    out.body.append(html.substr(pos, hit - pos));
    nonces.push_back(fresh_nonce());
    out.body.append(nonces.back());
    pos = hit + placeholder.size();
  }
  out.body.append(html.substr(pos));
  out.policy = content_security_policy(page, nonces);
  return out;
}

}  // namespace qd
