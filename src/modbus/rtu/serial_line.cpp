#include "modbus/rtu/serial_line.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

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
    switch (check.verdict) {
    case Verdict::need_more: return io_failure(texts::TIMED_OUT, std::move(bytes));
    case Verdict::too_long: return protocol_failure(texts::TOO_MANY_DATA, std::move(bytes));
    case Verdict::too_short: return protocol_failure(texts::BAD_DATA, std::move(bytes));
    case Verdict::other_unit: return protocol_failure(texts::OTHER_UNIT, std::move(bytes));
    case Verdict::bad_crc: return io_failure(texts::BAD_CRC, std::move(bytes));
    case Verdict::reply: break;
    }
    SerialReply reply;
    reply.pdu.assign(bytes.received.begin() + 1, bytes.received.begin() + static_cast<std::ptrdiff_t>(check.frame) - 2);
    reply.bytes = std::move(bytes);
    reply.frame = check.frame;
    return reply;
}

LineOutcome take_ascii_frame(const framing::Decoded& decoded, int unit, LineBytes bytes) {
    using framing::Verdict;
    switch (decoded.verdict) {
    case Verdict::need_more: return io_failure(texts::TIMED_OUT, std::move(bytes));
    case Verdict::too_long: return protocol_failure(texts::TOO_MANY_DATA, std::move(bytes));
    case Verdict::bad_check: return io_failure(texts::BAD_LRC, std::move(bytes));
    case Verdict::frame: break;
    default: return protocol_failure(texts::BAD_DATA, std::move(bytes));
    }
    if (decoded.frame.unit != unit) return protocol_failure(texts::OTHER_UNIT, std::move(bytes));
    SerialReply reply;
    reply.pdu = decoded.frame.pdu;
    reply.bytes = std::move(bytes);
    reply.frame = decoded.size;
    return reply;
}

LineFraming line_framing(const LineSettings& line) {
    if (line.framing == "rtu") return LineFraming::rtu;
    if (line.framing == "ascii") return LineFraming::ascii;
    throw std::invalid_argument(fmt::format("invalid framing: {}", line.framing));
}

int character_bits(const LineSettings& line) {
    return 1 + line.bytesize + (line.parity == "N" ? 0 : 1) + line.stopbits;
}

std::chrono::microseconds transmission_time(std::size_t bytes, const LineSettings& line) {
    const double baud = std::max(line.baudrate, 1);
    const double seconds = static_cast<double>(bytes) * character_bits(line) / baud;
    return std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(seconds * 1e6)));
}

std::chrono::microseconds frame_gap(const LineSettings& line) {
    if (line.baudrate > 19200) return std::chrono::microseconds(1750);
    const double seconds = 3.5 * character_bits(line) / std::max(line.baudrate, 1);
    return std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(seconds * 1e6)));
}

}  // namespace korvane::rtu
