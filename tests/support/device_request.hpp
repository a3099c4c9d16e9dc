#pragma once
// One request as a fake device read it, shared by the fake TCP and RTU devices.

#include <cstdint>
#include <vector>

namespace korvane::test {

using Bytes = std::vector<std::uint8_t>;

struct DeviceRequest {
    int number = 0;                    // 0 for the first request the device received, on any connection
    std::uint16_t transaction_id = 0;  // Modbus TCP only
    std::uint8_t unit = 0;
    Bytes pdu;  // function code first
    int function() const { return pdu.empty() ? -1 : pdu[0]; }
    int first() const { return pdu.size() >= 3 ? pdu[1] << 8 | pdu[2] : 0; }   // address
    int second() const { return pdu.size() >= 5 ? pdu[3] << 8 | pdu[4] : 0; }  // count or value
};

}  // namespace korvane::test
