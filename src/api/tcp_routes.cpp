// The Modbus TCP route group: one POST route per operation of the table, each taking the
// record of its request form.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "api/answers.hpp"
#include "api/link_fields.hpp"
#include "api/record_rules.hpp"
#include "api/routers.hpp"
#include "api/tcp_errors.hpp"
#include "services/modbus_tcp_service.hpp"

namespace korvane {

namespace asio = boost::asio;
using modbus::OperationRequest;
using modbus_tcp::TcpDevice;

namespace {

using TcpRecord = http::Record<TcpCall>;

// The members every TCP record shares, in their order around the one that differs.
void add_device_fields(TcpRecord& r) {
    // Two member pointers reach into a nested struct: the parsed host lands in call.device.host.
    // The request and byte settings below are bound the same way.
    r.field(api::host_field(), &TcpCall::device, &TcpDevice::host)
        .field(api::port_field(), &TcpCall::device, &TcpDevice::port)
        .field(api::unit_field(), &TcpCall::device, &TcpDevice::unit);
}

// The reads and the register write leave the upper bound to the operation's own check.
void add_address_field(TcpRecord& r, std::optional<double> maximum = std::nullopt) {
    // With no maximum passed, only the lower bound of 0 is declared here. The coil, list and mask
    // writes pass MAX_ADDRESS instead.
    r.field({.name = "address",
             .default_value = 0,
             .minimum = 0,
             .maximum = maximum,
             .description = "Zero-based address of the first register or bit"},
            &TcpCall::request, &OperationRequest::address);
}

// Added to every record, writes included, so all operations accept the same connection settings.
// Framing and transport sit directly in the TcpCall, while the byte settings stay apart from the
// request.
void add_timing_and_byte_fields(TcpRecord& r) {
    r.field(api::connect_timeout_field(), &TcpCall::device, &TcpDevice::connect_timeout)
        .field(api::response_timeout_field(), &TcpCall::device, &TcpDevice::response_timeout)
        .field(api::keep_alive_field(false), &TcpCall::device, &TcpDevice::keep_alive)
        .field(api::framing_field(), &TcpCall::framing)
        .field(api::transport_field(), &TcpCall::transport)
        .field({.name = "byte_order",
                .default_value = "big",
                .allowed = {"big", "little"},
                .description = "Byte order within each register of a register read"},
               &TcpCall::byte_settings, &ByteSettings::byte_order)
        .field({.name = "word_swap",
                .default_value = false,
                .description = "Exchange the registers of each pair of a register read"},
               &TcpCall::byte_settings, &ByteSettings::word_swap);
}

// A record of the common members around the ones that differ, which `particular` adds.
template <class Particular>
std::shared_ptr<const TcpRecord> tcp_record(std::string name, Particular particular) {
    // The order of these calls is the order of the fields: device, then the operation's own, then
    // timing and bytes. The record is changeable only in here; callers get a pointer to const,
    // since one record is shared by every request to its route.
    auto r = std::make_shared<TcpRecord>(std::move(name));
    add_device_fields(*r);
    particular(*r);
    add_timing_and_byte_fields(*r);
    return r;
}

// The lambda captures `values` by reference and moves it out, which works because tcp_record calls
// it exactly once, before returning. A second call would find the declaration already emptied. The
// rule is added because the field limits bound the address and the list separately, not the two
// together.
std::shared_ptr<const TcpRecord> write_values_record(std::string name, http::FieldDecl values) {
    return tcp_record(std::move(name), [&](TcpRecord& r) {
        add_address_field(r, modbus::MAX_ADDRESS);
        r.field(std::move(values), &TcpCall::request, &OperationRequest::values).rule(api::values_fit_addresses());
    });
}

// The record of each request form.
std::shared_ptr<const TcpRecord> record_for(modbus::RequestForm form) {
    // The first call builds all of these records, whichever form was asked for; later calls only
    // hand out another shared pointer to one of them. Initialisation of static locals is
    // thread-safe.
    static const auto address_count = tcp_record("ReadHoldingReq", [](TcpRecord& r) {
        add_address_field(r);
        // One limit serves registers and bits alike, because both kinds of read share this record:
        // a count of 125 is within it, 126 is not.
        r.field({.name = "count",
                 .default_value = 1,
                 .minimum = 1,
                 .maximum = 125,
                 .description = "Number of registers or bits to read"},
                &TcpCall::request, &OperationRequest::count);
        // A read needs a reply and a broadcast brings none, so the records whose operations return
        // data carry this rule. The plain write records leave it out.
        r.rule(api::no_broadcast_read());
    });
    // The value range is that of one unsigned 16-bit register. No upper address bound is passed
    // here, unlike in the other write records.
    static const auto address_value = tcp_record("WriteHoldingSingleReq", [](TcpRecord& r) {
        add_address_field(r);
        r.field({.name = "value",
                 .default_value = 0,
                 .minimum = 0,
                 .maximum = 65535,
                 .description = "Register value to write"},
                &TcpCall::request, &OperationRequest::value);
    });
    // The coil state goes into the same request member as the register value above, but is
    // declared as a boolean and, unlike that value, has no default.
    static const auto address_coil = tcp_record("WriteCoilSingleReq", [](TcpRecord& r) {
        add_address_field(r, modbus::MAX_ADDRESS);
        r.field({.name = "value", .as_boolean = true, .description = "Coil state to write"}, &TcpCall::request,
                &OperationRequest::value);
    });
    static const auto address_coils =
        write_values_record("WriteCoilsReq", {.name = "values",
                                              .as_boolean = true,
                                              .min_items = 1,
                                              .max_items = modbus::MAX_WRITE_COILS,
                                              .description = "Coil states to write, from the address on"});
    // The minimum and maximum here apply to each register value, while min_items and max_items
    // limit the length of the list. An empty list is outside the limits.
    static const auto address_registers = write_values_record(
        "WriteHoldingMultipleReq", {.name = "values",
                                    .minimum = 0,
                                    .maximum = 65535,
                                    .min_items = 1,
                                    .max_items = modbus::MAX_WRITE_REGISTERS,
                                    .description = "Register values to write, from the address on"});
    // Has no address field: the category alone chooses what is read, and only the three listed
    // words are allowed.
    static const auto device_category = tcp_record("ReadDeviceIdReq", [](TcpRecord& r) {
        r.field({.name = "category",
                 .default_value = "basic",
                 .allowed = {"basic", "regular", "extended"},
                 .description = "Which identification objects to read"},
                &TcpCall::request, &OperationRequest::category);
        r.rule(api::no_broadcast_read());
    });
    // The result is (current AND and_mask) OR (or_mask AND NOT and_mask). With a register at
    // 0x00FE, and_mask 0x000F and or_mask 0x0121, this gives 0x000E OR 0x0120 = 0x012E: bit 0
    // stays clear although or_mask sets it, because and_mask keeps that bit. Neither mask has a
    // default.
    static const auto address_masks = tcp_record("MaskWriteReq", [](TcpRecord& r) {
        add_address_field(r, modbus::MAX_ADDRESS);
        r.field({.name = "and_mask", .minimum = 0, .maximum = 65535, .description = "AND mask: the bits kept"},
                &TcpCall::request, &OperationRequest::and_mask)
            .field({.name = "or_mask",
                    .minimum = 0,
                    .maximum = 65535,
                    .description = "OR mask: the bits set among those not kept"},
                   &TcpCall::request, &OperationRequest::or_mask);
    });
    // Two address ranges in one request, so add_address_field is not used: read_address and
    // read_count fill the ordinary address and count members, and write_address has a member of
    // its own. The rules are given field names because these differ from the usual ones, and each
    // range is checked separately.
    static const auto read_write = tcp_record("ReadWriteMultipleReq", [](TcpRecord& r) {
        r.field({.name = "read_address",
                 .default_value = 0,
                 .minimum = 0,
                 .maximum = modbus::MAX_ADDRESS,
                 .description = "Zero-based address of the first register read"},
                &TcpCall::request, &OperationRequest::address)
            .field({.name = "read_count",
                    .default_value = 1,
                    .minimum = 1,
                    .maximum = static_cast<double>(modbus::MAX_READ_WRITE_READ),
                    .description = "Number of registers read (after the write)"},
                   &TcpCall::request, &OperationRequest::count)
            .field({.name = "write_address",
                    .default_value = 0,
                    .minimum = 0,
                    .maximum = modbus::MAX_ADDRESS,
                    .description = "Zero-based address of the first register written"},
                   &TcpCall::request, &OperationRequest::write_address)
            .field({.name = "values",
                    .minimum = 0,
                    .maximum = 65535,
                    .min_items = 1,
                    .max_items = modbus::MAX_READ_WRITE_WRITE,
                    .description = "Register values to write, from write_address on"},
                   &TcpCall::request, &OperationRequest::values)
            .rule(api::count_fits_addresses("read_address", "read_count"))
            .rule(api::values_fit_addresses("write_address"))
            .rule(api::no_broadcast_read());
    });
    // Adds no field of its own, so a request consists of the device, timing and byte fields alone.
    static const auto no_arguments =
        tcp_record("DeviceOnlyReq", [](TcpRecord& r) { r.rule(api::no_broadcast_read()); });
    // The size limit is in bytes and belongs to the hex rule rather than to the field, as the text
    // has two digits a byte: 250 bytes arrive as 500 digits.
    static const auto echo_data = tcp_record("DiagnosticEchoReq", [](TcpRecord& r) {
        r.field({.name = "data",
                 .default_value = "",
                 .description = "Hex data the device is to echo, two digits a byte, at most 250 bytes"},
                &TcpCall::request, &OperationRequest::data)
            .rule(api::hex_bytes("data", modbus::MAX_ECHO_DATA))
            .rule(api::no_broadcast_read());
    });
    // Function codes stop at 127 because Modbus sets the top bit to mark an exception reply: one
    // to function 3 carries 131. The 252 data bytes and the function code together fill the 253
    // bytes of the largest Modbus PDU.
    static const auto raw_frame = tcp_record("RawFrameReq", [](TcpRecord& r) {
        r.field({.name = "function", .minimum = 1, .maximum = 127, .description = "Function code of the request"},
                &TcpCall::request, &OperationRequest::function)
            .field({.name = "data",
                    .default_value = "",
                    .description = "Hex data after the function code, two digits a byte, at most 252 bytes"},
                   &TcpCall::request, &OperationRequest::data)
            .rule(api::hex_bytes("data", modbus::MAX_RAW_DATA))
            .rule(api::no_broadcast_read());
    });
    switch (form) {
    case modbus::RequestForm::address_masks: return address_masks;
    case modbus::RequestForm::read_write: return read_write;
    case modbus::RequestForm::no_arguments: return no_arguments;
    case modbus::RequestForm::echo_data: return echo_data;
    case modbus::RequestForm::raw_frame: return raw_frame;
    case modbus::RequestForm::address_count: return address_count;
    case modbus::RequestForm::address_value: return address_value;
    case modbus::RequestForm::address_coil: return address_coil;
    case modbus::RequestForm::address_coils: return address_coils;
    case modbus::RequestForm::address_registers: return address_registers;
    case modbus::RequestForm::device_category: return device_category;
    }
    // Reached by a form that has no case above. As tcp_router asks for every record while it
    // builds the group, such a form stops the assembly instead of failing at a request.
    throw std::logic_error("no TCP request record for this request form");
}

// The call is taken by value so that it lives in the coroutine frame across the wait. The service
// and the record are only referenced and must outlive the operation.
asio::awaitable<http::HttpResponse> run_operation_api(ModbusTcpService& service, const api::OperationRecord& record,
                                                      TcpCall call) {
    // Named before awaiting: g++ 12 destroys a capturing lambda inside a co_await expression twice.
    const auto shape = [&record](const modbus_tcp::Outcome& outcome) {
        // raise_tcp_error does not return, so value() is reached only for a successful outcome.
        if (!outcome.ok()) api::raise_tcp_error(outcome.failure(), &record);
        return api::operation_answer(outcome.value(), record.tcp_answer);
    };
    co_return co_await api::answer(service.run(record.operation(), std::move(call)), shape);
}

}  // namespace

http::RouteGroup tcp_router(ModbusTcpService& tcp_service) {
    http::RouteGroup group("/api", "modbus-tcp");
    // Everything about a route comes from its table entry: a record named foo gives the path /foo
    // under /api and the handler name foo_api. A new entry needs no change here unless it brings a
    // new request form.
    for (const auto& record : api::operation_records()) {
        // The handler keeps a reference to the table entry, not a copy, so the operation table has
        // to live as long as the routes.
        group.post<TcpCall>(
            "/" + std::string(record.name), std::string(record.name) + "_api", std::string(record.tcp.summary),
            record_for(record.operation().form),
            [&tcp_service, &record](TcpCall call) { return run_operation_api(tcp_service, record, std::move(call)); });
    }
    // The scan is not an entry of the operation table, so its route is added separately.
    add_tcp_scan_route(group, tcp_service);
    return group;
}

}  // namespace korvane
