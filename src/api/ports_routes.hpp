#pragma once
// GET /api/rtu/ports: the serial devices of this machine that the user may open.

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "platform/serial_ports.hpp"

namespace korvane {

namespace detail {

// True when the path is a known system device of that operating system ("darwin", "linux").
bool is_system_port(std::string_view device, std::string_view system);

std::string get_device_description(std::string_view device, std::string_view system);

// "windows": the whole name is COM and a number, the letters in any case. Other systems
// have no name rule.
bool is_valid_port_for_platform(std::string_view device, std::string_view system);

}  // namespace detail

// The answer body: {"ok": true, "ports": [...]} or the "PORTS_ERROR" payload.
boost::json::object get_available_ports(const platform::SerialPortFacilities& facilities);

}  // namespace korvane
