#include "in_process_server.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include "app/assembly.hpp"
#include "services/modbus_rtu_service.hpp"

namespace korvane::test {

InProcessServer::InProcessServer(std::unique_ptr<Application> app, ServerLimits limits)
    : io_(1), app_(app ? std::move(app) : create_app(0)) {
    server_ = std::make_unique<HttpServer>(io_, *app_,
                                           boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0),
                                           limits);
    port_ = server_->local_endpoint().port();
    app_->set_listening_port(port_);
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
}

InProcessServer::~InProcessServer() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    // A serial job may still be handing its result back to this loop; let it finish first.
    rtu_manager.wait_idle();
}

}  // namespace korvane::test
