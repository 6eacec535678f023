/*
 * Serves canned replies over real loopback sockets from one background thread: each turn of its
 * loop accepts a connection, reads the request, records it, waits while replies are held, then
 * writes the reply and closes the connection. The mutex guards the request list and the held flag,
 * which the caller's thread shares with the server's; the port is set before the thread starts and
 * does not change afterwards.
 */
#include "loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qd::test {

namespace {

// The port in the address stays zero, so the kernel picks a free one; getsockname then reads it
// back, and the caller gets it in host order.
int bound_socket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Reads the head, then as many body bytes as Content-Length names.
std::string read_request(int c) {
  std::string req;
  char buf[4096];
  size_t want = std::string::npos;
  while (req.size() < want) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
    auto head_end = req.find("\r\n\r\n");
    if (head_end == std::string::npos || want != std::string::npos) continue;
    size_t length = 0;
    std::string lower;
    for (char ch : req.substr(0, head_end)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto at = lower.find("content-length:"); at != std::string::npos)
      length = std::stoul(lower.substr(at + 15));
    // With a head that ends at offset 76 and a Content-Length of 20, want becomes 76 + 4 + 20 =
    // 100 bytes.
    want = head_end + 4 + length;
  }
  return req;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
  fd_ = bound_socket(port_);
  ::listen(fd_, 16);
  thread_ = std::thread([this] {
    for (size_t served = 0;; ++served) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req = read_request(c);
      {
        std::unique_lock lock(mutex_);
        requests_.push_back(req);
        released_.wait(lock, [this] { return !held_; });
      }
      // The list must not be empty: with two replies, connections 0, 1 and 2 get replies 0, 1 and
      // 1.
      const std::string& reply = replies_[std::min(served, replies_.size() - 1)];
      ssize_t w = ::write(c, reply.data(), reply.size());
      (void)w;
      ::close(c);
    }
  });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // A thread still waiting on the held flag would never get back to accept, and the join below
  // would hang.
  release_replies();
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

void LoopbackHttpServer::hold_replies() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void LoopbackHttpServer::release_replies() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_all();
}

std::vector<std::string> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string http_reply(const std::string& status, const std::string& body, const std::string& content_type) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + content_type + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

int closed_loopback_port() {
  int port = 0;
  int fd = bound_socket(port);
  ::close(fd);
  return port;
}

}  // namespace qd::test
