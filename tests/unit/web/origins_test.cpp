// Origin rules: the configured cross-origin list, the tunnel URL and the per-request CORS decision.
#include <gtest/gtest.h>

#include "web_server/origins.hpp"

namespace qd {
namespace {

using List = std::optional<std::vector<std::string>>;

// Four entries become three. Host names are lower-cased, default ports (443 for https, 80 for
// http) dropped, paths and queries cut, and the IPv6 address takes its shortest form. The first
// and third entries then coincide and only one stays, with the order kept.
TEST(Origins, AllowedOriginsAreReducedToTheirOriginOnce) {
  auto r = validate_allowed_origins(List{{"https://App.Example.com:443/path?q=1", "http://10.0.0.5:8080/",
                                          "https://app.example.com", "http://[0:0::1]:80"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(**r, (std::vector<std::string>{"https://app.example.com", "http://10.0.0.5:8080", "http://[::1]"}));
  // The dereference reaches the optional inside the result: no list and an empty list both succeed
  // and both mean "nothing configured".
  EXPECT_FALSE(*validate_allowed_origins(std::nullopt));
  EXPECT_FALSE(*validate_allowed_origins(List{std::vector<std::string>{}}));
}

TEST(Origins, FirstBadAllowedOriginFailsTheList) {
  // One bad entry fails the whole list even after a good one, as the first case shows.
  // `localhost:3000` gets the scheme error and not the relative URL one, because `localhost`
  // before the colon reads as a scheme.
  struct Case {
    std::vector<std::string> entries;
    std::string error;
  } cases[] = {
      {{"https://ok.example", "example.com"}, "Invalid origin 'example.com': relative URL without a base"},
      {{"ftp://files.example"}, "Origin must use http or https: 'ftp://files.example'"},
      {{"localhost:3000"}, "Origin must use http or https: 'localhost:3000'"},
      {{"http://"}, "Invalid origin 'http://': empty host"},
      {{"http://host:99999"}, "Invalid origin 'http://host:99999': invalid port number"},
      {{"http://bad host"}, "Invalid origin 'http://bad host': invalid domain character"},
      // What follows the port up to the path belongs to the port; browsers refuse it.
      {{"http://127.0.0.1:9476.evil.example"}, "Invalid origin 'http://127.0.0.1:9476.evil.example': invalid port number"},
      {{"http://127.0.0.1:9476x"}, "Invalid origin 'http://127.0.0.1:9476x': invalid port number"},
      {{"http://127.0.0.1:+9476"}, "Invalid origin 'http://127.0.0.1:+9476': invalid port number"},
  };
  for (const auto& c : cases) {
    auto r = validate_allowed_origins(c.entries);
    // The bad entry is the last one in each case, so it names the failure.
    ASSERT_FALSE(r) << c.entries.back();
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Origins, TunnelUrlGivesItsOrigin) {
  // Blanks around the URL and trailing slashes do not matter, and the path, query and fragment are
  // cut. Port 8443 stays because it is not the https default, while 80 goes in the http case
  // below.
  EXPECT_EQ(*tunnel_origin("  https://Tunnel.Example.com:8443/app/path/?x#y/// "), "https://tunnel.example.com:8443");
  EXPECT_EQ(*tunnel_origin("http://t.example:80/"), "http://t.example");
  EXPECT_EQ(tunnel_origin("  ///").error(), "tunnel URL is empty");
  // The message quotes the trimmed input, so the trailing slash is gone.
  EXPECT_EQ(tunnel_origin("ftp://t.example/").error(), "Tunnel URL must use http or https: 'ftp://t.example'");
  EXPECT_EQ(tunnel_origin("t.example").error(), "Invalid tunnel URL 't.example': relative URL without a base");
}

// The tunnel goes after the configured entries, and stands alone when there are none. With
// neither, the result is no list, not an empty one.
TEST(Origins, MergeAppendsTheTunnelOnce) {
  EXPECT_EQ(merge_cors_origins(List{{"https://a.example"}}, std::string("https://t.example")),
            (List{{"https://a.example", "https://t.example"}}));
  EXPECT_EQ(merge_cors_origins(List{{"https://t.example"}}, std::string("https://t.example")),
            (List{{"https://t.example"}}));
  EXPECT_EQ(merge_cors_origins(std::nullopt, std::string("https://t.example")), (List{{"https://t.example"}}));
  EXPECT_EQ(merge_cors_origins(List{std::vector<std::string>{}}, std::nullopt), std::nullopt);
}

TEST(Origins, CorsDecision) {
  const uint16_t port = 9476;
  // Entries are compared as normalised origins, so `:443` here matches an origin without a port. A
  // listed host opens neither another scheme nor another port.
  const List listed{{"https://app.example.com:443", "http://proxy.example:8080"}};
  struct Case {
    std::string origin;
    const List* allowed;
    bool expected;
  } cases[] = {
      {"", nullptr, true},
      {"https://app.example.com", &listed, true},
      {"https://APP.example.com:443", &listed, true},
      {"http://app.example.com", &listed, false},
      {"http://proxy.example:8080", &listed, true},
      {"http://proxy.example", &listed, false},
      {"http://localhost:9476", nullptr, true},
      {"http://localhost:3000", nullptr, false},
      {"http://127.0.0.1:9476", nullptr, true},
      {"http://127.8.9.1:9476", nullptr, true},
      {"http://[::1]:9476", nullptr, true},
      {"http://[::1]:9477", nullptr, false},
      {"http://192.168.1.20:9476", nullptr, true},
      {"http://10.1.2.3:9476", nullptr, true},
      {"http://172.16.0.1:9476", nullptr, true},
      {"http://172.32.0.1:9476", nullptr, false},
      {"http://169.254.1.1:9476", nullptr, true},
      {"http://8.8.8.8:9476", nullptr, false},
      {"http://[fd00::1]:9476", nullptr, false},
      {"http://myhost.lan:9476", nullptr, false},
      {"null", nullptr, false},
      // Not origins: the port runs on into other text, or a path, credentials or a query follow.
      {"http://127.0.0.1:9476.evil.example", nullptr, false},
      {"http://127.0.0.1:9476x", nullptr, false},
      {"http://localhost:9476/", nullptr, false},
      {"http://evil.example@127.0.0.1:9476", nullptr, false},
      {"http://127.0.0.1:9476?x", nullptr, false},
      {"https://app.example.com/login", &listed, false},
      {"http://localhost:9476\x01", nullptr, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cors_origin_allowed(c.origin, c.allowed ? *c.allowed : std::nullopt, port), c.expected) << c.origin;
}

// DNS rebinding: a page of another site whose name now points at this machine sends its own name as
// Host; only addresses, "localhost" and the configured names are this server.
TEST(Origins, HostHeaderNamesThisServer) {
  const uint16_t port = 9476;
  // A listed name passes with its entry's port, and the tunnel's also with the server's own:
  // `tunnel.example.com` needs no port because https implies 443, `:9476` is the server's, and
  // `:8443` is neither.
  const List listed{{"https://tunnel.example.com", "http://proxy.example:8080"}};
  // `127.0.0.1.nip.io` only begins like an address and counts as a name. An empty Host is refused,
  // whereas an empty Origin is allowed.
  struct Case {
    std::string host;
    const List* allowed;
    bool expected;
  } cases[] = {
      {"127.0.0.1:9476", nullptr, true},
      {"localhost:9476", nullptr, true},
      {"[::1]:9476", nullptr, true},
      {"192.168.1.5:9476", nullptr, true},
      {"evil.example:9476", nullptr, false},
      {"evil.example", &listed, false},
      {"127.0.0.1.nip.io:9476", nullptr, false},
      {"tunnel.example.com", &listed, true},
      {"tunnel.example.com:9476", &listed, true},
      {"tunnel.example.com:8443", &listed, false},
      {"proxy.example:8080", &listed, true},
      {"127.0.0.1:9476.evil.example", nullptr, false},
      {"127.0.0.1:9476/x", nullptr, false},
      {"user@127.0.0.1:9476", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_header_allowed(c.host, c.allowed ? *c.allowed : std::nullopt, port), c.expected) << c.host;
}

}  // namespace
}  // namespace qd
