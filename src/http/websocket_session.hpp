#pragma once
// The server's side of a WebSocket: the upgrade of one request and the connection after it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/websocket.hpp"

namespace korvane::http {

// Answers the upgrade `request` on `socket` and runs `handler` on the connection until it ends
// (then the connection is closed). Returns false when the handshake failed.
boost::asio::awaitable<bool> serve_websocket(
    boost::asio::ip::tcp::socket& socket, const boost::beast::http::request<boost::beast::http::string_body>& request,
    const WebSocketHandler& handler);

}  // namespace korvane::http
