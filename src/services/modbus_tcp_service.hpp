#pragma once
// The HTTP face's view of Modbus TCP: runs any operation of the table through the TCP client
// and applies the byte settings to the registers of register reads. Holds no state of its
// own; the held connections of keep_alive calls and the traffic log it records into belong to
// the Services.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "modbus/operations.hpp"
#include "modbus/tcp/held_connections.hpp"
#include "modbus/tcp/modbus_client.hpp"
#include "modbus/traffic_log.hpp"
#include "services/byte_interpretation.hpp"

namespace korvane {

// One call of an operation on a TCP device, as a request names it.
struct TcpCall {
    modbus_tcp::TcpDevice device;
    modbus::OperationRequest request;
    ByteSettings byte_settings;
    std::string framing{};    // a framing's name (framing/codecs.hpp): sets device.framing
    std::string transport{};  // "tcp" or "udp": sets device.transport
};

// Sets the device's framing and transport from their names in a record (the first framing
// registered and "tcp" when the names are none of the others).
void name_link(modbus_tcp::TcpDevice& device, const std::string& framing, const std::string& transport);

class ModbusTcpService {
public:
    ModbusTcpService(modbus_tcp::HeldConnections& held, modbus::TrafficLog& traffic) : held_(held), traffic_(traffic) {}

    // The result, or the failure that ended the operation (worded by the route).
    boost::asio::awaitable<modbus_tcp::Outcome> run(const modbus::Operation& operation, TcpCall call) const;

    modbus_tcp::HeldConnections& held_connections() const { return held_; }
    modbus::TrafficLog& traffic() const { return traffic_; }

private:
    modbus_tcp::HeldConnections& held_;
    modbus::TrafficLog& traffic_;
};

}  // namespace korvane
