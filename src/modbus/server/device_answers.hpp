#pragma once
// The device side of the operations: a request PDU answered from a unit's tables, the way the
// standard puts it: exception 1 for a function the device does not offer, 3 for a count or a
// value out of its range (and for a request of the wrong length), 2 for addresses outside the
// table. Writes change the tables. Pure: no I/O, no time.

#include <span>

#include "modbus/server/unit_tables.hpp"
#include "modbus/operations.hpp"

namespace korvane::modbus {

inline constexpr std::uint8_t ILLEGAL_FUNCTION = 1;
inline constexpr std::uint8_t ILLEGAL_ADDRESS = 2;
inline constexpr std::uint8_t ILLEGAL_VALUE = 3;

// The reply PDU to `request` (function code first): the normal reply or an exception reply.
// An empty request is answered by an empty PDU: nothing to answer.
Pdu answer_request(UnitTables& unit, std::span<const std::uint8_t> request);

}  // namespace korvane::modbus
