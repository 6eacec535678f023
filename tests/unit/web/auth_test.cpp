// Sign-in pieces that need no server: the session table's validity rule and bound, the cookie reader
// and the token comparison.
#include <gtest/gtest.h>

#include "web_server/auth.hpp"

namespace qd {
namespace {

using std::chrono::seconds;

TEST(WebSessions, ValidStrictlyBeforeExpiryAndUnderTheCurrentVersion) {
  WebSessionTable table;
  SystemTime t0{};
  std::string id = table.create(3, t0);
  EXPECT_EQ(id.size(), 36u);
  // The caller passes the time in, so a day's lifetime is tested without waiting: 86399 is its
  // last valid second.
  EXPECT_EQ(table.check(id, 3, t0 + seconds(86399)), SessionCheck::Valid);
  EXPECT_EQ(table.check("other", 3, t0), SessionCheck::Unknown);

  // Exactly at the expiry instant the session is over, and the check removes it.
  EXPECT_EQ(table.check(id, 3, t0 + seconds(86400)), SessionCheck::Expired);
  // The clock is back at t0, when the session was valid, so Unknown can only mean the expired
  // check erased it.
  EXPECT_EQ(table.check(id, 3, t0), SessionCheck::Unknown);

  std::string stale = table.create(3, t0);
  uint64_t session_tv = 0;
  // A stale session reports the version it was created under through the last argument.
  EXPECT_EQ(table.check(stale, 4, t0, &session_tv), SessionCheck::Stale);
  EXPECT_EQ(session_tv, 3u);
  // Version 3 would match again, so Unknown shows that the stale check removed the entry too.
  EXPECT_EQ(table.check(stale, 3, t0), SessionCheck::Unknown);
}

TEST(WebSessions, TableStaysBounded) {
  WebSessionTable table;
  SystemTime t0{};
  // Dead entries (expired, or from an older token) go when the next session is added.
  table.create(0, t0);
  // The first session has not expired at t0 + 10; it goes because its version 0 is not 1.
  table.create(1, t0 + seconds(10));
  // This is the exact expiry instant of the session before, so only the new one remains.
  table.create(1, t0 + seconds(86400 + 10));
  EXPECT_EQ(table.size(), 1u);

  WebSessionTable full;
  std::string first = full.create(0, t0);
  // Starts at 1 because the first session holds a place; the later creation time makes that one
  // the oldest.
  for (size_t i = 1; i < kMaxWebSessions; ++i) full.create(0, t0 + seconds(1));
  EXPECT_EQ(full.size(), kMaxWebSessions);
  // With every entry still live, the oldest gives way and the new session is not refused.
  std::string newest = full.create(0, t0 + seconds(2));
  EXPECT_EQ(full.size(), kMaxWebSessions);
  EXPECT_EQ(full.check(first, 0, t0 + seconds(3)), SessionCheck::Unknown);
  EXPECT_EQ(full.check(newest, 0, t0 + seconds(3)), SessionCheck::Valid);
}

TEST(WebSessions, SessionIdFromTheFirstCookieHeader) {
  struct Case {
    std::vector<HttpHeader> headers;
    std::optional<std::string> id;
  } cases[] = {
      {{}, std::nullopt},
      {{{"Cookie", "session=abc"}}, "abc"},
      {{{"cookie", "theme=dark; session=abc; other=1"}}, "abc"},
      {{{"cookie", "session=first; session=second"}}, "first"},
      {{{"cookie", " theme=dark ;  session=abc  "}}, "abc"},
      {{{"cookie", "session="}}, ""},
      {{{"cookie", "xsession=abc"}}, std::nullopt},
      {{{"cookie", "theme=dark"}, {"cookie", "session=abc"}}, std::nullopt},
      {{{"cookie", "session=abc\x80"}}, std::nullopt},
  };
  // An empty value yields an empty id, not a missing one; a byte outside ASCII voids the header.
  for (const auto& c : cases) {
    HttpRequest request;
    request.headers = c.headers;
    EXPECT_EQ(session_id_from_cookies(request), c.id) << (c.headers.empty() ? "" : c.headers[0].value);
  }
}

TEST(WebSessions, TokenComparison) {
  const std::string live = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
  EXPECT_TRUE(token_matches(live, live));
  EXPECT_FALSE(token_matches(live + " ", live));
  EXPECT_FALSE(token_matches("abcdefghijklmnopqrstuvwxyz012345", live));
  // Same length, with only the last of the 32 characters changed.
  EXPECT_FALSE(token_matches(live.substr(0, 31) + "6", live));
  // Equal texts are not enough: an empty token never matches.
  EXPECT_FALSE(token_matches("", ""));
  EXPECT_FALSE(token_matches("", live));
}

TEST(WebSessions, CookieTexts) {
  // Max-Age equals the table's 86400-second lifetime.
  EXPECT_EQ(session_cookie("id-1", false), "session=id-1; HttpOnly; SameSite=Lax; Path=/; Max-Age=86400");
  EXPECT_EQ(session_cookie("id-1", true), "session=id-1; HttpOnly; SameSite=Lax; Path=/; Max-Age=86400; Secure");
  EXPECT_EQ(clearing_cookie(false), "session=; Max-Age=0; HttpOnly; SameSite=Lax; Path=/");
}

}  // namespace
}  // namespace qd
