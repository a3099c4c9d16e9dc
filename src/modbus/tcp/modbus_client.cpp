#include "modbus/tcp/modbus_client.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "errors/error_types.hpp"
#include "modbus/tcp/held_connections.hpp"
#include "modbus/tcp/mbap.hpp"

namespace korvane::modbus_tcp {

namespace asio = boost::asio;
using modbus::Operation;
using modbus::OperationRequest;
using modbus::OperationResult;

namespace {

// What the socket or the protocol cannot carry is refused rather than wrapped to another unit or port.
void check_device(const TcpDevice& device) {
    if (device.port < 0 || device.port > 65535) throw InvalidArgumentError("port must be 0..65535");
    if (device.unit < 0 || device.unit > 255) throw InvalidArgumentError("unit must be 0..255");
}

std::string exception_message(const modbus::TcpTexts& texts, std::optional<int> code) {
    if (!code) return std::string(texts.failure);
    if (*code == 2) return fmt::format("{}: неверный адрес", texts.failure);
    if (*code == 3 && texts.names_code_3) return fmt::format("{}: неверное значение", texts.failure);
    return fmt::format("{}: код {}", texts.failure, *code);
}

ModbusError protocol_error(const modbus::ProtocolViolation& violation) {
    return ModbusError(fmt::format("Ошибка протокола Modbus TCP: {}", violation.what()));
}

// The operation's requests one after another on an open connection (one for most rows, one
// per page of a device identification), each reply judged.
asio::awaitable<OperationResult> exchange_pages(const Operation& op, const TcpDevice& device,
                                                const OperationRequest& request, ModbusTcpTransport& transport) {
    OperationResult whole;
    std::optional<OperationRequest> next = request;
    for (int exchanges = 1; next; ++exchanges) {
        const OperationRequest current = std::move(*next);
        const modbus::Pdu request_pdu = op.request_pdu(op, current);
        ExchangeOutcome outcome;
        try {
            outcome = co_await transport.exchange(static_cast<std::uint8_t>(device.unit), request_pdu, device.framing);
        } catch (const modbus::ProtocolViolation& violation) {
            throw protocol_error(violation);
        }
        OperationResult reply = judge_exchange(op, current, outcome);
        try {
            next = modbus::take_reply(op, current, std::move(reply), whole, exchanges);
        } catch (const modbus::ProtocolViolation& violation) {
            throw protocol_error(violation);
        }
    }
    co_return whole;
}

// One attempt: its own connection, the operation's exchanges, the connection closed.
asio::awaitable<OperationResult> attempt(const Operation& op, const TcpDevice& device,
                                         const OperationRequest& request, TcpLinks links) {
    ModbusTcpTransport transport(co_await asio::this_coro::executor, device.host,
                                 static_cast<std::uint16_t>(device.port), device.connect_timeout, system_resolver(),
                                 links.traffic);
    raise_connect_failure(co_await transport.connect(), device.host, device.port);
    OperationResult result = co_await exchange_pages(op, device, request, transport);
    transport.close();
    co_return result;
}

// One attempt on the device's held connection: waits its turn, opens the connection when it
// is not open, the operation's exchanges. Any failure but an exception reply (a whole,
// well-formed answer) drops the connection, so that the retry starts on a fresh one and no
// late reply is ever read as the answer to another request.
asio::awaitable<OperationResult> held_attempt(const Operation& op, const TcpDevice& device,
                                              const OperationRequest& request, HeldConnections& held) {
    auto lease = co_await held.acquire(device.host, static_cast<std::uint16_t>(device.port), device.connect_timeout);
    if (!lease) throw ModbusTimeoutError(std::string(op.tcp.no_reply));
    ModbusTcpTransport& transport = lease->transport();
    transport.set_time_limit(device.connect_timeout);
    if (!transport.is_open()) {
        const ConnectOutcome connected = co_await transport.connect();
        if (!connected.connected()) lease->drop();
        raise_connect_failure(connected, device.host, device.port);
    }
    try {
        co_return co_await exchange_pages(op, device, request, transport);
    } catch (const ModbusExceptionError&) {
        throw;
    } catch (...) {
        lease->drop();
        throw;
    }
}

// Up to MAX_ATTEMPTS attempts with a pause of BACKOFF_S after a failed one; only the last
// failure reaches the caller.
template <class Attempt>
auto with_retries(Attempt attempt) -> decltype(attempt()) {
    for (int n = 1;; ++n) {
        try {
            co_return co_await attempt();
        } catch (...) {
            if (n >= MAX_ATTEMPTS) throw;
        }
        asio::steady_timer pause(co_await asio::this_coro::executor,
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(BACKOFF_S)));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace

void raise_connect_failure(const ConnectOutcome& outcome, const std::string& host, std::int64_t port) {
    if (outcome.connected()) return;
    if (outcome.error == asio::error::timed_out)
        throw ModbusTimeoutError(fmt::format("Таймаут подключения к {}:{}", host, port));
    throw ModbusConnectionError(fmt::format("Устройство недоступно: {}:{}", host, port));
}

OperationResult judge_exchange(const Operation& op, const OperationRequest& request, const ExchangeOutcome& outcome) {
    if (!outcome.reply) throw ModbusTimeoutError(std::string(op.tcp.no_reply));
    const Reply& reply = *outcome.reply;
    try {
        return op.judge_reply(op, request, reply.pdu);
    } catch (const modbus::ExceptionReply& e) {
        throw ModbusExceptionError(exception_message(op.tcp, e.code), e.code);
    } catch (const modbus::ReplyWithoutData&) {
        if (op.tcp.without_data.empty()) throw protocol_error(modbus::ProtocolViolation("reply without data"));
        throw ModbusError(std::string(op.tcp.without_data) + reply_text(reply.unit, op.function, reply.pdu));
    } catch (const modbus::ProtocolViolation& violation) {
        throw protocol_error(violation);
    }
}

asio::awaitable<OperationResult> run_operation(const Operation& op, TcpDevice device, OperationRequest request,
                                               TcpLinks links) {
    op.check(request);
    check_device(device);
    // Named before it is awaited: g++ 12 destroys a capturing lambda inside a co_await expression twice.
    const auto one_attempt = [&] {
        if (device.keep_alive && links.held) return held_attempt(op, device, request, *links.held);
        return attempt(op, device, request, links);
    };
    co_return co_await with_retries(one_attempt);
}

}  // namespace korvane::modbus_tcp
