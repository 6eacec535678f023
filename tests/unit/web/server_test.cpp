// The web server in this process against a real HTTP client on 127.0.0.1: public routes, sign-in and
// its rejections, the interface behind the cookie, CORS, and the instance's life (ports, stop, exit).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <brotli/decode.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <regex>
#include <set>

#include "platform/embedded_assets_data.hpp"
#include "test_support.hpp"
#include "wait_until.hpp"
#include "web_fixture.hpp"
#include "web_server/router.hpp"

namespace qd::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compared as one whole value, so the order of the names and the absence of blanks after the
// commas both count.
constexpr std::string_view kVary = "origin,access-control-request-method,access-control-request-headers";

// The token is pasted in without JSON escaping, so it must hold no quote, backslash or control
// character.
std::string auth_body(std::string_view token) { return R"({"token":")" + std::string(token) + R"("})"; }

TEST(WebServer, HealthIsPublicAndEveryAnswerCarriesTheCorsBasics) {
  WebServerFixture f;
  ASSERT_TRUE(f.start());
  auto r = http_get(f.url("/health"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("vary"), kVary);
  EXPECT_EQ(r.header("access-control-allow-credentials"), "true");
  // This request sends no Origin, so there is nothing to echo, though the other two CORS headers
  // are present.
  EXPECT_FALSE(r.has_header("access-control-allow-origin"));

  auto head = http_call({"HEAD", f.url("/health"), {}, "", false});
  EXPECT_EQ(head.status, 200);
  // `{"status":"ok"}` is 15 bytes long: HEAD announces the length that GET would send and leaves
  // the body out.
  EXPECT_EQ(head.header("content-length"), "15");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(http_post(f.url("/health"), "", {}).status, 405);
}

TEST(WebServer, AuthWithTheRightTokenSetsTheSessionCookie) {
  WebServerFixture f;
  ASSERT_TRUE(f.start());
  auto r = http_post(f.url("/auth"), auth_body(kTestToken), {"Content-Type: application/json"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  std::string cookie = r.header("set-cookie");
  // The whole header must match. The session id has the form of a version 4 UUID: the third group
  // starts with 4 and the fourth with 8, 9, a or b. Max-Age 86400 is 24 * 60 * 60 seconds, one
  // day, and nothing may follow it, so a `Secure` attribute would fail here.
  EXPECT_THAT(cookie, ::testing::MatchesRegex(
                          "session=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}; HttpOnly; "
                          "SameSite=Lax; Path=/; Max-Age=86400"));
  // A browser returns only `name=value`, so the attributes from the first semicolon on are cut.
  // The cookie in front shows that the session is found when it is not the first one.
  auto page = http_get(f.url("/"), {"Cookie: theme=dark; " + cookie.substr(0, cookie.find(';'))});
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("fixture entry page"));
}

TEST(WebServer, AuthRejectionsCarryTheirTexts) {
  WebServerFixture f;
  ASSERT_TRUE(f.start());
  const std::string json = "Content-Type: application/json";
  // The status tells which stage refused: 415 for the content type, 413 for the length, 400 for
  // text that does not parse as JSON, 422 for JSON of the wrong shape, and 403 for a well-formed
  // request with a wrong token. The content type cases carry the right token, so it does not make
  // up for a wrong type.
  struct Case {
    std::string name;
    // libcurl reads some of these as instructions. `Content-Type:` with no value removes the form
    // type it would add to a POST, and `Expect:` stops it from waiting for a 100 Continue before a
    // large body. `Transfer-Encoding: chunked` sends the body without a Content-Length, so its
    // size shows only as it is read.
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string text;  // the whole body, or its start when it ends with "…"
  } cases[] = {
      {"wrong token", {json}, auth_body("nope"), 403, R"({"error":"invalid token"})"},
      {"trailing space", {json}, auth_body(std::string(kTestToken) + " "), 403, R"({"error":"invalid token"})"},
      {"empty token", {json}, auth_body(""), 403, R"({"error":"invalid token"})"},
      {"suffix json type", {"Content-Type: application/vnd.api+json"}, auth_body("nope"), 403,
       R"({"error":"invalid token"})"},
      {"no content type", {"Content-Type:"}, auth_body(kTestToken), 415,
       "Expected request with `Content-Type: application/json`"},
      {"text content type", {"Content-Type: text/plain"}, auth_body(kTestToken), 415,
       "Expected request with `Content-Type: application/json`"},
      {"not json", {json}, "token=abc", 400, "Failed to parse the request body as JSON: …"},
      {"too deep", {json}, std::string(200, '[') + std::string(200, ']'), 400,
       "Failed to parse the request body as JSON: recursion limit exceeded"},
      {"missing token", {json}, R"({"other":1})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `token`"},
      {"token not text", {json}, R"({"token":5})", 422, "Failed to deserialize the JSON body into the target type: …"},
      {"not an object", {json}, R"(["x"])", 422, "Failed to deserialize the JSON body into the target type: …"},
      {"over the body limit", {json}, std::string(2 * 1024 * 1024 + 1, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"over the limit, body sent at once", {json, "Expect:"}, std::string(3 * 1024 * 1024, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"chunked over the body limit", {json, "Transfer-Encoding: chunked"}, std::string(2 * 1024 * 1024 + 1, ' '),
       413, "Failed to buffer the request body: length limit exceeded"},
      {"chunked within the limit", {json, "Transfer-Encoding: chunked"}, auth_body("nope"), 403,
       R"({"error":"invalid token"})"},
  };
  for (const auto& c : cases) {
    auto r = http_post(f.url("/auth"), c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body << r.error;
    // The ellipsis takes three bytes in UTF-8, so cutting three leaves the fixed start of the
    // message; the parser's own detail after it is not compared.
    if (c.text.ends_with("…"))
      EXPECT_THAT(r.body, StartsWith(c.text.substr(0, c.text.size() - 3))) << c.name;
    else
      EXPECT_EQ(r.body, c.text) << c.name;
    EXPECT_FALSE(r.has_header("set-cookie")) << c.name;
  }
  EXPECT_EQ(http_get(f.url("/auth")).status, 405);
}

// A plain TCP connection to the server on 127.0.0.1, for requests that no HTTP client would send; -1 on
// failure.
int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // On success the caller owns the descriptor and must close it.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A body shorter than its Content-Length, then end of input: the body cannot be read.
TEST(WebServer, UnreadableBodyIsRejected) {
  WebServerFixture f;
  ASSERT_TRUE(f.start());
  int fd = connect_loopback(f.port);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // The header promises 50 bytes and only the 5 of `{"tok` follow. Shutting down the write side
  // then gives the server its end of input, while the read side stays open for the answer. `Host:
  // x` is not a name of this server, yet the answer expected is the one about the body.
  std::string request =
      "POST /auth HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{\"tok";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  // Reads until the server closes the connection, since the answer is not parsed for its length.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  // The blank line ends the header, so this ties the text to the very start of the body.
  EXPECT_THAT(answer, HasSubstr("\r\n\r\nFailed to buffer the request body: "));
}

// A client still sending a body it was refused is not reset: it can send to the end, then read the
// refusal whole (the server reads and drops the rest instead of closing on unread input).
TEST(WebServer, ARefusedBodyCanBeSentToItsEndAndItsRefusalRead) {
  WebServerFixture f;
  ASSERT_TRUE(f.start());
  int fd = connect_loopback(f.port);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // 8388608 bytes, four times the 2 MiB around which the rejection cases above are built, so the
  // Content-Length alone is enough to refuse the request.
  const size_t declared = 8 * 1024 * 1024;
  const std::string head = "POST /auth HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(declared) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // The refusal is written once the header is in; the body goes out after it.
  pollfd ready{fd, POLLIN, 0};
  // A result of 1 means that the answer, or the end of the connection, can be read; 0 would be a
  // timeout.
  ASSERT_EQ(::poll(&ready, 1, static_cast<int>(test::widened(std::chrono::seconds(10)).count())), 1);
  const std::string piece(64 * 1024, ' ');
  // Kept apart because later calls may overwrite errno before the check after the loop.
  int send_error = 0;
  for (size_t sent = 0; sent < declared;) {
    // Without MSG_NOSIGNAL a connection closed by the server would raise SIGPIPE and end the whole
    // test process; with it the send fails and the test can report why. The minimum keeps the last
    // piece within the declared length.
    ssize_t n = ::send(fd, piece.data(), std::min(piece.size(), declared - sent), MSG_NOSIGNAL);
    if (n < 0) {
      send_error = errno;
      break;
    }
    // A send may take less than the piece offered, so progress counts what was accepted; with full
    // pieces the loop runs 128 times.
    sent += static_cast<size_t>(n);
  }
  EXPECT_EQ(send_error, 0) << std::strerror(send_error);
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  // 0 is an orderly close. A reset would give -1 here and could cost the client the refusal it had
  // not yet read.
  EXPECT_EQ(n, 0) << "the connection ended with: " << std::strerror(errno);
  ::close(fd);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 413 "));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\nFailed to buffer the request body: length limit exceeded"));
}

TEST(WebServer, InterfaceFilesSitBehindTheSessionCookie) {
  WebServerFixture f;
  ASSERT_TRUE(f.start());
  // The entry page, an existing file and a path without a file get the same redirect, so the
  // answer does not tell a visitor who is not signed in which files exist.
  for (const char* path : {"/", "/_app/immutable/entry/app.BSD_JOyV.js", "/chat"}) {
    auto r = http_get(f.url(path));
    EXPECT_EQ(r.status, 302) << path;
    EXPECT_EQ(r.header("location"), "/login") << path;
    // Without a session cookie there is nothing to clear, and a clearing cookie could erase the one a
    // sign-in beside this request has just set (a page's icon request answered after its sign-in).
    EXPECT_FALSE(r.has_header("set-cookie")) << path;
    EXPECT_EQ(r.body, "") << path;
  }
  // A well-formed session id that the server did not issue. Here there is a stale cookie to clear,
  // and the clearing one repeats `Path=/` because a browser replaces a cookie only when name,
  // domain and path agree.
  auto unknown = http_get(f.url("/"), {"Cookie: session=00000000-0000-4000-8000-000000000000"});
  EXPECT_EQ(unknown.status, 302);
  EXPECT_EQ(unknown.header("set-cookie"), "session=; Max-Age=0; HttpOnly; SameSite=Lax; Path=/");

  std::string cookie = "Cookie: " + f.sign_in();
  const std::string index = read_text(fixture("web") / "index.html");
  const std::string js = read_text(fixture("web") / "_app/immutable/entry/app.BSD_JOyV.js");
  // A path that names no file gets the entry page, which is not to be cached, so the interface can
  // handle the path itself. That covers `/_app`, a directory, and `/ICON.svg`, since case counts.
  // Empty and `.` segments and a trailing slash are ignored when looking up a file. `/index.html`
  // has the same bytes as `/` but is served as a file: no charset, cached for an hour.
  struct Case {
    std::string path;
    std::string type;
    std::string cache;
    std::string body;  // empty: the entry page
  } cases[] = {
      {"/", "text/html; charset=utf-8", "no-cache", ""},
      {"/index.html", "text/html", "public, max-age=3600", ""},
      {"/chat?session=1&x=2", "text/html; charset=utf-8", "no-cache", ""},
      {"/_app", "text/html; charset=utf-8", "no-cache", ""},
      {"/_app/immutable/entry/app.BSD_JOyV.js", "text/javascript", "public, max-age=3600", js},
      {"//_app//immutable/./entry/app.BSD_JOyV.js", "text/javascript", "public, max-age=3600", js},
      {"/_app/immutable/assets/app.css", "text/css", "public, max-age=3600", "body { color: black; }\n"},
      {"/icon.svg/", "image/svg+xml", "public, max-age=3600", read_text(fixture("web") / "icon.svg")},
      {"/ICON.svg", "text/html; charset=utf-8", "no-cache", ""},
      {"/manifest.json", "application/json", "public, max-age=3600", "{\"name\":\"fixture\"}\n"},
      {"/data.bin", "application/octet-stream", "public, max-age=3600", "opaque bytes\n"},
      {"/space%20name.txt", "text/html; charset=utf-8", "no-cache", ""},
  };
  for (const auto& c : cases) {
    auto r = http_get(f.url(c.path), {cookie});
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.header("content-type"), c.type) << c.path;
    EXPECT_EQ(r.header("cache-control"), c.cache) << c.path;
    // An empty expected body stands for the entry page, so this table cannot describe an empty
    // file.
    EXPECT_EQ(r.body, c.body.empty() ? index : c.body) << c.path;
  }
  auto head = http_call({"HEAD", f.url("/_app/immutable/entry/app.BSD_JOyV.js"), {cookie}, "", false});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(js.size()));
  EXPECT_EQ(head.body, "");
  // Behind the cookie an unknown path answers POST as well, unlike `/health` and its 405.
  EXPECT_EQ(http_post(f.url("/anything"), "x", {cookie}).status, 200);
}

TEST(WebServer, HtmlAnswersCarryTheInterfaceHeaders) {
  WebServerFixture f;
  // The assets are set before the start. The header listed here must come with HTML answers,
  // whether the entry page stands in for `/chat` or `/index.html` is asked for by name, and not
  // with the icon.
  f.assets = fixture_assets(fixture("web"), {{"content-security-policy", "default-src 'self'"}});
  ASSERT_TRUE(f.start());
  std::string cookie = "Cookie: " + f.sign_in();
  EXPECT_EQ(http_get(f.url("/chat"), {cookie}).header("content-security-policy"), "default-src 'self'");
  EXPECT_EQ(http_get(f.url("/index.html"), {cookie}).header("content-security-policy"), "default-src 'self'");
  EXPECT_FALSE(http_get(f.url("/icon.svg"), {cookie}).has_header("content-security-policy"));
}

TEST(WebServer, ServesTheEmbeddedInterfaceUnderItsContentSecurityPolicy) {
  WebServerFixture f;
  f.assets = embedded_web_assets();
  ASSERT_TRUE(f.start());
  std::string cookie = "Cookie: " + f.sign_in();
  const std::regex nonce_in_page("<style nonce=\"(\\d+)\"");
  // `[^;]*` keeps the match inside the style-src directive, because semicolons separate the
  // directives of a policy.
  const std::regex nonce_in_policy("style-src [^;]*'nonce-(\\d+)'");
  std::set<std::string> nonces;
  for (const char* path : {"/", "/chat?x=1", "/index.html"}) {
    SCOPED_TRACE(path);
    auto r = http_get(f.url(path), {cookie});
    ASSERT_EQ(r.status, 200);
    std::string policy = r.header("content-security-policy");
    EXPECT_THAT(policy, StartsWith("default-src 'self'; script-src 'self' 'sha256-"));
    // The matches point into the searched strings, so `r` and `policy` must stay alive while they
    // are used.
    std::smatch in_page, in_policy;
    ASSERT_TRUE(std::regex_search(r.body, in_page, nonce_in_page));
    ASSERT_TRUE(std::regex_search(policy, in_policy, nonce_in_policy));
    // A browser applies a style element under a nonce policy only when both values agree, so page
    // and header must be written from the same one.
    EXPECT_EQ(in_page[1], in_policy[1]);
    nonces.insert(in_page[1]);
  }
  EXPECT_EQ(nonces.size(), 3u);  // a fresh nonce for every answer
  // Scripts come unchanged and without a policy of their own.
  for (const auto& file : embedded_data::tree_files()) {
    if (!file.path.ends_with(".js")) continue;
    auto r = http_get(f.url("/" + std::string(file.path)), {cookie});
    EXPECT_EQ(r.header("content-type"), "text/javascript");
    // The embedded files lie in one block of bytes, and the offset and size of an entry cut out
    // its own.
    EXPECT_EQ(r.body, embedded_data::blob().substr(file.offset, file.size));
    EXPECT_FALSE(r.has_header("content-security-policy"));
    // One script is enough here; the compression test below goes through all scripts and styles.
    break;
  }
}

std::string brotli_decoded(std::string_view compressed) {
  std::string out;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  size_t in_left = compressed.size();
  auto in = reinterpret_cast<const uint8_t*>(compressed.data());
  // This start value only lets the loop begin. The whole input is handed over at once, so a
  // decoder that asks for more input has met a truncated stream: the loop ends and the marker text
  // is returned, which then fails the comparison with the file.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t window[8192];
    size_t out_left = sizeof window;
    uint8_t* next = window;
    result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next, nullptr);
    // The decoder lowers out_left by what it wrote, so the difference is the number of bytes
    // produced in this round.
    out.append(reinterpret_cast<char*>(window), sizeof window - out_left);
  }
  BrotliDecoderDestroyInstance(state);
  return result == BROTLI_DECODER_RESULT_SUCCESS ? out : "<brotli stream broken>";
}

std::string gzip_decoded(std::string_view compressed) {
  z_stream z{};
  // Adding 16 to the window size makes zlib accept only a gzip header and trailer, so a raw or
  // zlib-wrapped stream sent under the name gzip fails.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "<no zlib>";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  int rc = Z_OK;
  // Z_OK means progress with the end not yet reached. A truncated stream ends the loop too: once
  // inflate can neither read nor write, it returns Z_BUF_ERROR.
  while (rc == Z_OK) {
    char window[8192];
    z.next_out = reinterpret_cast<Bytef*>(window);
    z.avail_out = sizeof window;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(window, sizeof window - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<gzip stream broken>";
}

// Scripts and styles go out compressed to every browser that takes it: Brotli first, gzip for clients
// without it, the plain bytes for the rest; the entry page (rewritten per answer) always plain.
TEST(WebServer, InterfaceFilesAreSentCompressedAsTheBrowserAccepts) {
  WebServerFixture f;
  f.assets = embedded_web_assets();
  ASSERT_TRUE(f.start());
  const std::string cookie = "Cookie: " + f.sign_in();
  // A quality of 0 forbids a coding and `*` stands for those not named. So `*` alone gives Brotli,
  // while `*;q=0.5, br;q=0` leaves gzip. `deflate` alone gets the plain bytes, as that coding is
  // not offered.
  struct Case {
    const char* accept;
    const char* coding;  // "" for none
  } cases[] = {
      {"gzip, deflate, br", "br"},        {"br;q=1.0, gzip;q=0.8", "br"}, {"gzip", "gzip"},
      {"br;q=0, gzip", "gzip"},           {"*", "br"},                    {"*;q=0.5, br;q=0", "gzip"},
      {"identity", ""},                   {"br;q=0, gzip;q=0", ""},       {"deflate", ""},
  };
  size_t plain = 0, brotli = 0, scripts = 0;
  for (const auto& file : embedded_data::tree_files()) {
    if (!file.path.ends_with(".js") && !file.path.ends_with(".css")) continue;
    SCOPED_TRACE(std::string(file.path));
    const std::string url = f.url("/" + std::string(file.path));
    const std::string_view bytes = embedded_data::blob().substr(file.offset, file.size);
    for (const auto& c : cases) {
      // The header is set by hand and libcurl's own decoding stays off, so the body arrives as it
      // was sent and is decoded below.
      auto r = http_get(url, {cookie, std::string("Accept-Encoding: ") + c.accept});
      ASSERT_EQ(r.status, 200) << c.accept;
      EXPECT_EQ(r.header("content-encoding"), c.coding) << c.accept;
      // The CORS layer sends a Vary header of its own, so all of them are searched, not just the
      // first. It is expected on plain answers too: a cache must not hand one browser's coding to
      // another.
      EXPECT_THAT(r.all("vary"), ::testing::Contains("accept-encoding"));
      const std::string coding = c.coding;
      const std::string decoded = coding == "br" ? brotli_decoded(r.body) : coding == "gzip" ? gzip_decoded(r.body) : r.body;
      // Comparing to a bool keeps a failure from printing two whole scripts.
      EXPECT_TRUE(decoded == bytes) << c.accept;
      // Several cases yield Brotli. Counting a single one adds each file once, as `plain` does, so
      // the two totals can be compared.
      if (coding == "br" && std::string_view(c.accept) == "gzip, deflate, br") brotli += r.body.size();
    }
    EXPECT_EQ(http_get(url, {cookie}).header("content-encoding"), "") << "no Accept-Encoding";
    plain += bytes.size();
    ++scripts;
  }
  ASSERT_GT(scripts, 0u);
  // With 900000 plain bytes, for example, the Brotli total must stay below 300000.
  EXPECT_LT(brotli * 3, plain);  // what a browser downloads shrinks to well under a third

  auto page = http_get(f.url("/"), {cookie, "Accept-Encoding: gzip, br"});
  EXPECT_EQ(page.header("content-encoding"), "");
  EXPECT_THAT(page.body, HasSubstr("<html"));
}

TEST(WebServer, WithoutAnEntryPageMissesAre404) {
  WebServerFixture f;
  // A tree with the single file `app.js` and no `index.html`, so a miss has no entry page to fall
  // back on.
  f.assets = tree_web_assets(WebEntry{{}, true, {}, {WebEntry{"app.js", false, "x", {}}}});
  ASSERT_TRUE(f.start());
  std::string cookie = "Cookie: " + f.sign_in();
  auto r = http_get(f.url("/chat"), {cookie});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Not Found (no embedded assets, Vite dev server unreachable)");
  EXPECT_EQ(http_get(f.url("/app.js"), {cookie}).body, "x");
}

TEST(WebServer, CorsForAllowedPrivateAndRefusedOrigins) {
  WebServerFixture f;
  ASSERT_TRUE(f.start(0, std::vector<std::string>{"https://app.example.com:443"}));
  const std::string own = std::to_string(f.port);
  struct Case {
    std::string origin_header;
    // No value means that the header must be absent; an empty string means that it must be there
    // with an empty value. The latter belongs to `Origin;`, libcurl's way of sending a header
    // without a value, where `Origin:` would leave it out.
    std::optional<std::string> echoed;
  } cases[] = {
      {"Origin: https://app.example.com", "https://app.example.com"},
      {"Origin: http://localhost:" + own, "http://localhost:" + own},
      {"Origin: http://192.168.1.20:" + own, "http://192.168.1.20:" + own},
      {"Origin: http://192.168.1.20:1", std::nullopt},
      {"Origin: http://203.0.113.9:" + own, std::nullopt},
      {"Origin: https://evil.example", std::nullopt},
      {"Origin;", ""},
  };
  for (const auto& c : cases) {
    auto r = http_get(f.url("/health"), {c.origin_header});
    // A refused origin still gets its answer. The refusal is only the missing header, on which the
    // browser keeps the answer from the page.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.has_header("access-control-allow-origin"), c.echoed.has_value()) << c.origin_header;
    if (c.echoed) {
      EXPECT_EQ(r.header("access-control-allow-origin"), *c.echoed) << c.origin_header;
    }
    EXPECT_EQ(r.header("vary"), kVary);
  }
  // A preflight is answered by the CORS layer itself: no session check, no route.
  auto pre = http_call({"OPTIONS", f.url("/_app/immutable/entry/app.BSD_JOyV.js"),
                        {"Origin: https://app.example.com", "Access-Control-Request-Method: POST"}, "", false});
  // The same path without a cookie redirects a GET to the login page; the preflight sends no
  // cookie either and gets 200.
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("access-control-allow-origin"), "https://app.example.com");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "content-type,authorization,cookie");
  EXPECT_EQ(pre.header("access-control-allow-credentials"), "true");
  EXPECT_FALSE(pre.has_header("set-cookie"));
}

TEST(WebServer, LoginPageAndQueryTokenSignIn) {
  LogCapture logs;
  WebServerFixture f;
  ASSERT_TRUE(f.start());
  auto page = http_get(f.url("/login"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("<title>Vq Ziva — Login</title>"));
  // A headless server has no desktop app to look in: its terminal holds the link.
  EXPECT_THAT(page.body, HasSubstr("--headless printed a sign-in link"));
  EXPECT_THAT(page.body, HasSubstr("#token="));

  // A wrong token in the link gives the plain login page, byte for byte, with no cookie; only the
  // log tells the difference.
  auto wrong = http_get(f.url("/login?token=WrongToken0123456789wrongtoken01"));
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(wrong.body, page.body);
  EXPECT_FALSE(wrong.has_header("set-cookie"));

  // Two tokens are refused outright, so neither is picked silently.
  auto twice = http_get(f.url("/login?token=a&token=b"));
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `token`");

  auto right = http_get(f.url("/login?lang=en&token=" + std::string(kTestToken)));
  EXPECT_EQ(right.status, 302);
  EXPECT_EQ(right.header("location"), "/");
  std::string cookie = right.header("set-cookie");
  EXPECT_THAT(cookie, HasSubstr("; HttpOnly; SameSite=Lax; Path=/; Max-Age=86400"));
  EXPECT_EQ(http_get(f.url("/"), {"Cookie: " + cookie.substr(0, cookie.find(';'))}).status, 200);

  EXPECT_TRUE(logs.contains("[auth] GET /login: invalid query token (masked)"));
  EXPECT_TRUE(logs.contains("[auth] GET /login: auto-login via query token"));
  // Checked over all captured lines: neither the right token nor the wrong one may appear, and
  // `lang=en` shows that the rest of the query stays out as well.
  for (const auto& line : logs.lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr(kTestToken))) << line;
    EXPECT_THAT(line, ::testing::Not(HasSubstr("WrongToken"))) << line;
    EXPECT_THAT(line, ::testing::Not(HasSubstr("lang=en"))) << line;
  }
}

TEST(WebServer, CookiesAreSecureThroughAnHttpsTunnel) {
  WebServerFixture f;
  ASSERT_TRUE(f.start(0, std::vector<std::string>{"https://t.example"}, std::string("https://t.example")));
  // The connection itself is plain HTTP to 127.0.0.1. The Host header names the https tunnel, and
  // that makes the cookie Secure; the next sign-in, without it, gets none.
  auto through = http_post(f.url("/auth"), auth_body(kTestToken),
                           {"Content-Type: application/json", "Host: t.example"});
  EXPECT_THAT(through.header("set-cookie"), ::testing::EndsWith("; Secure"));
  auto local = http_post(f.url("/auth"), auth_body(kTestToken), {"Content-Type: application/json"});
  EXPECT_THAT(local.header("set-cookie"), ::testing::EndsWith("Max-Age=86400"));
  // A sign-in sent to a name that is neither an address, the tunnel nor an allowed origin is another
  // site's page rebound to this machine: refused before the token is looked at.
  auto rebound = http_post(f.url("/auth"), auth_body(kTestToken),
                           {"Content-Type: application/json", "Host: evil.example:" + std::to_string(f.port)});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body, R"({"error":"invalid host"})");
  EXPECT_FALSE(rebound.has_header("set-cookie"));
  // Here Host is the local address and only Origin names the tunnel, which is enough for the
  // clearing cookie to be Secure too.
  auto redirect = http_get(f.url("/"), {"Origin: https://t.example", "Cookie: session=gone"});
  EXPECT_EQ(redirect.header("set-cookie"), "session=; Max-Age=0; HttpOnly; SameSite=Lax; Path=/; Secure");
}

TEST(WebServer, ANewTokenOrARestartSignsBrowsersOut) {
  WebServerFixture f;
  ASSERT_TRUE(f.start());
  std::string cookie = "Cookie: " + f.sign_in();
  ASSERT_EQ(http_get(f.url("/"), {cookie}).status, 200);
  // Subscribed before the token changes, so that this subscription sees the shutdown signal that
  // replace_token sends to open connections.
  auto closed = f.web.ws_shutdown->subscribe();
  replace_token(f.web, "NewToken0123456789newtoken012345");
  EXPECT_TRUE(closed.is_cancelled());
  EXPECT_EQ(f.web.token_version.load(), 1u);
  auto r = http_get(f.url("/"), {cookie});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("set-cookie"), "session=; Max-Age=0; HttpOnly; SameSite=Lax; Path=/");
  // The old token no longer signs anyone in, and the sessions opened with it are gone as well.
  EXPECT_EQ(http_post(f.url("/auth"), auth_body(kTestToken), {"Content-Type: application/json"}).status, 403);

  std::string fresh =
      http_post(f.url("/auth"), R"({"token":"NewToken0123456789newtoken012345"})", {"Content-Type: application/json"})
          .header("set-cookie");
  std::string fresh_cookie = "Cookie: " + fresh.substr(0, fresh.find(';'));
  ASSERT_EQ(http_get(f.url("/"), {fresh_cookie}).status, 200);
  uint16_t old_port = f.port;
  f.stop();
  // The same port and the same token, so the lost session below comes from the restart alone.
  ASSERT_TRUE(f.start(old_port));
  EXPECT_EQ(http_get(f.url("/"), {fresh_cookie}).status, 302);
}

TEST(WebServer, BusyPortsFallBackToTheNextTwo) {
  LogCapture logs;
  WebServerFixture f;
  // Three ports in a row are needed: the first two are taken next and the server must land on the
  // third.
  int base = free_port_run(3);
  ASSERT_GT(base, 0);
  PortHolder first(base), second(base + 1);
  ASSERT_TRUE(first.ok() && second.ok());
  auto bound = f.start(static_cast<uint16_t>(base));
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(*bound, base + 2);
  EXPECT_EQ(f.web.effective_port.load(), base + 2);
  EXPECT_EQ(current_bind(f.web), "127.0.0.1");
  EXPECT_TRUE(logs.contains(fmt::format("[web_server] bind 127.0.0.1:{} failed: Address already in use (os error 98)", base)));
  EXPECT_TRUE(logs.contains(fmt::format("[web_server] port {} busy, fell back to {}", base, base + 2)));
  EXPECT_EQ(http_get(f.url("/health")).status, 200);

  f.stop();
  EXPECT_EQ(f.web.effective_port.load(), 0);
  EXPECT_EQ(current_bind(f.web), "");
  // Now all three candidates are taken. The error names the first port and lists the offsets
  // tried.
  PortHolder third(base + 2);
  ASSERT_TRUE(third.ok());
  auto failed = f.start(static_cast<uint16_t>(base));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), fmt::format("failed to bind 127.0.0.1:{} (tried +0/+1/+2)", base));
  EXPECT_EQ(f.web.effective_port.load(), 0);
}

TEST(WebServer, TopPortIsNotExceeded) {
  // Taken by this test, or by another program when the test cannot take it: either way the server may
  // try nothing past it.
  PortHolder top(65535);
  WebServerFixture f;
  // 65535 + 1 does not fit in 16 bits. Wrapped to 0 it would ask the system for any free port, and
  // the start would succeed where it must fail.
  auto failed = f.start(65535);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to bind 127.0.0.1:65535 (tried +0/+1/+2)");
}

TEST(WebServer, NoTokenNoStart) {
  WebServerFixture f;
  replace_token(f.web, "");
  auto failed = f.start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no web server token");
}

TEST(WebServer, ApplicationExitEndsTheServeTask) {
  LogCapture logs;
  WebServerFixture f;
  ASSERT_TRUE(f.start());
  f.app_cancel.cancel();
  // The task logs its end just after it resets the port: wait for the line, not only for the port.
  EXPECT_TRUE(wait_until([&] { return logs.contains("[web_server] serve task exited, effective_port reset (gen=1)"); }));
  EXPECT_EQ(f.web.effective_port.load(), 0);
  // The address stays after an application exit, whereas stop() clears it, as the test of busy
  // ports shows.
  EXPECT_EQ(current_bind(f.web), "127.0.0.1");
  EXPECT_TRUE(logs.contains("[web_server] shutting down (app exit)"));
  // Nothing listens any more, so the client reports an error of its own instead of a status.
  EXPECT_FALSE(http_get(f.url("/health")).error.empty());
}

TEST(WebServer, StopWaitsForTheServeTaskAndFreesThePort) {
  LogCapture logs;
  WebServerFixture f;
  ASSERT_TRUE(f.start());
  uint16_t port = f.port;
  // The log lines are checked right after this without waiting, so stop() must not return before
  // the serve task has ended.
  f.stop();
  EXPECT_TRUE(logs.contains("[web_server] shutting down (restart)"));
  EXPECT_TRUE(logs.contains("[web_server] serve task exited cleanly"));
  EXPECT_TRUE(logs.contains("[web_server] stopped"));
  // The holder sets SO_REUSEADDR, so connections still in TIME_WAIT do not hinder it, but a
  // listener left open would.
  PortHolder again(port);
  EXPECT_TRUE(again.ok());
}

}  // namespace
}  // namespace qd::test
