#pragma once
// A web server instance in this process, serving the fixture interface tree on 127.0.0.1, and the calls
// the tests make to it through a real HTTP client.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/process/spawn_locks.hpp"
#include "commands/app_state.hpp"
#include "agent/launch/info_cache.hpp"
#include "commands/command_caches.hpp"
#include "commands/web_methods.hpp"
#include "storage/events.hpp"
#include "http_client.hpp"
#include "util/runtime.hpp"
#include "web_server/assets.hpp"
#include "bus/broadcaster.hpp"
#include "web_server/server.hpp"
#include "web_server/uploads.hpp"

namespace qd::test {

// Runs `task` on the run time and waits for its result.
template <class T>
T run_task(Runtime& rt, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
  } else {
    auto wrap = [](Task<T> inner) -> Task<std::optional<T>> { co_return co_await std::move(inner); };
    return *asio::co_spawn(rt.executor(), wrap(std::move(task)), asio::use_future).get();
  }
}

// The fixture folder as an interface tree, entries sorted by name; HTML pages get `html_headers`.
WebAssets fixture_assets(const std::filesystem::path& folder, std::vector<HttpHeader> html_headers = {});

inline constexpr std::string_view kTestToken = "Tk0123456789abcdefghijABCDEFGHIJ";

class WebServerFixture {
 public:
  WebServerFixture();
  ~WebServerFixture();

  // Starts an instance on `port` (0: any free port); the bound port, or the start's error.
  Result<uint16_t> start(uint16_t port = 0, std::optional<std::vector<std::string>> origins = std::nullopt,
                         std::optional<std::string> tunnel = std::nullopt);
  void stop();
  // A URL on the running instance (or the last one started).
  std::string url(std::string_view path) const;
  // Signs in through POST "/auth"; the "session=<id>" cookie pair.
  std::string sign_in();

  // Two blocking threads, as in the program: a call's job and its caller's cancellation meet on
  // different threads.
  Runtime runtime{2, 2};
  WebServerState web;
  WebAssets assets;
  CancellationToken app_cancel;
  uint16_t port = 0;
  // What the WebSocket connections use: the broadcast channels, the method rows, their deadlines, and the
  // run maps of the command bodies.
  std::shared_ptr<BroadcastSenders> channels = std::make_shared<BroadcastSenders>(new_broadcast_channels());
  std::span<const WsMethod> methods = web_methods();
  WsConnectionSettings ws;
  std::optional<HttpServerLimits> http_limits;
  uint64_t max_upload_bytes = UploadTable::kMaxBytes;
  // What session methods emit through and show on; none unless a test sets them. A test that builds an
  // emitter, or runs commands beside the browsers, hands it this writer: one writer numbers a run's events.
  std::shared_ptr<EventWriter> event_writer = std::make_shared<EventWriter>();
  // The outside services' kept answers, fresh for each fixture.
  std::shared_ptr<CommandCaches> caches = std::make_shared<CommandCaches>();
  std::shared_ptr<BroadcastEmitter> emitter;
  Shell* shell = nullptr;
  SessionMap sessions;
  ProcessMap processes;
  std::shared_ptr<SpawnLocks> spawn_locks = std::make_shared<SpawnLocks>();
  CodexInfoCache codex_info;

  WebServerContext context();
};

}  // namespace qd::test
