#pragma once
// What a poll job is asked to do: the device it reads (a TCP device, or a unit on an open
// serial line), the read, how often, and how its values are shown. Also its record as the
// routes answer it and as the shelf keeps it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "engine/poll_types.hpp"
#include "modbus/tcp/modbus_client.hpp"

namespace korvane::engine {

inline constexpr std::size_t MAX_POLLS = 1000;
inline constexpr std::int64_t MIN_INTERVAL_MS = 10;
inline constexpr std::int64_t MAX_INTERVAL_MS = 3'600'000;

// A unit on an open serial line; an empty port: the current line.
struct RtuTarget {
    std::string port{};
    std::int64_t unit = 1;
};

struct PollDefinition {
    std::string name{};
    modbus_tcp::TcpDevice device{};  // TCP jobs: the device, as the TCP read routes name it
    std::string framing = "mbap";
    std::string transport = "tcp";
    std::optional<RtuTarget> rtu{};         // set: the job reads a unit on a serial line instead
    std::string function = "read_holding";  // read_holding, read_input, read_coils or read_discrete
    std::int64_t address{};
    std::int64_t count = 1;
    std::int64_t interval_ms = 1000;
    std::vector<RowFormat> rows{};
    bool record = true;
    std::optional<PublishSettings> publish{};
    std::optional<bool> running{};  // absent: a new job starts, a changed one keeps its state
};

// Coils and discrete inputs: samples carry bits.
bool reads_bits(const PollDefinition& definition);

// The definition's members in answer order, after "id" and before the state; "running" last.
boost::json::object definition_json(const PollDefinition& definition, bool running);

}  // namespace korvane::engine
