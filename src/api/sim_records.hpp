#pragma once
// The records of the simulated device routes, and the JSON they answer and keep.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "http/record.hpp"
#include "services/sim_devices.hpp"

namespace korvane::api {

inline constexpr std::int64_t SIM_MOST_VALUES = 10000;  // table values read or written at once

struct SimUnitReq {
    std::int64_t unit{};
    std::int64_t coils{};
    std::int64_t discrete{};
    std::int64_t holding{};
    std::int64_t input{};
};

struct SimDeviceReq {
    std::string name;
    std::string transport;
    std::optional<std::string> framing;
    std::string listen;
    bool allow_network{};
    std::string port;
    std::int64_t baudrate{};
    std::string parity;
    std::int64_t stopbits{};
    std::int64_t bytesize{};
    std::vector<SimUnitReq> units;
};

struct SimRenameReq {
    std::string name;
};

struct SimFaultReq {
    std::string kind;
    std::optional<std::int64_t> unit;
    std::optional<std::int64_t> function;
    std::optional<std::int64_t> address;
    std::int64_t count{};
    double probability{};
    std::int64_t every{};
    std::int64_t code{};
    std::int64_t delay_ms{};
    bool random_delay{};
};

struct SimGeneratorReq {
    std::int64_t unit{};
    std::string table;
    std::int64_t address{};
    std::string wave;
    double period_s{};
    double minimum{};
    double maximum{};
    std::string format;
    std::string word_order;
};

struct TableRangeQuery {
    std::int64_t address{};
    std::int64_t count{};
};

struct TableWriteReq {
    std::int64_t address{};
    std::vector<std::int64_t> values;
};

std::shared_ptr<const http::Record<SimDeviceReq>> sim_device_record();
std::shared_ptr<const http::Record<SimRenameReq>> sim_rename_record();
std::shared_ptr<const http::Record<SimFaultReq>> sim_fault_record();
std::shared_ptr<const http::Record<SimGeneratorReq>> sim_generator_record();
std::shared_ptr<const http::Record<TableRangeQuery>> sim_range_record();
std::shared_ptr<const http::Record<TableWriteReq>> sim_write_record();

// The settings the request asks for, or what is wrong with them ("listen: ...").
std::variant<SimDeviceSettings, std::string> sim_settings_of(const SimDeviceReq& req);
SimFault sim_fault_of(const SimFaultReq& req);
SimGenerator sim_generator_of(const SimGeneratorReq& req);

boost::json::object sim_device_json(const SimDeviceInfo& info);
boost::json::object sim_fault_json(const SimFault& fault);
boost::json::object sim_generator_json(const SimGenerator& generator);

// A device as it is kept between runs: its creation request, whether it was to run, and the
// requests that add its faults and generators. Table contents are not kept.
boost::json::object sim_kept_json(const SimDeviceInfo& info, const std::vector<SimFault>& faults,
                                  const std::vector<SimGenerator>& generators);

}  // namespace korvane::api
