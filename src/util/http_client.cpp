/*
 * Sends blocking HTTP requests through libcurl and follows redirects itself. http_request first
 * refuses a credential to an address that may_carry_secret rejects, then sends one hop after
 * another through send_once, all measured from one start time so that they share a single timeout.
 * Between hops, redirect_refusal judges the new address against the last one and next_hop derives
 * the next request. During a hop curl calls note_header and collect_body, which fill an Exchange
 * on send_once's stack. http_request_async hands the same call to run_blocking.
 */
#include "util/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <boost/url/parse.hpp>
#include <curl/curl.h>

namespace qd {

namespace {

constexpr const char* kUserAgent = "quillmoor-desktop";

using Clock = std::chrono::steady_clock;

// What the two curl callbacks gather during one hop. They get its address as their user pointer,
// so it must outlive curl_easy_perform; each hop has its own, which keeps a redirect's body out of
// the final one.
struct Exchange {
  std::string body;
  Clock::time_point started;
  // Set by whichever callback runs first; still empty when nothing arrived, and send_once then
  // takes the end of the transfer instead.
  std::optional<Clock::time_point> head_at;
  std::optional<size_t> max_body;
  std::optional<uint64_t> declared_length;
  bool over_limit = false;
};

// Curl's write callback: a return value other than size * n aborts the transfer with
// CURLE_WRITE_ERROR.
size_t collect_body(char* data, size_t size, size_t n, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  if (!exchange->head_at) exchange->head_at = Clock::now();
  if (exchange->max_body) {
    // Returning short makes curl stop with a write error, which the caller turns back into the response.
    bool announced_over = exchange->declared_length && *exchange->declared_length > *exchange->max_body;
    // A piece that would pass the limit is dropped whole: with a limit of 100 and 90 bytes held,
    // 20 more leave the body at 90, while 10 more are still accepted. A declared length of 500
    // stops at the first piece, with the body empty.
    if (announced_over || exchange->body.size() + size * n > *exchange->max_body) {
      exchange->over_limit = true;
      return 0;
    }
  }
  exchange->body.append(data, size * n);
  return size * n;
}

size_t note_header(char* data, size_t size, size_t n, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  // The first header line marks the response head (a body may never come).
  if (!exchange->head_at) exchange->head_at = Clock::now();
  std::string_view line(data, size * n);
  constexpr std::string_view kLength = "content-length:";
  if (line.size() > kLength.size()) {
    // Header names are case-insensitive, and HTTP/2 sends them in lower case, so the comparison is
    // made on a lowercased copy.
    std::string name(line.substr(0, kLength.size()));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == kLength) {
      std::string value(line.substr(kLength.size()));
      char* end = nullptr;
      unsigned long long v = std::strtoull(value.c_str(), &end, 10);
      // strtoull skips the space after the colon and stops at the line end, so " 120\r\n" gives
      // 120. When it finds no digits, `end` stays at the start and the length is left as it was.
      if (end != value.c_str()) exchange->declared_length = v;
    }
  } else if (line.starts_with("HTTP/")) {
    exchange->declared_length.reset();  // a new response head (after a 1xx)
  }
  return size * n;
}

std::chrono::milliseconds since(Clock::time_point start, Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
}

// Other 3xx answers, such as 304, are not followed and reach the caller as ordinary responses.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// An expired connect timeout also arrives as CURLE_OPERATION_TIMEDOUT, so it counts as Timeout,
// not Refused. A name that does not resolve counts as Refused; TLS errors fall under Other.
HttpFailure classify(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailure::Refused;
    default:
      return HttpFailure::Other;
  }
}

}  // namespace

bool is_local_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  // Boost.URL 1.81 reads "http://127.0.0.1.example.test" as the address 127.0.0.1 followed by the path
  // ".example.test"; a path after an authority must begin with "/", or the host was cut short.
  auto path = parsed->encoded_path();
  if (!path.empty() && path.front() != '/') return false;
  std::string host(parsed->encoded_host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost" || host == "0.0.0.0" || host == "::1" || host == "::") return true;
  if (parsed->host_type() == boost::urls::host_type::ipv4) return host.starts_with("127.");
  // Catches other spellings of the same addresses, such as "[0:0:0:0:0:0:0:1]", which the text
  // comparison above misses.
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    auto v6 = parsed->host_ipv6_address();
    return v6.is_loopback() || v6.is_unspecified();
  }
  return false;
}

bool may_carry_secret(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  std::string scheme(parsed->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "https") return true;
  return scheme == "http" && is_local_url(url);
}

namespace {

// One hop: the answer as it came, a redirect included (its target in `location`).
HttpOutcome send_once(const HttpClientRequest& request, Clock::time_point started, std::string& location) {
  HttpOutcome outcome;
  auto remaining = request.timeout - since(started, Clock::now());
  // Each hop gets only what earlier ones left: of 30 s with 12 s spent, 18 s remain. A spent
  // budget must end here, because curl reads a timeout of 0 as no limit.
  if (remaining <= std::chrono::milliseconds(0)) {
    outcome.error = {HttpFailure::Timeout, "operation timed out", since(started, Clock::now())};
    return outcome;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    outcome.error = {HttpFailure::Build, "could not create an HTTP client", {}};
    return outcome;
  }
  curl_slist* headers = nullptr;
  bool bad_header = false;
  for (const auto& [name, value] : request.headers) {
    // A line break inside a value would start a header of the caller's choosing.
    if (value.find_first_of("\r\n") != std::string::npos || name.find_first_of("\r\n:") != std::string::npos)
      bad_header = true;
    std::string line = name + ": " + value;
    // curl_slist_append copies the text, so `line` may go, but the list itself must last until the
    // transfer is over.
    headers = curl_slist_append(headers, line.c_str());
  }
  if (bad_header) {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    outcome.error = {HttpFailure::Other, "invalid HTTP header value", {}};
    return outcome;
  }
  Exchange exchange;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CURLOPT_CUSTOMREQUEST changes only the method word; without NOBODY, curl would wait for the
  // body that a HEAD answer never has.
  if (request.head_only) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (request.body) {
    // Curl keeps this pointer without copying, so the request must stay unchanged until the
    // transfer ends. The explicit size lets the body hold NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent ? request.user_agent->c_str() : kUserAgent);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, remaining.count())));
  if (request.connect_timeout)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
  exchange.max_body = request.max_body_bytes;
  // Keeps curl from using signals for its timeouts, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by hand, hop by hop, so that each new address is checked before any header
  // (a key) travels to it.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, note_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  // This machine is always reached directly, never through a configured or system proxy.
  if (request.no_proxy || is_local_url(request.url)) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  exchange.started = started;
  CURLcode rc = curl_easy_perform(curl);
  auto ended = Clock::now();
  long status = 0;
  // Stopping at the size limit is deliberate, so it becomes a success with a partial body and
  // `over_limit` set; a write error without that flag stays an error.
  bool cut_short = rc == CURLE_WRITE_ERROR && exchange.over_limit;
  if (cut_short) rc = CURLE_OK;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* redirect = nullptr;
  // Curl gives the target as an absolute address, already resolved against the request's own. The
  // string belongs to the handle and must be copied before the cleanup below. Without a Location
  // header it is null, and the redirect is returned as the final answer.
  if (rc == CURLE_OK && is_redirect(status) && curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK &&
      redirect)
    location = redirect;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    outcome.error = {classify(rc), std::move(text), since(exchange.started, ended)};
    return outcome;
  }
  HttpClientResponse response;
  response.status = status;
  response.body = std::move(exchange.body);
  // Counted from the start of the whole request, so after redirects it includes the earlier hops.
  response.head_latency = since(exchange.started, exchange.head_at.value_or(ended));
  response.declared_length = exchange.declared_length;
  response.over_limit = exchange.over_limit;
  outcome.response = std::move(response);
  return outcome;
}

struct Origin {
  std::string scheme, host;
  uint16_t port = 0;
};
std::optional<Origin> origin_of(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  Origin o;
  o.scheme = lowercase(parsed->scheme());
  o.host = lowercase(parsed->encoded_host());
  o.port = parsed->has_port() ? parsed->port_number() : o.scheme == "https" ? 443 : o.scheme == "http" ? 80 : 0;
  return o;
}

// The request for the next hop: 303, and 301 or 302 after a POST, continue as a GET without the body,
// as browsers do; 307 and 308 repeat the request as it was.
HttpClientRequest next_hop(const HttpClientRequest& request, long status, std::string url) {
  HttpClientRequest next = request;
  next.url = std::move(url);
  // A HEAD stays a HEAD even after 303, and a PUT answered with 301 or 302 is repeated with its
  // body.
  bool to_get = status == 303 ? request.method != "HEAD" : (status == 301 || status == 302) && request.method == "POST";
  if (!to_get) return next;
  next.method = "GET";
  next.body.reset();
  // These headers describe the body that was just dropped.
  std::erase_if(next.headers, [](const auto& h) {
    auto name = lowercase(h.first);
    return name == "content-type" || name == "content-length";
  });
  return next;
}

}  // namespace

// Returns the reason for not going on, or none to continue. `from` is the hop just answered, not
// the first address.
std::optional<std::string> redirect_refusal(const HttpClientRequest& request, const std::string& from,
                                            const std::string& to) {
  auto source = origin_of(from);
  auto target = origin_of(to);
  if (!source || !target) return "not a valid address";
  if (target->scheme != "http" && target->scheme != "https") return "only http and https are followed";
  if (source->scheme == "https" && target->scheme != "https") return "an https request does not continue over http";
  // Scheme, host and port must all match, so a key sent to localhost:8080 does not follow a
  // redirect to localhost:9090, nor one from http to https on the same host.
  if (request.carries_secret && (source->scheme != target->scheme || source->host != target->host ||
                                 source->port != target->port))
    return "a request carrying a credential stays with its own host";
  if (request.url_allowed) {
    // Asked last, so the caller's check sees only targets that passed the rules above; its error
    // text becomes the reason.
    if (auto allowed = request.url_allowed(to); !allowed) return allowed.error();
  }
  return std::nullopt;
}

HttpOutcome http_request(const HttpClientRequest& request) {
  static std::once_flag curl_once;
  // Concurrent first callers wait here until curl's global setup is complete.
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpOutcome outcome;
  // Checking the first address is enough: redirect_refusal keeps a request with a credential on
  // the same origin at every later hop.
  if (request.carries_secret && !may_carry_secret(request.url)) {
    outcome.error = {HttpFailure::Other, "refusing to send a credential over plain http to another machine", {}};
    return outcome;
  }
  auto started = Clock::now();
  HttpClientRequest hop = request;
  for (int redirects = 0;; ++redirects) {
    std::string location;
    outcome = send_once(hop, started, location);
    // With max_redirects at 0, a redirect is handed back as a normal response, not as an error.
    if (!outcome || location.empty() || request.max_redirects == 0) return outcome;
    auto elapsed = since(started, Clock::now());
    // With a limit of 3, up to four requests are sent; if the fourth is answered with another
    // redirect, the call fails.
    if (redirects == request.max_redirects) {
      outcome.response.reset();
      outcome.error = {HttpFailure::Redirect, fmt::format("too many redirects ({})", redirects), elapsed};
      return outcome;
    }
    if (auto refused = redirect_refusal(request, hop.url, location)) {
      outcome.response.reset();
      outcome.error = {HttpFailure::Redirect, fmt::format("redirect to {} refused: {}", location, *refused),
                       elapsed};
      return outcome;
    }
    // Built from the last hop, not the original request, so a POST that became a GET stays one
    // even if a 307 follows.
    hop = next_hop(hop, outcome.response->status, std::move(location));
  }
}

// `request` is taken by value so that the coroutine frame owns it; a reference could outlive the
// caller's object while the coroutine is suspended.
Task<HttpOutcome> http_request_async(Runtime& rt, HttpClientRequest request) {
  // The request lives in this frame until the blocking call returns; the closure only refers to it.
  auto job = [&request] { return http_request(request); };
  co_return co_await run_blocking(rt, std::move(job));
}

}  // namespace qd
