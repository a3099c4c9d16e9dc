#pragma once
// The serial line's side of RTU framing: how long characters take at a line's speed and
// character format, and what a checked reply frame makes of an exchange.

#include <chrono>
#include <cstddef>

#include "modbus/framing/rtu.hpp"

namespace korvane::rtu {

struct LineSettings;
struct LineBytes;
struct SerialReply;

// The reply of a checked frame, with the bytes of the exchange; any verdict but `reply` is the
// matching failure of the line (need_more: the reply did not complete in time).
SerialReply take_reply_frame(const framing::rtu::ReplyFrameCheck& check, LineBytes bytes);

// Bits a character takes on the line: start bit, data bits, parity bit if any, stop bits.
int character_bits(const LineSettings& line);
// Time `bytes` characters take on the line.
std::chrono::microseconds transmission_time(std::size_t bytes, const LineSettings& line);
// The silence that separates frames: 3.5 characters, fixed at 1.75 ms above 19200 baud.
std::chrono::microseconds frame_gap(const LineSettings& line);

}  // namespace korvane::rtu
