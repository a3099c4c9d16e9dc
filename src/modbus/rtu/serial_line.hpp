#pragma once
// The serial line's side of RTU and ASCII framing: how long characters take at a line's speed
// and character format, and what a checked reply frame makes of an exchange.

#include <chrono>
#include <cstddef>

#include "modbus/framing/codec.hpp"
#include "modbus/framing/frame.hpp"
#include "modbus/framing/rtu.hpp"
#include "modbus/rtu/serial_binding.hpp"

namespace korvane::rtu {

// The reply of an RTU frame checked by check_reply_frame, as take_checked makes it.
LineOutcome take_reply_frame(const framing::rtu::ReplyFrameCheck& check, LineBytes bytes);

// What a checked reply frame makes of the exchange, with its bytes, in the line's own texts
// (need_more: the reply did not complete in time).
LineOutcome take_checked(const framing::Codec& codec, const framing::ReplyCheck& check, LineBytes bytes);

// The framing a line's settings name; std::invalid_argument for one not spoken on serial lines.
const framing::Codec& line_codec(const LineSettings& line);

// Bits a character takes on the line: start bit, data bits, parity bit if any, stop bits.
int character_bits(const LineSettings& line);
// Time `bytes` characters take on the line.
std::chrono::microseconds transmission_time(std::size_t bytes, const LineSettings& line);
// The silence that separates frames: 3.5 characters, fixed at 1.75 ms above 19200 baud.
std::chrono::microseconds frame_gap(const LineSettings& line);

}  // namespace korvane::rtu
