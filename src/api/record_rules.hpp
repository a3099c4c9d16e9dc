#pragma once
// Rules across the members of the Modbus request records, shared by both transports.

#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "http/record.hpp"
#include "modbus/framing/codecs.hpp"
#include "modbus/operations.hpp"

namespace korvane::api {

// The optional member that picks one of the open RTU lines.
inline constexpr const char* LINE_PORT_DESCRIPTION =
    "Порт открытой линии Modbus RTU; без него используется текущая линия";

// Writes of many: the last address written, address + number of values - 1, must exist.
// Named on `values`, the member a user shortens; `address` names the first address written.
inline http::RecordRule values_fit_addresses(std::string address = "address") {
    return {.reads = {address, "values"},
            .check = [address](const boost::json::object& values) -> std::optional<std::string> {
                const std::int64_t first = values.at(address).to_number<std::int64_t>();
                const auto count = static_cast<std::int64_t>(values.at("values").as_array().size());
                if (first + count - 1 <= modbus::MAX_ADDRESS) return std::nullopt;
                return "values: " + address + " + number of values - 1 must be at most 65535 (" +
                       std::to_string(count) + " values from address " + std::to_string(first) + ")";
            }};
}

// Reads of a range: the last address read, address + count - 1, must exist. Named on the count.
inline http::RecordRule count_fits_addresses(std::string address, std::string count) {
    return {.reads = {address, count},
            .check = [address, count](const boost::json::object& values) -> std::optional<std::string> {
                const std::int64_t first = values.at(address).to_number<std::int64_t>();
                const std::int64_t n = values.at(count).to_number<std::int64_t>();
                if (first + n - 1 <= modbus::MAX_ADDRESS) return std::nullopt;
                return count + ": " + address + " + " + count + " - 1 must be at most 65535";
            }};
}

// Hex data: two digits a byte (either case, spaces between bytes allowed), at most `most` bytes.
inline http::RecordRule hex_bytes(std::string member, std::size_t most) {
    return {.reads = {member},
            .check = [member, most](const boost::json::object& values) -> std::optional<std::string> {
                const auto bytes = modbus::bytes_from_hex(values.at(member).as_string());
                if (!bytes) return member + ": must be hex text, two digits a byte (\"0aff\")";
                if (bytes->size() > most)
                    return member + ": must hold at most " + std::to_string(most) + " bytes (" +
                           std::to_string(bytes->size()) + " given)";
                return std::nullopt;
            }};
}

// Over RTU and ASCII framing unit 0 is a broadcast: every unit on the bus behind the converter
// takes it and none answers, so a read to it can never get an answer. Named on `unit`.
inline http::RecordRule no_broadcast_read() {
    return {.reads = {"unit", "framing"}, .check = [](const boost::json::object& values) -> std::optional<std::string> {
                const auto* codec = framing::find_codec(values.at("framing").as_string());
                if (!codec || codec->transaction_ids || values.at("unit").to_number<std::int64_t>() != 0)
                    return std::nullopt;
                return "unit: 0 is a broadcast over " + std::string(codec->title) +
                       " framing and is never answered; reads need a unit 1..247";
            }};
}

}  // namespace korvane::api
