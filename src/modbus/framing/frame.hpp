#pragma once
// What every framing codec gives back: the unit and the PDU of one frame, or why the bytes
// received make none (yet). Pure values: hostile bytes get a verdict, never an exception.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane::framing {

using Bytes = std::vector<std::uint8_t>;

struct Frame {
    std::uint8_t unit = 0;
    Bytes pdu;                         // function code and data
    std::uint16_t transaction_id = 0;  // MBAP only: the other framings carry none
};

enum class Verdict {
    frame,       // a whole frame, its header or check right
    need_more,   // the frame is not complete yet
    too_long,    // it reaches past the largest frame of its framing
    too_short,   // it ended with fewer bytes than a frame holds
    bad_header,  // MBAP: a protocol id other than 0, or a length Modbus cannot carry
    bad_check,   // RTU: the CRC is wrong; ASCII: the LRC is wrong
    bad_text,    // ASCII: no ':' in front, no CR before the LF, or not hex digits between
};

struct Decoded {
    Verdict verdict = Verdict::need_more;
    std::size_t size = 0;  // the bytes the frame spans from the start of the input (0 while need_more)
    Frame frame;           // verdict `frame` only
};

// What the first bytes of a frame tell about its length.
struct Length {
    enum class Kind { need_more, known, unknown } kind = Kind::need_more;
    std::size_t bytes = 0;  // known: the whole length; need_more: how many bytes would tell
};

// Which side of an exchange a frame comes from: where no length field is carried, a request
// and its reply have different shapes.
enum class Side { request, reply };

}  // namespace korvane::framing
