#pragma once
// A real HTTP client (libcurl) for the web server tests: one request, no redirects followed, the answer
// with its status, header lines and body.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qd::test {

struct HttpReply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order
  std::string body;
  std::string error;  // the client's error when no answer came
  // The first header of that name, or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool send_body = false;
};

HttpReply http_call(const HttpCall& call);
HttpReply http_get(const std::string& url, std::vector<std::string> headers = {});
HttpReply http_post(const std::string& url, std::string body, std::vector<std::string> headers);

// A port on 127.0.0.1 that was free a moment ago, with the next `run` - 1 ports free as well.
int free_port_run(int run = 1);

// Holds a TCP port on 127.0.0.1 (listening) for as long as it lives.
class PortHolder {
 public:
  explicit PortHolder(int port);
  ~PortHolder();
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace qd::test
