#include "http/server.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "http/application.hpp"

namespace korvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::shared_ptr<spdlog::logger> server_log() {
    static auto logger = [] {
        auto existing = spdlog::get("http");
        if (existing) return existing;
        auto created = spdlog::stdout_logger_mt("http");
        created->set_pattern("%l: %v");
        created->set_level(spdlog::level::info);
        created->flush_on(spdlog::level::info);
        return created;
    }();
    return logger;
}

namespace {

http::HttpRequest to_request(bhttp::request<bhttp::string_body>&& message) {
    http::HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) request.headers.add(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    request.has_body = !request.body.empty();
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

asio::awaitable<void> write_response(tcp::socket& socket, const http::HttpResponse& response, unsigned version,
                                     bool keep_alive, bool head, beast::error_code& ec) {
    if (head) {
        // HEAD: the headers GET would send, without the body.
        bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(response.status), version};
        copy_headers(out, response);
        out.content_length(response.body.size());
        out.keep_alive(keep_alive);
        std::tie(ec, std::ignore) = co_await bhttp::async_write(socket, out, use_tuple);
    } else {
        bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status), version};
        copy_headers(out, response);
        out.body() = response.body;
        out.keep_alive(keep_alive);
        out.prepare_payload();
        std::tie(ec, std::ignore) = co_await bhttp::async_write(socket, out, use_tuple);
    }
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

asio::awaitable<void> serve_requests(tcp::socket& socket, IdleDeadline& deadline, const Application& app,
                                     const ServerLimits& limits) {
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    const std::string remote = fmt::format("{}:{}", peer.address().to_string(), peer.port());
    beast::flat_buffer buffer;

    for (;;) {
        // A fresh parser per request, so limits hold for each one.
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(limits.body_limit);
        parser.header_limit(limits.header_limit);
        deadline.extend(limits.idle_timeout);
        std::tie(ec, std::ignore) = co_await bhttp::async_read_header(socket, buffer, parser, use_tuple);
        if (!ec && bhttp::token_list(parser.get()[bhttp::field::expect]).exists("100-continue")) {
            // curl asks before sending larger bodies; answering at once saves it a second's wait
            bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, parser.get().version()};
            std::tie(ec, std::ignore) = co_await bhttp::async_write(socket, go_on, use_tuple);
        }
        if (!ec && !parser.is_done()) std::tie(ec, std::ignore) = co_await bhttp::async_read(socket, buffer, parser, use_tuple);
        if (ec) {
            if (auto answer = answer_for_read_error(ec, limits.body_limit, app)) {
                deadline.extend(limits.idle_timeout);
                co_await write_response(socket, *answer, 11, false, false, ec);
                server_log()->info("{} - (unreadable request) {}", remote, answer->status);
            }
            break;
        }

        auto message = parser.release();
        const unsigned version = message.version();
        const bool keep_alive = message.keep_alive();
        const bool head = message.method() == bhttp::verb::head;
        const std::string line = fmt::format("{} {} HTTP/{}.{}", message.method_string(), message.target(),
                                             version / 10, version % 10);
        const auto started = std::chrono::steady_clock::now();

        deadline.suspend();  // a Modbus exchange may take a while; no read is pending meanwhile
        const http::HttpRequest request = to_request(std::move(message));
        const http::HttpResponse response = co_await app.handle(request);

        deadline.extend(limits.idle_timeout);
        co_await write_response(socket, response, version, keep_alive, head, ec);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
        server_log()->info("{} - \"{}\" {} {:.1f} ms", remote, line, response.status, took.count());
        if (ec || !keep_alive) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> session(tcp::socket socket, const Application& app, ServerLimits limits) {
    IdleDeadline deadline;
    // Whichever ends first cancels the other: the requests end, or the connection idles out.
    co_await (serve_requests(socket, deadline, app, limits) || watch_idle(socket, deadline, limits.idle_timeout));
}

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

HttpServer::HttpServer(asio::io_context& io, const Application& app, const tcp::endpoint& endpoint,
                       ServerLimits limits)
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
            for (;;) {
                auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
                if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
                if (ec) {
                    // Out of descriptors and the like: wait a little instead of spinning.
                    server_log()->warn("accept failed: {}", ec.message());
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
