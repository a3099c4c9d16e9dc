/*
 * Wraps a PDU in a unit address and a CRC, and finds where a received frame ends without a length
 * field. The PDU's shape gives its length, around_pdu turns that into a frame length, and decode
 * cuts the frame and checks it. check_reply_frame adds the match with the unit asked, and
 * check_reply turns its result into the form CODEC shares with the other framings. No state is
 * kept: callers pass the bytes from the frame's start at each call and say whether the line has
 * fallen silent.
 */
#include "modbus/framing/rtu.hpp"

#include <algorithm>

#include <boost/crc.hpp>

#include <fmt/format.h>

#include "modbus/framing/pdu_length.hpp"

namespace korvane::framing::rtu {

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
    // The Modbus CRC: polynomial 0x8005, start value 0xFFFF, no final XOR, bits reflected on the
    // way in and out. A change to one of these parameters makes the two ends disagree on the
    // checks.
    boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> crc;
    crc.process_bytes(bytes.data(), bytes.size());
    return crc.checksum();
}

Bytes frame(int unit, std::span<const std::uint8_t> pdu) {
    Bytes frame;
    frame.reserve(pdu.size() + 3);
    frame.push_back(static_cast<std::uint8_t>(unit));
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    // Taken after the unit and the PDU are in and before the CRC bytes are, since the sum covers
    // exactly those. The low byte goes first, unlike the 16-bit numbers inside the PDU.
    const std::uint16_t sum = crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(sum & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(sum >> 8));
    return frame;
}

bool crc_ok(std::span<const std::uint8_t> frame) {
    // Unit, function code and two CRC bytes are the least a frame holds; the test also keeps the
    // subtraction below from wrapping.
    if (frame.size() < 4) return false;
    const std::uint16_t sum = crc16(frame.first(frame.size() - 2));
    return frame[frame.size() - 2] == (sum & 0xFF) && frame[frame.size() - 1] == (sum >> 8);
}

namespace {

// The PDU's length as the frame's: the unit address in front, the CRC behind.
FrameLength around_pdu(std::span<const std::uint8_t> head, Length (*pdu_length)(std::span<const std::uint8_t>)) {
    // Two bytes, unit and function code, are the first that can tell a length.
    if (head.empty()) return {Length::Kind::need_more, 2};
    const Length pdu = pdu_length(head.subspan(1));
    switch (pdu.kind) {
    // What is still needed lies in front of the CRC, so the unit alone is added here, while a
    // known length gains unit and CRC. A read reply starting 05 03 first asks for 3 bytes; with
    // byte count 4 its PDU is 6 bytes and the frame 9.
    case Length::Kind::need_more: return {pdu.kind, pdu.bytes + 1};
    case Length::Kind::known: return {pdu.kind, pdu.bytes + 3};
    case Length::Kind::unknown: break;
    }
    return {Length::Kind::unknown, 0};
}

}  // namespace

FrameLength reply_frame_length(std::span<const std::uint8_t> head) { return around_pdu(head, reply_pdu_length); }

FrameLength request_frame_length(std::span<const std::uint8_t> head) { return around_pdu(head, request_pdu_length); }

Decoded decode(std::span<const std::uint8_t> received, Side side, bool line_silent) {
    const FrameLength length = side == Side::reply ? reply_frame_length(received) : request_frame_length(received);
    std::size_t size = 0;
    switch (length.kind) {
    case Length::Kind::need_more:
        // Silence before the first byte is no short frame: an empty input stays need_more.
        if (line_silent && !received.empty()) return {Verdict::too_short, received.size(), {}};
        return {Verdict::need_more, 0, {}};
    case Length::Kind::known:
        // Refused from the announced length, without waiting for the bytes. A read reply with byte
        // count 251 fills the 256 bytes exactly; 252 would make 257.
        if (length.bytes > MAX_FRAME) return {Verdict::too_long, 0, {}};
        if (received.size() < length.bytes)
            return line_silent ? Decoded{Verdict::too_short, received.size(), {}} : Decoded{Verdict::need_more, 0, {}};
        size = length.bytes;
        break;
    case Length::Kind::unknown:
        // Such a frame ends where the line falls silent, or at the largest frame there is.
        if (!line_silent && received.size() < MAX_FRAME) return {Verdict::need_more, 0, {}};
        size = std::min(received.size(), MAX_FRAME);
        break;
    }
    const auto bytes = received.first(size);
    // Reached with fewer than four bytes when silence ends a frame of unknown length, so it is
    // reported as too short and not as a wrong CRC.
    if (bytes.size() < 4) return {Verdict::too_short, size, {}};
    if (!crc_ok(bytes)) return {Verdict::bad_check, size, {}};
    return {Verdict::frame, size, Frame{bytes[0], Bytes(bytes.begin() + 1, bytes.end() - 2), 0}};
}

ReplyFrameCheck check_reply_frame(std::span<const std::uint8_t> received, int unit, bool line_silent) {
    using Check = ReplyFrameCheck::Verdict;
    const FrameLength length = reply_frame_length(received);
    // A frame cut short stays need_more here: the serial line reports it as the time-out it is.
    if (length.kind == Length::Kind::need_more) return {Check::need_more, 0, length.bytes};
    // Returned before decode is asked, because decode would call an incomplete frame too_short
    // once the line is silent.
    if (length.kind == Length::Kind::known && length.bytes <= MAX_FRAME && received.size() < length.bytes)
        return {Check::need_more, 0, length.bytes};
    const Decoded decoded = decode(received, Side::reply, line_silent);
    switch (decoded.verdict) {
    // The length is unknown in this case, so wanted stays 0 and silence or the largest frame ends
    // the wait.
    case Verdict::need_more: return {Check::need_more, 0, 0};
    case Verdict::too_long: return {Check::too_long, 0, 0};
    case Verdict::too_short: return {Check::too_short, decoded.size, 0};
    default: break;
    }
    // Only frame and bad_check get here, both with at least four bytes, so the first byte exists.
    // The unit is compared before the CRC verdict: a frame with another unit byte is other_unit
    // even if its CRC is wrong.
    if (received[0] != unit) return {Check::other_unit, decoded.size, 0};
    if (decoded.verdict != Verdict::frame) return {Check::bad_crc, decoded.size, 0};
    return {Check::reply, decoded.size, 0};
}

namespace {

Bytes encode_request(std::uint8_t unit, std::span<const std::uint8_t> pdu, std::uint16_t) { return frame(unit, pdu); }

ReplyCheck check_reply(std::span<const std::uint8_t> received, std::uint8_t unit, std::uint16_t, bool silent) {
    using Kind = ReplyCheck::Kind;
    using Check = ReplyFrameCheck::Verdict;
    // The two ignored parameters are transaction ids, which this framing does not carry.
    const ReplyFrameCheck check = check_reply_frame(received, unit, silent);
    switch (check.verdict) {
    case Check::need_more: return {.wanted = check.wanted};
    case Check::reply:
        return {.kind = Kind::answer,
                .verdict = Verdict::frame,
                .size = check.frame,
                .frame = Frame{received[0], Bytes(received.begin() + 1, received.begin() + check.frame - 2), 0}};
    case Check::bad_crc:
        return {.kind = Kind::bad_check, .verdict = Verdict::bad_check, .size = check.frame, .why = "bad CRC"};
    case Check::other_unit:
        return {.kind = Kind::other_unit,
                .verdict = Verdict::frame,
                .size = check.frame,
                .frame = Frame{received[0], {}, 0},
                .why = other_unit_text(received[0], unit)};
    case Check::too_long:
        // The size stays 0 as no frame was cut; the announced length is worked out again for the
        // text.
        return {
            .kind = Kind::malformed,
            .verdict = Verdict::too_long,
            .why = fmt::format("reply frame of {} bytes (at most {})", reply_frame_length(received).bytes, MAX_FRAME)};
    case Check::too_short: break;
    }
    return {
        .kind = Kind::malformed, .verdict = Verdict::too_short, .size = check.frame, .why = "reply frame too short"};
}

}  // namespace

const Codec CODEC{.name = "rtu",
                  .title = "RTU",
                  .on_serial_lines = true,
                  .ends_at_silence = true,
                  .max_frame = MAX_FRAME,
                  .check_name = "CRC",
                  .cut_short = "RTU frame cut short",
                  .encode = encode_request,
                  .check_reply = check_reply};

}  // namespace korvane::framing::rtu
