#pragma once
// The HTTP/1.1 server: accept loop and one session coroutine per connection. A session
// owns its stream and knows no route: it reads a request, hands it to the application,
// writes the answer and logs one access line.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace spdlog {
class logger;
}

namespace korvane {

class Application;

// The server's own lines (start, stop, one access line per request) on standard output, level "info".
std::shared_ptr<spdlog::logger> server_log();

struct ServerLimits {
    std::size_t body_limit = 64 * 1024;
    std::uint32_t header_limit = 16 * 1024;
    // A connection that sends nothing (or too slowly) for this long is closed.
    std::chrono::seconds idle_timeout{30};
};

class HttpServer {
public:
    // Binds and listens at once; throws boost::system::system_error when it cannot.
    HttpServer(boost::asio::io_context& io, const Application& app, const boost::asio::ip::tcp::endpoint& endpoint,
               ServerLimits limits = {});

    boost::asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }

    // Starts accepting on the io_context; runs until the io_context stops.
    void start();

private:
    boost::asio::io_context& io_;
    const Application& app_;
    ServerLimits limits_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace korvane
