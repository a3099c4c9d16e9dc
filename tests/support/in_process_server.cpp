#include "in_process_server.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include "app/assembly.hpp"

namespace korvane::test {

InProcessServer::InProcessServer(AppFactory make_app, ServerLimits limits, std::shared_ptr<rtu::SerialBinding> binding)
    : services_(binding ? std::move(binding) : rtu::native_binding()),
      app_(make_app ? make_app(services_) : create_app(AppConfig{0}, services_)),
      io_(1) {
    server_ = std::make_unique<HttpServer>(
        io_, *app_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), limits);
    port_ = server_->local_endpoint().port();
    app_->set_listening_port(port_);
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
}

InProcessServer::~InProcessServer() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    // The serial lines run on this loop: close them while it exists (an exchange under way
    // comes back once more), then the listener; the loop and the application follow.
    services_.stop();
    io_.restart();
    io_.poll();
    server_.reset();
}

}  // namespace korvane::test
