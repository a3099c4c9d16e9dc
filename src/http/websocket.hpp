#pragma once
// A WebSocket connection as a route's handler sees it: text messages in and out. The server
// upgrades a request to it after the request guards passed (Host, Origin, access token), so a
// handler never sees a connection a foreign page opened.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace korvane::http {

// The largest message a client may send; a larger one closes the connection.
inline constexpr std::size_t WEBSOCKET_MESSAGE_LIMIT = 64 * 1024;

class WebSocketChannel {
public:
    virtual ~WebSocketChannel() = default;
    // The next text message, or nullopt once the connection closed or failed (a binary or an
    // oversized message ends it too). One read at a time.
    virtual boost::asio::awaitable<std::optional<std::string>> read() = 0;
    // Sends one text message; false once the connection is gone. One write at a time, which may
    // run beside a read.
    virtual boost::asio::awaitable<bool> write(std::string text) = 0;
};

using WebSocketHandler = std::function<boost::asio::awaitable<void>(WebSocketChannel&)>;

}  // namespace korvane::http
