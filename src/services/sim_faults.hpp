#pragma once
// Faults a simulated device is told to make, so that a master can be tested against a device
// that misbehaves on purpose: which requests a fault takes (unit, function, address range),
// how often (a probability, or every n-th request it takes), and what it does to the reply.

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace korvane {

enum class SimFaultKind {
    delay,              // the reply comes late: delay_ms, or up to delay_ms at random
    no_reply,           // the request is not carried out and nothing answers it
    exception,          // the exception `code` instead of the reply; the request is not carried out
    wrong_transaction,  // the reply under the next transaction id
    other_unit,         // the reply from the next unit up
    duplicate,          // the reply sent twice
    cut_short,          // only the first half of the reply's bytes
    trickle,            // the reply one byte at a time, delay_ms between bytes (connections only)
    bad_check,          // the reply's CRC or LRC spoilt (RTU and ASCII framing; MBAP has none)
    close,              // the connection closed instead of a reply (datagrams: no reply)
};

// "delay", "no_reply", ... and back; false for an unknown name.
const char* fault_kind_name(SimFaultKind kind);
bool fault_kind_of(const std::string& name, SimFaultKind& kind);
std::vector<std::string> fault_kind_names();

struct SimFault {
    std::int64_t id{};
    SimFaultKind kind{};
    std::optional<std::uint8_t> unit{};      // every unit when absent
    std::optional<std::uint8_t> function{};  // every function when absent
    std::optional<std::uint16_t> address{};  // with count: requests whose addresses reach into the range
    std::uint32_t count = 1;
    double probability = 1.0;  // each request taken, when `every` is 0
    std::uint32_t every = 0;   // every n-th request taken
    std::uint8_t code = 4;     // exception
    std::uint32_t delay_ms = 0;
    bool random_delay = false;
    std::uint64_t taken = 0;  // requests this fault matched so far
    std::uint64_t fired = 0;  // and of those, the ones it acted on
};

// The first address a request PDU names, for the functions that name one.
std::optional<std::uint16_t> request_address(std::span<const std::uint8_t> pdu);

// The fault that acts on this request, if any: the first of `faults` that matches it and
// fires (its counters updated).
SimFault* fault_for(std::vector<SimFault>& faults, std::uint8_t unit, std::span<const std::uint8_t> pdu,
                    std::mt19937& random);

}  // namespace korvane
