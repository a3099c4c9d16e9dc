#include "modbus/tcp/modbus_client.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "modbus/tcp/held_connections.hpp"

namespace korvane::modbus_tcp {

namespace asio = boost::asio;
using modbus::Failure;
using modbus::Fault;
using modbus::Operation;
using modbus::OperationRequest;
using modbus::OperationResult;

namespace {

Failure refused(std::string why) { return Failure{.fault = Fault::argument_refused, .detail = std::move(why)}; }
Failure no_reply() { return Failure{.fault = Fault::no_reply}; }

// What the socket or the protocol cannot carry is refused rather than wrapped to another unit or port.
std::optional<Failure> device_refusal(const TcpDevice& device) {
    if (device.port < 0 || device.port > 65535) return refused("port must be 0..65535");
    if (device.unit < 0 || device.unit > 255) return refused("unit must be 0..255");
    return std::nullopt;
}

using Clock = std::chrono::steady_clock;

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// One request and its reply. The transport tells a reply that breaks its framing by throwing;
// from here on it is a value.
asio::awaitable<modbus::Outcome<ExchangeOutcome>> exchange_once(ModbusTransport& transport, std::uint8_t unit,
                                                                const modbus::Pdu& request_pdu, TcpFraming framing) {
    try {
        co_return co_await transport.exchange(unit, request_pdu, framing);
    } catch (const modbus::ProtocolViolation& violation) {
        co_return Failure{.fault = Fault::protocol_broken, .detail = violation.what()};
    }
}

// The operation's requests one after another on an open connection (one for most rows, one
// per page of a device identification), each reply judged. An operation of several
// exchanges ends by `deadline` whatever the device keeps saying: each page gets what is left.
// `sent` becomes true as a request goes out (counted from the attempt to send it).
asio::awaitable<Outcome> exchange_pages(const Operation& op, const TcpDevice& device, const OperationRequest& request,
                                        ModbusTransport& transport, std::optional<Clock::time_point> deadline,
                                        bool& sent) {
    OperationResult whole;
    std::optional<OperationRequest> next = request;
    for (int exchanges = 1; next; ++exchanges) {
        const OperationRequest current = std::move(*next);
        const modbus::Pdu request_pdu = op.request_pdu(op, current);
        if (deadline) {
            const auto left = std::chrono::duration<double>(*deadline - Clock::now()).count();
            if (left <= 0) co_return no_reply();
            transport.set_time_limit(std::min(device.connect_timeout, left));
        }
        sent = true;
        auto exchanged =
            co_await exchange_once(transport, static_cast<std::uint8_t>(device.unit), request_pdu, device.framing);
        if (!exchanged.ok()) co_return std::move(exchanged.failure());
        auto reply = judge_exchange(op, current, exchanged.value());
        if (!reply.ok()) co_return std::move(reply.failure());
        auto taken = modbus::take(op, current, std::move(reply.value()), whole, exchanges);
        if (!taken.ok()) co_return std::move(taken.failure());
        next = std::move(taken.value());
    }
    co_return whole;
}

std::unique_ptr<ModbusTransport> transport_for(const TcpDevice& device, const asio::any_io_executor& executor,
                                               modbus::TrafficLog* traffic) {
    return make_transport(device.transport, executor, device.host, static_cast<std::uint16_t>(device.port),
                          device.connect_timeout, traffic);
}

// One attempt: its own connection (or socket), the operation's exchanges, then closed.
asio::awaitable<Outcome> attempt(const Operation& op, const TcpDevice& device, const OperationRequest& request,
                                 TcpLinks links, std::optional<Clock::time_point> deadline, bool& sent) {
    const auto transport = transport_for(device, co_await asio::this_coro::executor, links.traffic);
    if (auto failed = connect_failure(co_await transport->connect(), device.host, device.port))
        co_return std::move(*failed);
    Outcome result = co_await exchange_pages(op, device, request, *transport, deadline, sent);
    transport->close();
    co_return result;
}

// One attempt on the device's held connection: waits its turn, opens the connection when it
// is not open, the operation's exchanges. A connection that brought bytes nobody asked for
// (a late or repeated reply, a frame of another transaction) is replaced before anything is
// sent on it, and dropped after the exchange that saw them. Any failure but an exception
// reply (a whole, well-formed answer) drops the connection too, so that the retry starts on a
// fresh one and no late reply is ever read as the answer to another request.
asio::awaitable<Outcome> held_attempt(const Operation& op, const TcpDevice& device, const OperationRequest& request,
                                      HeldConnections& held, std::optional<Clock::time_point> deadline, bool& sent) {
    auto lease = co_await held.acquire(device.host, static_cast<std::uint16_t>(device.port), device.connect_timeout);
    if (!lease) co_return no_reply();
    ModbusTcpTransport& transport = lease->transport();
    transport.set_time_limit(device.connect_timeout);
    if (transport.is_open() && (transport.untrusted() || transport.take_stale())) lease->drop();
    if (!transport.is_open()) {
        const ConnectOutcome connected = co_await transport.connect();
        if (!connected.connected()) lease->drop();
        if (auto failed = connect_failure(connected, device.host, device.port)) co_return std::move(*failed);
    }
    // RTU and ASCII frames carry no transaction id: a repeated or late reply of this request
    // could pass for the next one's answer, so the connection serves one operation. Requests to
    // the device still take turns, one connection at a time, as converters often take only one.
    const bool one_operation = !device.framing->transaction_ids;
    std::optional<Outcome> result;
    try {
        result.emplace(co_await exchange_pages(op, device, request, transport, deadline, sent));
    } catch (...) {
        lease->drop();
        throw;
    }
    const bool answered = result->ok() || result->failure().fault == Fault::exception_reply;
    if (!answered || transport.untrusted() || one_operation) lease->drop();
    co_return std::move(*result);
}

// A broadcast over RTU or ASCII framing: sent once, on the held connection or a connection of its
// own, and answered at once; nothing answers a broadcast, so nothing is waited for and a
// retry could only write twice.
asio::awaitable<Outcome> broadcast_on(const Operation& op, const TcpDevice& device, const OperationRequest& request,
                                      ModbusTransport& transport, HeldConnections::Lease* lease) {
    if (!transport.is_open()) {
        const ConnectOutcome connected = co_await transport.connect();
        if (!connected.connected() && lease) lease->drop();
        if (auto failed = connect_failure(connected, device.host, device.port)) co_return std::move(*failed);
    }
    const auto sent = co_await transport.send_broadcast(op.request_pdu(op, request), device.framing);
    if (lease) lease->drop();  // RTU and ASCII framing: one operation per connection
    if (sent) {
        if (sent == asio::error::timed_out) co_return no_reply();
        co_return Failure{.fault = Fault::unreachable, .host = device.host, .port = device.port};
    }
    co_return modbus::broadcast_result(op, request);
}

asio::awaitable<Outcome> broadcast(const Operation& op, const TcpDevice& device, const OperationRequest& request,
                                   TcpLinks links) {
    if (device.keep_alive && links.held && device.transport == LinkKind::tcp) {
        auto lease =
            co_await links.held->acquire(device.host, static_cast<std::uint16_t>(device.port), device.connect_timeout);
        if (!lease) co_return no_reply();
        ModbusTcpTransport& transport = lease->transport();
        transport.set_time_limit(device.connect_timeout);
        if (transport.is_open() && transport.untrusted()) lease->drop();
        co_return co_await broadcast_on(op, device, request, transport, &*lease);
    }
    const auto transport = transport_for(device, co_await asio::this_coro::executor, links.traffic);
    Outcome result = co_await broadcast_on(op, device, request, *transport, nullptr);
    transport->close();
    co_return result;
}

// Up to MAX_ATTEMPTS attempts with a pause of BACKOFF_S after a failed one; only the last
// failure reaches the caller. With a deadline, no attempt starts past it. Once `settled` is
// true nothing is tried again.
template <class Attempt>
asio::awaitable<Outcome> with_retries(Attempt attempt, std::optional<Clock::time_point> deadline, const bool& settled) {
    for (int n = 1;; ++n) {
        Outcome outcome = co_await attempt();
        if (outcome.ok() || n >= MAX_ATTEMPTS || settled) co_return outcome;
        if (deadline && Clock::now() + seconds(BACKOFF_S) >= *deadline) co_return outcome;
        asio::steady_timer pause(co_await asio::this_coro::executor, seconds(BACKOFF_S));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace

std::optional<Failure> connect_failure(const ConnectOutcome& outcome, const std::string& host, std::int64_t port) {
    if (outcome.connected()) return std::nullopt;
    const Fault fault = outcome.error == asio::error::timed_out ? Fault::connect_timed_out : Fault::unreachable;
    return Failure{.fault = fault, .host = host, .port = port};
}

Outcome judge_exchange(const Operation& op, const OperationRequest& request, const ExchangeOutcome& outcome) {
    if (!outcome.reply) return no_reply();
    const Reply& reply = *outcome.reply;
    auto judged = modbus::judge(op, request, reply.pdu);
    if (!judged.ok()) judged.failure().unit = reply.unit;
    return judged;
}

asio::awaitable<Outcome> run_operation(const Operation& op, TcpDevice device, OperationRequest request,
                                       TcpLinks links) {
    if (auto refused = modbus::refusal(op, request)) co_return std::move(*refused);
    if (auto refused = device_refusal(device)) co_return std::move(*refused);
    if (!device.framing->transaction_ids && device.unit == 0) {
        if (!modbus::is_write(op))
            co_return refused("unit 0 is a broadcast over RTU or ASCII framing and is never answered");
        co_return co_await broadcast(op, device, request, links);
    }
    // An operation of several exchanges (a device identification, page by page) is bounded as
    // a whole, retry included: a device that says "more follows" for ever cannot hold it.
    std::optional<Clock::time_point> deadline;
    if (op.next_exchange) deadline = Clock::now() + seconds(2 * device.connect_timeout);
    // A row sent at most once (a raw frame) is tried again only when its request never went
    // out (the connection failed first).
    bool sent = false;
    const bool never = false;
    // Named before it is awaited: g++ 12 destroys a capturing lambda inside a co_await expression twice.
    const auto one_attempt = [&] {
        // Over UDP there is no connection to hold: keep_alive means nothing there.
        if (device.keep_alive && links.held && device.transport == LinkKind::tcp)
            return held_attempt(op, device, request, *links.held, deadline, sent);
        return attempt(op, device, request, links, deadline, sent);
    };
    co_return co_await with_retries(one_attempt, deadline, op.once ? sent : never);
}

}  // namespace korvane::modbus_tcp
