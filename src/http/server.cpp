#include "http/server.hpp"

#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include "http/access_token.hpp"
#include "http/buffered_console_sink.hpp"
#include "http/application.hpp"
#include "http/open_file.hpp"
#include "http/websocket_session.hpp"
#include "util/free_memory.hpp"

namespace korvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// An answer this large was built from many pieces (a page of the traffic ring, a history range).
constexpr std::size_t LARGE_ANSWER = 256 * 1024;

}  // namespace

std::shared_ptr<spdlog::logger> server_log() {
    static auto logger = [] {
        auto existing = spdlog::get("http");
        if (existing) return existing;
        // One line per request: buffered, so that a busy server does not write once per request.
        auto created = std::make_shared<spdlog::logger>("http", std::make_shared<http::BufferedConsoleSink>());
        // "\n" as the line end: the console stream itself turns it into the system's own.
        created->set_formatter(
            std::make_unique<spdlog::pattern_formatter>("%l: %v", spdlog::pattern_time_type::local, "\n"));
        created->set_level(spdlog::level::info);
        created->flush_on(spdlog::level::warn);
        spdlog::register_logger(created);
        return created;
    }();
    return logger;
}

namespace {

http::HttpRequest to_request_head(const bhttp::request_header<>& head) {
    http::HttpRequest request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    for (const auto& field : head) request.headers.add(std::string(field.name_string()), std::string(field.value()));
    return request;
}

template <class Body>
void copy_headers(bhttp::response<Body>& out, const http::HttpResponse& response) {
    for (const auto& [name, value] : response.headers.fields()) out.insert(name, value);
}

// Reads and writes only move this deadline; one timer per connection watches it, so a
// request costs no timer call of its own.
struct IdleDeadline {
    using clock = std::chrono::steady_clock;
    clock::time_point at = clock::now();
    void extend(std::chrono::seconds timeout) { at = clock::now() + timeout; }
    void suspend() { at = clock::time_point::max(); }  // while a handler runs
};

// Closes the socket once the deadline has passed; ends when cancelled with its session.
asio::awaitable<void> watch_idle(tcp::socket& socket, const IdleDeadline& deadline, std::chrono::seconds timeout) {
    asio::steady_timer timer(socket.get_executor());
    for (;;) {
        // A suspended deadline is looked at again after one timeout.
        timer.expires_at(std::min(deadline.at, IdleDeadline::clock::now() + timeout));
        auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec) co_return;
        if (deadline.at <= IdleDeadline::clock::now()) {
            beast::error_code ignored;
            socket.close(ignored);
            co_return;
        }
    }
}

// One client connection as the session sees it.
struct Connection {
    tcp::socket& socket;
    IdleDeadline& deadline;
    const ServerLimits& limits;
    std::string remote;  // "address:port", for the access lines
};

// Writes piece by piece; every piece taken by the client moves the idle deadline, so a
// large file goes out at the client's pace while a client that takes nothing is dropped.
template <class Body>
asio::awaitable<beast::error_code> write_message(Connection& c, bhttp::response<Body>& message) {
    bhttp::response_serializer<Body> serializer(message);
    beast::error_code ec;
    while (!ec && !serializer.is_done()) {
        c.deadline.extend(c.limits.idle_timeout);
        std::tie(ec, std::ignore) = co_await bhttp::async_write_some(c.socket, serializer, use_tuple);
    }
    co_return ec;
}

// A body made while it is sent: chunked (HTTP/1.0: raw, the end of the connection ends it).
// Each piece is asked for only after the last went out. A failure while making it ends the
// connection, since the status has gone out already.
asio::awaitable<beast::error_code> write_stream(Connection& c, const http::HttpResponse& response, unsigned version,
                                                bool keep_alive) {
    const bool chunked = version >= 11;
    bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(response.status), version};
    copy_headers(out, response);
    out.chunked(chunked);
    out.keep_alive(keep_alive && chunked);
    bhttp::response_serializer<bhttp::empty_body> serializer(out);
    c.deadline.extend(c.limits.idle_timeout);
    auto [ec, n] = co_await bhttp::async_write_header(c.socket, serializer, use_tuple);
    while (!ec) {
        std::optional<std::string> piece;
        try {
            c.deadline.suspend();
            piece = co_await response.stream();
        } catch (const std::exception& e) {
            server_log()->error("answer cut short: {}", e.what());
            co_return asio::error::operation_aborted;
        }
        c.deadline.extend(c.limits.idle_timeout);
        if (!piece) break;
        if (piece->empty()) continue;
        if (chunked)
            std::tie(ec, n) = co_await asio::async_write(c.socket, bhttp::make_chunk(asio::buffer(*piece)), use_tuple);
        else
            std::tie(ec, n) = co_await asio::async_write(c.socket, asio::buffer(*piece), use_tuple);
    }
    if (!ec && chunked) std::tie(ec, n) = co_await asio::async_write(c.socket, bhttp::make_chunk_last(), use_tuple);
    if (!ec && !chunked) ec = asio::error::eof;  // the end of the connection ends the body
    co_return ec;
}

asio::awaitable<beast::error_code> write_response(Connection& c, const http::HttpResponse& response, unsigned version,
                                                  bool keep_alive, bool head) {
    const auto status = static_cast<bhttp::status>(response.status);
    if (head) {
        // HEAD: the headers GET would send, without the body.
        bhttp::response<bhttp::empty_body> out{status, version};
        copy_headers(out, response);
        out.content_length(response.file ? response.file->size() : response.body.size());
        out.keep_alive(keep_alive);
        co_return co_await write_message(c, out);
    }
    if (response.stream) co_return co_await write_stream(c, response, version, keep_alive);
    if (response.file) {
        bhttp::response<bhttp::file_body> out{status, version};
        copy_headers(out, response);
        beast::error_code ec;
        out.body().reset(std::move(response.file->file()), ec);
        if (ec) co_return ec;
        out.keep_alive(keep_alive);
        out.prepare_payload();
        co_return co_await write_message(c, out);
    }
    bhttp::response<bhttp::string_body> out{status, version};
    copy_headers(out, response);
    out.body() = response.body;
    out.keep_alive(keep_alive);
    out.prepare_payload();
    co_return co_await write_message(c, out);
}

// Reads and drops what a client still sends after its answer, for a short while: a socket
// closed with bytes unread resets the connection, and the reset may destroy the answer
// before the client has read it.
asio::awaitable<void> drain_unread(tcp::socket& socket) {
    constexpr std::size_t most = 256 * 1024;
    std::array<char, 4096> scrap;
    for (std::size_t taken = 0; taken < most;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scrap), use_tuple);
        if (ec) co_return;
        taken += n;
    }
}

asio::awaitable<void> pause_for(std::chrono::milliseconds time) {
    asio::steady_timer timer(co_await asio::this_coro::executor, time);
    co_await timer.async_wait(use_tuple);
}

// Ends when the client has gone while its request is being worked on: the connection turned
// readable and holds no bytes (end of stream) or failed. Bytes are a next request sent
// ahead: the client is still there, so watching stops and the answer goes out as usual.
// (A client that shuts its sending side while it waits counts as gone too.)
asio::awaitable<void> caller_gone(tcp::socket& socket) {
    for (;;) {
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
        if (ec == asio::error::operation_aborted) co_return;  // the answer is ready: nothing to watch
        if (!ec) {
            char byte = 0;
            const bool was_non_blocking = socket.non_blocking();
            socket.non_blocking(true, ec);
            const std::size_t n = ec ? 0 : socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
            beast::error_code ignored;
            socket.non_blocking(was_non_blocking, ignored);
            if (ec == asio::error::would_block || ec == asio::error::try_again) continue;  // woken for nothing
            if (!ec && n > 0) {
                asio::steady_timer never(socket.get_executor(), asio::steady_timer::time_point::max());
                co_await never.async_wait(use_tuple);  // until the answer is ready
                co_return;
            }
        }
        co_return;
    }
}

// Answers a request that is read no further and ends the connection; `unread` says the
// client may still be sending bytes of it.
asio::awaitable<void> answer_and_close(Connection& c, const http::HttpResponse& answer, std::string_view line,
                                       bool unread = true) {
    const auto ec = co_await write_response(c, answer, 11, false, false);
    server_log()->info("{} - {} {}", c.remote, line, answer.status);
    if (ec || !unread) co_return;
    beast::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_await (drain_unread(c.socket) || pause_for(std::chrono::seconds(1)));
}

// The access line's view of a request: an access token in the query never reaches the log.
std::string request_line(const bhttp::request_header<>& head) {
    return fmt::format("\"{} {} HTTP/{}.{}\"", head.method_string(), http::hide_token(head.target()),
                       head.version() / 10, head.version() % 10);
}

// The answer to a request that could not be read whole, or nullopt to just close.
std::optional<http::HttpResponse> answer_for_read_error(const beast::error_code& ec, std::size_t body_limit,
                                                        const Application& app) {
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;  // peer left
    if (ec == bhttp::error::body_limit)
        return app.error_answer(413, fmt::format("Request body larger than {} bytes", body_limit));
    if (ec == bhttp::error::header_limit) return app.error_answer(431, "Request headers too large");
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category())
        return app.error_answer(400, "Bad Request");
    return std::nullopt;
}

// Message rules a request must keep before anything else looks at it: an HTTP/1.1 request
// names exactly one Host, and the body comes plain or chunked, nothing else (no other
// transfer coding is understood, and HTTP/1.0 knows none).
std::optional<http::HttpResponse> framing_refusal(const bhttp::request_header<>& head, const Application& app) {
    const auto hosts = head.count(bhttp::field::host);
    if (hosts > 1) return app.error_answer(400, "More than one Host header");
    if (hosts == 0 && head.version() >= 11) return app.error_answer(400, "Missing Host header");
    if (head.count(bhttp::field::transfer_encoding) == 0) return std::nullopt;
    if (head.version() < 11) return app.error_answer(400, "Transfer-Encoding in an HTTP/1.0 request");
    std::size_t codings = 0;
    bool chunked = false;
    const auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
    for (auto field = first; field != last; ++field)
        for (const auto& coding : bhttp::token_list(field->value())) {
            ++codings;
            chunked = chunked || beast::iequals(coding, "chunked");
        }
    if (codings == 1 && chunked) return std::nullopt;
    return app.error_answer(501, "Transfer-Encoding other than chunked is not supported");
}

bool expects_continue(const bhttp::request_header<>& head) {
    return bhttp::token_list(head[bhttp::field::expect]).exists("100-continue");
}

// The guards' answer to a request on its header alone, before its body is read: what they
// refuse costs no work, and a refused body is never taken in (a client that asked first is
// never told to send it).
std::optional<http::HttpResponse> guard_refusal(const bhttp::request_parser<bhttp::string_body>& parser,
                                                const Application& app) {
    auto request = to_request_head(parser.get());
    request.has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
    return app.refusal(request);
}

asio::awaitable<void> serve_requests(Connection& c, const Application& app) {
    beast::flat_buffer buffer;
    beast::error_code ec;

    for (;;) {
        // A fresh parser per request, so limits hold for each one.
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(c.limits.body_limit);
        parser.header_limit(c.limits.header_limit);
        c.deadline.extend(c.limits.idle_timeout);
        std::tie(ec, std::ignore) = co_await bhttp::async_read_header(c.socket, buffer, parser, use_tuple);
        if (!ec) {
            const auto& head = parser.get();
            if (auto broken = framing_refusal(head, app)) {
                co_await answer_and_close(c, *broken, request_line(head), !parser.is_done());
                break;
            }
            if (auto refused = guard_refusal(parser, app)) {
                // Nothing of the request is left unread when it has no body: the connection goes on.
                if (parser.is_done() && head.keep_alive()) {
                    ec = co_await write_response(c, *refused, head.version(), true, head.method() == bhttp::verb::head);
                    server_log()->info("{} - {} {}", c.remote, request_line(head), refused->status);
                    if (ec) break;
                    continue;
                }
                co_await answer_and_close(c, *refused, request_line(head), !parser.is_done());
                break;
            }
            // HTTP/1.0 has no interim answers; such a client sends its body after a pause of its own.
            if (expects_continue(head) && head.version() >= 11) {
                bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, head.version()};
                ec = co_await write_message(c, go_on);
            }
        }
        if (!ec && !parser.is_done())
            std::tie(ec, std::ignore) = co_await bhttp::async_read(c.socket, buffer, parser, use_tuple);
        if (ec) {
            if (auto answer = answer_for_read_error(ec, c.limits.body_limit, app))
                co_await answer_and_close(c, *answer, "(unreadable request)");
            break;
        }

        auto message = parser.release();
        const unsigned version = message.version();
        const bool keep_alive = message.keep_alive();
        const bool head = message.method() == bhttp::verb::head;
        const std::string line = request_line(message.base());
        const auto started = std::chrono::steady_clock::now();

        c.deadline.suspend();  // a Modbus exchange may take a while; no read is pending meanwhile
        http::HttpRequest request = to_request_head(message.base());
        if (const auto* websocket = app.websocket_at(request)) {
            if (!beast::websocket::is_upgrade(message)) {
                const auto refused = app.error_answer(426, "Upgrade Required: this address is a WebSocket");
                co_await answer_and_close(c, refused, line, false);
                break;
            }
            // The connection is the WebSocket's from here on; its own pings and time limits watch it.
            server_log()->info("{} - {} 101 (WebSocket)", c.remote, line);
            const bool served = co_await http::serve_websocket(c.socket, message, *websocket);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            server_log()->info("{} - {} WebSocket {} after {:.1f} s", c.remote, line,
                               served ? "closed" : "handshake failed", took.count());
            co_return;
        }
        request.body = std::move(message.body());
        request.has_body = !request.body.empty();
        // The route's work stops when its caller goes away: a scan of silent units would
        // otherwise run on for minutes for nobody.
        auto handled = co_await (app.handle(request) || caller_gone(c.socket));
        if (handled.index() == 1) {
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
            server_log()->info("{} - {} - {:.1f} ms, the client left before the answer", c.remote, line, took.count());
            break;
        }
        bool large = false;
        {
            const http::HttpResponse response = std::get<0>(std::move(handled));
            ec = co_await write_response(c, response, version, keep_alive, head);
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
            server_log()->info("{} - {} {} {:.1f} ms", c.remote, line, response.status, took.count());
            large = response.body.size() >= LARGE_ANSWER;
        }
        // What was built for a large answer is gone now; its memory goes back with it.
        if (large) util::return_free_memory();
        if (ec || !keep_alive) break;
    }
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> session(tcp::socket socket, const Application& app, ServerLimits limits) {
    IdleDeadline deadline;
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    Connection connection{socket, deadline, limits, fmt::format("{}:{}", peer.address().to_string(), peer.port())};
    // Whichever ends first cancels the other: the requests end, or the connection idles out.
    co_await (serve_requests(connection, app) || watch_idle(socket, deadline, limits.idle_timeout));
}

// Counts a failure that may repeat many times a second and says when a line about it is
// due: at most one a second, carrying how many happened since the last one.
class ThrottledReport {
public:
    using clock = std::chrono::steady_clock;

    // The count to report now (this failure included), or 0 while the last line is too recent.
    std::size_t count() {
        ++pending_;
        const auto now = clock::now();
        if (reported_ && now - *reported_ < std::chrono::seconds(1)) return 0;
        reported_ = now;
        return std::exchange(pending_, 0);
    }

private:
    std::optional<clock::time_point> reported_;
    std::size_t pending_ = 0;
};

void log_escaped(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        server_log()->error("session ended by an unexpected failure: {}", e.what());
    } catch (...) {
        server_log()->error("session ended by an unexpected failure");
    }
}

}  // namespace

HttpServer::HttpServer(asio::io_context& io, const Application& app, const tcp::endpoint& endpoint, ServerLimits limits)
    : io_(io), app_(app), limits_(limits), acceptor_(io) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    // A large backlog: bursts of browser and script connections must not stall in SYN queues.
    acceptor_.listen(asio::socket_base::max_listen_connections);
}

void HttpServer::start() {
    server_log();
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
            asio::steady_timer pause(io_);
            ThrottledReport accept_failures;
            for (;;) {
                auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
                if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
                if (ec) {
                    // Out of descriptors and the like: wait a little instead of spinning.
                    if (const auto failures = accept_failures.count(); failures == 1)
                        server_log()->warn("accept failed: {}", ec.message());
                    else if (failures > 1)
                        server_log()->warn("accept failed: {} ({} times since the last report)", ec.message(),
                                           failures);
                    pause.expires_after(std::chrono::milliseconds(50));
                    co_await pause.async_wait(use_tuple);
                    continue;
                }
                socket.set_option(tcp::no_delay(true), ec);
                asio::co_spawn(io_, session(std::move(socket), app_, limits_), log_escaped);
            }
        },
        log_escaped);
}

}  // namespace korvane
