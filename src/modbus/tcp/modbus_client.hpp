#pragma once
// The Modbus TCP client: five stateless operations against a device named per call.
// Each attempt opens its own connection (modbus_client), sends one request, judges the
// reply and closes; a failed attempt is retried once after a short pause, because
// devices and gateways often drop the first request after being idle.
//
// How the transport's outcomes become errors (decided in the _judge_* functions below):
// - connect: out of time -> ModbusTimeoutError; any other error of the resolver or the
//   socket layer (refused, unreachable, unknown host...) -> ModbusConnectionError. The
//   transport reports nothing else: it has no "not connected" answer without an error
//   and raises nothing while connecting.
// - exchange: no whole reply in time, or the connection failed/closed before a whole
//   reply -> "no reply" (ModbusTimeoutError); an exception reply -> ModbusExceptionError
//   with its code (absent when the reply has only the function code); a read reply that
//   is only its function code -> "normal reply without data" (ModbusError).
// - a reply that breaks the protocol (protocol id, length, function code, transaction id,
//   byte count against data) -> modbus_tcp::ModbusProtocolError, which is no ModbusError
//   and reaches the caller unchanged after the last attempt.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "modbus/tcp/tcp_transport.hpp"

namespace korvane {

inline constexpr double DEFAULT_TIMEOUT_S = 1.5;
inline constexpr int MAX_ATTEMPTS = 2;
inline constexpr double BACKOFF_S = 0.2;

boost::asio::awaitable<std::vector<std::uint16_t>> read_holding(std::string host, std::int64_t port,
                                                                std::int64_t unit, std::int64_t address,
                                                                std::int64_t count = 1, double connect_timeout = 3.0,
                                                                double response_timeout = 2.0);
boost::asio::awaitable<std::vector<std::uint16_t>> read_input_registers(std::string host, std::int64_t port,
                                                                        std::int64_t unit, std::int64_t address,
                                                                        std::int64_t count = 1,
                                                                        double connect_timeout = 3.0,
                                                                        double response_timeout = 2.0);
boost::asio::awaitable<std::vector<bool>> read_coils(std::string host, std::int64_t port, std::int64_t unit,
                                                     std::int64_t address, std::int64_t count = 1,
                                                     double connect_timeout = 3.0, double response_timeout = 2.0);
boost::asio::awaitable<std::vector<bool>> read_discrete_inputs(std::string host, std::int64_t port,
                                                               std::int64_t unit, std::int64_t address,
                                                               std::int64_t count = 1, double connect_timeout = 3.0,
                                                               double response_timeout = 2.0);
boost::asio::awaitable<std::int64_t> write_holding_single(std::string host, std::int64_t port, std::int64_t unit,
                                                          std::int64_t address, std::int64_t value,
                                                          double connect_timeout = 3.0,
                                                          double response_timeout = 2.0);

// Raises the typed error of a failed connect.
void _judge_connect(const modbus_tcp::ConnectOutcome& outcome, const std::string& host, std::int64_t port);

// Scoped connection under the five operations: connects (a failed connect raises its
// typed error), runs body(connected transport) and closes the connection on every way out.
template <class Body>
auto modbus_client(std::string host, std::int64_t port, Body body, double timeout = DEFAULT_TIMEOUT_S)
    -> decltype(body(std::declval<modbus_tcp::ModbusTcpTransport&>())) {
    modbus_tcp::ModbusTcpTransport client(co_await boost::asio::this_coro::executor, host,
                                          static_cast<std::uint16_t>(port), timeout);
    const modbus_tcp::ConnectOutcome connected = co_await client.connect();
    if (!connected.connected()) {
        client.close();
        _judge_connect(connected, host, port);
    }
    auto result = co_await body(client);  // a failure leaves through the destructor, which closes
    client.close();
    co_return result;
}

// The decisions, one per operation: the outcome of the transport in, the result or the
// typed error out. Kept apart from the I/O so that the mapping can be tested as a table.
std::vector<std::uint16_t> _judge_read_holding(const modbus_tcp::ExchangeOutcome& outcome);
std::vector<std::uint16_t> _judge_read_input_registers(const modbus_tcp::ExchangeOutcome& outcome);
std::vector<bool> _judge_read_coils(const modbus_tcp::ExchangeOutcome& outcome, std::int64_t count);
std::vector<bool> _judge_read_discrete_inputs(const modbus_tcp::ExchangeOutcome& outcome, std::int64_t count);
std::int64_t _judge_write_holding_single(const modbus_tcp::ExchangeOutcome& outcome, std::int64_t value);

}  // namespace korvane
