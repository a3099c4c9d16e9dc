// The unit scan routes: POST /api/scan (a Modbus TCP device) and POST /api/rtu/scan (the
// RTU line). Both answer {"ok": true, "units": [...]} with the units that answered, in
// unit order.

#include <memory>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/answers.hpp"
#include "api/record_rules.hpp"
#include "api/link_fields.hpp"
#include "api/routers.hpp"
#include "api/rtu_errors.hpp"
#include "api/tcp_errors.hpp"
#include "errors/failure_kinds.hpp"
#include "services/modbus_rtu_service.hpp"
#include "services/modbus_tcp_service.hpp"
#include "services/unit_scan.hpp"

namespace korvane {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The part both scan bodies have in common. It is a template because the calls are different
// types; all it needs of Call is a member named range of type ScanRange.
template <class Call>
void add_range_fields(http::Record<Call>& r) {
    // Neither end of the range has a default, so a caller must say which units to probe. The
    // remaining members do have one, which makes the plain probe a read with function 3 at address
    // 0, with 0.3 seconds for each unit.
    r.field({.name = "first_unit", .minimum = 1, .maximum = 247, .description = "First unit id to probe"}, &Call::range,
            &ScanRange::first_unit)
        .field({.name = "last_unit",
                .minimum = 1,
                .maximum = 247,
                .description = "Last unit id to probe (at most 32 units per call)"},
               &Call::range, &ScanRange::last_unit)
        .field({.name = "function",
                .default_value = 3,
                .minimum = 1,
                .maximum = 4,
                .description = "Read function code of the probe (1..4), one register or bit"},
               &Call::range, &ScanRange::function)
        .field({.name = "address",
                .default_value = 0,
                .minimum = 0,
                .maximum = 65535,
                .description = "Address the probe reads"},
               &Call::range, &ScanRange::address)
        .field({.name = "timeout",
                .default_value = 0.3,
                .minimum = 0.05,
                .maximum = 5.0,
                .description = "Seconds each unit has to answer"},
               &Call::range, &ScanRange::timeout)
        .rule({.reads = {"first_unit", "last_unit"}, .check = [](const json::object& values) {
                   // Compares the two ends, which their separate bounds of 1..247 cannot do. Only
                   // these two members are filled in, so the check sees the default values of the
                   // rest of ScanRange. The description allows 32 units per call: 1 to 32 is the
                   // widest range that starts at unit 1.
                   return scan_range_problem({.first_unit = values.at("first_unit").to_number<std::int64_t>(),
                                              .last_unit = values.at("last_unit").to_number<std::int64_t>()});
               }});
}

std::shared_ptr<const http::Record<TcpScanCall>> tcp_scan_record() {
    static const auto record = [] {
        using modbus_tcp::TcpDevice;
        // The body has two time limits that should not be confused: connect_timeout is for opening
        // the connection and belongs to the device, while timeout, added with the range, is for
        // each unit's reply.
        auto r = std::make_shared<http::Record<TcpScanCall>>("ScanReq");
        r->field({.name = "host",
                  .default_value = "127.0.0.1",
                  .description = "Host name or IP address of the Modbus TCP device"},
                 &TcpScanCall::device, &TcpDevice::host)
            .field({.name = "port",
                    .default_value = 5020,
                    .minimum = 1,
                    .maximum = 65535,
                    .description = "TCP port of the device"},
                   &TcpScanCall::device, &TcpDevice::port);
        // The range is added in the middle, after host and port, so the members that identify the
        // device and the units come first in the record.
        add_range_fields(*r);
        r->field({.name = "connect_timeout",
                  .default_value = 3.0,
                  .minimum = 0.5,
                  .maximum = 30.0,
                  .description = "Time limit in seconds for the connection"},
                 &TcpScanCall::device, &TcpDevice::connect_timeout)
            .field(api::framing_field(), &TcpScanCall::framing)
            .field(api::transport_field(), &TcpScanCall::transport);
        return r;
    }();
    return record;
}

// Unlike the TCP body this one has no framing or connection settings, because the scan works on a
// line that is already open and those were chosen when it was connected. An omitted port is bound
// as an empty string.
std::shared_ptr<const http::Record<RtuScanCall>> rtu_scan_record() {
    static const auto record = [] {
        auto r = std::make_shared<http::Record<RtuScanCall>>("ModbusRtuScanReq");
        add_range_fields(*r);
        r->field({.name = "port", .default_value = "", .description = api::LINE_PORT_DESCRIPTION}, &RtuScanCall::port);
        return r;
    }();
    return record;
}

// Turns the list of units into the body, keeping the order it is given.
http::HttpResponse units_answer(const std::vector<UnitAnswer>& units) {
    json::array list;
    list.reserve(units.size());
    for (const auto& u : units) {
        json::object entry;
        entry.emplace("unit", u.unit);
        entry.emplace("answer", u.exception ? "exception" : "data");
        // The member is written even without a code, as null, so every entry has the same shape. A
        // unit that refused the probe with code 2 gives "answer": "exception" and
        // "exception_code": 2; one that returned data gives "data" and null. A refusal still
        // counts as an answer, since it shows that a device is there.
        if (u.exception_code)
            entry.emplace("exception_code", *u.exception_code);
        else
            entry.emplace("exception_code", nullptr);
        list.emplace_back(std::move(entry));
    }
    return http::json_response(200, json::object{{"ok", true}, {"units", std::move(list)}});
}

asio::awaitable<http::HttpResponse> scan_api(ModbusTcpService& service, TcpScanCall call) {
    const auto shape = [](const ScanOutcome& outcome) {
        // No operation record exists for a scan, hence the null pointer. The call throws, so the
        // line below it sees only a list of units.
        if (!outcome.ok()) api::raise_tcp_error(outcome.failure(), nullptr);
        return units_answer(outcome.value());
    };
    // The scan gets a pointer to the service's traffic and not a copy, so the service must outlive
    // the scan.
    co_return co_await api::answer(scan_tcp_units(std::move(call), &service.traffic()), shape);
}

asio::awaitable<http::HttpResponse> rtu_scan_api(ModbusRtuService& service, RtuScanCall call) {
    const auto shape = [](const ScanOutcome& outcome) {
        // With no record, raise_rtu_error words the message from the failure itself, and the
        // request and unit keep their default arguments. This is also the path on which a refused
        // range becomes an invalid-argument error.
        if (!outcome.ok()) api::raise_rtu_error(outcome.failure(), nullptr);
        return units_answer(outcome.value());
    };
    co_return co_await api::answer(scan_rtu_units(service.manager(), std::move(call)), shape);
}

}  // namespace

// Adds to a group that already has its prefix, so "/scan" is served under the RTU path. The TCP
// route below does the same with the group it is given.
void add_rtu_scan_route(http::RouteGroup& rtu_group, ModbusRtuService& rtu_service) {
    rtu_group.post<RtuScanCall>("/scan", "rtu_scan_api", "Поиск устройств (unit id) на линии Modbus RTU",
                                rtu_scan_record(), api::with_service(rtu_service, &rtu_scan_api));
}

void add_tcp_scan_route(http::RouteGroup& tcp_group, ModbusTcpService& tcp_service) {
    tcp_group.post<TcpScanCall>("/scan", "scan_api", "Поиск устройств (unit id) на Modbus TCP", tcp_scan_record(),
                                api::with_service(tcp_service, &scan_api));
}

}  // namespace korvane
