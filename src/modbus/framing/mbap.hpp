#pragma once
// Modbus TCP framing: the MBAP header (transaction id, protocol id 0, length, unit id) in
// front of a PDU. Requests and replies are framed alike. Pure functions, no I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "modbus/framing/codec.hpp"
#include "modbus/framing/frame.hpp"
#include "modbus/operations.hpp"

namespace korvane::framing::mbap {

inline constexpr std::size_t MBAP_HEADER_SIZE = 7;  // transaction(2) protocol(2) length(2) unit(1)
// The length field counts the unit id and the PDU: at least unit + function code.
inline constexpr std::size_t MIN_LENGTH_FIELD = 2;
inline constexpr std::size_t MAX_LENGTH_FIELD = modbus::MAX_PDU_SIZE + 1;

using Header = std::array<std::uint8_t, MBAP_HEADER_SIZE>;

// The header of a request whose PDU has `pdu_size` bytes (at most MAX_PDU_SIZE).
Header encode_header(std::uint16_t transaction_id, std::uint8_t unit, std::size_t pdu_size);

struct ReplyHeader {
    std::uint16_t transaction_id = 0;
    std::uint16_t protocol_id = 0;
    std::uint16_t length = 0;  // unit id + PDU
    std::uint8_t unit = 0;
};

ReplyHeader decode_header(std::span<const std::uint8_t, MBAP_HEADER_SIZE> bytes);

// False for a header that is no MBAP header at all: a protocol id other than 0, or a length
// Modbus cannot carry.
bool header_ok(const ReplyHeader& header);

// A frame: header and PDU. The PDU is at most MAX_PDU_SIZE bytes.
Bytes encode(const Frame& frame);

// The frame at the start of `received`, told by its length field; whatever came behind it is
// not part of it. A header that is no MBAP header is `bad_header`, its size the header's.
Decoded decode(std::span<const std::uint8_t> received);

// Throws modbus::ProtocolViolation unless the header is an MBAP header at all (protocol id 0, a
// length Modbus can carry): past one that is not, the connection is out of step. Returns the
// PDU size, so that a frame of another transaction can be read whole and set aside.
std::size_t frame_pdu_size(const ReplyHeader& header);

// Throws modbus::ProtocolViolation unless the header belongs to the request with this
// transaction id and announces a PDU that Modbus can carry. Returns the PDU size.
std::size_t check_header(const ReplyHeader& header, std::uint16_t expected_transaction_id);

// Text form of a reply, used in the "unexpected reply" messages: "unit=5 function=3 pdu=[03]".
std::string reply_text(std::uint8_t unit, std::uint8_t function, std::span<const std::uint8_t> pdu);

// MBAP as a framing of the exchanges: replies found by their length field, matched by
// transaction id.
extern const Codec CODEC;

}  // namespace korvane::framing::mbap
