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

// One entry of the Windows serial device map (HARDWARE\DEVICEMAP\SERIALCOMM): the kernel
// device name and the port name it is reached by.
struct SerialDeviceMapEntry {
    std::string kernel_device;  // \Device\Serial0
    std::string port;           // COM1
};

// The SetupAPI ports, then the device map's ports that SetupAPI did not report (port names
// compared without regard to case): virtual port drivers that register no device of the
// Ports class, and Wine, know their ports only there. Those come without a description; their
// hardware identifier is the kernel device name.
std::vector<WindowsSerialPort> add_device_map_ports(std::vector<WindowsSerialPort> setupapi_ports,
                                                    const std::vector<SerialDeviceMapEntry>& device_map);

}  // namespace korvane::platform
