#include "in_process_server.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include "api/poll_records.hpp"
#include "api/rtu_errors.hpp"
#include "app/assembly.hpp"

namespace korvane::test {

InProcessServer::InProcessServer(AppFactory make_app, ServerLimits limits, std::shared_ptr<rtu::SerialBinding> binding,
                                 PollSetup polls)
    : services_(binding ? std::move(binding) : rtu::native_binding(), api::rtu_words()),
      polls_(services_.tcp_service, services_.rtu_service, polls.shelf ? *polls.shelf : own_shelf_,
             api::poll_failure_text),
      app_(make_app ? make_app(services_)
                    : create_app(AppConfig{.listening_port = 0, .polls = &polls_, .live = &live_}, services_)),
      io_(1) {
    polls_.add_listener(live_);
    polls_.start(io_.get_executor(), api::read_poll_definition, polls.resume);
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
    polls_.stop();
    services_.stop();
    io_.restart();
    io_.poll();
    server_.reset();
}

}  // namespace korvane::test
