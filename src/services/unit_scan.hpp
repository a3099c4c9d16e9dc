#pragma once
// Unit scan: which unit ids on a Modbus TCP device (a gateway, usually) or on the RTU line
// answer. One request per unit (the read of `function`, one register or bit at `address`),
// never repeated for a unit that stays silent; an exception reply counts as "the unit is
// there", except the two codes a gateway answers for a unit behind it that did not answer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modbus/operations.hpp"
#include "modbus/tcp/modbus_client.hpp"

namespace korvane {

inline constexpr std::int64_t MAX_SCAN_UNITS = 32;

// The units one scan call asks, and how.
struct ScanRange {
    std::int64_t first_unit{};
    std::int64_t last_unit{};
    std::int64_t function{};  // 1..4: the read that probes
    std::int64_t address{};
    double timeout{};  // seconds each unit has to answer
};

// What is wrong with a range that the record's bounds cannot see, as "member: problem";
// nothing when it is fine.
std::optional<std::string> scan_range_problem(const ScanRange& range);

// The read row of a probing function code (1..4).
const modbus::Operation& probe_operation(std::int64_t function);

struct UnitAnswer {
    std::int64_t unit{};
    bool exception = false;
    std::optional<int> exception_code{};
};

// How a reply to a probe counts: the unit's answer, or nothing when it does not count (a
// gateway's "no answer from the unit", a reply that does not answer the probe).
std::optional<UnitAnswer> judge_probe(const modbus::Operation& operation, const modbus::OperationRequest& request,
                                      std::int64_t unit, std::span<const std::uint8_t> reply_pdu);

struct TcpScanCall {
    modbus_tcp::TcpDevice device;  // host, port, connect_timeout, framing, transport
    ScanRange range;
    std::string framing{};    // "mbap", "rtu" or "ascii": sets device.framing
    std::string transport{};  // "tcp" or "udp": sets device.transport
};

// Scans over one connection (over UDP: one socket), opened again only when the device drops it
// or it can no longer be trusted; over RTU and ASCII framing, which carry no transaction id, a
// new one for every unit. A device that cannot be reached fails as a read does (503, 504).
using ScanOutcome = modbus::Outcome<std::vector<UnitAnswer>>;

// A range the record cannot see is wrong in is refused (Fault::argument_refused).
boost::asio::awaitable<ScanOutcome> scan_tcp_units(TcpScanCall call, modbus::TrafficLog* traffic = nullptr);

class ModbusRtuClientManager;

struct RtuScanCall {
    ScanRange range;
    std::string port;  // the open line to scan; empty: the current one
};

// Scans the RTU line of `call.port` (empty: the current line), one probe at a time in the line's turns. No line
// connected: Fault::not_connected, as for a read; the line closed or replaced meanwhile: Fault::line_replaced.
boost::asio::awaitable<ScanOutcome> scan_rtu_units(ModbusRtuClientManager& manager, RtuScanCall call);

}  // namespace korvane
