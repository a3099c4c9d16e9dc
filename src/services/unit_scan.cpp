#include "services/unit_scan.hpp"

#include <stdexcept>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "modbus/tcp/tcp_transport.hpp"
#include "services/modbus_rtu_service.hpp"
#include "services/modbus_tcp_service.hpp"

namespace korvane {

namespace asio = boost::asio;
using modbus::Operation;
using modbus::OperationRequest;

namespace {

// Exception codes a gateway gives for a unit behind it: no path to it (10), or it did not
// answer (11). The unit is not there for all the scan can tell.
bool gateway_found_nobody(std::optional<int> code) { return code == 10 || code == 11; }

}  // namespace

std::optional<std::string> scan_range_problem(const ScanRange& range) {
    if (range.first_unit > range.last_unit) return std::string("last_unit: must not be below first_unit");
    if (range.last_unit - range.first_unit + 1 > MAX_SCAN_UNITS)
        return fmt::format("last_unit: at most {} units per call", MAX_SCAN_UNITS);
    return std::nullopt;
}

const Operation& probe_operation(std::int64_t function) {
    for (const auto& op : modbus::operations())
        if (op.function == function && op.form == modbus::RequestForm::address_count) return op;
    throw std::out_of_range(fmt::format("no read of function {} to probe with", function));
}

std::optional<UnitAnswer> judge_probe(const Operation& op, const OperationRequest& request, std::int64_t unit,
                                      std::span<const std::uint8_t> reply_pdu) {
    const auto judged = modbus::judge(op, request, reply_pdu);
    if (!judged.ok()) {
        const modbus::Failure& failure = judged.failure();
        if (failure.fault != modbus::Fault::exception_reply || gateway_found_nobody(failure.code)) return std::nullopt;
        return UnitAnswer{unit, true, failure.code};
    }
    const auto& result = judged.value();
    // One register or bit asked: a reply of another size answers something else.
    if (const auto* registers = std::get_if<modbus::Registers>(&result); registers && registers->size() != 1)
        return std::nullopt;
    if (std::holds_alternative<modbus::Bits>(result) && reply_pdu.size() != 3) return std::nullopt;
    return UnitAnswer{unit, false, std::nullopt};
}

namespace {

enum class Probe {
    answered,      // a reply that counts, or one that does not but left the connection in step
    silent,        // no reply in time: a late one may still come on this connection
    broken,        // the reply broke the protocol or came from another unit: out of step
    disconnected,  // the connection failed before a reply: the unit was never really asked
};

struct ProbeOutcome {
    Probe probe = Probe::silent;
    std::optional<UnitAnswer> answer;
};

asio::awaitable<ProbeOutcome> probe_unit(modbus_tcp::ModbusTransport& transport, modbus_tcp::TcpFraming framing,
                                         const Operation& op, const OperationRequest& request, const modbus::Pdu& pdu,
                                         std::int64_t unit) {
    modbus_tcp::ExchangeOutcome outcome;
    try {
        outcome = co_await transport.exchange(static_cast<std::uint8_t>(unit), pdu, framing);
    } catch (const modbus::ProtocolViolation&) {
        co_return ProbeOutcome{Probe::broken, std::nullopt};
    }
    if (!outcome.reply) {
        if (outcome.error == asio::error::timed_out) co_return ProbeOutcome{Probe::silent, std::nullopt};
        co_return ProbeOutcome{Probe::disconnected, std::nullopt};
    }
    if (outcome.reply->unit != unit) co_return ProbeOutcome{Probe::broken, std::nullopt};
    co_return ProbeOutcome{Probe::answered, judge_probe(op, request, unit, outcome.reply->pdu)};
}

// What every unit of the range is asked: its read function for one register or bit.
struct UnitProbe {
    const Operation& op;
    OperationRequest request;
    modbus::Pdu pdu;
};

modbus::Outcome<UnitProbe> prepare_probe(const ScanRange& range) {
    if (const auto problem = scan_range_problem(range))
        return modbus::Failure{.fault = modbus::Fault::argument_refused, .detail = *problem};
    const Operation& op = probe_operation(range.function);
    const OperationRequest request{.address = range.address, .count = 1};
    if (auto refused = modbus::refusal(op, request)) return std::move(*refused);
    return UnitProbe{op, request, op.request_pdu(op, request)};
}

}  // namespace

asio::awaitable<ScanOutcome> scan_tcp_units(TcpScanCall call, modbus::TrafficLog* traffic) {
    name_link(call.device, call.framing, call.transport);
    const auto& device = call.device;
    const auto& range = call.range;
    const auto prepared = prepare_probe(range);
    if (!prepared.ok()) co_return prepared.failure();
    const UnitProbe& probe = prepared.value();
    const Operation& op = probe.op;
    const OperationRequest& request = probe.request;
    const modbus::Pdu& pdu = probe.pdu;

    const auto link =
        modbus_tcp::make_transport(device.transport, co_await asio::this_coro::executor, device.host,
                                   static_cast<std::uint16_t>(device.port), device.connect_timeout, traffic);
    modbus_tcp::ModbusTransport& transport = *link;
    const auto open = [&]() -> asio::awaitable<std::optional<modbus::Failure>> {
        transport.close();
        transport.set_time_limit(device.connect_timeout);
        auto failed = modbus_tcp::connect_failure(co_await transport.connect(), device.host, device.port);
        transport.set_time_limit(range.timeout);
        co_return failed;
    };
    // Without transaction ids a late or repeated reply of one unit could pass for the next one's.
    const bool one_probe_per_link = !device.framing->transaction_ids;
    std::vector<UnitAnswer> units;
    for (std::int64_t unit = range.first_unit; unit <= range.last_unit; ++unit) {
        // A unit is asked once; again only when its request never really reached the device
        // (the connection was gone). After anything but a clean answer the connection is
        // replaced: a silent unit's late reply must never be read as the next unit's answer.
        for (int asked = 0; asked < 2; ++asked) {
            if (!transport.is_open())
                if (auto failed = co_await open()) co_return std::move(*failed);
            const auto outcome = co_await probe_unit(transport, device.framing, op, request, pdu, unit);
            if (outcome.answer) units.push_back(*outcome.answer);
            if (outcome.probe != Probe::answered || transport.untrusted() || one_probe_per_link) transport.close();
            if (asked > 0 || outcome.probe != Probe::disconnected) break;
        }
    }
    transport.close();
    co_return units;
}

asio::awaitable<ScanOutcome> scan_rtu_units(ModbusRtuClientManager& manager, RtuScanCall call) {
    const auto& range = call.range;
    const auto prepared = prepare_probe(range);
    if (!prepared.ok()) co_return prepared.failure();
    const UnitProbe& probe = prepared.value();
    const Operation& op = probe.op;
    const OperationRequest& request = probe.request;
    const modbus::Pdu& pdu = probe.pdu;
    std::vector<UnitAnswer> units;
    // The line is taken once: every probe goes to it, and a connect or disconnect meanwhile
    // ends the scan with an error instead of mixing the units of two lines in one answer.
    const auto line = manager.client_of(call.port);
    if (!line) co_return modbus::Failure{.fault = modbus::Fault::not_connected};
    // A serial line has no transaction ids: the line empties what an earlier exchange left
    // before each request, and a reply is only taken from the unit asked.
    for (std::int64_t unit = range.first_unit; unit <= range.last_unit; ++unit) {
        auto pending = manager.probe(line, pdu, static_cast<int>(unit), range.timeout);
        const auto probed = co_await std::move(pending);
        if (!probed.ok()) co_return probed.failure();
        const auto& reply = probed.value();
        if (!reply) continue;
        if (auto answer = judge_probe(op, request, unit, *reply)) units.push_back(*answer);
    }
    co_return units;
}

}  // namespace korvane
