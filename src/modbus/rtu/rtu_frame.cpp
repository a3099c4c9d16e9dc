#include "modbus/rtu/rtu_frame.hpp"

#include <cerrno>
#include <algorithm>
#include <cmath>

#include <boost/crc.hpp>
#include <modbus/modbus.h>

#include "modbus/rtu/serial_binding.hpp"

namespace korvane::rtu {

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
    boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> crc;
    crc.process_bytes(bytes.data(), bytes.size());
    return crc.checksum();
}

std::vector<std::uint8_t> frame(int unit, std::span<const std::uint8_t> pdu) {
    std::vector<std::uint8_t> frame;
    frame.reserve(pdu.size() + 3);
    frame.push_back(static_cast<std::uint8_t>(unit));
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    const std::uint16_t sum = crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(sum & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(sum >> 8));
    return frame;
}

bool crc_ok(std::span<const std::uint8_t> frame) {
    if (frame.size() < 4) return false;
    const std::uint16_t sum = crc16(frame.first(frame.size() - 2));
    return frame[frame.size() - 2] == (sum & 0xFF) && frame[frame.size() - 1] == (sum >> 8);
}

namespace {

// A device identification reply: unit, function, MEI type 14, read code, conformity, more
// follows, next object id, number of objects, then each object as id, length and value,
// then the CRC. Its length is learnt object by object as the bytes come; a frame that
// would outgrow MAX_FRAME is reported at the first length past it, without waiting for it.
FrameLength device_id_length(std::span<const std::uint8_t> head) {
    using Kind = FrameLength::Kind;
    constexpr std::size_t OBJECTS_AT = 8;
    if (head.size() < 3) return {Kind::need_more, 3};
    if (head[2] != 0x0E) return {Kind::unknown, 0};
    if (head.size() < OBJECTS_AT) return {Kind::need_more, OBJECTS_AT};
    const std::size_t count = head[7];
    std::size_t at = OBJECTS_AT;
    for (std::size_t i = 0; i < count; ++i) {
        if (at + 2 > MAX_FRAME) return {Kind::known, at + 2 + 2};
        if (head.size() < at + 2) return {Kind::need_more, at + 2};
        at += 2 + head[at + 1];
    }
    return {Kind::known, at + 2};
}

}  // namespace

FrameLength reply_frame_length(std::span<const std::uint8_t> head) {
    using Kind = FrameLength::Kind;
    if (head.size() < 2) return {Kind::need_more, 2};
    const std::uint8_t function = head[1];
    // A byte count `width` bytes wide at `at`, the counted data after it, then the CRC.
    auto counted = [&](std::size_t at, std::size_t width) -> FrameLength {
        if (head.size() < at + width) return {Kind::need_more, at + width};
        std::size_t count = head[at];
        if (width == 2) count = (count << 8) | head[at + 1];
        return {Kind::known, at + width + count + 2};
    };
    if (function & 0x80) return {Kind::known, 5};  // exception: unit, function, code, CRC
    switch (function) {
        case 0x01: case 0x02: case 0x03: case 0x04:  // reads
        case 0x0C: case 0x11: case 0x14: case 0x15: case 0x17:
            return counted(2, 1);
        case 0x18:  // read FIFO queue: a two-byte byte count
            return counted(2, 2);
        case 0x05: case 0x06: case 0x08: case 0x0B: case 0x0F: case 0x10:  // echo of address and value/quantity
            return {Kind::known, 8};
        case 0x07:  // read exception status: one byte
            return {Kind::known, 5};
        case 0x16:  // mask write: address, and mask, or mask
            return {Kind::known, 10};
        case 0x2B:  // encapsulated interface: device identification only
            return device_id_length(head);
        default:
            return {Kind::unknown, 0};
    }
}

ReplyFrameCheck check_reply_frame(std::span<const std::uint8_t> received, int unit, bool line_silent) {
    using Verdict = ReplyFrameCheck::Verdict;
    const FrameLength length = reply_frame_length(received);
    std::size_t size = 0;
    switch (length.kind) {
        case FrameLength::Kind::need_more: return {Verdict::need_more, 0, length.bytes};
        case FrameLength::Kind::known:
            if (length.bytes > MAX_FRAME) return {Verdict::too_long, 0, 0};
            if (received.size() < length.bytes) return {Verdict::need_more, 0, length.bytes};
            size = length.bytes;
            break;
        case FrameLength::Kind::unknown:
            // Such a frame ends where the line falls silent, or at the largest frame there is.
            if (!line_silent && received.size() < MAX_FRAME) return {Verdict::need_more, 0, 0};
            size = std::min(received.size(), MAX_FRAME);
            break;
    }
    const auto frame = received.first(size);
    if (frame.size() < 4) return {Verdict::too_short, size, 0};
    if (frame[0] != unit) return {Verdict::other_unit, size, 0};
    if (!crc_ok(frame)) return {Verdict::bad_crc, size, 0};
    return {Verdict::reply, size, 0};
}

SerialReply take_reply_frame(const ReplyFrameCheck& check, LineBytes bytes) {
    using Verdict = ReplyFrameCheck::Verdict;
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
