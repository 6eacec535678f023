#pragma once
// Browser sign-in: the access-token check, the in-memory session table behind the "session" cookie,
// the login page, POST "/auth" and the cookie check in front of the interface.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/time.hpp"
#include "web_server/http_server.hpp"

namespace qd {

struct WebAppState;

inline constexpr int64_t kSessionLifetimeSeconds = 86400;
// Live sessions kept at most; beyond it the one expiring first gives way.
inline constexpr size_t kMaxWebSessions = 4096;

struct WebSession {
  SystemTime expires;
  uint64_t tv = 0;  // the token version the session was created under
};

enum class SessionCheck { Valid, Unknown, Expired, Stale };

// Session id -> session. A session is valid while the table holds it, the time is strictly before its
// expiry and its version equals the current token version. Expired and stale entries are removed when a
// check meets them and swept whenever a session is added, so the table never grows past its bound.
class WebSessionTable {
 public:
  // A new session under `tv` expiring one day after `now`; returns its id (a version 4 UUID).
  std::string create(uint64_t tv, SystemTime now);
  // Applies the validity rule; `session_tv` receives the entry's version when it is stale.
  SessionCheck check(const std::string& id, uint64_t current_tv, SystemTime now, uint64_t* session_tv = nullptr);
  // The same rule without removing anything.
  SessionCheck inspect(const std::string& id, uint64_t current_tv, SystemTime now) const;
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, WebSession> sessions_;
};

// Byte-for-byte equality checked in time that does not depend on where the texts differ; an empty
// presented token never matches.
bool token_matches(std::string_view presented, std::string_view live);

// The Set-Cookie values: the session cookie, and the one that clears it.
std::string session_cookie(std::string_view id, bool secure);
std::string clearing_cookie(bool secure);
// The session id of the request's first `cookie` header, when it has one.
std::optional<std::string> session_id_from_cookies(const HttpRequest& request);
// True when the request came through the configured https tunnel, so cookies must be Secure.
bool reached_through_https_tunnel(const WebAppState& app, const HttpRequest& request);

// Creates a session under the current token version and returns its Set-Cookie value.
std::string create_session(WebAppState& app, bool secure);
// 302 to "/login", clearing the session cookie when `clear` (the request presented one).
HttpResponse redirect_to_login(bool secure, bool clear);
// GET "/login": signs in through a `token` query that matches, otherwise shows the login page.
HttpResponse login_page(WebAppState& app, const HttpRequest& request);
// POST "/auth" with {"token": "..."}.
HttpResponse auth_handler(WebAppState& app, const HttpRequest& request);
// None when the request carries a valid session; otherwise the redirect to the login page.
std::optional<HttpResponse> cookie_middleware(WebAppState& app, const HttpRequest& request);
// Whether the session cookie the cookie check reads is valid now; unlike that check, removes nothing.
bool has_valid_session(const WebAppState& app, const HttpRequest& request);

// Who a WebSocket upgrade admits: the session of a cookie, or nobody in particular (the access token).
struct WsCredential {
  std::optional<std::string> web_session_id;
};
// The WebSocket's own check: the first valid "session" cookie of the first cookie header (invalid ones
// are passed over and stay in the table), else a `token` query equal to the live token. None when
// neither admits; the 400 answer when the query cannot be read.
Result<std::optional<WsCredential>> ws_authenticate(WebAppState& app, const HttpRequest& request);

}  // namespace qd
