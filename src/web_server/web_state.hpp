#pragma once
// The web server's bookkeeping that start-up creates before the server exists: the live access token
// and its version, the effective port and bind, the serving task and the signals that stop it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/runtime.hpp"

namespace qd {

// A broadcast of empty messages: every subscriber's token is cancelled by send(). Used to close all
// WebSocket connections when the token changes. Subscribers share one token per send, so the signal
// holds nothing per subscriber.
class ShutdownSignal {
 public:
  CancellationToken subscribe();
  void send();

 private:
  std::mutex mutex_;
  CancellationToken current_;
};

// The WebSocket connections whose tasks may still take events from the broadcast channels. A stop waits
// until none is left: a forwarder still parked on a channel once the run time stopped would keep its
// connection, and the app state it holds, alive for good.
class ChannelSubscribers {
 public:
  void add();
  void remove();
  // Completes once no connection is subscribed.
  Task<void> wait_none();

 private:
  std::mutex mutex_;
  size_t count_ = 0;
  // Set when the count last fell to zero; replaced when it rises again.
  Latch none_;
};

struct WebServerState {
  std::shared_ptr<ShutdownSignal> ws_shutdown = std::make_shared<ShutdownSignal>();
  ChannelSubscribers ws_subscribers;
  std::atomic<uint64_t> token_version{0};
  std::shared_mutex live_token_mutex;
  std::string live_token;
  // The port the current instance listens on; 0 when none runs.
  std::atomic<uint16_t> effective_port{0};
  AsyncMutex stop_token_mutex;
  CancellationToken stop_token;
  // Held across a whole start from settings or a whole restart, so the two never interleave.
  AsyncMutex lifecycle_lock;
  AsyncMutex serve_handle_mutex;
  std::shared_ptr<TaskHandle> serve_handle;
  // The number of the most recent instance; an older instance's late exit leaves the port alone.
  std::atomic<uint64_t> generation{0};
  std::shared_mutex effective_bind_mutex;
  std::string effective_bind;
  std::shared_mutex warning_mutex;
  std::optional<std::string> warning;
};

// A copy of the access token in force (empty when none).
std::string current_token(WebServerState& web);
// Puts `token` in force: replaces the text, then bumps the version, then tells every WebSocket to close,
// in that order, so a session created under the old token fails its next check.
void replace_token(WebServerState& web, std::string token);
std::string current_bind(WebServerState& web);
std::optional<std::string> current_warning(WebServerState& web);
void set_bind(WebServerState& web, std::string bind);
void set_warning(WebServerState& web, std::optional<std::string> warning);

}  // namespace qd
