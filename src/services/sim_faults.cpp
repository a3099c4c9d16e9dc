/*
 * Picks the fault, if there is one, that acts on a request to a simulated device, and turns fault
 * kinds into names and back. The request's unit and PDU are tested against the faults in list
 * order until one both matches and fires. Counters kept in each fault carry its every-n-th rhythm
 * from one request to the next.
 */
#include "services/sim_faults.hpp"

#include <array>
#include <utility>

namespace korvane {

namespace {

constexpr std::array<std::pair<SimFaultKind, const char*>, 10> NAMES{{
    {SimFaultKind::delay, "delay"},
    {SimFaultKind::no_reply, "no_reply"},
    {SimFaultKind::exception, "exception"},
    {SimFaultKind::wrong_transaction, "wrong_transaction"},
    {SimFaultKind::other_unit, "other_unit"},
    {SimFaultKind::duplicate, "duplicate"},
    {SimFaultKind::cut_short, "cut_short"},
    {SimFaultKind::trickle, "trickle"},
    {SimFaultKind::bad_check, "bad_check"},
    {SimFaultKind::close, "close"},
}};

bool matches(const SimFault& fault, std::uint8_t unit, std::span<const std::uint8_t> pdu) {
    if (fault.unit && *fault.unit != unit) return false;
    if (fault.function && *fault.function != pdu[0]) return false;
    if (fault.address) {
        const auto address = request_address(pdu);
        // Only the first address is compared: address 10 with count 5 takes 10 to 14. The sum is
        // 32 bits wide, so a range ending at 65535 does not wrap. A function that names no address
        // never matches here.
        if (!address || *address < *fault.address || *address >= *fault.address + fault.count) return false;
    }
    return true;
}

}  // namespace

const char* fault_kind_name(SimFaultKind kind) {
    for (const auto& [k, name] : NAMES)
        if (k == kind) return name;
    return "";
}

bool fault_kind_of(const std::string& name, SimFaultKind& kind) {
    for (const auto& [k, text] : NAMES)
        if (name == text) {
            kind = k;
            return true;
        }
    return false;
}

std::vector<std::string> fault_kind_names() {
    std::vector<std::string> out;
    for (const auto& [k, name] : NAMES) out.emplace_back(name);
    return out;
}

std::optional<std::uint16_t> request_address(std::span<const std::uint8_t> pdu) {
    switch (pdu.empty() ? 0 : pdu[0]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 15:
    case 16:
    case 22:
    case 23:
        if (pdu.size() < 3) return std::nullopt;
        // High byte first: 0x01 0x2C gives 300.
        return static_cast<std::uint16_t>(pdu[1] << 8 | pdu[2]);
    default: return std::nullopt;
    }
}

SimFault* fault_for(std::vector<SimFault>& faults, std::uint8_t unit, std::span<const std::uint8_t> pdu,
                    std::mt19937& random) {
    if (pdu.empty()) return nullptr;
    for (auto& fault : faults) {
        if (!matches(fault, unit, pdu)) continue;
        // Counted before the firing test, so with every = 3 the third and sixth matches fire.
        // Requests an earlier fault fired on never get here.
        ++fault.taken;
        const bool fires = fault.every > 0
                               ? fault.taken % fault.every == 0
                               : std::uniform_real_distribution<double>(0.0, 1.0)(random) < fault.probability;
        if (!fires) continue;
        ++fault.fired;
        return &fault;
    }
    return nullptr;
}

}  // namespace korvane
