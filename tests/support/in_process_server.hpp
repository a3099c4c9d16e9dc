#pragma once
// The application served in this process on an ephemeral loopback port, its event loop
// on a background thread, for integration tests.

#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "app/application.hpp"
#include "http/server.hpp"

namespace korvane::test {

class InProcessServer {
public:
    // Default: the application as Korvane assembles it (create_app).
    explicit InProcessServer(std::unique_ptr<Application> app = nullptr, ServerLimits limits = {});
    ~InProcessServer();

    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    unsigned short port() const { return port_; }
    Application& app() { return *app_; }
    boost::asio::io_context& io() { return io_; }

private:
    boost::asio::io_context io_;
    std::unique_ptr<Application> app_;
    std::unique_ptr<HttpServer> server_;
    unsigned short port_ = 0;
    std::thread thread_;
};

}  // namespace korvane::test
