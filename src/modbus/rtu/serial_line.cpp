/*
 * Turns the result of checking a serial reply into either a reply with its PDU or a failure with a
 * text, and computes how long characters and pauses last on the line. RTU checks go first through
 * take_reply_frame, which restates them in the form shared by the codecs; take_checked then makes
 * the outcome. The received bytes travel into the outcome either way, failures included. Nothing
 * here keeps state between calls.
 */
#include "modbus/rtu/serial_line.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "modbus/framing/codecs.hpp"
#include "modbus/rtu/line_texts.hpp"
#include "modbus/rtu/serial_binding.hpp"

namespace korvane::rtu {

namespace {

LineOutcome io_failure(std::string_view text, LineBytes bytes) {
    return LineFailure{LineFailure::Kind::io, std::string(text), std::move(bytes)};
}

LineOutcome protocol_failure(std::string_view text, LineBytes bytes) {
    return LineFailure{LineFailure::Kind::protocol, std::string(text), std::move(bytes)};
}

}  // namespace

LineOutcome take_reply_frame(const framing::rtu::ReplyFrameCheck& check, LineBytes bytes) {
    using Verdict = framing::rtu::ReplyFrameCheck::Verdict;
    using Kind = framing::ReplyCheck::Kind;
    framing::ReplyCheck taken{.size = check.frame};
    switch (check.verdict) {
    case Verdict::need_more: break;
    case Verdict::too_long: taken = {.kind = Kind::malformed, .verdict = framing::Verdict::too_long}; break;
    case Verdict::too_short: taken.kind = Kind::malformed, taken.verdict = framing::Verdict::too_short; break;
    case Verdict::other_unit: taken.kind = Kind::other_unit; break;
    case Verdict::bad_crc: taken.kind = Kind::bad_check; break;
    case Verdict::reply:
        taken.kind = Kind::answer;
        // The PDU lies between the address byte and the two CRC bytes: a frame of 7 gives bytes 1
        // to 4. It must be copied out before bytes is moved from below.
        taken.frame.pdu.assign(bytes.received.begin() + 1,
                               bytes.received.begin() + static_cast<std::ptrdiff_t>(check.frame) - 2);
        break;
    }
    return take_checked(framing::rtu::CODEC, taken, std::move(bytes));
}

LineOutcome take_checked(const framing::Codec& codec, const framing::ReplyCheck& check, LineBytes bytes) {
    using Kind = framing::ReplyCheck::Kind;
    switch (check.kind) {
    case Kind::need_more: return io_failure(texts::TIMED_OUT, std::move(bytes));
    case Kind::answer: break;
    case Kind::bad_check: return io_failure(fmt::format("Invalid {}", codec.check_name), std::move(bytes));
    case Kind::other_unit: return protocol_failure(texts::OTHER_UNIT, std::move(bytes));
    case Kind::other_transaction:
    case Kind::malformed:
        return protocol_failure(check.verdict == framing::Verdict::too_long ? texts::TOO_MANY_DATA : texts::BAD_DATA,
                                std::move(bytes));
    }
    SerialReply reply;
    reply.pdu = check.frame.pdu;
    reply.bytes = std::move(bytes);
    reply.frame = check.size;
    return reply;
}

const framing::Codec& line_codec(const LineSettings& line) {
    const auto* codec = framing::find_codec(line.framing);
    if (!codec || !codec->on_serial_lines)
        throw std::invalid_argument(fmt::format("invalid framing: {}", line.framing));
    return *codec;
}

int character_bits(const LineSettings& line) {
    // 8N1 makes 10 bits and 8E1 makes 11; any parity other than "N" counts as one bit.
    return 1 + line.bytesize + (line.parity == "N" ? 0 : 1) + line.stopbits;
}

std::chrono::microseconds transmission_time(std::size_t bytes, const LineSettings& line) {
    const double baud = std::max(line.baudrate, 1);
    // Rounded up, so the result is not shorter than the characters take: 8 bytes at 8E1 and 19200
    // baud are 88 bits, 4583.3 µs, given as 4584. A rate below 1 counts as 1, which keeps the
    // division finite.
    const double seconds = static_cast<double>(bytes) * character_bits(line) / baud;
    return std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(seconds * 1e6)));
}

std::chrono::microseconds frame_gap(const LineSettings& line) {
    if (line.baudrate > 19200) return std::chrono::microseconds(1750);
    // 19200 baud itself still comes here. At 9600 baud and 8N1 the gap is 35 bits, 3645.8 µs,
    // given as 3646.
    const double seconds = 3.5 * character_bits(line) / std::max(line.baudrate, 1);
    return std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(seconds * 1e6)));
}

}  // namespace korvane::rtu
