#pragma once
// The three route groups of the API, gathered in one place for the assembly.

#include "http/route.hpp"

namespace korvane {

class ModbusTcpService;

inline constexpr const char* API_VERSION = "0.2.0";

http::RouteGroup system_router();  // "/api", tag "system": health, serial port list
http::RouteGroup tcp_router(ModbusTcpService& tcp_service);  // "/api", tag "modbus-tcp"
http::RouteGroup rtu_router();     // "/api/rtu", tag "modbus-rtu"

// GET /rtu/ports, which lives in the system group.
void add_serial_port_routes(http::RouteGroup& system_group);

}  // namespace korvane
