#pragma once
// Simulated Modbus devices served by Korvane itself, over TCP or UDP, framed as MBAP, RTU or
// ASCII (as behind a serial-to-Ethernet converter): each listens on its own address and
// answers every request from its units' tables (modbus/server), so a master can be tested
// before the real devices exist. They run on the event loop until deleted or until Korvane stops.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "modbus/server/unit_tables.hpp"
#include "modbus/failure.hpp"
#include "services/sim_faults.hpp"
#include "services/sim_generators.hpp"

namespace korvane {

namespace modbus {
class TrafficLog;
}

using SimDeviceId = std::int64_t;

struct SimDeviceSettings {
    std::string name{};
    std::string host = "127.0.0.1";
    std::uint16_t port = 5020;     // 0: any free port
    bool udp = false;              // datagrams instead of connections
    std::string framing = "mbap";  // "mbap", "rtu" or "ascii"
    std::vector<std::uint8_t> units{1};
};

struct SimDeviceInfo {
    SimDeviceId id{};
    std::string name{};
    std::string transport{};  // "tcp" or "udp"
    std::string framing{};
    std::string listen{};  // "host:port" as bound, the port the system gave for 0
    std::vector<std::uint8_t> units{};
    std::uint64_t requests{};     // requests answered, exceptions included
    std::uint64_t connections{};  // open now
};

class SimDevices {
public:
    // At most this many devices, and connections open to one device at once.
    static constexpr std::size_t MAX_DEVICES = 64;
    static constexpr std::size_t MAX_CONNECTIONS = 32;
    static constexpr std::size_t MAX_FAULTS = 64;
    static constexpr std::size_t MAX_GENERATORS = 256;

    // With a traffic log, every frame a device takes and sends is recorded under "sim host:port".
    explicit SimDevices(modbus::TrafficLog* traffic = nullptr);
    ~SimDevices();
    SimDevices(const SimDevices&) = delete;
    SimDevices& operator=(const SimDevices&) = delete;

    // Binds and starts serving on `executor`. Failure: Fault::argument_refused with why (too
    // many devices), or Fault::unreachable with the system's text (the address is taken).
    modbus::Outcome<SimDeviceInfo> start(const boost::asio::any_io_executor& executor, SimDeviceSettings settings);
    std::vector<SimDeviceInfo> list() const;
    std::optional<SimDeviceInfo> find(SimDeviceId id) const;
    // Renames the device; false for an unknown id.
    bool rename(SimDeviceId id, std::string name);
    // Closes the listener and every connection; false for an unknown id.
    bool remove(SimDeviceId id);
    // The unit's tables with the generators' values of now, or null; valid until the device is removed. Use on the
    // event loop only.
    modbus::UnitTables* unit(SimDeviceId id, std::uint8_t unit);
    // The device's faults; nothing for an unknown id.
    std::optional<std::vector<SimFault>> faults(SimDeviceId id) const;
    // Adds a fault (its id given here); nothing for an unknown id, Fault::argument_refused past MAX_FAULTS.
    std::optional<modbus::Outcome<SimFault>> add_fault(SimDeviceId id, SimFault fault);
    // false for an unknown device or fault.
    bool remove_fault(SimDeviceId id, std::int64_t fault_id);

    // The device's generators; nothing for an unknown id.
    std::optional<std::vector<SimGenerator>> generators(SimDeviceId id) const;
    // Adds a generator (its id and start given here); nothing for an unknown id,
    // Fault::argument_refused for a unit the device lacks, a range past the table, or past MAX_GENERATORS.
    std::optional<modbus::Outcome<SimGenerator>> add_generator(SimDeviceId id, SimGenerator generator);
    bool remove_generator(SimDeviceId id, std::int64_t generator_id);

    // Removes every device. Call it before the loop they run on is destroyed.
    void stop();

    struct Device;

private:
    modbus::TrafficLog* traffic_;
    std::map<SimDeviceId, std::shared_ptr<Device>> devices_;
    SimDeviceId next_id_ = 1;
};

}  // namespace korvane
