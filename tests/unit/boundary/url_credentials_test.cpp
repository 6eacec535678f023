// The user and password of an address are masked wherever a page shows one to a browser: the rest of
// the text, the host and the path stay as written.
#include <gtest/gtest.h>

#include "storage/boundary/url_credentials.hpp"

namespace qd::test {
namespace {

TEST(UrlCredentials, UserAndPasswordOfEveryAddressAreMasked) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"https://user:tok3n@git.example.invalid/org/m.git", "https://****@git.example.invalid/org/m.git"},
      {"https://ghp_abc123@github.com/org/private.git", "https://****@github.com/org/private.git"},
      {"http://u:p@proxy.invalid:8080", "http://****@proxy.invalid:8080"},
      {"git+ssh://git@host.invalid/x", "git+ssh://****@host.invalid/x"},
      // A password holding "@" still ends at the last one before the host.
      {"https://u:p@ss@host.invalid/", "https://****@host.invalid/"},
      {"Added https://a:b@one.invalid and https://c@two.invalid/x.", "Added https://****@one.invalid and https://****@two.invalid/x."},
      {"{\"url\":\"https://a:b@h.invalid\"}", "{\"url\":\"https://****@h.invalid\"}"},
      // Nothing to mask: no user information, an "@" in the path or query, no scheme, no address.
      {"https://github.com/org/repo.git", "https://github.com/org/repo.git"},
      {"https://host.invalid/users/@me?to=a@b", "https://host.invalid/users/@me?to=a@b"},
      {"git@github.com:org/repo.git", "git@github.com:org/repo.git"},
      {"owner/repo", "owner/repo"},
      {"://x@y", "://x@y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_credentials(c.text), c.shown) << c.text;
}

TEST(UrlCredentials, EveryStringOfADocumentIsMaskedAndMemberNamesKept) {
  Json doc = {{"name", "m"},
              {"source", {{"source", "git"}, {"url", "https://u:secret@h.invalid/m.git"}}},
              {"list", {"https://k@h.invalid", 3, nullptr}},
              {"https://n:m@h.invalid", "kept name"}};
  mask_url_credentials_in(doc);
  EXPECT_EQ(doc["source"]["url"], "https://****@h.invalid/m.git");
  EXPECT_EQ(doc["list"][0], "https://****@h.invalid");
  EXPECT_EQ(doc["list"][1], 3);
  EXPECT_TRUE(doc.contains("https://n:m@h.invalid"));
  EXPECT_EQ(doc["name"], "m");
}

// A value a browser sends back stands for the stored one only when it is exactly what that value was
// shown as: the user and password go to no other address.
TEST(UrlCredentials, AMaskSentBackIsTheStoredValueOnlyAtItsOwnAddress) {
  EXPECT_TRUE(has_masked_url_credentials("http://****@proxy.invalid:8080"));
  EXPECT_TRUE(has_masked_url_credentials("--proxy=https://****@h.invalid"));
  EXPECT_FALSE(has_masked_url_credentials("https://****.invalid"));
  EXPECT_FALSE(has_masked_url_credentials("https://u:****@h.invalid"));
  EXPECT_FALSE(has_masked_url_credentials("****@h.invalid"));

  const std::string stored = "http://u:p@proxy.invalid:8080";
  const struct {
    std::string sent;
    const std::string* stored;
    std::string outcome;
  } cases[] = {
      {"http://****@proxy.invalid:8080", &stored, stored},
      {"http://****@evil.invalid:8080", &stored,
       "env.HTTPS_PROXY would send a stored user and password to a new address; enter them again for the new address"},
      {"http://****@proxy.invalid:8080/x", &stored,
       "env.HTTPS_PROXY would send a stored user and password to a new address; enter them again for the new address"},
      {"http://****@proxy.invalid:8080", nullptr,
       "The masked value of env.HTTPS_PROXY matches no stored value; send the value itself"},
  };
  for (const auto& c : cases) {
    auto kept = stored_url_for_mask(c.sent, c.stored, "env.HTTPS_PROXY");
    EXPECT_EQ(kept ? *kept : kept.error(), c.outcome) << c.sent;
  }
  // Stored without a user and password, a mask there stands for nothing stored.
  const std::string plain = "http://proxy.invalid:8080";
  auto none = stored_url_for_mask("http://****@proxy.invalid:8080", &plain, "p");
  EXPECT_EQ(none ? *none : none.error(), "The masked value of p matches no stored value; send the value itself");
}

}  // namespace
}  // namespace qd::test
