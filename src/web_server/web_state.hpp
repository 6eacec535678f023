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
// WebSocket connections when the token changes.
class ShutdownSignal {
 public:
  CancellationToken subscribe();
  void send();

 private:
  std::mutex mutex_;
  std::vector<CancellationToken> subscribers_;
};

struct WebServerState {
  std::shared_ptr<ShutdownSignal> ws_shutdown = std::make_shared<ShutdownSignal>();
  std::atomic<uint64_t> token_version{0};
  std::shared_mutex live_token_mutex;
  std::string live_token;
  std::atomic<uint16_t> port{0};
  AsyncMutex stop_token_mutex;
  CancellationToken stop_token;
  AsyncMutex start_lock;
  AsyncMutex serving_task_mutex;
  std::shared_ptr<TaskHandle> serving_task;
  std::atomic<uint64_t> generation{0};
  std::shared_mutex effective_bind_mutex;
  std::string effective_bind;
  std::shared_mutex warning_mutex;
  std::optional<std::string> warning;
};

}  // namespace qd
