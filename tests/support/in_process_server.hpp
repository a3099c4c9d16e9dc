#pragma once
// The application served in this process on an ephemeral loopback port, its event loop
// on a background thread, for integration tests. The server owns the services the routes
// call, on the serial binding it is given.

#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "engine/live_hub.hpp"
#include "engine/memory_poll_shelf.hpp"
#include "engine/poll_engine.hpp"
#include "http/application.hpp"
#include "http/server.hpp"
#include "modbus/rtu/serial_binding.hpp"
#include "services/services.hpp"

namespace korvane::test {

// Builds the application on the server's services; empty: the application as Korvane
// assembles it (create_app).
using AppFactory = std::function<std::unique_ptr<Application>(Services&)>;

// Where the poll engine keeps its jobs (null: a shelf of the server's own) and whether the
// jobs kept as running start again.
struct PollSetup {
    engine::PollShelf* shelf = nullptr;
    bool resume = true;
};

class InProcessServer {
public:
    // `binding` null: the real serial lines, as korvane has them.
    explicit InProcessServer(AppFactory make_app = nullptr, ServerLimits limits = {},
                             std::shared_ptr<rtu::SerialBinding> binding = nullptr, PollSetup polls = {});
    ~InProcessServer();

    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    unsigned short port() const { return port_; }
    Application& app() { return *app_; }
    boost::asio::io_context& io() { return io_; }
    engine::PollEngine& polls() { return polls_; }
    engine::LiveHub& live() { return live_; }

private:
    // Declared in the order they are needed; the destructor ends them the way korvane does.
    Services services_;
    engine::LiveHub live_;  // told of every poll: serves /api/live
    engine::MemoryPollShelf own_shelf_;
    engine::PollEngine polls_;
    std::unique_ptr<Application> app_;
    boost::asio::io_context io_;
    std::unique_ptr<HttpServer> server_;
    unsigned short port_ = 0;
    std::thread thread_;
};

}  // namespace korvane::test
