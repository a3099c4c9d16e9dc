/*
 * Puts the seven-byte MBAP header in front of a PDU and reads it back from received bytes, 16-bit
 * numbers high byte first. The length field tells where a frame ends, so a caller can pass a
 * growing buffer from its start again and again until the frame is whole; no state is kept between
 * calls. CODEC is the way in for the exchanges: its check_reply tests the header through
 * frame_pdu_size, waits for the PDU, then matches transaction and unit. decode cuts a frame
 * without matching it to a request.
 */
#include "modbus/framing/mbap.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace korvane::framing::mbap {

Header encode_header(std::uint16_t transaction_id, std::uint8_t unit, std::size_t pdu_size) {
    // The length field counts the unit id as well as the PDU: a PDU of 5 bytes gives 6, sent as 00
    // 06.
    const auto length = static_cast<std::uint16_t>(pdu_size + 1);
    return Header{static_cast<std::uint8_t>(transaction_id >> 8),
                  static_cast<std::uint8_t>(transaction_id & 0xFF),
                  0,
                  0,  // protocol id 0: Modbus
                  static_cast<std::uint8_t>(length >> 8),
                  static_cast<std::uint8_t>(length & 0xFF),
                  unit};
}

// The fixed-size span makes seven bytes the caller's duty, so no length is tested here. Bytes 00
// 06 at offset 4 give length 6. The values are taken as they come; header_ok, frame_pdu_size and
// check_header judge them.
ReplyHeader decode_header(std::span<const std::uint8_t, MBAP_HEADER_SIZE> b) {
    return ReplyHeader{static_cast<std::uint16_t>(b[0] << 8 | b[1]), static_cast<std::uint16_t>(b[2] << 8 | b[3]),
                       static_cast<std::uint16_t>(b[4] << 8 | b[5]), b[6]};
}

bool header_ok(const ReplyHeader& h) {
    return h.protocol_id == 0 && h.length >= MIN_LENGTH_FIELD && h.length <= MAX_LENGTH_FIELD;
}

Bytes encode(const Frame& frame) {
    const Header header = encode_header(frame.transaction_id, frame.unit, frame.pdu.size());
    Bytes bytes(header.size() + frame.pdu.size());
    std::copy(header.begin(), header.end(), bytes.begin());
    std::copy(frame.pdu.begin(), frame.pdu.end(), bytes.begin() + static_cast<std::ptrdiff_t>(header.size()));
    return bytes;
}

Decoded decode(std::span<const std::uint8_t> received) {
    if (received.size() < MBAP_HEADER_SIZE) return {Verdict::need_more, 0, {}};
    const ReplyHeader h = decode_header(received.first<MBAP_HEADER_SIZE>());
    // Without a valid header the length field cannot be used to find the next frame, so the size
    // covers the header alone.
    if (!header_ok(h)) return {Verdict::bad_header, MBAP_HEADER_SIZE, {}};
    // The unit sits in the seven header bytes and is counted again by the length field, hence the
    // minus one: length 6 gives a frame of 12 bytes.
    const std::size_t size = MBAP_HEADER_SIZE + h.length - 1u;
    if (received.size() < size) return {Verdict::need_more, 0, {}};
    return {Verdict::frame, size,
            Frame{h.unit, Bytes(received.begin() + MBAP_HEADER_SIZE, received.begin() + size), h.transaction_id}};
}

// Tests the same conditions as header_ok, but says in the exception which field is wrong. The
// minimum of 2 keeps the result at 1 or more.
std::size_t frame_pdu_size(const ReplyHeader& h) {
    using modbus::ProtocolViolation;
    if (h.protocol_id != 0)
        throw ProtocolViolation(fmt::format("reply with protocol id {} (expected 0)", h.protocol_id));
    if (h.length < MIN_LENGTH_FIELD || h.length > MAX_LENGTH_FIELD)
        throw ProtocolViolation(
            fmt::format("reply with length field {} (must be {}..{})", h.length, MIN_LENGTH_FIELD, MAX_LENGTH_FIELD));
    return h.length - 1u;
}

std::size_t check_header(const ReplyHeader& h, std::uint16_t expected_transaction_id) {
    using modbus::ProtocolViolation;
    if (h.protocol_id != 0)
        throw ProtocolViolation(fmt::format("reply with protocol id {} (expected 0)", h.protocol_id));
    // Tested ahead of the length, so a header of another transaction is reported as such even when
    // its length is wrong too.
    if (h.transaction_id != expected_transaction_id)
        throw ProtocolViolation(
            fmt::format("reply with transaction id {} (expected {})", h.transaction_id, expected_transaction_id));
    if (h.length < MIN_LENGTH_FIELD || h.length > MAX_LENGTH_FIELD)
        throw ProtocolViolation(
            fmt::format("reply with length field {} (must be {}..{})", h.length, MIN_LENGTH_FIELD, MAX_LENGTH_FIELD));
    return h.length - 1u;
}

namespace {

Bytes encode_request(std::uint8_t unit, std::span<const std::uint8_t> pdu, std::uint16_t transaction_id) {
    const Header header = encode_header(transaction_id, unit, pdu.size());
    Bytes bytes(header.size() + pdu.size());
    std::copy(header.begin(), header.end(), bytes.begin());
    std::copy(pdu.begin(), pdu.end(), bytes.begin() + static_cast<std::ptrdiff_t>(header.size()));
    return bytes;
}

ReplyCheck check_reply(std::span<const std::uint8_t> received, std::uint8_t unit, std::uint16_t asked,
                       bool /*silent*/) {
    using Kind = ReplyCheck::Kind;
    // Until the header is in, the total is unknown; wanted then asks for the header alone, and a
    // later call with those bytes gives the full size.
    if (received.size() < MBAP_HEADER_SIZE) return {.wanted = MBAP_HEADER_SIZE};
    const ReplyHeader h = decode_header(received.first<MBAP_HEADER_SIZE>());
    std::size_t pdu_size = 0;
    // The exception ends here: its text becomes the reason, and the caller gets a plain value as
    // from the other framings.
    try {
        pdu_size = frame_pdu_size(h);
    } catch (const modbus::ProtocolViolation& e) {
        return {.kind = Kind::malformed, .verdict = Verdict::bad_header, .size = MBAP_HEADER_SIZE, .why = e.what()};
    }
    const std::size_t size = MBAP_HEADER_SIZE + pdu_size;
    // The header tells its transaction before the PDU is in.
    if (received.size() < size) return {.wanted = size, .frame = Frame{h.unit, {}, h.transaction_id}};
    Frame frame{h.unit, Bytes(received.begin() + MBAP_HEADER_SIZE, received.begin() + size), h.transaction_id};
    // The transaction is compared before the unit, so a late reply from another unit is set aside
    // instead of counting as a breach of the protocol.
    if (h.transaction_id != asked)
        return {.kind = Kind::other_transaction,
                .verdict = Verdict::frame,
                .size = size,
                .frame = std::move(frame),
                .why = fmt::format("reply with transaction id {} (expected {})", h.transaction_id, asked)};
    // Many devices answer unit 0 and 255 (no unit on a TCP link) under their own id.
    if (h.unit != unit && unit != 0 && unit != 255)
        return {.kind = Kind::other_unit,
                .verdict = Verdict::frame,
                .size = size,
                .frame = std::move(frame),
                .why = other_unit_text(h.unit, unit)};
    return {.kind = Kind::answer, .verdict = Verdict::frame, .size = size, .frame = std::move(frame)};
}

}  // namespace

// Members left out keep their defaults: no serial lines, no end at silence and no check name. The
// unit is the last header byte, at offset 6.
const Codec CODEC{.name = "mbap",
                  .title = "MBAP",
                  .transaction_ids = true,
                  .unit_at = 6,
                  .max_frame = MBAP_HEADER_SIZE + modbus::MAX_PDU_SIZE,
                  .cut_short = "MBAP frame cut short",
                  .encode = encode_request,
                  .check_reply = check_reply};

std::string reply_text(std::uint8_t unit, std::uint8_t function, std::span<const std::uint8_t> pdu) {
    return fmt::format("unit={} function={} pdu=[{}]", unit, function, modbus::hex_bytes(pdu));
}

}  // namespace korvane::framing::mbap
