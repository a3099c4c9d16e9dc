#pragma once
// What the serial port list needs of the operating system, behind one small interface so
// that the macOS and Windows branches can be exercised anywhere with injected answers.
//
// Opening a listed port: on macOS the call-out devices (/dev/cu.*) are the ones to open, and
// they are what the list offers; on Windows ports above COM9 are opened through the \\.\COMn
// form (rtu::serial_open_name).

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::platform {

struct WindowsSerialPort {
    std::string device;                      // COM3
    std::optional<std::string> description;  // may be empty or absent
    std::string hwid;
};

class SerialPortFacilities {
public:
    virtual ~SerialPortFacilities() = default;
    // Name of the running operating system ("Linux", "Darwin", "Windows", ...).
    virtual std::string os_name() const = 0;
    // Full paths matching a file-name pattern, in any order; nothing when the directory
    // cannot be listed.
    virtual std::vector<std::string> expand(const std::string& pattern) const = 0;
    // The path leads to an existing file (links followed); false when it cannot be examined.
    virtual bool exists(const std::string& path) const = 0;
    // The process may both read and write the file.
    virtual bool can_read_write(const std::string& path) const = 0;
    // Every serial port of the machine (Windows only; elsewhere empty).
    virtual std::vector<WindowsSerialPort> windows_ports() const = 0;
};

// The facilities of the machine this process runs on.
std::shared_ptr<const SerialPortFacilities> system_serial_port_facilities();

}  // namespace korvane::platform
