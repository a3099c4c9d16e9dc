/*
 * Runs one WebSocket connection over a borrowed TCP socket with Beast: it answers the upgrade,
 * lends the handler a channel of text messages and closes the connection once the handler returns.
 * Stream errors come back as values in tuples, so a lost peer reaches the handler as nullopt or
 * false, not as an exception. Socket, request and handler are taken by reference and must stay
 * alive until the coroutine ends.
 */
#include "http/websocket_session.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket.hpp>

namespace korvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

class BeastChannel : public WebSocketChannel {
public:
    explicit BeastChannel(tcp::socket& socket) : stream_(socket) {
        // A peer that stops answering pings is dropped, and so is one whose unread messages
        // have stalled every write (the pings queue behind them).
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(10);
        timeouts.idle_timeout = std::chrono::seconds(60);
        // With pings on, Beast sends one after half the idle time, so a quiet but living peer is
        // pinged at 30 s and stays.
        timeouts.keep_alive_pings = true;
        stream_.set_option(timeouts);
        stream_.read_message_max(WEBSOCKET_MESSAGE_LIMIT);
        // Must be set before accept(), because the decorator edits the handshake response itself.
        stream_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { response.set(beast::http::field::server, "korvane"); }));
    }

    asio::awaitable<bool> accept(const beast::http::request<beast::http::string_body>& request) {
        auto [ec] = co_await stream_.async_accept(request, use_tuple);
        co_return !ec;
    }

    asio::awaitable<std::optional<std::string>> read() override {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await stream_.async_read(buffer, use_tuple);
        if (ec) co_return std::nullopt;
        if (!stream_.got_text()) {
            co_await close(websocket::close_code::bad_payload);
            co_return std::nullopt;
        }
        co_return beast::buffers_to_string(buffer.data());
    }

    asio::awaitable<bool> write(std::string text) override {
        stream_.text(true);
        // The buffer only points at `text`, which lives in the coroutine frame until the write
        // completes.
        auto [ec, n] = co_await stream_.async_write(asio::buffer(text), use_tuple);
        co_return !ec;
    }

    asio::awaitable<void> close(websocket::close_code code) {
        // After a binary message read() has closed the stream already, so the closing call in
        // serve_websocket ends here.
        if (!stream_.is_open()) co_return;
        auto [ec] = co_await stream_.async_close(code, use_tuple);
        (void)ec;
    }

private:
    websocket::stream<tcp::socket&> stream_;
};

}  // namespace

asio::awaitable<bool> serve_websocket(tcp::socket& socket,
                                      const beast::http::request<beast::http::string_body>& request,
                                      const WebSocketHandler& handler) {
    BeastChannel channel(socket);
    if (!co_await channel.accept(request)) co_return false;
    co_await handler(channel);
    co_await channel.close(websocket::close_code::normal);
    co_return true;
}

}  // namespace korvane::http
