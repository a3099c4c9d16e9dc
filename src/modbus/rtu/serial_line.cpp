#include "modbus/rtu/serial_line.hpp"

#include <cerrno>
#include <algorithm>
#include <cmath>

#include <modbus/modbus.h>

#include "modbus/rtu/serial_binding.hpp"

namespace korvane::rtu {

SerialReply take_reply_frame(const framing::rtu::ReplyFrameCheck& check, LineBytes bytes) {
    using Verdict = framing::rtu::ReplyFrameCheck::Verdict;
    // The texts are libmodbus's own for the same failures.
    switch (check.verdict) {
        case Verdict::need_more: throw SerialIoFailure(modbus_strerror(ETIMEDOUT), std::move(bytes));
        case Verdict::too_long: throw SerialProtocolFailure(modbus_strerror(EMBMDATA), std::move(bytes));
        case Verdict::too_short: throw SerialProtocolFailure(modbus_strerror(EMBBADDATA), std::move(bytes));
        case Verdict::other_unit: throw SerialProtocolFailure(modbus_strerror(EMBBADSLAVE), std::move(bytes));
        case Verdict::bad_crc: throw SerialIoFailure(modbus_strerror(EMBBADCRC), std::move(bytes));
        case Verdict::reply: break;
    }
    SerialReply reply;
    reply.pdu.assign(bytes.received.begin() + 1, bytes.received.begin() + static_cast<std::ptrdiff_t>(check.frame) - 2);
    reply.bytes = std::move(bytes);
    return reply;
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
