#pragma once
// The services of one running Korvane, owned by whoever runs the application (the launcher, a
// test) and handed down to the routes.

#include <memory>

#include "modbus/rtu/serial_binding.hpp"
#include "modbus/traffic_log.hpp"
#include "services/modbus_rtu_service.hpp"
#include "services/modbus_tcp_service.hpp"
#include "services/sim_devices.hpp"

namespace korvane {

struct Services {
    // `binding` opens the serial lines: the system's serial ports on the real machine, a script in tests.
    // `rtu_words` is what the RTU clients say about their operations (see rtu::OperationWords).
    Services(std::shared_ptr<rtu::SerialBinding> binding, std::shared_ptr<const rtu::OperationWords> rtu_words)
        : rtu_manager(std::move(rtu_words), std::move(binding), &traffic),
          rtu_service(rtu_manager),
          held_connections(std::chrono::seconds(10), &traffic),
          tcp_service(held_connections, traffic) {}
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // Closes the serial lines and the held TCP connections. Call it before the loop they run on
    // is destroyed.
    void stop() {
        sim_devices.stop();
        rtu_manager.stop();
        held_connections.stop();
    }

    modbus::TrafficLog traffic;  // outlives everything that records into it
    ModbusRtuClientManager rtu_manager;
    ModbusRtuService rtu_service;
    modbus_tcp::HeldConnections held_connections;  // before the service that hands them out
    ModbusTcpService tcp_service;
    SimDevices sim_devices{&traffic};  // simulated devices Korvane serves
};

}  // namespace korvane
