#pragma once
// The HTTP face's view of Modbus TCP: runs any operation of the table through the TCP client
// and applies the byte settings to the registers of register reads. Holds no state of its
// own; the traffic log it records into belongs to the caller.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "modbus/operations.hpp"
#include "modbus/tcp/modbus_client.hpp"
#include "modbus/traffic_log.hpp"
#include "services/byte_interpretation.hpp"

namespace korvane {

// One call of an operation on a TCP device, as a request names it.
struct TcpCall {
    modbus_tcp::TcpDevice device;
    modbus::OperationRequest request;
    ByteSettings byte_settings;
    std::string framing{};  // "mbap" or "rtu": sets device.framing
};

class ModbusTcpService {
public:
    explicit ModbusTcpService(modbus::TrafficLog& traffic) : traffic_(traffic) {}

    boost::asio::awaitable<modbus::OperationResult> run(const modbus::Operation& operation, TcpCall call) const;

private:
    modbus::TrafficLog& traffic_;
};

}  // namespace korvane
