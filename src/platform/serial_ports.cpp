/*
 * Merges two Windows lists of serial ports into one, where SetupAPI entries come first and win
 * over a device map entry of the same name.
 */
#include "platform/serial_ports.hpp"

#include <algorithm>
#include <cctype>

namespace korvane::platform {

namespace {

// Both ends are passed, so COM1 and COM10 differ; unsigned char keeps toupper defined for bytes
// above 127.
bool same_name(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](unsigned char x, unsigned char y) { return std::toupper(x) == std::toupper(y); });
}

}  // namespace

std::vector<WindowsSerialPort> add_device_map_ports(std::vector<WindowsSerialPort> setupapi_ports,
                                                    const std::vector<SerialDeviceMapEntry>& device_map) {
    const std::size_t known = setupapi_ports.size();
    for (const auto& entry : device_map) {
        // Taken anew each round, because push_back may move the vector's storage and invalidate
        // iterators.
        const auto end = setupapi_ports.begin() + static_cast<std::ptrdiff_t>(known);
        const bool listed = std::any_of(setupapi_ports.begin(), end,
                                        [&](const WindowsSerialPort& p) { return same_name(p.device, entry.port); });
        if (!listed) setupapi_ports.push_back({entry.port, std::nullopt, entry.kernel_device});
    }
    return setupapi_ports;
}

}  // namespace korvane::platform
