#pragma once
// The one HTTP client of the program: every outgoing request (probes, registries, billing, provider
// checks) goes through `http_request`, so time-outs, proxy rules, redirects, TLS and the user agent are
// decided in one place. Blocking: call it on the blocking pool (`http_request_async`).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> body{};
  // The whole exchange, connection to the last body byte.
  std::chrono::milliseconds timeout{10'000};
  // Neither a configured nor a system proxy is used (loopback addresses never use one either).
  bool no_proxy = false;
  // A HEAD request: the reply's head only.
  bool head_only = false;
  // Connecting alone may take this long (curl's own default when none).
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // Sent in place of the program's own user agent.
  std::optional<std::string> user_agent{};
  // A body longer than this, or announced longer, is not read on: the response comes back with
  // `over_limit` set and the body cut short.
  std::optional<size_t> max_body_bytes{};
  // The request carries a credential (an API key, a token): it is sent only over https or to this
  // machine, and follows a redirect only within its own scheme, host and port.
  bool carries_secret = false;
  // Redirects (301, 302, 303, 307, 308) followed before the answer counts as a failure; 0: none, the
  // redirect itself is the answer. Every address reached that way passes the checks the first one
  // passed: http or https only, https never giving way to plain http, the credential rule above and
  // `url_allowed` when the caller checks its addresses.
  int max_redirects = 5;
  std::function<Status(const std::string& url)> url_allowed{};
};

// `Redirect`: the answer was a redirect that may not be followed (or one too many).
enum class HttpFailure { Build, Refused, Timeout, Redirect, Other };

// Why no response arrived, with the client's text for the user.
struct HttpError {
  HttpFailure kind = HttpFailure::Other;
  std::string text;
  // From the start of the request to the failure.
  std::chrono::milliseconds elapsed{0};
};

struct HttpClientResponse {
  long status = 0;
  std::string body;
  // From the start of the request to the arrival of the response head.
  std::chrono::milliseconds head_latency{0};
  // The length the response announced (Content-Length), when it did.
  std::optional<uint64_t> declared_length;
  // The body went past `max_body_bytes` (or was announced to) and was not read to its end.
  bool over_limit = false;
};

struct HttpOutcome {
  std::optional<HttpClientResponse> response;
  HttpError error;
  explicit operator bool() const { return response.has_value(); }
};

// Sends one request (only http and https, redirects as the request allows, the system's CA store, a
// fixed user agent). The time-out covers every hop together.
HttpOutcome http_request(const HttpClientRequest& request);
// Why `request`, redirected from `from` to `to`, may not go on; none when it may.
std::optional<std::string> redirect_refusal(const HttpClientRequest& request, const std::string& from,
                                            const std::string& to);
// The same on the run time's blocking pool.
Task<HttpOutcome> http_request_async(Runtime& rt, HttpClientRequest request);

// Whether a URL's host is this machine (localhost, 127.0.0.0/8, 0.0.0.0, ::1, ::).
bool is_local_url(const std::string& url);
// Whether a credential may travel to this URL: https, or http to this machine.
bool may_carry_secret(const std::string& url);

}  // namespace qd
