#include "modbus/tcp/mbap.hpp"

#include <fmt/format.h>

namespace korvane::modbus_tcp {

RequestFrame encode_request(std::uint16_t transaction_id, std::uint8_t unit, std::uint8_t function,
                            std::uint16_t first, std::uint16_t second) {
    return RequestFrame{static_cast<std::uint8_t>(transaction_id >> 8),
                        static_cast<std::uint8_t>(transaction_id & 0xFF),
                        0,
                        0,  // protocol id 0: Modbus
                        0,
                        6,  // unit + function + two 16-bit fields
                        unit,
                        function,
                        static_cast<std::uint8_t>(first >> 8),
                        static_cast<std::uint8_t>(first & 0xFF),
                        static_cast<std::uint8_t>(second >> 8),
                        static_cast<std::uint8_t>(second & 0xFF)};
}

ReplyHeader decode_header(std::span<const std::uint8_t, MBAP_HEADER_SIZE> b) {
    return ReplyHeader{static_cast<std::uint16_t>(b[0] << 8 | b[1]), static_cast<std::uint16_t>(b[2] << 8 | b[3]),
                       static_cast<std::uint16_t>(b[4] << 8 | b[5]), b[6]};
}

std::size_t check_header(const ReplyHeader& h, std::uint16_t expected_transaction_id) {
    if (h.protocol_id != 0)
        throw ModbusProtocolError(
            fmt::format("Modbus TCP reply with protocol id {} (expected 0)", h.protocol_id));
    if (h.transaction_id != expected_transaction_id)
        throw ModbusProtocolError(fmt::format("Modbus TCP reply with transaction id {} (expected {})",
                                              h.transaction_id, expected_transaction_id));
    if (h.length < MIN_LENGTH_FIELD || h.length > MAX_LENGTH_FIELD)
        throw ModbusProtocolError(fmt::format("Modbus TCP reply with length field {} (must be {}..{})", h.length,
                                              MIN_LENGTH_FIELD, MAX_LENGTH_FIELD));
    return h.length - 1u;
}

Reply decode_pdu(std::uint8_t unit, std::uint8_t function, std::span<const std::uint8_t> pdu) {
    Reply reply;
    reply.unit = unit;
    reply.function = function;
    reply.pdu.assign(pdu.begin(), pdu.end());
    const std::uint8_t got = pdu.empty() ? 0 : pdu[0];

    if (got == (function | 0x80)) {
        reply.kind = Reply::Kind::exception;
        if (pdu.size() > 2)
            throw ModbusProtocolError(
                fmt::format("Modbus TCP exception reply of {} bytes (at most 2)", pdu.size()));
        if (pdu.size() == 2) reply.exception_code = pdu[1];
        return reply;
    }
    if (got != function)
        throw ModbusProtocolError(
            fmt::format("Modbus TCP reply with function code {} to a request of function {}", got, function));

    if (function == 6) {
        if (pdu.size() != 5)
            throw ModbusProtocolError(
                fmt::format("Modbus TCP write reply of {} bytes (expected 5)", pdu.size()));
        return reply;
    }
    if (pdu.size() == 1) return reply;  // function code alone: a normal reply without data

    const std::size_t byte_count = pdu[1];
    if (byte_count != pdu.size() - 2)
        throw ModbusProtocolError(fmt::format("Modbus TCP reply with byte count {} but {} data bytes", byte_count,
                                              pdu.size() - 2));
    const auto data = pdu.subspan(2);
    reply.has_data = true;
    if (function == 3 || function == 4) {
        if (byte_count % 2 != 0)
            throw ModbusProtocolError(
                fmt::format("Modbus TCP register reply with odd byte count {}", byte_count));
        reply.registers.reserve(byte_count / 2);
        for (std::size_t i = 0; i < byte_count; i += 2)
            reply.registers.push_back(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]));
    } else {
        reply.bits.reserve(byte_count * 8);
        for (std::uint8_t byte : data)
            for (int bit = 0; bit < 8; ++bit) reply.bits.push_back(((byte >> bit) & 1) != 0);
    }
    return reply;
}

std::string reply_text(const Reply& reply) {
    std::string hex;
    for (std::size_t i = 0; i < reply.pdu.size(); ++i) {
        if (i) hex += ' ';
        hex += fmt::format("{:02X}", reply.pdu[i]);
    }
    return fmt::format("unit={} function={} pdu=[{}]", reply.unit, reply.function, hex);
}

}  // namespace korvane::modbus_tcp
