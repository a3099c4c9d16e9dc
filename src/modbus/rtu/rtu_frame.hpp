#pragma once
// Modbus RTU framing: a frame is the unit address, the PDU (function code and data) and a
// CRC-16 sent low byte first. The line has no length field and no transaction id, so a
// reply frame is delimited by its function code (and byte count, where it has one).
// Also the timing of a line: how long characters take at its speed and framing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvane::rtu {

struct LineSettings;
struct LineBytes;
struct SerialReply;

// Largest frame on a serial line: address, 253 bytes of PDU, CRC.
inline constexpr std::size_t MAX_FRAME = 256;

std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// A frame: unit, PDU, CRC.
std::vector<std::uint8_t> frame(int unit, std::span<const std::uint8_t> pdu);

// True when the last two bytes are the CRC of the ones before them.
bool crc_ok(std::span<const std::uint8_t> frame);

// What the first bytes of a reply frame tell about its length.
struct FrameLength {
    enum class Kind { need_more, known, unknown } kind = Kind::need_more;
    std::size_t bytes = 0;  // known: the whole frame, CRC included; need_more: how many bytes would tell
};
// `head`: the bytes received so far, from the unit address on. `unknown` for function codes
// whose replies this framing does not know: such a frame ends where the line falls silent.
FrameLength reply_frame_length(std::span<const std::uint8_t> head);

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
// `line_silent`: the line has been silent for a frame gap since the last byte, which ends a
// frame whose length its function code does not tell.
ReplyFrameCheck check_reply_frame(std::span<const std::uint8_t> received, int unit, bool line_silent);

// The reply of a checked frame, with the bytes of the exchange; any verdict but `reply` is the
// matching failure of the line (need_more: the reply did not complete in time).
SerialReply take_reply_frame(const ReplyFrameCheck& check, LineBytes bytes);

// Bits a character takes on the line: start bit, data bits, parity bit if any, stop bits.
int character_bits(const LineSettings& line);
// Time `bytes` characters take on the line.
std::chrono::microseconds transmission_time(std::size_t bytes, const LineSettings& line);
// The silence that separates frames: 3.5 characters, fixed at 1.75 ms above 19200 baud.
std::chrono::microseconds frame_gap(const LineSettings& line);

}  // namespace korvane::rtu
