#pragma once
// Rules across the members of the Modbus request records, shared by both transports.

#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "http/record.hpp"
#include "modbus/operations.hpp"

namespace korvane::api {

// Writes of many: the last address written, address + number of values - 1, must exist.
// Named on `values`, the member a user shortens.
inline http::RecordRule values_fit_addresses() {
    return {.reads = {"address", "values"},
            .check = [](const boost::json::object& values) -> std::optional<std::string> {
                const std::int64_t address = values.at("address").to_number<std::int64_t>();
                const auto count = static_cast<std::int64_t>(values.at("values").as_array().size());
                if (address + count - 1 <= modbus::MAX_ADDRESS) return std::nullopt;
                return "values: address + number of values - 1 must be at most 65535 (" +
                       std::to_string(count) + " values from address " + std::to_string(address) + ")";
            }};
}

// Over RTU and ASCII framing unit 0 is a broadcast: every unit on the bus behind the converter
// takes it and none answers, so a read to it can never get an answer. Named on `unit`.
inline http::RecordRule no_broadcast_read() {
    return {.reads = {"unit", "framing"},
            .check = [](const boost::json::object& values) -> std::optional<std::string> {
                const auto& framing = values.at("framing").as_string();
                if (framing == "mbap" || values.at("unit").to_number<std::int64_t>() != 0) return std::nullopt;
                return "unit: 0 is a broadcast over " + std::string(framing == "rtu" ? "RTU" : "ASCII") +
                       " framing and is never answered; reads need a unit 1..247";
            }};
}

}  // namespace korvane::api
