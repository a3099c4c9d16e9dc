/*
 * Defines the rules a poll job must meet and turns a failed poll into an error code and text.
 * poll_record() joins the shared link fields with nested records for the RTU target, the shown
 * rows and the publishing. read_poll_definition() sends a kept JSON object through that same
 * record, so a stored job meets the same checks as the record sets for any other.
 * poll_failure_text() raises the error a route would raise and reads the code and text back from
 * the exception.
 */
#include "api/poll_records.hpp"

#include <stdexcept>

#include <boost/json/array.hpp>

#include "api/link_fields.hpp"
#include "api/operation_records.hpp"
#include "api/record_rules.hpp"
#include "api/rtu_errors.hpp"
#include "api/tcp_errors.hpp"
#include "engine/publish_message.hpp"
#include "errors/failure_kinds.hpp"

namespace korvane::api {

using engine::PollDefinition;
using engine::RowFormat;
using engine::RtuTarget;
using modbus_tcp::TcpDevice;

namespace {

// Nested under "rtu" in the job. The unit starts at 1, so 0 is refused here although unit_field()
// admits it for TCP.
std::shared_ptr<const http::Record<RtuTarget>> rtu_target_record() {
    auto r = std::make_shared<http::Record<RtuTarget>>("PollRtuReq");
    r->field({.name = "port", .default_value = "", .description = LINE_PORT_DESCRIPTION}, &RtuTarget::port)
        .field({.name = "unit", .minimum = 1, .maximum = 247, .description = "Unit ID устройства"}, &RtuTarget::unit);
    return r;
}

// One entry of the job's "rows". Everything but the address has a default, so {"address": 5} is
// enough for a plain u16 row. With factor 0.1 and offset -40, a raw 215 is shown as 21.5 - 40 =
// -18.5. For decimals, null and 0 differ: null leaves the value as it comes, 0 asks for no decimal
// places.
std::shared_ptr<const http::Record<RowFormat>> row_record() {
    auto r = std::make_shared<http::Record<RowFormat>>("PollRowReq");
    r->field({.name = "address",
              .minimum = 0,
              .maximum = modbus::MAX_ADDRESS,
              .description = "Address of the register or bit the row shows"},
             &RowFormat::address)
        .field({.name = "format",
                .default_value = "u16",
                .allowed = {"u16", "i16", "hex", "bits", "i32", "u32", "f32", "i64", "u64", "f64", "ascii"},
                .description = "How the value is shown; 32-bit formats span two registers, 64-bit four"},
               &RowFormat::format)
        .field({.name = "order",
                .default_value = "ABCD",
                .allowed = {"ABCD", "BADC", "CDAB", "DCBA"},
                .description = "Byte order: ABCD as sent, BADC bytes swapped, CDAB words reversed, DCBA both"},
               &RowFormat::order)
        .field({.name = "length",
                .default_value = 1,
                .minimum = 1,
                .maximum = 125,
                .description = "ascii: the registers the text spans"},
               &RowFormat::length)
        .field({.name = "name", .default_value = "", .description = "Name shown for the row"}, &RowFormat::name)
        .field({.name = "unit", .default_value = "", .description = "Unit of the shown value"}, &RowFormat::unit)
        .field({.name = "factor", .default_value = 1.0, .description = "shown = raw * factor + offset"},
               &RowFormat::factor)
        .field({.name = "offset", .default_value = 0.0, .description = "shown = raw * factor + offset"},
               &RowFormat::offset)
        .field({.name = "decimals",
                .default_value = nullptr,
                .minimum = 0,
                .maximum = 15,
                .description = "Decimal places shown; null: as the value comes"},
               &RowFormat::decimals);
    return r;
}

// Nested under "publish" in the job. The record checks only the form of the broker id, a number
// from 1 up; whether such a broker exists is not tested here. QoS 2 is refused by the maximum.
std::shared_ptr<const http::Record<engine::PublishSettings>> publish_record() {
    auto r = std::make_shared<http::Record<engine::PublishSettings>>("PollPublishReq");
    r->field({.name = "broker", .minimum = 1, .description = "Id of the MQTT broker (POST /api/brokers)"},
             &engine::PublishSettings::broker)
        .field({.name = "topic",
                .default_value = "korvane/{job}/{row}",
                .description = "Topic template: {job}, {row} (a row without a name: its address; one "
                               "message per poll: all), {id}, {address}; '+', '#', '/' and control "
                               "characters in names become '_'"},
               &engine::PublishSettings::topic)
        .field({.name = "qos", .default_value = 1, .minimum = 0, .maximum = 1, .description = "MQTT QoS, 0 or 1"},
               &engine::PublishSettings::qos)
        .field({.name = "retain", .default_value = false, .description = "The broker keeps the last value"},
               &engine::PublishSettings::retain)
        .field({.name = "message",
                .default_value = "row",
                .allowed = {"row", "poll"},
                .description = "row: a message per decoded row; poll: one message per poll with every row"},
               &engine::PublishSettings::message)
        .rule({.reads = {"topic"}, .check = [](const boost::json::object& values) -> std::optional<std::string> {
                   // The template check belongs to the publishing code, so what counts as a valid
                   // topic is decided in one place. It returns the problem or nothing; the prefix
                   // added below tells the user which member is wrong.
                   const auto problem = engine::topic_template_problem(values.at("topic").as_string());
                   if (!problem) return std::nullopt;
                   return "topic: " + *problem;
               }});
    return r;
}

}  // namespace

// Built once, on the first call, and then shared; the nested records are made in the same pass.
// The local static keeps its own reference, so the record stays alive even when callers drop
// theirs.
std::shared_ptr<const http::Record<PollDefinition>> poll_record() {
    static const auto record = [] {
        auto r = std::make_shared<http::Record<PollDefinition>>("PollReq");
        // The pattern refuses an empty name, one over 200 characters and control characters such
        // as a line break. The fields after it give two member pointers where the target is inside
        // device: the JSON stays flat ("host", "port") while the values land in the TcpDevice. A
        // null "rtu" leaves the job on that device. The address has no maximum of its own because
        // a rule takes it together with count, and count stops at 125 even for coil reads.
        r->field({.name = "name", .pattern = "^[^\\x00-\\x1F]{1,200}$", .description = "Name of the job"},
                 &PollDefinition::name)
            .field(host_field(), &PollDefinition::device, &TcpDevice::host)
            .field(port_field(), &PollDefinition::device, &TcpDevice::port)
            .field(unit_field(), &PollDefinition::device, &TcpDevice::unit)
            .field(framing_field(), &PollDefinition::framing)
            .field(transport_field(), &PollDefinition::transport)
            .field(connect_timeout_field(), &PollDefinition::device, &TcpDevice::connect_timeout)
            .field(response_timeout_field(), &PollDefinition::device, &TcpDevice::response_timeout)
            .field(keep_alive_field(true), &PollDefinition::device, &TcpDevice::keep_alive)
            .nested({.name = "rtu",
                     .default_value = nullptr,
                     .description = "A unit on an open Modbus RTU line instead of the TCP device"},
                    rtu_target_record(), &PollDefinition::rtu)
            .field({.name = "function",
                    .default_value = "read_holding",
                    .allowed = {"read_holding", "read_input", "read_coils", "read_discrete"},
                    .description = "The read each poll makes"},
                   &PollDefinition::function)
            .field({.name = "address",
                    .default_value = 0,
                    .minimum = 0,
                    .description = "Zero-based address of the first register or bit"},
                   &PollDefinition::address)
            .field({.name = "count",
                    .default_value = 1,
                    .minimum = 1,
                    .maximum = 125,
                    .description = "Number of registers or bits to read"},
                   &PollDefinition::count)
            .field({.name = "interval_ms",
                    .default_value = 1000,
                    .minimum = static_cast<double>(engine::MIN_INTERVAL_MS),
                    .maximum = static_cast<double>(engine::MAX_INTERVAL_MS),
                    .description = "Time between polls in milliseconds; a slower device makes it longer"},
                   &PollDefinition::interval_ms)
            .nested({.name = "rows",
                     .default_value = boost::json::array(),
                     .max_items = 125,
                     .description = "How the values are shown"},
                    row_record(), &PollDefinition::rows)
            .field({.name = "record", .default_value = true, .description = "Keep a history of the values"},
                   &PollDefinition::record)
            .nested({.name = "publish",
                     .default_value = nullptr,
                     .description = "Publish every poll to an MQTT broker; a failed poll publishes \"ok\": false"},
                    publish_record(), &PollDefinition::publish)
            .field({.name = "running",
                    .default_value = nullptr,
                    .description = "Poll now; null: a new job starts, a changed one keeps its state"},
                   &PollDefinition::running)
            .rule(count_fits_addresses("address", "count"))
            .rule(no_broadcast_read());
        return r;
    }();
    return record;
}

// Throws std::invalid_argument with the validation text when the kept object breaks a rule, so the
// caller must be ready for one bad job among those it loads.
PollDefinition read_poll_definition(const boost::json::object& kept) {
    // The reference outlives the temporary shared_ptr because the static in poll_record() still
    // owns the record.
    const auto& record = *poll_record();
    const auto checked = http::validate_record(record.decl(), kept);
    if (!checked.ok()) throw std::invalid_argument(checked.detail());
    // Binds the values that validation returned, not the raw object, and only after the check has
    // passed.
    return record.bind(checked.values);
}

// Gives the error code first and the readable text second. Going through the exception keeps a
// job's message in step with what the matching operation route would answer for the same failure.
std::pair<std::string, std::string> poll_failure_text(const modbus::Failure& failure,
                                                      const engine::PollDefinition& definition) {
    // Outside the try block, so a function name without a record leaves as std::out_of_range and
    // is not mistaken for a device failure. The job record allows four read names only.
    const OperationRecord& record = operation_record(definition.function);
    // The same error the route makes, in the one place each family is made.
    try {
        // Address and count are all a read needs; the RTU error takes them for its text, while the
        // TCP error is made without them.
        const modbus::OperationRequest request{.address = definition.address, .count = definition.count};
        // Both raise calls have to leave by throwing: the only return is in the handler below, and
        // an RTU job must not go on to the TCP line.
        if (definition.rtu) raise_rtu_error(failure, &record, request, static_cast<int>(definition.rtu->unit));
        raise_tcp_error(failure, &record);
    } catch (const std::exception& e) {
        // The code is looked up from the kind of exception and the text is copied into a string,
        // so the pair does not depend on e after the handler ends.
        return {std::string(route_error(failure_kind(e)).code), e.what()};
    }
}

}  // namespace korvane::api
