// Serial port facilities on Windows: the SetupAPI enumeration of the Ports class, with the
// serial device map for ports that SetupAPI does not know.
#if defined(_WIN32)

#include <windows.h>
#include <setupapi.h>
#include <devguid.h>

#include <stdexcept>

#include "platform/serial_ports.hpp"

namespace korvane::platform {

namespace {

// Gives one text property of a device, or an empty string when it is absent or does not fit into
// 1023 bytes.
std::string registry_property(HDEVINFO set, SP_DEVINFO_DATA& data, DWORD property) {
    // Zeroed, and offered to the call one byte short, so the text is terminated even if the stored
    // value is not.
    char buffer[1024] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(set, &data, property, &type, reinterpret_cast<PBYTE>(buffer),
                                           sizeof(buffer) - 1, nullptr))
        return {};
    return buffer;  // a multi-string (hardware ids) keeps its first entry
}

// Reads the port name from the device's own registry key. Any failure gives an empty name, which
// windows_ports takes as a reason to skip the device.
std::string port_name(HDEVINFO set, SP_DEVINFO_DATA& data) {
    HKEY key = SetupDiOpenDevRegKey(set, &data, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    // This call signals failure with INVALID_HANDLE_VALUE, so a test for null would miss it.
    if (key == INVALID_HANDLE_VALUE) return {};
    char buffer[256] = {};
    DWORD size = sizeof(buffer) - 1;
    DWORD type = 0;
    std::string name;
    if (RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size) == ERROR_SUCCESS &&
        type == REG_SZ)
        name = buffer;
    RegCloseKey(key);
    return name;
}

// In this key the value's name is the kernel device and its data the port: \Device\Serial0 holds
// COM1.
std::vector<SerialDeviceMapEntry> serial_device_map() {
    std::vector<SerialDeviceMapEntry> entries;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return entries;  // no serial port at all
    for (DWORD i = 0;; ++i) {
        char name[256] = {};
        char data[256] = {};
        // Both sizes are in and out: the call overwrites them with the lengths found, so they must
        // be set again for each value.
        DWORD name_size = sizeof(name);
        DWORD data_size = sizeof(data) - 1;
        DWORD type = 0;
        const LONG rc =
            RegEnumValueA(key, i, name, &name_size, nullptr, &type, reinterpret_cast<LPBYTE>(data), &data_size);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS || type != REG_SZ) continue;  // longer than any port name: not one
        entries.push_back({name, data});
    }
    RegCloseKey(key);
    return entries;
}

// Only os_name and windows_ports carry information here; the file queries answer empty or false.
class WindowsSerialPortFacilities final : public SerialPortFacilities {
public:
    std::string os_name() const override { return "Windows"; }
    std::vector<std::string> expand(const std::string&) const override { return {}; }
    bool exists(const std::string&) const override { return false; }
    bool can_read_write(const std::string&) const override { return false; }

    std::vector<WindowsSerialPort> windows_ports() const override {
        // DIGCF_PRESENT leaves out devices that were installed once but are not there now.
        HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
        if (set == INVALID_HANDLE_VALUE) throw std::runtime_error("SetupDiGetClassDevs failed");
        std::vector<WindowsSerialPort> ports;
        SP_DEVINFO_DATA data{};
        // SetupAPI checks this size, and the enumeration fails if it is not set beforehand.
        data.cbSize = sizeof(data);
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
            std::string name = port_name(set, data);
            if (name.empty()) continue;
            WindowsSerialPort port;
            port.device = name;
            // The friendly name is preferred, as it often includes the port, like "USB Serial Port
            // (COM3)". The device description stands in for it, and when both are empty the field
            // stays absent.
            std::string description = registry_property(set, data, SPDRP_FRIENDLYNAME);
            if (description.empty()) description = registry_property(set, data, SPDRP_DEVICEDESC);
            if (!description.empty()) port.description = description;
            port.hwid = registry_property(set, data, SPDRP_HARDWAREID);
            ports.push_back(std::move(port));
        }
        SetupDiDestroyDeviceInfoList(set);
        // The device map is read on every call, so ports known only there are listed even when the
        // loop above found none.
        return add_device_map_ports(std::move(ports), serial_device_map());
    }
};

}  // namespace

std::shared_ptr<const SerialPortFacilities> system_serial_port_facilities() {
    static const auto facilities = std::make_shared<WindowsSerialPortFacilities>();
    return facilities;
}

}  // namespace korvane::platform

#endif
