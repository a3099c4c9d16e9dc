#pragma once
// Simulated Modbus devices served by Korvane itself, over TCP or UDP, framed as MBAP, RTU or
// ASCII (as behind a serial-to-Ethernet converter), or on a serial port of their own with RTU
// or ASCII framing: each answers every request from its units' tables (modbus/server), so a
// master can be tested before the real devices exist. They run on the event loop until
// stopped, deleted, or until Korvane stops. A stopped device keeps its tables, faults and
// generators, and says why it stopped when it could not start.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "modbus/server/unit_tables.hpp"
#include "modbus/failure.hpp"
#include "modbus/rtu/serial_binding.hpp"
#include "services/sim_faults.hpp"
#include "services/sim_generators.hpp"

namespace korvane {

namespace modbus {
class TrafficLog;
}

using SimDeviceId = std::int64_t;

// A unit and the size of each of its tables: an address at or past a size is outside the table.
struct SimUnitSettings {
    std::uint8_t unit = 1;
    std::size_t coils = modbus::TABLE_ADDRESSES;
    std::size_t discrete = modbus::TABLE_ADDRESSES;
    std::size_t holding = modbus::TABLE_ADDRESSES;
    std::size_t input = modbus::TABLE_ADDRESSES;
};

struct SimDeviceSettings {
    std::string name{};
    std::string transport = "tcp";  // "tcp", "udp" (datagrams) or "serial"
    std::string host = "127.0.0.1";
    std::uint16_t port = 5020;     // 0: any free port
    std::string framing = "mbap";  // "mbap", "rtu" or "ascii"; a serial line: "rtu" or "ascii"
    rtu::LineSettings line{};      // serial: the port and its character format
    std::vector<SimUnitSettings> units{SimUnitSettings{}};
    bool serial() const { return transport == "serial"; }
};

struct SimDeviceInfo {
    SimDeviceId id{};
    std::string name{};
    std::string transport{};  // "tcp", "udp" or "serial"
    std::string framing{};
    std::string listen{};  // "host:port" as bound (the port the system gave for 0); serial: the port
    SimDeviceSettings settings{};
    std::uint64_t requests{};     // requests answered, exceptions included
    std::uint64_t connections{};  // open now
    bool running = false;
    std::string error{};  // why it is not running, when it could not start
    bool wanted = true;   // to run: started and not stopped since; a kept device starts again at Korvane's start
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

    // Binds (or opens its port) and starts serving on `executor`. Failure: Fault::argument_refused
    // with why (too many devices), or Fault::unreachable with the system's text (the address is
    // taken, the port is missing or held by another program or by Korvane itself).
    modbus::Outcome<SimDeviceInfo> start(const boost::asio::any_io_executor& executor, SimDeviceSettings settings);
    // A device kept from an earlier run, under its own id: serving when `run` and it can, else
    // stopped (with the reason when it failed). Fault::argument_refused past MAX_DEVICES or for
    // an id in use.
    // `wanted`: whether it was running when kept (told again by `info`).
    modbus::Outcome<SimDeviceInfo> restore(const boost::asio::any_io_executor& executor, SimDeviceId id,
                                           SimDeviceSettings settings, bool wanted, bool run);
    // Starts a stopped device again on the executor it was made on (its tables as they were);
    // nothing for an unknown id, a failure as start's. A running device stays as it is.
    std::optional<modbus::Outcome<SimDeviceInfo>> resume(SimDeviceId id);
    // Stops serving (closes the listener, the connections or the port) and keeps the device;
    // false for an unknown id.
    bool pause(SimDeviceId id);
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
    // Adds a fault (its id given here); nothing for an unknown id, Fault::argument_refused past
    // MAX_FAULTS or for a kind the device's link has no use for (a serial line has no
    // connection to close and no transaction id).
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
    struct Serving;

private:
    modbus::Outcome<SimDeviceInfo> add(const boost::asio::any_io_executor& executor, SimDeviceId id,
                                       SimDeviceSettings settings, bool run);

    modbus::TrafficLog* traffic_;
    std::map<SimDeviceId, std::shared_ptr<Device>> devices_;
    SimDeviceId next_id_ = 1;
};

}  // namespace korvane
