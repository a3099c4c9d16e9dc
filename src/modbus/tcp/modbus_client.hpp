#pragma once
// The Modbus TCP client: runs any operation of the table against a device named per call.
// Each attempt opens its own connection (over UDP: its own socket), sends one request, judges the
// reply and closes (with keep_alive over TCP: takes its turn on the device's held connection
// instead, see held_connections.hpp); a
// failed attempt is retried once after a short pause, because devices and gateways often
// drop the first request after being idle. Only the last attempt's failure reaches the caller.
//
// What can end an operation, as the failure it returns:
// - the request: what it cannot carry -> argument_refused, before any connection, not retried;
// - connect: out of time -> connect_timed_out; any other error of the resolver or of the
//   socket layer (refused, unreachable, unknown host...) -> unreachable;
// - exchange: no whole reply in time, or the connection failed or closed before a whole reply
//   -> no_reply; an exception reply -> exception_reply with its code (absent when the reply
//   has only the function code); a read answered by its function code alone -> reply_without_data;
// - a reply that breaks the protocol (MBAP header, function code, byte count, write echo)
//   -> protocol_broken naming what was wrong: the device failed, not Korvane.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "modbus/operations.hpp"
#include "modbus/tcp/tcp_transport.hpp"

namespace korvane::modbus_tcp {

inline constexpr int MAX_ATTEMPTS = 2;
inline constexpr double BACKOFF_S = 0.2;

// The device a call names, and its time limits.
struct TcpDevice {
    std::string host{};
    std::int64_t port{};
    std::int64_t unit{};
    double connect_timeout{};   // the one limit of each connection: its set-up and every wait for a reply
    double response_timeout{};  // accepted, without effect
    bool keep_alive{};          // take a turn on the device's held connection instead of a new one per attempt
    TcpFraming framing{};       // MBAP, or RTU or ASCII frames through a serial-to-Ethernet converter
    LinkKind transport{};       // a TCP connection, or UDP datagrams (keep_alive means nothing there)
};

class HeldConnections;

// What a call shares with the rest of the process, owned above it: nullptr = not used.
struct TcpLinks {
    HeldConnections* held = nullptr;        // the held connections of keep_alive calls
    modbus::TrafficLog* traffic = nullptr;  // records the frames of every attempt
};

using Outcome = modbus::Outcome<modbus::OperationResult>;

boost::asio::awaitable<Outcome> run_operation(const modbus::Operation& operation, TcpDevice device,
                                              modbus::OperationRequest request, TcpLinks links = {});

// The failure of a connect; nothing for a successful one.
std::optional<modbus::Failure> connect_failure(const ConnectOutcome& outcome, const std::string& host,
                                               std::int64_t port);

// The result of an exchange, or its failure.
Outcome judge_exchange(const modbus::Operation& operation, const modbus::OperationRequest& request,
                       const ExchangeOutcome& outcome);

}  // namespace korvane::modbus_tcp
