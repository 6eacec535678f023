/*
 * Runs single HTTP requests through libcurl's blocking easy interface and finds or occupies
 * loopback TCP ports. http_get and http_post only fill in an HttpCall; http_call does the work,
 * pointing libcurl's callbacks at the reply it is building. The port helpers share bind_loopback:
 * free_port_run closes its sockets before it returns, so another process may still take the port,
 * while a PortHolder keeps its socket open until it is destroyed.
 */
#include "http_client.hpp"

#include <mutex>

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/text.hpp"

namespace qd::test {

namespace {

size_t collect_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t collect_header(char* data, size_t size, size_t count, void* out) {
  std::string_view line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(out);
    headers->emplace_back(ascii_lowercase(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  // Any count other than the full size would make libcurl abort the transfer.
  return size * count;
}

int bind_loopback(int port, bool listen_too) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // As the server binds: a port whose last connection the server closed itself lingers in TIME_WAIT,
  // which would refuse a plain bind while the server could still take the port.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listen_too && ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return "";
}

bool HttpReply::has_header(std::string_view name) const {
  for (const auto& h : headers)
    if (h.first == name) return true;
  return false;
}

std::vector<std::string> HttpReply::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (n == name) out.push_back(v);
  return out;
}

HttpReply http_call(const HttpCall& call) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  // With the custom method alone libcurl would wait for the body that Content-Length announces and
  // HEAD never sends.
  if (call.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (call.send_body) {
    // libcurl keeps this pointer without copying, so `call` must outlive the transfer below.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Sends `//` and `/./` as written, which the path tests depend on.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

HttpReply http_get(const std::string& url, std::vector<std::string> headers) {
  return http_call(HttpCall{"GET", url, std::move(headers), "", false});
}

HttpReply http_post(const std::string& url, std::string body, std::vector<std::string> headers) {
  return http_call(HttpCall{"POST", url, std::move(headers), std::move(body), true});
}

int free_port_run(int run) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = bind_loopback(0, false);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    int port = ntohs(addr.sin_port);
    // With a run of 3, port 65533 passes (65536) and uses 65533 to 65535; 65534 gives 65537 and is
    // skipped.
    if (port + run > 65536) continue;
    bool all_free = true;
    for (int i = 0; i < run && all_free; ++i) {
      int probe = bind_loopback(port + i, false);
      all_free = probe >= 0;
      if (probe >= 0) ::close(probe);
    }
    if (all_free) return port;
  }
  return -1;
}

// Listening matters: on Linux two SO_REUSEADDR sockets can bind the same port while neither
// listens.
PortHolder::PortHolder(int port) : fd_(bind_loopback(port, true)) {}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qd::test
