/*
 * Exchanges an access token for a session cookie and checks that cookie on later requests.
 * login_page and auth_handler compare the presented token with the live one, then call
 * create_session, which stores a session in app.sessions and returns the cookie to send.
 * cookie_middleware, has_valid_session and ws_authenticate read the id back from the cookie and
 * look it up in that table. A session remembers the token version it was made under, so raising
 * app.web.token_version ends the older ones. The table's methods take its mutex themselves, so
 * callers hold no lock.
 */
#include "web_server/auth.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <boost/url/parse_query.hpp>
#include <openssl/crypto.h>

#include "util/json.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "web_server/origins.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "web_server::auth";
// Deeper JSON than this is refused before it is built: the body comes from anyone who can connect.
constexpr int kMaxAuthJsonDepth = 128;

// The script posts the token to /auth, either from the form or from a link ending in #token=,
// whose 7 characters it cuts off. Browsers do not send that part of an address to the server, and
// the script removes it from the address bar before posting. Styles and script are inline, so the
// page works without fetching another file that would itself need a session.
constexpr std::string_view kLoginPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Vq Ziva — Login</title>
<style>
  * { box-sizing: border-box; }
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         font-family: system-ui, -apple-system, "Segoe UI", sans-serif; background: #f4f4f6; color: #1d1d22; }
  .card { width: 100%; max-width: 380px; margin: 16px; padding: 32px; background: #fff; border-radius: 12px;
          box-shadow: 0 4px 24px rgba(0, 0, 0, 0.08); }
  h1 { margin: 0 0 8px; font-size: 24px; }
  p { margin: 0 0 24px; font-size: 14px; line-height: 1.5; color: #5a5a66; }
  label { display: block; margin-bottom: 6px; font-size: 13px; font-weight: 600; }
  input { width: 100%; padding: 10px 12px; font-size: 14px; border: 1px solid #c9c9d2; border-radius: 8px; }
  input:focus { outline: 2px solid #4c6ef5; border-color: transparent; }
  button { width: 100%; margin-top: 16px; padding: 10px; font-size: 14px; font-weight: 600; color: #fff;
           background: #4c6ef5; border: 0; border-radius: 8px; cursor: pointer; }
  button:disabled { opacity: 0.6; cursor: default; }
  .error { margin: 12px 0 0; color: #c92a2a; }
  @media (prefers-color-scheme: dark) {
    body { background: #16161a; color: #ececf1; }
    .card { background: #202026; box-shadow: none; }
    p { color: #a0a0ab; }
    input { background: #16161a; color: #ececf1; border-color: #3a3a44; }
  }
</style>
</head>
<body>
<main class="card">
  <h1>Vq Ziva</h1>
  <p>Enter your access token to continue. Find it in the desktop app under Settings; a server started
  with --headless printed a sign-in link with it in its terminal.</p>
  <form id="login">
    <label for="token">Access Token</label>
    <input id="token" type="password" placeholder="Paste token here..." autocomplete="off">
    <button id="submit" type="submit">Sign In</button>
    <p id="error" class="error" hidden></p>
  </form>
</main>
<script>
(function () {
  var form = document.getElementById('login');
  var input = document.getElementById('token');
  var button = document.getElementById('submit');
  var error = document.getElementById('error');
  function showError(text) { error.textContent = text; error.hidden = false; }
  function send(token) {
    return fetch('/auth', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ token: token }),
      credentials: 'same-origin'
    });
  }
  form.addEventListener('submit', function (event) {
    event.preventDefault();
    var token = input.value.trim();
    if (!token) return;
    button.disabled = true;
    button.textContent = 'Signing in...';
    error.hidden = true;
    send(token).then(function (res) {
      if (res.ok) { window.location.replace('/'); return; }
      return res.json().then(function (body) {
        showError(body && typeof body.error === 'string' ? body.error : 'Invalid token');
      }, function () { showError('Invalid token'); });
    }, function () {
      showError('Connection error. Is the server running?');
    }).then(function () {
      button.disabled = false;
      button.textContent = 'Sign In';
    });
  });
  input.focus();
  // A new sign-in link opened on this page changes only what follows "#", which loads nothing: the
  // token is taken when the page loads and whenever that part changes.
  function signInFromLink() {
    var hash = window.location.hash;
    if (hash.indexOf('#token=') !== 0 || hash.length <= 7) return;
    var token = hash.slice(7);
    history.replaceState(null, '', '/login');
    error.hidden = true;
    send(token).then(function (res) {
      if (res.ok) { window.location.replace('/'); return; }
      showError('Invalid or expired token');
    }, function () { showError('Connection error'); });
  }
  window.addEventListener('hashchange', signInFromLink);
  signInFromLink();
})();
</script>
</body>
</html>
)HTML";

HttpResponse json_response(unsigned status, std::string body) {
  return text_response(status, "application/json", std::move(body));
}

HttpResponse plain_rejection(unsigned status, std::string body) {
  return text_response(status, "text/plain; charset=utf-8", std::move(body));
}

// The `token` of the login query; the error is the query reader's message.
Result<std::optional<std::string>> login_query_token(std::string_view target) {
  auto question = target.find('?');
  // A target without a query is no error, only a request without a token.
  if (question == std::string_view::npos) return std::optional<std::string>{};
  auto query = target.substr(question + 1);
  auto params = boost::urls::parse_query(query);
  if (!params) return Err{params.error().message()};
  std::optional<std::string> token;
  boost::urls::encoding_opts form;
  // Form encoding writes a space as "+", so a+b is read as "a b".
  form.space_as_plus = true;
  for (auto param : *params) {
    if (param.key.decode(form) != "token") continue;
    // Two tokens leave no rule for which one counts, so the whole query is refused instead of
    // taking the first or the last.
    if (token) return Err{"duplicate field `token`"};
    // A bare ?token yields an empty string rather than no token; token_matches then refuses it.
    token = param.has_value ? param.value.decode(form) : std::string();
  }
  return token;
}

// A JSON content type: application/json or application/<anything>+json, parameters allowed.
bool is_json_content_type(const std::string* value) {
  if (!value) return false;
  std::string_view v = *value;
  // Without a ";" find gives npos and substr keeps the whole value. "Application/Problem+JSON;
  // charset=utf-8" ends up as type "application" and subtype "problem+json", which is accepted.
  v = trim(v.substr(0, v.find(';')));
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type = ascii_lowercase(trim(v.substr(0, slash)));
  std::string subtype = ascii_lowercase(trim(v.substr(slash + 1)));
  return type == "application" && (subtype == "json" || subtype.ends_with("+json"));
}

// Derived from std::runtime_error so that the handler in parse_auth_body turns it into an Err
// along with the parser's own exceptions.
struct DepthExceeded : std::runtime_error {
  DepthExceeded() : std::runtime_error("recursion limit exceeded") {}
};

Result<Json> parse_auth_body(std::string_view body) {
  // The parser calls this as it goes, with the current nesting depth. It must throw to stop the
  // parse: returning false would only discard the value at hand and read on.
  auto limit = [](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaxAuthJsonDepth) throw DepthExceeded();
    return true;
  };
  try {
    return Json::parse(body, limit);
  } catch (const std::exception& e) {
    return Err{e.what()};
  }
}

Result<std::string> auth_request_token(const Json& value) {
  auto reader = RecordReader::open(value, "AuthRequest");
  if (!reader) return reader.err();
  std::string token;
  if (auto st = reader->require("token", token); !st) return st.err();
  return token;
}

// Drops the scheme and the three characters of "://" from the serialised origin: for https that is
// 5 + 3 = 8 characters. What remains has the form of a Host header, which is what the caller
// compares it with.
std::string host_and_port(const WebOrigin& origin) {
  auto text = origin.serialize();
  return text.substr(origin.scheme.size() + 3);
}

}  // namespace

// Makes room, stores a new session and returns its id. The caller passes the token version and the
// time, so the stored expiry agrees with the one create_session logs.
std::string WebSessionTable::create(uint64_t tv, SystemTime now) {
  std::string id = uuid_v4();
  std::lock_guard lock(mutex_);
  // Sessions that can no longer pass a check go first, so the limit below counts only those still
  // usable under this version.
  std::erase_if(sessions_, [&](const auto& entry) { return !(now < entry.second.expires) || entry.second.tv != tv; });
  if (sessions_.size() >= kMaxWebSessions) {
    // Lifetimes are equal, so the earliest expiry normally marks the oldest session. Removing one
    // entry here keeps the table within kMaxWebSessions after the insertion; the limit must be
    // above zero, or there might be no entry to erase.
    auto first = std::min_element(sessions_.begin(), sessions_.end(),
                                  [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
    sessions_.erase(first);
  }
  // The expiry is set once: check and inspect do not extend it, however often the session is used.
  sessions_[id] = WebSession{now + std::chrono::seconds(kSessionLifetimeSeconds), tv};
  return id;
}

// Looks a session up and erases it if it has ended, so a second check of the same id reports
// Unknown. Expiry is tested before the version, hence a session that fails both is Expired. The
// moment of expiry already counts as expired. session_tv may be null and is written only for
// Stale.
SessionCheck WebSessionTable::check(const std::string& id, uint64_t current_tv, SystemTime now,
                                    uint64_t* session_tv) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return SessionCheck::Unknown;
  if (!(now < it->second.expires)) {
    sessions_.erase(it);
    return SessionCheck::Expired;
  }
  if (it->second.tv != current_tv) {
    // Must be copied before the erase, which invalidates the iterator.
    if (session_tv) *session_tv = it->second.tv;
    sessions_.erase(it);
    return SessionCheck::Stale;
  }
  return SessionCheck::Valid;
}

// Applies the same tests in the same order as check but erases nothing, for callers that only want
// an answer. The two must stay in step, or a session could be valid for one and not for the other.
SessionCheck WebSessionTable::inspect(const std::string& id, uint64_t current_tv, SystemTime now) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return SessionCheck::Unknown;
  if (!(now < it->second.expires)) return SessionCheck::Expired;
  if (it->second.tv != current_tv) return SessionCheck::Stale;
  return SessionCheck::Valid;
}

// Counts stored entries, including ended ones that neither create nor check has removed yet.
size_t WebSessionTable::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// An empty token never matches, even if the live one is empty. The sizes must be equal before the
// comparison, as CRYPTO_memcmp reads live.size() bytes from both sides; it takes the same time
// wherever the bytes differ.
bool token_matches(std::string_view presented, std::string_view live) {
  if (presented.empty() || presented.size() != live.size()) return false;
  return CRYPTO_memcmp(presented.data(), live.data(), live.size()) == 0;
}

// Max-Age uses the same constant as the table's expiry, so browser and server drop the session at
// about the same time. HttpOnly hides the cookie from page scripts. Secure is added only for
// HTTPS, since a browser may refuse or withhold such a cookie over plain HTTP.
std::string session_cookie(std::string_view id, bool secure) {
  return fmt::format("session={}; HttpOnly; SameSite=Lax; Path=/; Max-Age={}{}", id, kSessionLifetimeSeconds,
                     secure ? "; Secure" : "");
}

// A browser replaces a cookie only when name and path agree, so both must stay as in
// session_cookie. Max-Age=0 then makes it expire at once.
std::string clearing_cookie(bool secure) {
  return fmt::format("session=; Max-Age=0; HttpOnly; SameSite=Lax; Path=/{}", secure ? "; Secure" : "");
}

// Returns the first session= value. In "a=1; session=abc" the piece "a=1" is passed over, the next
// is trimmed, and the 8 characters of "session=" are cut to leave "abc". An empty value comes back
// as an empty string, not as a missing cookie.
std::optional<std::string> session_id_from_cookies(const HttpRequest& request) {
  const std::string* header = request.header("cookie");
  if (!header) return std::nullopt;
  // One control or non-ASCII byte, tab excepted, makes the whole header count as holding no
  // session. ws_authenticate applies the same range.
  for (unsigned char c : *header)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  std::string_view rest = *header;
  for (;;) {
    auto semicolon = rest.find(';');
    std::string_view piece = trim(rest.substr(0, semicolon));
    if (piece.starts_with("session=")) return std::string(piece.substr(8));
    if (semicolon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semicolon + 1);
  }
}

// Decides whether cookies get the Secure attribute. Without a configured tunnel, or with one that
// is not HTTPS, the answer is false. Otherwise one agreeing header is enough: Origin must equal
// the configured text exactly, while Host and X-Forwarded-Host are trimmed and compared without
// regard to case, port included.
bool reached_through_https_tunnel(const WebAppState& app, const HttpRequest& request) {
  if (!app.tunnel_origin) return false;
  auto tunnel = parse_web_url(*app.tunnel_origin);
  if (!tunnel || tunnel->scheme != "https") return false;
  if (const std::string* origin = request.header("origin"); origin && *origin == *app.tunnel_origin) return true;
  std::string authority = host_and_port(*tunnel);
  for (const char* name : {"host", "x-forwarded-host"})
    if (const std::string* host = request.header(name); host && equals_ignore_ascii_case(trim(*host), authority))
      return true;
  return false;
}

// Returns the Set-Cookie value, not the id. The session is already stored by then, so the caller
// must add the value to its response or the browser never learns of it.
std::string create_session(WebAppState& app, bool secure) {
  uint64_t tv = app.web.token_version.load();
  auto now = std::chrono::system_clock::now();
  std::string id = app.sessions.create(tv, now);
  LOG_DEBUG(kLog, "[auth] session created: expires={}, tv={}",
            format_rfc3339_millis(now + std::chrono::seconds(kSessionLifetimeSeconds)), tv);
  return session_cookie(id, secure);
}

HttpResponse redirect_to_login(bool secure, bool clear) {
  HttpResponse r;
  r.status = 302;
  r.add("location", "/login");
  if (clear) r.add("set-cookie", clearing_cookie(secure));
  return r;
}

// Serves the form, or signs in directly when the query holds the live token. A wrong or empty
// token gets the plain form with status 200; only a query that cannot be read gets 400.
HttpResponse login_page(WebAppState& app, const HttpRequest& request) {
  auto token = login_query_token(request.target);
  if (!token) return plain_rejection(400, fmt::format("Failed to deserialize query string: {}", token.error()));
  if (*token) {
    // One dereference opens the Result, the second the optional inside it, which the test above
    // found to be set.
    if (token_matches(**token, current_token(app.web))) {
      std::string cookie = create_session(app, reached_through_https_tunnel(app, request));
      LOG_DEBUG(kLog, "[auth] GET /login: auto-login via query token");
      HttpResponse r;
      r.status = 302;
      // Redirecting also moves the browser off the address that contains the token.
      r.add("location", "/");
      r.add("set-cookie", cookie);
      return r;
    }
    LOG_DEBUG(kLog, "[auth] GET /login: invalid query token (masked)");
  }
  return text_response(200, "text/html; charset=utf-8", std::string(kLoginPage));
}

// Each check relies on the one before: content type (415), JSON syntax and depth (400), the token
// field (422), then the token itself (403). A session is created only after all four pass.
HttpResponse auth_handler(WebAppState& app, const HttpRequest& request) {
  if (!is_json_content_type(request.header("content-type")))
    return plain_rejection(415, "Expected request with `Content-Type: application/json`");
  auto body = parse_auth_body(request.body);
  if (!body) return plain_rejection(400, fmt::format("Failed to parse the request body as JSON: {}", body.error()));
  auto token = auth_request_token(*body);
  if (!token)
    return plain_rejection(422, fmt::format("Failed to deserialize the JSON body into the target type: {}",
                                            token.error()));
  if (!token_matches(*token, current_token(app.web))) {
    LOG_DEBUG(kLog, "[auth] POST /auth: invalid token (masked)");
    // The login page shows this error text. The plain-text rejections above make its res.json()
    // fail, and it then falls back to "Invalid token".
    return json_response(403, R"({"error":"invalid token"})");
  }
  HttpResponse r = json_response(200, R"({"ok":true})");
  r.add("set-cookie", create_session(app, reached_through_https_tunnel(app, request)));
  return r;
}

// An empty result lets the request through; a response means the caller should send that instead.
std::optional<HttpResponse> cookie_middleware(WebAppState& app, const HttpRequest& request) {
  bool secure = reached_through_https_tunnel(app, request);
  auto id = session_id_from_cookies(request);
  if (!id) {
    LOG_DEBUG(kLog, "[auth] cookie middleware: no session cookie");
    // Nothing to clear, and a clearing cookie here could erase a session set meanwhile: a request that
    // left without the cookie (the login page's own icon request, sent while its sign-in is under way)
    // can be answered after the sign-in, and the browser applies cookies in the order answers arrive.
    return redirect_to_login(secure, false);
  }
  uint64_t current = app.web.token_version.load();
  uint64_t session_tv = 0;
  // Uses check rather than inspect, so an ended session leaves the table here. session_tv is
  // filled only in the Stale case, where the log needs it.
  switch (app.sessions.check(*id, current, std::chrono::system_clock::now(), &session_tv)) {
    case SessionCheck::Valid:
      return std::nullopt;
    case SessionCheck::Unknown:
      LOG_DEBUG(kLog, "[auth] cookie middleware: unknown session id");
      break;
    case SessionCheck::Expired:
      LOG_DEBUG(kLog, "[auth] cookie middleware: session expired");
      break;
    case SessionCheck::Stale:
      LOG_DEBUG(kLog, "[auth] cookie middleware: token version mismatch (session={}, current={})", session_tv,
                current);
      break;
  }
  // The three failing cases meet here. The browser did send a cookie and it is of no more use, so
  // it is cleared along with the redirect.
  return redirect_to_login(secure, true);
}

// Goes through inspect, so asking leaves the table as it was, and app can be const.
bool has_valid_session(const WebAppState& app, const HttpRequest& request) {
  auto id = session_id_from_cookies(request);
  return id && app.sessions.inspect(*id, app.web.token_version.load(), std::chrono::system_clock::now()) ==
                   SessionCheck::Valid;
}

// Tries the cookies first, then the query token. The error means an unreadable query, while an
// empty optional means that no credential was valid. A valid session cookie returns before the
// query is read, so a malformed query does not matter then.
Result<std::optional<WsCredential>> ws_authenticate(WebAppState& app, const HttpRequest& request) {
  if (const std::string* header = request.header("cookie")) {
    bool readable = std::all_of(header->begin(), header->end(),
                                [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
    // An unreadable header is treated as empty rather than refused, which still leaves the query
    // token its turn.
    std::string_view rest = readable ? std::string_view(*header) : std::string_view();
    while (!rest.empty()) {
      auto semicolon = rest.find(';');
      std::string_view piece = trim(rest.substr(0, semicolon));
      // Advances before the tests below, so that each continue moves on to the next piece and the
      // loop ends.
      rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
      if (!piece.starts_with("session=")) continue;
      std::string id(piece.substr(8));
      uint64_t tv = app.web.token_version.load();
      // Unlike session_id_from_cookies, this goes on after a session= piece that fails: with
      // "session=old; session=new" an ended first session does not hide a valid second one.
      if (app.sessions.inspect(id, tv, std::chrono::system_clock::now()) != SessionCheck::Valid) continue;
      LOG_DEBUG(kLog, "[auth] WS auth: valid session cookie");
      return std::optional<WsCredential>(WsCredential{std::move(id)});
    }
  }
  auto token = login_query_token(request.target);
  if (!token) return errf("Failed to deserialize query string: {}", token.error());
  if (*token && token_matches(**token, current_token(app.web))) {
    LOG_DEBUG(kLog, "[auth] WS auth: valid query token");
    // A token sign-in creates no session here, so the credential carries no id.
    return std::optional<WsCredential>(WsCredential{});
  }
  LOG_DEBUG(kLog, "[auth] WS auth: no valid credentials");
  return std::optional<WsCredential>();
}

}  // namespace qd
