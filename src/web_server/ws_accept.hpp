#pragma once
// The hand-over from the HTTP connection to its WebSocket: only the two Beast translation units of the
// server (http_server.cpp, ws_socket.cpp) include this.
#include <memory>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "util/runtime.hpp"
#include "web_server/ws_socket.hpp"

namespace qd {

// Completes the handshake that `request` asked for on `stream`, which the WebSocket takes over. Null when
// the handshake failed (the peer then got the WebSocket layer's own answer, or nothing).
Task<std::shared_ptr<WsSocket>> accept_websocket(boost::beast::tcp_stream stream,
                                                 boost::beast::http::request<boost::beast::http::string_body> request,
                                                 WsSocketLimits limits);

}  // namespace qd
