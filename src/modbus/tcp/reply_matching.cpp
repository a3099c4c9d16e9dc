/*
 * Sorts one already received frame into a `Match`, with one function for each framing. Each takes
 * what its decoder made of the bytes and fills `reply` only for an `answer`; every other kind
 * carries its reason in `why`. The PDU is copied into the reply, so a `Match` does not depend on
 * the receive buffer afterwards.
 */
#include "modbus/tcp/reply_matching.hpp"

#include <fmt/format.h>

namespace korvane::modbus_tcp {

namespace rtu = framing::rtu;

namespace {

Match other_unit(std::uint8_t got, std::uint8_t unit) {
    return {Match::Kind::broken, std::nullopt, fmt::format("reply from unit {} (expected {})", got, unit)};
}

}  // namespace

Match match_mbap(const framing::mbap::ReplyHeader& header, std::span<const std::uint8_t> pdu, std::uint8_t unit,
                 std::uint16_t asked) {
    // Tested before the unit: a late frame of an earlier request to another unit is then set
    // aside, not taken for a broken protocol.
    if (header.transaction_id != asked)
        return {Match::Kind::other_transaction, std::nullopt,
                fmt::format("reply with transaction id {} (expected {})", header.transaction_id, asked)};
    // Many devices answer unit 0 and 255 (no unit on a TCP link) under their own id.
    if (header.unit != unit && unit != 0 && unit != 255) return other_unit(header.unit, unit);
    return {Match::Kind::answer, Reply{header.unit, modbus::Pdu(pdu.begin(), pdu.end())}, {}};
}

Match match_rtu(const rtu::ReplyFrameCheck& check, std::span<const std::uint8_t> received, std::uint8_t unit) {
    using Verdict = rtu::ReplyFrameCheck::Verdict;
    // The clamp matters because `first` with a count beyond the span's size is undefined.
    const auto frame = received.first(std::min(check.frame, received.size()));
    switch (check.verdict) {
    case Verdict::reply:
        // Drops the unit byte in front and the two CRC bytes behind: a frame of 8 bytes gives a
        // PDU of 5.
        return {Match::Kind::answer, Reply{frame[0], modbus::Pdu(frame.begin() + 1, frame.end() - 2)}, {}};
    case Verdict::bad_crc: return {Match::Kind::bad_check, std::nullopt, "bad CRC"};
    case Verdict::other_unit: return other_unit(frame[0], unit);
    case Verdict::too_long:
        return {Match::Kind::broken, std::nullopt,
                fmt::format("reply frame of {} bytes (at most {})", rtu::reply_frame_length(received).bytes,
                            rtu::MAX_FRAME)};
    default: return {Match::Kind::broken, std::nullopt, "reply frame too short"};
    }
}

Match match_ascii(const framing::Decoded& decoded, std::uint8_t unit) {
    using framing::Verdict;
    switch (decoded.verdict) {
    case Verdict::frame:
        // The decoder is not told the unit asked, so it is compared here, without MBAP's exemption
        // for 0 and 255.
        if (decoded.frame.unit != unit) return other_unit(decoded.frame.unit, unit);
        return {Match::Kind::answer, Reply{decoded.frame.unit, decoded.frame.pdu}, {}};
    case Verdict::bad_check: return {Match::Kind::bad_check, std::nullopt, "bad LRC"};
    case Verdict::too_long:
        return {Match::Kind::broken, std::nullopt,
                fmt::format("no end of the ASCII reply frame within {} bytes", framing::ascii::MAX_FRAME)};
    case Verdict::too_short: return {Match::Kind::broken, std::nullopt, "reply frame too short"};
    default: return {Match::Kind::broken, std::nullopt, "reply is not an ASCII frame"};
    }
}

}  // namespace korvane::modbus_tcp
