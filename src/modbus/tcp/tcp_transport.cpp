#include "modbus/tcp/tcp_transport.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "modbus/tcp/mbap.hpp"

namespace korvane::modbus_tcp {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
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

std::uint16_t next_transaction_id() {
    static std::atomic<std::uint16_t> counter{0};
    return ++counter;
}

ModbusTcpTransport::ModbusTcpTransport(asio::any_io_executor executor, std::string host, std::uint16_t port,
                                       double timeout_s, ResolveStart resolve)
    : socket_(std::move(executor)),
      host_(std::move(host)),
      port_(port),
      limit_(std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(timeout_s))),
      resolve_(std::move(resolve)) {}

void ModbusTcpTransport::set_time_limit(double timeout_s) {
    limit_ = std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(timeout_s));
}

void ModbusTcpTransport::close() noexcept {
    error_code ignored;
    socket_.close(ignored);
}

asio::steady_timer ModbusTcpTransport::deadline() { return asio::steady_timer(socket_.get_executor(), limit_); }

asio::awaitable<ConnectOutcome> ModbusTcpTransport::connect() {
    auto limit = deadline();
    const auto outcome = co_await (resolve_and_connect() || limit.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) {
        close();
        co_return ConnectOutcome{asio::error::timed_out};
    }
    const error_code ec = std::get<0>(outcome);
    if (!ec) {
        error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
    }
    co_return ConnectOutcome{ec};
}

asio::awaitable<error_code> ModbusTcpTransport::resolve_and_connect() {
    Endpoints endpoints;
    error_code ec;
    // A literal address needs no resolver (which would run on a helper thread).
    const auto literal = asio::ip::make_address(host_, ec);
    if (!ec) {
        endpoints.emplace_back(literal, port_);
    } else if (const auto resolve_error = co_await resolve(endpoints)) {
        co_return resolve_error;
    }
    ec = {};
    co_await asio::async_connect(socket_, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

asio::awaitable<error_code> ModbusTcpTransport::resolve(Endpoints& endpoints) {
    // The answer is shared with the resolver's handler, which may outlive this wait.
    struct Answer {
        explicit Answer(const asio::any_io_executor& executor)
            : arrived(executor, asio::steady_timer::time_point::max()) {}
        asio::steady_timer arrived;  // cancelled when the answer comes
        bool done = false;
        error_code error;
        Endpoints endpoints;
    };
    auto answer = std::make_shared<Answer>(socket_.get_executor());
    resolve_(socket_.get_executor(), host_, port_, [answer](error_code ec, Endpoints found) {
        answer->done = true;
        answer->error = ec;
        answer->endpoints = std::move(found);
        answer->arrived.cancel();
    });
    if (!answer->done) {
        error_code ignored;
        co_await answer->arrived.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (!answer->done) co_return asio::error::operation_aborted;  // the wait was cancelled: out of time
    endpoints = std::move(answer->endpoints);
    co_return answer->error;
}

asio::awaitable<ExchangeOutcome> ModbusTcpTransport::exchange(std::uint8_t unit,
                                                              std::span<const std::uint8_t> request_pdu) {
    auto limit = deadline();
    auto outcome = co_await (send_and_receive(unit, request_pdu) || limit.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return ExchangeOutcome{std::nullopt, asio::error::timed_out};
    auto received = std::get<0>(std::move(outcome));
    if (received.violation) std::rethrow_exception(received.violation);
    co_return std::move(received.outcome);
}

asio::awaitable<ModbusTcpTransport::Received> ModbusTcpTransport::send_and_receive(
    std::uint8_t unit, std::span<const std::uint8_t> request_pdu) {
    const std::uint16_t transaction_id = next_transaction_id();
    const Header header = encode_header(transaction_id, unit, request_pdu.size());
    const std::array<asio::const_buffer, 2> request{asio::buffer(header),
                                                    asio::buffer(request_pdu.data(), request_pdu.size())};
    error_code ec;
    co_await asio::async_write(socket_, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Received{{std::nullopt, ec}, nullptr};

    // The reply is read exactly as its header announces: first the header, then the PDU.
    Header reply_header{};
    co_await asio::async_read(socket_, asio::buffer(reply_header), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Received{{std::nullopt, ec}, nullptr};
    const ReplyHeader decoded = decode_header(reply_header);
    Reply reply{decoded.unit, {}};
    try {
        reply.pdu.resize(check_header(decoded, transaction_id));
    } catch (const modbus::ProtocolViolation&) {
        co_return Received{{}, std::current_exception()};
    }
    co_await asio::async_read(socket_, asio::buffer(reply.pdu), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Received{{std::nullopt, ec}, nullptr};
    co_return Received{{std::move(reply), {}}, nullptr};
}

}  // namespace korvane::modbus_tcp
