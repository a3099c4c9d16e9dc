#pragma once
// One Modbus TCP connection: resolve + connect, one request/reply exchange, close.
// Never throws for network trouble: every outcome of the network comes back as a value
// (an error_code), and the caller decides what it means. The only failures it raises are
// replies that break the protocol (ModbusProtocolError).
//
// The time limit bounds resolve + connect together, and then the exchange (sending the
// request and reading the whole reply) again from its start.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "modbus/tcp/mbap.hpp"

namespace korvane::modbus_tcp {

struct ConnectOutcome {
    // empty: connected; boost::asio::error::timed_out: the time limit ran out;
    // anything else: the error of the resolver or of the socket layer.
    boost::system::error_code error;
    bool connected() const { return !error; }
};

struct ExchangeOutcome {
    // nullopt: no reply (time limit ran out, or the connection failed or closed before a whole reply)
    std::optional<Reply> reply;
    boost::system::error_code error;  // why there is no reply
};

class ModbusTcpTransport {
public:
    ModbusTcpTransport(boost::asio::any_io_executor executor, std::string host, std::uint16_t port,
                       double timeout_s);
    ~ModbusTcpTransport();
    ModbusTcpTransport(const ModbusTcpTransport&) = delete;
    ModbusTcpTransport& operator=(const ModbusTcpTransport&) = delete;

    boost::asio::awaitable<ConnectOutcome> connect();

    // Sends one request (function + two 16-bit fields, unit id of the call) under a fresh
    // transaction id and reads exactly the reply that its length field announces.
    boost::asio::awaitable<ExchangeOutcome> exchange(std::uint8_t unit, std::uint8_t function, std::uint16_t first,
                                                     std::uint16_t second);

    // Closes the socket; harmless when called again or when never connected.
    void close() noexcept;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::string host_;
    std::uint16_t port_;
};

// Transaction ids: one per request, process-wide, wrapping at 65535.
std::uint16_t next_transaction_id();

}  // namespace korvane::modbus_tcp
