#pragma once
// An open serial port as the line uses it: bytes out, bytes in with a deadline. One file per
// system opens and drives it (serial_port_posix.cpp, serial_port_windows.cpp).

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace korvane::rtu {

struct LineSettings;

// A failure of the device file (read, write, the device gone), with the system's text.
class PortError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SerialPort {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~SerialPort() = default;
    // Waits until bytes are waiting or `until` has passed, then reads what is waiting (at most
    // into.size() bytes). 0: nothing came by then. Throws PortError.
    virtual std::size_t read(std::span<std::uint8_t> into, Clock::time_point until) = 0;
    // Writes all of `bytes`. Throws PortError.
    virtual void write(std::span<const std::uint8_t> bytes) = 0;
};

// Opens the port with the line's speed, character format and raw mode, held exclusively.
// Throws std::runtime_error with the whole message ("could not open port ...: ...").
std::unique_ptr<SerialPort> open_serial_port(const LineSettings& settings);

}  // namespace korvane::rtu
