// The serial port list through injected platform facilities: the Linux, macOS and Windows
// branches, the per-path guard, the sort, and "PORTS_ERROR" under status 200.

#include <gtest/gtest.h>

#include <fnmatch.h>

#include <set>
#include <stdexcept>

#include "api/ports_routes.hpp"
#include "http/http_types.hpp"
#include "modbus/rtu/serial_binding.hpp"

namespace korvane {
namespace {

// A file system and an operating system made of tables.
class TableFacilities : public platform::SerialPortFacilities {
public:
    // The default is what makes a fixture that never assigns it answer as Linux, so the Linux
    // tests leave it alone and the others must set it before calling answer().
    std::string os = "Linux";
    std::vector<std::string> devices;  // the files under /dev, in no particular order
    std::set<std::string> missing;     // expansion lists them, they are gone
    std::set<std::string> read_only;
    // For these paths can_read_write() throws instead of answering false, which separates a failed
    // access check from a device that is merely read-only.
    std::set<std::string> access_throws;
    // Looked at before `missing`, so a path named in both sets throws rather than counting as
    // gone.
    std::set<std::string> exists_throws;
    std::vector<platform::WindowsSerialPort> windows;
    bool enumeration_fails = false;

    std::string os_name() const override { return os; }
    // Pattern expansion as the shell does it: "*" never crosses a "/".
    std::vector<std::string> expand(const std::string& pattern) const override {
        std::vector<std::string> found;
        // Matches come back in table order, so any sorted result in a test has to come from the
        // code under test and not from here.
        for (const auto& path : devices)
            if (::fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME) == 0) found.push_back(path);
        return found;
    }
    bool exists(const std::string& path) const override {
        if (exists_throws.count(path)) throw std::runtime_error("stat failed for " + path);
        // A path is present unless it is named in `missing`, and expand() does not consult that
        // set, so one path can be listed by a pattern and then denied here.
        return !missing.count(path);
    }
    bool can_read_write(const std::string& path) const override {
        if (access_throws.count(path)) throw std::runtime_error("access failed");
        return !read_only.count(path);
    }
    std::vector<platform::WindowsSerialPort> windows_ports() const override {
        // Fails the enumeration as a whole, before any port is handed out; there is no per-port
        // failure on this branch.
        if (enumeration_fails) throw std::runtime_error("SetupDiGetClassDevs failed");
        return windows;
    }
};

// Runs the whole listing and serialises it, so the tests compare the order of keys and of ports as
// exact text.
std::string answer(const TableFacilities& f) { return http::to_json_text(get_available_ports(f)); }

// The parts are pasted in without JSON escaping, so a caller has to pass text that is already
// escaped. A hardware id holding one backslash is written with four in the C++ literal: those make
// two characters, and two in JSON stand for one. The "n/a" default serves the Linux and macOS
// expectations, whose records carry no hardware id.
std::string record(const std::string& device, const std::string& description, const std::string& hwid = "n/a") {
    return R"({"device":")" + device + R"(","description":")" + description + R"(","hwid":")" + hwid + R"("})";
}

TEST(PortDiscoveryTest, LinuxListsReadableWritableNonSystemDevicesSorted) {
    TableFacilities f;
    // The first seven names have a form that Linux offers. Three of them then drop out, one
    // through each of the sets filled below, which leaves the four in the expected answer.
    f.devices = {"/dev/ttyUSB1", "/dev/ttyUSB0", "/dev/ttyUSB2", "/dev/ttyUSB3", "/dev/ttyACM0", "/dev/ttys003",
                 "/dev/ttys059",
                 // never offered on Linux: system and console devices, on-board UARTs, other names
                 "/dev/ttyS0", "/dev/ttyS4", "/dev/tty0", "/dev/tty", "/dev/console", "/dev/null", "/dev/ttyAMA0",
                 "/dev/ttyusb0", "/dev/ttys1", "/dev/ttys060", "/dev/cu.usbserial-1", "/dev/pts/3"};
    // The path exists but the access check answers false, so it disappears from the list without
    // turning the answer into an error.
    f.read_only = {"/dev/ttyUSB1"};
    f.missing = {"/dev/ttyUSB2"};        // a dangling link
    f.access_throws = {"/dev/ttyUSB3"};  // dropped alone by the per-path guard
    // The order is by byte value, so capitals come before small letters: ttyACM0 and ttyUSB0
    // precede ttys003 because 'A' and 'U' are smaller than 's'.
    EXPECT_EQ(answer(f), R"({"ok":true,"ports":[)" + record("/dev/ttyACM0", "USB CDC Device") + "," +
                             record("/dev/ttyUSB0", "USB Serial Device") + "," +
                             record("/dev/ttys003", "Virtual Serial Port") + "," +
                             record("/dev/ttys059", "Virtual Serial Port") + "]}");
}

TEST(PortDiscoveryTest, MacOsListsCallOutAndPseudoTerminalsWithoutSystemPorts) {
    TableFacilities f;
    f.os = "Darwin";
    // The pseudo-terminal ending in 05f is expected in the list, so the characters after "ttys"
    // may be hexadecimal digits on macOS; ttys0, with a single one, is left out.
    f.devices = {"/dev/ttys003", "/dev/cu.usbserial-110", "/dev/cu.Bluetooth-Incoming-Port", "/dev/cu.Bluetooth-Modem",
                 "/dev/ttys05f",
                 // never offered on macOS: the console, dial-in twins of call-out devices, Linux names
                 "/dev/cu.debug-console", "/dev/tty.usbserial-110", "/dev/tty.Bluetooth-Modem", "/dev/ttys0",
                 "/dev/ttyp1", "/dev/ttyUSB0", "/dev/ttyACM0", "/dev/cu.wlan-debug"};
    // 'B' sorts before 'u', which puts the Bluetooth modem ahead of the USB adapter although the
    // table holds them the other way round.
    EXPECT_EQ(answer(f), R"({"ok":true,"ports":[)" + record("/dev/cu.Bluetooth-Modem", "Bluetooth Serial Device") +
                             "," + record("/dev/cu.usbserial-110", "USB Serial Device") + "," +
                             record("/dev/ttys003", "Virtual Serial Port") + "," +
                             record("/dev/ttys05f", "Virtual Serial Port") + "]}");
}

TEST(PortDiscoveryTest, WindowsFiltersPortNamesAndKeepsDuplicates) {
    TableFacilities f;
    f.os = "Windows";
    f.devices = {"/dev/ttyUSB0"};  // not looked at on Windows
    // An empty description and an absent one both end up as "Serial port". "COM" has no number and
    // "XCOM3" has text before the prefix, so neither reaches the answer, while the lower-case com7
    // does and keeps its spelling.
    f.windows = {{"COM3", std::string(""), "USB\\VID_0403&PID_6001"},
                 {"com7", std::nullopt, "FTDIBUS\\X"},
                 {"COM", std::string("x"), "h"},
                 {"XCOM3", std::string("x"), "h"},
                 {"COM10", std::string("USB Serial Port (COM10)"), "USB\\VID_1"},
                 {"COM10", std::string("USB Serial Port (COM10)"), "USB\\VID_1"}};
    // Ports are ordered as text and not by number: COM10 comes before COM3 because '1' is less
    // than '3', and com7 comes last because small letters follow capitals.
    EXPECT_EQ(answer(f), R"({"ok":true,"ports":[)" + record("COM10", "USB Serial Port (COM10)", "USB\\\\VID_1") + "," +
                             record("COM10", "USB Serial Port (COM10)", "USB\\\\VID_1") + "," +
                             record("COM3", "Serial port", "USB\\\\VID_0403&PID_6001") + "," +
                             record("com7", "Serial port", "FTDIBUS\\\\X") + "]}");
}

TEST(PortDiscoveryTest, WindowsDeviceMapAddsOnlyPortsSetupApiDidNotReport) {
    const std::vector<platform::WindowsSerialPort> setupapi = {
        {"COM3", std::string("USB Serial Port (COM3)"), "USB\\VID_1"},
        {"COM3", std::string("USB Serial Port (COM3)"), "USB\\VID_1"}};
    // Each pair holds a device path and the port name it maps to. "com3" equals the reported COM3
    // once case is ignored and adds nothing, while COM1 and COM12 are new, so two reported entries
    // become four, with the additions at the end in map order.
    const auto ports = platform::add_device_map_ports(
        setupapi, {{"\\Device\\VCP0", "com3"}, {"\\Device\\Serial0", "COM1"}, {"\\Device\\com0com10", "COM12"}});
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports[0].device, "COM3");
    EXPECT_EQ(ports[1].device, "COM3");  // SetupAPI's own duplicates stay
    EXPECT_EQ(ports[2].device, "COM1");
    // A port known only from the map has no description at all, which is not the same as an empty
    // one, and its device path takes the place of the hardware id.
    EXPECT_EQ(ports[2].description, std::nullopt);
    EXPECT_EQ(ports[2].hwid, "\\Device\\Serial0");
    EXPECT_EQ(ports[3].device, "COM12");
    EXPECT_TRUE(platform::add_device_map_ports({}, {}).empty());
}

TEST(PortDiscoveryTest, FailuresOutsideThePerPathGuardAnswerPortsError) {
    TableFacilities windows;
    windows.os = "Windows";
    windows.enumeration_fails = true;
    // The exception's own text becomes the detail, so changing the message thrown by the fixture
    // changes this expectation too.
    EXPECT_EQ(answer(windows), R"({"ok":false,"error":{"code":"PORTS_ERROR","detail":"SetupDiGetClassDevs failed"}})");

    TableFacilities linux_box;
    linux_box.devices = {"/dev/ttyUSB0", "/dev/ttyUSB1"};
    linux_box.exists_throws = {"/dev/ttyUSB1"};  // the existence test stands outside the guard
    // ttyUSB0 is usable but is not reported: a throw from exists() replaces the whole list with
    // the error instead of costing one entry.
    EXPECT_EQ(answer(linux_box),
              R"({"ok":false,"error":{"code":"PORTS_ERROR","detail":"stat failed for /dev/ttyUSB1"}})");
}

// A system with no branch of its own is a success with nothing to list, even when the table holds
// names that Linux or macOS would offer.
TEST(PortDiscoveryTest, UnrecognisedSystemGivesAnEmptyList) {
    TableFacilities f;
    f.os = "FreeBSD";
    f.devices = {"/dev/ttyUSB0", "/dev/cu.usbserial-1", "/dev/ttys003"};
    EXPECT_EQ(answer(f), R"({"ok":true,"ports":[]})");
}

TEST(PortDiscoveryTest, SystemPortPatterns) {
    struct Case {
        const char* device;
        // Written in lower case here, whereas os_name() reports names such as "Linux" and
        // "Darwin".
        const char* system;
        bool system_port;
    };
    // The near misses mark where each pattern ends. On Linux tty63 matches but tty1a does not, so
    // digits must run to the end of the name, and ttyS stops at 3, while consoleX shows that the
    // console is matched by prefix. On macOS cuXdebug-console shows that the dot is taken
    // literally. A false result does not mean a port is offered: ttyS4 is false here, yet the
    // Linux listing leaves it out.
    for (const Case& c : {
             Case{"/dev/tty0", "linux", true},
             Case{"/dev/tty63", "linux", true},
             Case{"/dev/tty", "linux", false},
             Case{"/dev/tty1a", "linux", false},
             Case{"/dev/console", "linux", true},
             Case{"/dev/consoleX", "linux", true},
             Case{"/dev/ttyS0", "linux", true},
             Case{"/dev/ttyS3", "linux", true},
             Case{"/dev/ttyS4", "linux", false},
             Case{"/dev/ttyS10", "linux", false},
             Case{"/dev/ttyUSB0", "linux", false},
             Case{"/dev/ttys003", "linux", false},
             Case{"/dev/cu.debug-console", "darwin", true},
             Case{"/dev/cu.Bluetooth-Incoming-Port", "darwin", true},
             Case{"/dev/cu.Bluetooth-Incoming-Port2", "darwin", true},
             Case{"/dev/cuXdebug-console", "darwin", false},
             Case{"/dev/tty.debug-console", "darwin", true},
             Case{"/dev/tty.Bluetooth-Incoming-Port", "darwin", true},
             Case{"/dev/tty", "darwin", true},
             Case{"/dev/ttyp0", "darwin", true},
             Case{"/dev/ttyw1f", "darwin", true},
             Case{"/dev/ttypg", "darwin", false},
             Case{"/dev/ttys0", "darwin", true},
             Case{"/dev/ttysf", "darwin", true},
             Case{"/dev/ttys003", "darwin", false},
             Case{"/dev/ttysA", "darwin", false},
             Case{"/dev/cu.usbserial-110", "darwin", false},
             Case{"/dev/tty0", "windows", false},
             Case{"/dev/ttyS0", "darwin", false},
         }) {
        // The system belongs in the trace because the same device can appear under two systems
        // with opposite results, as /dev/tty does.
        SCOPED_TRACE(std::string(c.device) + " " + c.system);
        EXPECT_EQ(detail::is_system_port(c.device, c.system), c.system_port);
    }
}

TEST(PortDiscoveryTest, DeviceDescriptions) {
    struct Case {
        const char* device;
        const char* system;
        const char* description;
    };
    // The text depends on the system as well as the name: ttyUSB0 is a USB device on Linux but a
    // plain "Serial Device" under "windows". On macOS "USBmodem1" is recognised as "usbserial" is,
    // so the case of "usb" does not matter. A description does not imply a listing: cu.wlan-debug
    // has one and is still left out of the macOS list.
    for (const Case& c : {
             Case{"/dev/cu.usbserial-110", "darwin", "USB Serial Device"},
             Case{"/dev/cu.USBmodem1", "darwin", "USB Serial Device"},
             Case{"/dev/cu.Bluetooth-Modem", "darwin", "Bluetooth Serial Device"},
             Case{"/dev/cu.wlan-debug", "darwin", "Call-out Device"},
             Case{"/dev/ttys003", "darwin", "Virtual Serial Port"},
             Case{"/dev/tty.usbserial", "darwin", "Serial Device"},
             Case{"/dev/ttyUSB0", "linux", "USB Serial Device"},
             Case{"/dev/ttyACM0", "linux", "USB CDC Device"},
             Case{"/dev/ttys004", "linux", "Virtual Serial Port"},
             Case{"/dev/ttyS0", "linux", "Serial Device"},
             Case{"/dev/ttyUSB0", "windows", "Serial Device"},
             Case{"/dev/cu.usbserial", "linux", "Serial Device"},
         }) {
        SCOPED_TRACE(std::string(c.device) + " " + c.system);
        EXPECT_EQ(detail::get_device_description(c.device, c.system), c.description);
    }
}

TEST(PortDiscoveryTest, WindowsPortNameRule) {
    // "COM" in any mix of case followed by digits is enough. The value is not judged, so zero and
    // leading zeros pass.
    for (const char* name : {"COM3", "com3", "Com12", "cOM0", "COM007"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(detail::is_valid_port_for_platform(name, "windows"));
    }
    // The whole name must fit, so nothing may stand before, between or after the two parts. The
    // device namespace form is refused as well: it is a way to open a port and not a port name.
    for (const char* name : {"COM", "COM3A", "XCOM3", "COM 3", "COM-3", "", "\\\\.\\COM10"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(detail::is_valid_port_for_platform(name, "windows"));
    }
}

TEST(PortDiscoveryTest, WindowsPortsAboveNineOpenThroughTheDeviceNamespace) {
    struct Case {
        const char* port;
        bool windows;
        const char* opened_as;
    };
    // The number decides, not the count of digits: COM09 has two digits but means nine and stays
    // as it is, while COM10 gains the prefix. A name that already carries the prefix does not get
    // a second one, the spelling of com255 is kept, and off Windows nothing is changed.
    for (const Case& c : {Case{"COM1", true, "COM1"}, Case{"COM9", true, "COM9"}, Case{"COM10", true, "\\\\.\\COM10"},
                          Case{"com255", true, "\\\\.\\com255"}, Case{"COM09", true, "COM09"},
                          Case{"\\\\.\\COM12", true, "\\\\.\\COM12"}, Case{"COM10", false, "COM10"},
                          Case{"/dev/ttyUSB10", false, "/dev/ttyUSB10"}}) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(rtu::serial_open_name(c.port, c.windows), c.opened_as);
    }
}

}  // namespace
}  // namespace korvane
