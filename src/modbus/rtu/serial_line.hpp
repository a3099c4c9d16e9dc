#pragma once
// The serial line's side of RTU and ASCII framing: how long characters take at a line's speed
// and character format, and what a checked reply frame makes of an exchange.

#include <chrono>
#include <cstddef>

#include "modbus/framing/frame.hpp"
#include "modbus/framing/rtu.hpp"
#include "modbus/rtu/serial_binding.hpp"

namespace korvane::rtu {

// The reply of a checked frame, with the bytes of the exchange; any verdict but `reply` is the
// matching failure of the line (need_more: the reply did not complete in time).
LineOutcome take_reply_frame(const framing::rtu::ReplyFrameCheck& check, LineBytes bytes);
// The same for an ASCII frame decoded at the start of bytes.received, answering `unit`.
LineOutcome take_ascii_frame(const framing::Decoded& decoded, int unit, LineBytes bytes);

enum class LineFraming { rtu, ascii };
// The framing a line's settings name; std::invalid_argument for any other.
LineFraming line_framing(const LineSettings& line);

// Bits a character takes on the line: start bit, data bits, parity bit if any, stop bits.
int character_bits(const LineSettings& line);
// Time `bytes` characters take on the line.
std::chrono::microseconds transmission_time(std::size_t bytes, const LineSettings& line);
// The silence that separates frames: 3.5 characters, fixed at 1.75 ms above 19200 baud.
std::chrono::microseconds frame_gap(const LineSettings& line);

}  // namespace korvane::rtu
