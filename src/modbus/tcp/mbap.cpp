/*
 * Converts between MBAP header fields and their seven bytes, high byte first, and checks a
 * received header before its length is used. decode_header only unpacks; frame_pdu_size or
 * check_header then judges the result and gives the number of PDU bytes that follow the header.
 * Both throw ProtocolViolation on a bad header.
 */
#include "modbus/tcp/mbap.hpp"

#include <fmt/format.h>

namespace korvane::modbus_tcp {

Header encode_header(std::uint16_t transaction_id, std::uint8_t unit, std::size_t pdu_size) {
    // The extra one is the unit id, which the length field counts: a 5-byte PDU gives length 6,
    // sent as 0 and 6.
    const auto length = static_cast<std::uint16_t>(pdu_size + 1);
    return Header{static_cast<std::uint8_t>(transaction_id >> 8),
                  static_cast<std::uint8_t>(transaction_id & 0xFF),
                  0,
                  0,  // protocol id 0: Modbus
                  static_cast<std::uint8_t>(length >> 8),
                  static_cast<std::uint8_t>(length & 0xFF),
                  unit};
}

ReplyHeader decode_header(std::span<const std::uint8_t, MBAP_HEADER_SIZE> b) {
    return ReplyHeader{static_cast<std::uint16_t>(b[0] << 8 | b[1]), static_cast<std::uint16_t>(b[2] << 8 | b[3]),
                       static_cast<std::uint16_t>(b[4] << 8 | b[5]), b[6]};
}

// Does not look at the transaction id, so it suits a frame that need not match a particular
// request.
std::size_t frame_pdu_size(const ReplyHeader& h) {
    using modbus::ProtocolViolation;
    if (h.protocol_id != 0)
        throw ProtocolViolation(fmt::format("reply with protocol id {} (expected 0)", h.protocol_id));
    if (h.length < MIN_LENGTH_FIELD || h.length > MAX_LENGTH_FIELD)
        throw ProtocolViolation(fmt::format("reply with length field {} (must be {}..{})", h.length,
                                            MIN_LENGTH_FIELD, MAX_LENGTH_FIELD));
    // The range check above keeps this between 1 and 253; a length of 0 would wrap around to a
    // huge size.
    return h.length - 1u;
}

std::size_t check_header(const ReplyHeader& h, std::uint16_t expected_transaction_id) {
    using modbus::ProtocolViolation;
    if (h.protocol_id != 0)
        throw ProtocolViolation(fmt::format("reply with protocol id {} (expected 0)", h.protocol_id));
    // Tested before the length, so a header wrong in both is reported as belonging to another
    // transaction.
    if (h.transaction_id != expected_transaction_id)
        throw ProtocolViolation(fmt::format("reply with transaction id {} (expected {})", h.transaction_id,
                                            expected_transaction_id));
    if (h.length < MIN_LENGTH_FIELD || h.length > MAX_LENGTH_FIELD)
        throw ProtocolViolation(fmt::format("reply with length field {} (must be {}..{})", h.length,
                                            MIN_LENGTH_FIELD, MAX_LENGTH_FIELD));
    return h.length - 1u;
}

std::string reply_text(std::uint8_t unit, std::uint8_t function, std::span<const std::uint8_t> pdu) {
    return fmt::format("unit={} function={} pdu=[{}]", unit, function, modbus::hex_bytes(pdu));
}

}  // namespace korvane::modbus_tcp
