// The policy sent with the interface's HTML pages: the configured directives, the build's script hashes
// and a fresh style nonce per response that matches the page's style element.
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/content_security_policy.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/embedded_assets_data.hpp"

namespace {

// Tests the policy text in two ways: built directly from nonces passed in, and built together with
// a page by secure_html_page. The direct test cuts the policy at "; " and compares directives by
// position, so their order is fixed as well as their wording. The page test can't know the nonce
// beforehand, so it extracts it from body and policy and compares the two. split keeps empty
// pieces and returns text without a separator as one element.
std::vector<std::string> split(const std::string& text, const std::string& sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (size_t at = text.find(sep); at != std::string::npos; at = text.find(sep, pos)) {
    out.push_back(text.substr(pos, at - pos));
    pos = at + sep.size();
  }
  out.push_back(text.substr(pos));
  return out;
}

}  // namespace

TEST(ContentSecurityPolicy, AddsTheScriptHashesAndOneNoncePerStyleElement) {
  const std::string policy = qd::content_security_policy("/index.html", std::vector<std::string>{"12", "34"});
  const auto directives = split(policy, "; ");
  ASSERT_EQ(directives.size(), 6u);
  EXPECT_EQ(directives[0], "default-src 'self'");
  EXPECT_EQ(directives[2], "style-src 'self' 'unsafe-inline' 'nonce-12' 'nonce-34'");
  EXPECT_EQ(directives[3], "img-src 'self' data: blob:");
  EXPECT_EQ(directives[4], "connect-src 'self'");
  EXPECT_EQ(directives[5], "font-src 'self' data:");

  std::string expected_scripts = "script-src 'self'";
  // Hashes are joined in the order returned, so the comparison below depends on that order too.
  for (auto hash : qd::embedded_csp_hashes("/index.html")) expected_scripts += fmt::format(" {}", hash);
  EXPECT_EQ(directives[1], expected_scripts);
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);

  // The web server names pages without the leading "/".
  EXPECT_EQ(qd::content_security_policy("index.html", {}), qd::content_security_policy("/index.html", {}));
}

TEST(ContentSecurityPolicy, EveryResponseGetsItsOwnNonceMatchingThePage) {
  const std::string page = *qd::get_embedded_asset("/index.html");
  const std::regex nonce_in_page("<style nonce=\"(\\d+)\"");
  const std::regex nonce_in_policy("'nonce-(\\d+)'");

  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto secured = qd::secure_html_page("/index.html", page);
    EXPECT_EQ(secured.body.find(qd::embedded_data::style_nonce_placeholder()), std::string::npos);
    std::smatch in_page;
    std::smatch in_policy;
    // The match results hold iterators into secured, so they are read within this pass; seen keeps
    // its own copy of the digits.
    ASSERT_TRUE(std::regex_search(secured.body, in_page, nonce_in_page));
    ASSERT_TRUE(std::regex_search(secured.policy, in_policy, nonce_in_policy));
    EXPECT_EQ(in_page[1], in_policy[1]);
    seen.insert(in_page[1]);
  }
  // The set drops duplicates: one nonce used for both passes would leave a size of 1.
  EXPECT_EQ(seen.size(), 2u);
}

TEST(ContentSecurityPolicy, APageWithoutMarksGetsNoNonce) {
  auto secured = qd::secure_html_page("/plain.html", "<html><style>p{}</style></html>");
  EXPECT_EQ(secured.body, "<html><style>p{}</style></html>");
  // The "; " right after 'unsafe-inline' proves that no nonce follows it in the directive.
  EXPECT_NE(secured.policy.find("style-src 'self' 'unsafe-inline'; "), std::string::npos);
}
