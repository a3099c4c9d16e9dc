#pragma once
// Modbus RTU framing: a frame is the unit address, the PDU (function code and data) and a
// CRC-16 sent low byte first. The line has no length field and no transaction id, so a frame
// is delimited by its function code (and byte count, where it has one), else by the line
// falling silent. Requests and replies are framed alike; only their shapes differ.

#include <chrono>
#include <span>

#include "modbus/framing/codec.hpp"
#include "modbus/framing/frame.hpp"

namespace korvane::framing::rtu {

// Largest frame on a serial line: address, 253 bytes of PDU, CRC.
inline constexpr std::size_t MAX_FRAME = 256;

// How long a line or connection must stay quiet after a reply's last byte to end a reply whose
// length its function code does not tell. Converters pass a frame on in one piece or a few
// close together; a longer pause is the frame's end.
inline constexpr std::chrono::milliseconds RTU_QUIET_GAP{100};

std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// A frame: unit, PDU, CRC. The PDU is at most 253 bytes.
Bytes frame(int unit, std::span<const std::uint8_t> pdu);
inline Bytes encode(const Frame& f) { return frame(f.unit, f.pdu); }

// True when the last two bytes are the CRC of the ones before them.
bool crc_ok(std::span<const std::uint8_t> frame);

using FrameLength = Length;
// `head`: the bytes received so far, from the unit address on; the length counts the CRC.
FrameLength reply_frame_length(std::span<const std::uint8_t> head);
FrameLength request_frame_length(std::span<const std::uint8_t> head);

// The frame at the start of `received`; whatever came behind it is not part of it.
// `line_silent`: the line has been silent for a frame gap since the last byte, which ends a
// frame whose length its function code does not tell.
Decoded decode(std::span<const std::uint8_t> received, Side side, bool line_silent);

// What the bytes received after a request make of the reply to `unit`. The frame is the
// start of `received`; whatever came behind it is trailing, never a next reply.
struct ReplyFrameCheck {
    enum class Verdict {
        need_more,   // the frame is not complete yet
        reply,       // a frame from the unit asked, its CRC right
        too_long,    // its length field reaches past MAX_FRAME
        too_short,   // the line fell silent after fewer bytes than a frame holds
        other_unit,  // a whole frame, from another unit
        bad_crc,     // a whole frame from the unit asked, its CRC wrong
    } verdict = Verdict::need_more;
    std::size_t frame = 0;   // the frame's length in `received` (0 while need_more)
    std::size_t wanted = 0;  // need_more: the length that would complete it; 0: it ends where the line falls silent
};
ReplyFrameCheck check_reply_frame(std::span<const std::uint8_t> received, int unit, bool line_silent);

// RTU as a framing of the exchanges: replies found by function code and byte count, else by
// silence; matched by unit and CRC.
extern const Codec CODEC;

}  // namespace korvane::framing::rtu
