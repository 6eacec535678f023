#pragma once
// The routes of one server instance: the public "/health", "/auth" and "/login", the interface behind
// the session cookie for every other path, and the cross-origin layer around all of them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web_server/assets.hpp"
#include "web_server/http_server.hpp"

namespace qd {

struct WebAppState;

struct Router {
  std::shared_ptr<WebAppState> app;
  // Merged allowed origins and tunnel origin, fixed when the router is built.
  std::optional<std::vector<std::string>> allowed_origins;
  uint16_t bound_port = 0;
};

Router build_router(std::shared_ptr<WebAppState> app, std::optional<std::vector<std::string>> allowed_origins,
                    uint16_t bound_port);
// What a request's body may be, from its header: the public routes take small bodies from anyone; every
// other path reads a body only from a signed-in browser ("/upload" into a file), and answers anyone
// else 401 before reading a byte of it.
BodyPlan plan_body(const Router& router, const HttpRequest& head);
// Answers one request: the CORS layer, then the route its method and path select. A body the route
// keeps (an upload) is moved out of the request.
HttpResponse route_request(const Router& router, HttpRequest& request);
// GET "/ws": the WebSocket upgrade or its refusal (with the CORS layer's headers); none for other paths.
std::optional<WsUpgrade> route_upgrade(const Router& router, const HttpRequest& request);

// Largest body the routes that answer before sign-in read ("/auth" takes a token of 32 characters).
inline constexpr size_t kPublicBodyLimit = 16 * 1024;

// GET "/health".
HttpResponse health();
// The interface file the target names, or the entry page for any other path. A file kept compressed is
// sent as Brotli, else gzip, when the request's `Accept-Encoding` (null: none) takes it.
HttpResponse serve_asset(const WebAssets& assets, std::string_view target, const std::string* accept_encoding = nullptr);

// Whether an `Accept-Encoding` value (null: none) takes `coding` ("br", "gzip"): named, or covered by
// "*", with a q value above zero.
bool accepts_coding(const std::string* accept_encoding, std::string_view coding);
// The entry whose path equals `path` compared as a file-system path (repeated "/", inner "." and a
// trailing "/" make no difference; case does), walking the tree depth first in stored order.
const WebEntry* find_asset(const WebEntry& root, std::string_view path);
// The media type for a file name's extension; "application/octet-stream" when unknown.
std::string_view media_type_for(std::string_view file_name);
// The path part of a request target (no query), as sent.
std::string_view target_path(std::string_view target);

}  // namespace qd
