#include "modbus/framing/pdu_length.hpp"

#include "modbus/operations.hpp"

namespace korvane::framing {
namespace {

using Kind = Length::Kind;

constexpr std::uint8_t MEI_DEVICE_ID = 0x0E;

// A byte count `width` bytes wide at `at`, then the counted data.
Length counted(std::span<const std::uint8_t> head, std::size_t at, std::size_t width) {
    if (head.size() < at + width) return {Kind::need_more, at + width};
    std::size_t count = head[at];
    if (width == 2) count = (count << 8) | head[at + 1];
    return {Kind::known, at + width + count};
}

// Diagnostics sub-function 0 (return query data) echoes data of any length; the others carry
// one 16-bit value.
Length diagnostics(std::span<const std::uint8_t> head) {
    if (head.size() < 3) return {Kind::need_more, 3};
    if (head[1] == 0 && head[2] == 0) return {Kind::unknown, 0};
    return {Kind::known, 5};
}

// A device identification reply: function, MEI type 14, read code, conformity, more follows,
// next object id, number of objects, then each object as id, length and value. Its length is
// learnt object by object as the bytes come.
Length device_id_reply(std::span<const std::uint8_t> head) {
    constexpr std::size_t OBJECTS_AT = 7;
    if (head.size() < 2) return {Kind::need_more, 2};
    if (head[1] != MEI_DEVICE_ID) return {Kind::unknown, 0};
    if (head.size() < OBJECTS_AT) return {Kind::need_more, OBJECTS_AT};
    const std::size_t count = head[6];
    std::size_t at = OBJECTS_AT;
    for (std::size_t i = 0; i < count; ++i) {
        if (at + 2 > modbus::MAX_PDU_SIZE) return {Kind::known, at + 2};  // already past the largest PDU
        if (head.size() < at + 2) return {Kind::need_more, at + 2};
        at += 2 + head[at + 1];
    }
    return {Kind::known, at};
}

}  // namespace

Length reply_pdu_length(std::span<const std::uint8_t> head) {
    if (head.empty()) return {Kind::need_more, 1};
    const std::uint8_t function = head[0];
    if (function & 0x80) return {Kind::known, 2};  // exception: function, code
    switch (function) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:  // reads
    case 0x0C:
    case 0x11:
    case 0x14:
    case 0x15:
    case 0x17: return counted(head, 1, 1);
    case 0x18:  // read FIFO queue: a two-byte byte count
        return counted(head, 1, 2);
    case 0x08: return diagnostics(head);
    case 0x05:
    case 0x06:
    case 0x0B:
    case 0x0F:
    case 0x10:  // echo of address and value/quantity
        return {Kind::known, 5};
    case 0x07:  // read exception status: one byte
        return {Kind::known, 2};
    case 0x16:  // mask write: address, and mask, or mask
        return {Kind::known, 7};
    case 0x2B:  // encapsulated interface: device identification only
        return device_id_reply(head);
    default: return {Kind::unknown, 0};
    }
}

Length request_pdu_length(std::span<const std::uint8_t> head) {
    if (head.empty()) return {Kind::need_more, 1};
    switch (head[0]) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:  // address, quantity or value
        return {Kind::known, 5};
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x11:  // the function code alone
        return {Kind::known, 1};
    case 0x08: return diagnostics(head);
    case 0x0F:
    case 0x10:  // address, quantity, byte count, values
        return counted(head, 5, 1);
    case 0x16:  // address, and mask, or mask
        return {Kind::known, 7};
    case 0x17:  // read address, quantity, write address, quantity, byte count, values
        return counted(head, 9, 1);
    case 0x18:  // FIFO address
        return {Kind::known, 3};
    case 0x2B:  // device identification: MEI type, read code, object id
        if (head.size() < 2) return {Kind::need_more, 2};
        if (head[1] != MEI_DEVICE_ID) return {Kind::unknown, 0};
        return {Kind::known, 4};
    default: return {Kind::unknown, 0};
    }
}

}  // namespace korvane::framing
