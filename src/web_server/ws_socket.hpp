#pragma once
// One accepted WebSocket as the connection's tasks see it: whole text messages in and out, pings, a close
// frame and a hard close, with the two deadlines that free the server from a peer that stopped reading
// or answering. Beast stays inside ws_socket.cpp. Every call is made on the connection's strand, with at
// most one read and one write (text, ping or close) outstanding.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bus/ws_text.hpp"
#include "util/runtime.hpp"

namespace qd {

struct WsSocketLimits {
  // A frame that cannot be written within this time closes the connection.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(20);
  // A peer from which nothing arrives for half of this time is pinged (see on_quiet_peer); if nothing
  // arrives for the other half either, the connection is closed.
  std::chrono::steady_clock::duration pong_timeout = std::chrono::seconds(60);
  // A message larger than this is read to its end and dropped, and reported as TooLarge.
  size_t max_message = 16 * 1024 * 1024;
};

struct WsIncoming {
  enum class Kind {
    Text,    // a whole text message in `text`
    Binary,  // a whole binary message (ignored by the protocol)
    Closed,    // the peer sent a close frame
    Ended,     // end of stream, a read error or a deadline
    TooLarge,  // a message over the limit: `size` bytes, of which `text` holds the first few hundred
  };
  Kind kind = Kind::Ended;
  std::string text;
  size_t size = 0;
};

// Pieces of memory one gathered write takes at most: one system call writes this many (Asio's own
// bound), so a batch never splits into several. Frames below kPackedFrame are copied into one piece.
inline constexpr size_t kMaxGatheredPieces = 64;
inline constexpr size_t kPackedFrame = 16 * 1024;

class WsSocket {
 public:
  struct Impl;
  explicit WsSocket(std::shared_ptr<Impl> impl);
  ~WsSocket();
  WsSocket(const WsSocket&) = delete;
  WsSocket& operator=(const WsSocket&) = delete;

  Task<WsIncoming> read();
  // Writes are started at once, so the bytes the socket takes leave before the call returns; `done`
  // runs afterwards on the socket's strand, with false when the write failed (the connection is then
  // closed). Each write is bounded by the write time-out.
  // The texts go out as one text frame each, all in one gathered write (see kMaxGatheredPieces).
  void start_write_texts(std::vector<std::shared_ptr<const WsText>> texts, std::function<void(bool)> done);
  void start_ping(std::function<void(bool)> done);
  // Sends a close frame with `code` and `reason` and waits (bounded) for the peer's answer.
  void start_close(uint16_t code, std::string_view reason, std::function<void(bool)> done);
  // What pings the peer once it has been quiet for half the pong time-out (called on the socket's
  // strand; none: the peer is not pinged, only closed after the whole time-out).
  void on_quiet_peer(std::function<void()> ping);
  // Closes the network connection at once; pending operations end with an error.
  void shutdown();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qd
