// Name resolution for the transports: the system's resolver, and the one way a transport waits
// for its answer within its time limit.

#include <memory>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "modbus/tcp/modbus_transport.hpp"

namespace korvane::modbus_tcp {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

ResolveStart system_resolver() {
    return [](const asio::any_io_executor& executor, const std::string& host, std::uint16_t port, ResolveDone done) {
        auto resolver = std::make_shared<tcp::resolver>(executor);
        // The handler holds the resolver until the answer comes, however late.
        resolver->async_resolve(host, std::to_string(port),
                                [resolver, done = std::move(done)](error_code ec, tcp::resolver::results_type found) {
                                    Endpoints endpoints;
                                    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
                                    done(ec, std::move(endpoints));
                                });
    };
}

asio::awaitable<error_code> await_resolution(const ResolveStart& resolve, const asio::any_io_executor& executor,
                                             const std::string& host, std::uint16_t port, asio::steady_timer*& wait,
                                             Endpoints& endpoints) {
    // The answer is shared with the resolver's handler, which may outlive this wait.
    struct Answer {
        explicit Answer(const asio::any_io_executor& executor)
            : arrived(executor, asio::steady_timer::time_point::max()) {}
        asio::steady_timer arrived;  // cancelled when the answer comes
        bool done = false;
        error_code error;
        Endpoints endpoints;
    };
    auto answer = std::make_shared<Answer>(executor);
    resolve(executor, host, port, [answer](error_code ec, Endpoints found) {
        answer->done = true;
        answer->error = ec;
        answer->endpoints = std::move(found);
        answer->arrived.cancel();
    });
    if (!answer->done) {
        error_code ignored;
        wait = &answer->arrived;
        co_await answer->arrived.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        wait = nullptr;
    }
    if (!answer->done) co_return asio::error::operation_aborted;  // the wait was cancelled: out of time
    endpoints = std::move(answer->endpoints);
    co_return answer->error;
}

}  // namespace korvane::modbus_tcp
