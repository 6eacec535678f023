#pragma once
// A plain HTTP/1.1 server on 127.0.0.1 for the tests of outgoing requests: each connection gets the
// next canned reply (the last one repeats), and every request is kept whole (head and body).
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qd::test {

class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(std::vector<std::string> replies);
  ~LoopbackHttpServer();
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const;
  // While held, a request is read and kept but not answered, and the connections after it wait in
  // the listening queue: a service that is slow to answer.
  void hold_replies();
  void release_replies();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<std::string> replies_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// "HTTP/1.1 {status}" with a body and the headers that close the exchange.
std::string http_reply(const std::string& status, const std::string& body,
                       const std::string& content_type = "application/json");

// A loopback port with nothing listening on it.
int closed_loopback_port();

}  // namespace qd::test
