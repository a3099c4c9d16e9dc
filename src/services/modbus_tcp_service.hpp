#pragma once
// The HTTP face's view of Modbus TCP: runs any operation of the table through the TCP client
// and applies the byte settings to the registers of register reads. Holds no state of its
// own; the held connections of keep_alive calls belong to the Services.

#include <boost/asio/awaitable.hpp>

#include "modbus/operations.hpp"
#include "modbus/tcp/held_connections.hpp"
#include "modbus/tcp/modbus_client.hpp"
#include "services/byte_interpretation.hpp"

namespace korvane {

// One call of an operation on a TCP device, as a request names it.
struct TcpCall {
    modbus_tcp::TcpDevice device;
    modbus::OperationRequest request;
    ByteSettings byte_settings;
};

class ModbusTcpService {
public:
    explicit ModbusTcpService(modbus_tcp::HeldConnections& held) : held_(held) {}

    boost::asio::awaitable<modbus::OperationResult> run(const modbus::Operation& operation, TcpCall call) const;

    modbus_tcp::HeldConnections& held_connections() const { return held_; }

private:
    modbus_tcp::HeldConnections& held_;
};

}  // namespace korvane
