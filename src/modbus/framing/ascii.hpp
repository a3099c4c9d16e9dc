#pragma once
// Modbus ASCII framing: ':' then the unit, the PDU and an LRC as two hex digits a byte, then
// CR LF. Written in uppercase, read in either case. Whether a character takes 7 or 8 data bits
// is the line's affair, not the frame's.

#include <span>

#include "modbus/framing/codec.hpp"
#include "modbus/framing/frame.hpp"

namespace korvane::framing::ascii {

// Largest frame: ':', unit, 253 bytes of PDU and LRC as hex, CR LF.
inline constexpr std::size_t MAX_FRAME = 1 + 2 * (1 + 253 + 1) + 2;

// The two's complement of the 8-bit sum of the bytes.
std::uint8_t lrc(std::span<const std::uint8_t> bytes);

// A frame of `unit` and `pdu` (at most 253 bytes).
Bytes frame(int unit, std::span<const std::uint8_t> pdu);
inline Bytes encode(const Frame& f) { return frame(f.unit, f.pdu); }

// The frame at the start of `received`, up to its LF; whatever came behind it is not part of
// it. No LF within MAX_FRAME bytes is `too_long`.
Decoded decode(std::span<const std::uint8_t> received);

// ASCII as a framing of the exchanges: replies found by their LF, matched by unit and LRC.
extern const Codec CODEC;

}  // namespace korvane::framing::ascii
