#pragma once
// The text of a WebSocket frame as the broadcast channels carry it to the browsers' connections.
#include <cstddef>
#include <memory>
#include <string>

namespace qd {

// A text frame as pieces sent back to back. A payload shared by many frames (one stored event going to
// every browser, and held in the broadcast channel meanwhile) is never copied into each of them.
struct WsText {
  std::string head;
  std::shared_ptr<const std::string> body;  // may be null
  std::string tail;
  size_t size() const { return head.size() + (body ? body->size() : 0) + tail.size(); }
  // The whole frame as one text.
  std::string joined() const { return head + (body ? *body : std::string()) + tail; }
};

}  // namespace qd
