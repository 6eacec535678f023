#pragma once
// A real WebSocket client (Beast) for the web server tests. Frames are read on a thread of the client's
// own as they arrive, unless the client is told to stop reading (a browser that stalls), and the test
// takes them from a queue with a time-out.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace qd::test {

struct WsFrame {
  enum class Kind { Text, Closed, Ended, Timeout } kind = Kind::Timeout;
  std::string text;
  uint16_t close_code = 0;
  std::string close_reason;
  // The text as JSON (null when it is not).
  Json json() const;
};

struct WsConnectOptions {
  std::string target = "/ws";
  std::vector<std::pair<std::string, std::string>> headers;
  // Read frames as they arrive (false: the client never reads, like a frozen browser).
  bool read = true;
  // The socket's receive buffer in bytes (0: the system's default).
  int receive_buffer = 0;
};

class WsClient {
 public:
  // Connects to 127.0.0.1:`port` and performs the handshake.
  WsClient(uint16_t port, WsConnectOptions options = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool connected() const;
  // The HTTP status of a refused handshake (0 when it was accepted or nothing answered), and its body.
  unsigned refused_status() const;
  std::string refused_body() const;

  void send(const std::string& text);
  // {"id": id, "method": method, "params": params}
  void call(const std::string& id, const std::string& method, const Json& params = Json::object());
  // The next frame, or Timeout.
  WsFrame next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Frames until the reply with `id` (which is last), or until a time-out or close (then last).
  // Waits for the reply to `id` up to `timeout` times the build's slowdown: a reply may take long on a
  // busy machine or a sanitized build, and only a reply that never comes uses the whole bound.
  std::vector<WsFrame> until_reply(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Pings received so far.
  int pings() const;
  // Starts reading frames (for a client made with `read` false).
  void resume_reading();
  // Sends a close frame with a normal code.
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qd::test
