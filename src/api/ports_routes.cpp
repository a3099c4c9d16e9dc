/*
 * Finds the serial devices a user could open and answers with them as JSON. On macOS and Linux,
 * glob patterns give candidate paths, which are dropped unless they exist, can be read and written
 * and match no system device pattern; on Windows the ports come from the facilities and only their
 * names are checked. The survivors get a description and are sorted by device name. Operating
 * system access goes through the SerialPortFacilities passed in, so the scan can run against a
 * substitute. System names are compared in lower case throughout, and the scan lowers the name
 * once before using it.
 */
#include "api/ports_routes.hpp"

#include <algorithm>
#include <regex>
#include <vector>

#include <boost/json/array.hpp>

#include "api/routers.hpp"
#include "errors/failure_kinds.hpp"
#include "http/http_types.hpp"

namespace korvane {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Any name other than "darwin" gets the Linux list, so the caller must rule out other systems
// first, as get_available_ports does. The lists are built on first use and handed out by
// reference.
const std::vector<std::string>& candidate_patterns(std::string_view system) {
    static const std::vector<std::string> darwin{"/dev/cu.usb*", "/dev/cu.Bluetooth*", "/dev/ttys00*", "/dev/ttys01*",
                                                 "/dev/ttys02*", "/dev/ttys03*",       "/dev/ttys04*", "/dev/ttys05*"};
    static const std::vector<std::string> linux_patterns{"/dev/ttyUSB*", "/dev/ttyACM*", "/dev/ttys00*",
                                                         "/dev/ttys01*", "/dev/ttys02*", "/dev/ttys03*",
                                                         "/dev/ttys04*", "/dev/ttys05*"};
    return system == "darwin" ? darwin : linux_patterns;
}

const std::vector<std::regex>& system_port_patterns(std::string_view system) {
    static const std::vector<std::regex> darwin = [] {
        std::vector<std::regex> out;
        // Patterns without "$" match as prefixes, the others only the whole path.
        // "/dev/ttys[0-9a-f]$" therefore takes /dev/ttys0 but leaves /dev/ttys000, which the
        // candidate globs look for.
        for (const char* p :
             {R"(/dev/cu\.debug-console)", R"(/dev/cu\.Bluetooth-Incoming-Port)", R"(/dev/tty\.debug-console)",
              R"(/dev/tty\.Bluetooth-Incoming-Port)", "/dev/tty$", "/dev/ttyp[0-9a-f]+$", "/dev/ttyq[0-9a-f]+$",
              "/dev/ttyr[0-9a-f]+$", "/dev/ttyt[0-9a-f]+$", "/dev/ttyu[0-9a-f]+$", "/dev/ttyv[0-9a-f]+$",
              "/dev/ttyw[0-9a-f]+$", "/dev/ttys[0-9a-f]$"})
            out.emplace_back(p);
        return out;
    }();
    static const std::vector<std::regex> linux_patterns = [] {
        std::vector<std::regex> out;
        for (const char* p : {"/dev/tty[0-9]+$", "/dev/console", "/dev/ttyS[0-3]$"}) out.emplace_back(p);
        return out;
    }();
    // A system without patterns gets an empty list, so is_system_port answers false for each of
    // its devices.
    static const std::vector<std::regex> none;
    if (system == "darwin") return darwin;
    if (system == "linux") return linux_patterns;
    return none;
}

// Only the device is lowered, so text must already be in lower case or it can never be found.
bool contains_lower(std::string_view device, std::string_view text) {
    return http::to_lower(device).find(text) != std::string::npos;
}

}  // namespace

bool detail::is_system_port(std::string_view device, std::string_view system) {
    // std::regex_search has no overload for string_view, hence the copy.
    const std::string path(device);
    for (const auto& pattern : system_port_patterns(system)) {
        // Anchored at the start of the path; "$" in a pattern reaches its end.
        if (std::regex_search(path, pattern, std::regex_constants::match_continuous)) return true;
    }
    return false;
}

std::string detail::get_device_description(std::string_view device, std::string_view system) {
    if (system == "darwin") {
        if (device.starts_with("/dev/cu.")) {
            // The first match decides: /dev/cu.usbserial-1 is told as USB, and a call-out device
            // that names neither kind falls through to the general text.
            if (contains_lower(device, "usb")) return "USB Serial Device";
            if (contains_lower(device, "bluetooth")) return "Bluetooth Serial Device";
            return "Call-out Device";
        }
        if (device.starts_with("/dev/ttys")) return "Virtual Serial Port";
    } else if (system == "linux") {
        if (device.starts_with("/dev/ttyUSB")) return "USB Serial Device";
        if (device.starts_with("/dev/ttyACM")) return "USB CDC Device";
        if (device.starts_with("/dev/ttys")) return "Virtual Serial Port";
    }
    return "Serial Device";
}

bool detail::is_valid_port_for_platform(std::string_view device, std::string_view system) {
    if (system != "windows") return true;
    // The length test matters because all_of is true for an empty range: without it a bare "COM"
    // would pass. "com12" is accepted and "COM1a" refused; the number itself has no upper limit.
    if (device.size() < 4 || !http::iequals(device.substr(0, 3), "COM")) return false;
    return std::all_of(device.begin() + 3, device.end(), [](char c) { return c >= '0' && c <= '9'; });
}

json::object get_available_ports(const platform::SerialPortFacilities& facilities) {
    try {
        json::array ports;
        const std::string system = http::to_lower(facilities.os_name());
        if (system == "darwin" || system == "linux") {
            for (const auto& pattern : candidate_patterns(system)) {
                for (const auto& path : facilities.expand(pattern)) {
                    // This test and the glob expansion stand outside the inner try, so an
                    // exception from either ends the whole scan with PORTS_ERROR, while one thrown
                    // further down costs only that device.
                    if (!facilities.exists(path)) continue;
                    try {
                        if (!facilities.can_read_write(path)) continue;
                        // Needed because the globs are wider than what should be offered:
                        // "/dev/cu.Bluetooth*" also finds /dev/cu.Bluetooth-Incoming-Port, which
                        // is dropped here.
                        if (detail::is_system_port(path, system)) continue;
                        ports.emplace_back(json::object{{"device", path},
                                                        {"description", detail::get_device_description(path, system)},
                                                        {"hwid", "n/a"}});
                    } catch (const std::exception&) {
                        // a device that cannot be tested or described is left out; the scan goes on
                    }
                }
            }
        } else if (system == "windows") {
            for (const auto& port : facilities.windows_ports()) {
                // A missing description and an empty one are treated alike, so the user does not
                // see a blank text.
                const std::string description =
                    port.description && !port.description->empty() ? *port.description : "Serial port";
                if (detail::is_valid_port_for_platform(port.device, "windows"))
                    ports.emplace_back(
                        json::object{{"device", port.device}, {"description", description}, {"hwid", port.hwid}});
            }
        }
        // By character code: COM10 before COM2, /dev/ttyACM0 before /dev/ttyUSB0.
        std::stable_sort(ports.begin(), ports.end(), [](const json::value& a, const json::value& b) {
            // Each entry was built above with a string under "device", which at() and as_string()
            // rely on; an entry without one would throw and turn the list into PORTS_ERROR.
            return a.as_object().at("device").as_string() < b.as_object().at("device").as_string();
        });
        // A system that is none of the three arrives here with an empty list, which is a success
        // and not an error.
        return json::object{{"ok", true}, {"ports", std::move(ports)}};
    } catch (const std::exception& e) {
        return error_payload("PORTS_ERROR", e.what());
    }
}

namespace {

asio::awaitable<http::HttpResponse> get_available_ports_route() {
    // The status is 200 even when the scan failed, because the failure has already become a body;
    // a client has to look at the body to tell the two apart.
    co_return http::json_response(200, get_available_ports(*platform::system_serial_port_facilities()));
}

}  // namespace

void add_serial_port_routes(http::RouteGroup& system_group) {
    system_group.add("GET", "/rtu/ports", "get_available_ports", "Список доступных последовательных портов",
                     get_available_ports_route);
}

}  // namespace korvane
