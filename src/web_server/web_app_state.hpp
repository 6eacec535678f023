#pragma once
// What one web server instance works with: the application's shared objects handed down from start-up,
// and the per-instance state every route handler receives.
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "util/runtime.hpp"
#include "web_server/assets.hpp"
#include "web_server/auth.hpp"
#include "bus/broadcaster.hpp"
#include "web_server/dispatch.hpp"
#include "web_server/uploads.hpp"
#include "web_server/web_state.hpp"
#include "web_server/ws.hpp"

namespace qd {

class Shell;
class DesktopNotifier;
class EventWriter;
class SpawnLocks;
struct ProcessMap;
struct SessionMap;
struct CliInfoCache;
struct CodexInfoCache;
// Defined by the layer that owns the browser methods; the server only carries it to them.
struct CommandCaches;

// The application's long-lived objects that the web server passes on to its handlers. Built by the
// application layer; the web server never reaches above itself for them.
struct WebServerContext {
  Runtime* runtime = nullptr;
  WebServerState* web = nullptr;
  Shell* shell = nullptr;
  std::shared_ptr<EventWriter> event_writer;
  // What the commands keep between calls, shared with the window's commands.
  std::shared_ptr<CommandCaches> caches;
  ProcessMap* processes = nullptr;
  SessionMap* sessions = nullptr;
  std::shared_ptr<SpawnLocks> spawn_locks;
  CliInfoCache* cli_info = nullptr;
  CodexInfoCache* codex_info = nullptr;
  CancellationToken app_cancel;
  std::shared_ptr<BroadcastSenders> broadcast_senders;
  std::shared_ptr<BroadcastEmitter> emitter;
  // Whether the Codex CLI can be driven through its app server, for runs a browser starts (none: one
  // process per message).
  bool (*codex_app_server_probe)() = nullptr;
  // Sessions a browser starts notify the desktop's user like those the window starts.
  std::shared_ptr<DesktopNotifier> notifier;
  // The interface tree to serve; the embedded one when null.
  const WebAssets* assets = nullptr;
  // The browser methods the WebSocket dispatcher serves, from the layer that owns the command bodies.
  std::span<const WsMethod> ws_methods;
  // Deadlines and the heartbeat period of WebSocket connections.
  WsConnectionSettings ws;
  // Connection caps and header deadlines; by default derived from the open-file limit at each start.
  std::optional<HttpServerLimits> http_limits;
  // Bytes of uploads held at once, those still arriving included.
  uint64_t max_upload_bytes = UploadTable::kMaxBytes;
};

// Built afresh by every start and shared by all handlers of that instance; a restart therefore signs
// every browser out.
struct WebAppState {
  WebAppState(WebServerContext ctx, std::string bind_address, std::optional<std::string> tunnel,
              BroadcastSenders senders)
      : context(std::move(ctx)),
        web(*context.web),
        assets(context.assets ? *context.assets : embedded_web_assets()),
        bind(std::move(bind_address)),
        tunnel_origin(std::move(tunnel)),
        channels(std::move(senders)),
        uploads(context.max_upload_bytes) {}

  WebServerContext context;
  // The shared live token, token version, WebSocket shut-down signal and effective port.
  WebServerState& web;
  const WebAssets& assets;
  WebSessionTable sessions;
  std::string bind;
  // Cookies set through an https tunnel get the Secure attribute.
  std::optional<std::string> tunnel_origin;
  // Broadcast channels A and B, from which each WebSocket connection subscribes.
  BroadcastSenders channels;
  // Files sent through "/upload" until the message that names them takes them.
  UploadTable uploads;
};

}  // namespace qd
