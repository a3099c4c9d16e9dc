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

// Bits a character takes on the line: start bit, data bits, parity bit if any, stop bits.
int character_bits(const LineSettings& line);
// Time `bytes` characters take on the line.
std::chrono::microseconds transmission_time(std::size_t bytes, const LineSettings& line);
// The silence that separates frames: 3.5 characters, fixed at 1.75 ms above 19200 baud.
std::chrono::microseconds frame_gap(const LineSettings& line);

}  // namespace korvane::rtu
