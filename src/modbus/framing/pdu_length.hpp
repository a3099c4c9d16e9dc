#pragma once
// How long a PDU is, told by its first bytes: the function code and, where it has one, the byte
// count. Needed where the framing carries no length field (RTU). `unknown` for function codes
// whose shape is not known here: such a frame ends where the line falls silent.

#include <span>

#include "modbus/framing/frame.hpp"

namespace korvane::framing {

// `head`: the PDU bytes received so far, from the function code on. A device identification
// reply that would outgrow the largest PDU is reported `known` past it as soon as that shows.
Length reply_pdu_length(std::span<const std::uint8_t> head);
Length request_pdu_length(std::span<const std::uint8_t> head);

}  // namespace korvane::framing
