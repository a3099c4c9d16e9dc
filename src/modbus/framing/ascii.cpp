/*
 * Writes and reads ASCII frames and offers both to the exchange loop through CODEC. A request goes
 * through encode_request to frame; what comes back goes through check_reply to decode, which
 * starts afresh on the bytes received so far and keeps no state between calls. decode judges the
 * frame by itself, and check_reply then compares its unit with the one asked.
 */
#include "modbus/framing/ascii.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace korvane::framing::ascii {
namespace {

constexpr char DIGITS[] = "0123456789ABCDEF";

std::optional<std::uint8_t> digit_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return std::nullopt;
}

void put_hex(Bytes& out, std::uint8_t byte) {
    out.push_back(static_cast<std::uint8_t>(DIGITS[byte >> 4]));
    out.push_back(static_cast<std::uint8_t>(DIGITS[byte & 0x0F]));
}

}  // namespace

std::uint8_t lrc(std::span<const std::uint8_t> bytes) {
    // The sum wraps at 256: 01 03 gives 04 and so an LRC of FC, and adding the LRC to the sum
    // gives 0.
    std::uint8_t sum = 0;
    for (const std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
    return static_cast<std::uint8_t>(-sum);
}

Bytes frame(int unit, std::span<const std::uint8_t> pdu) {
    const auto address = static_cast<std::uint8_t>(unit);
    Bytes out;
    out.reserve(1 + 2 * (pdu.size() + 2) + 2);
    out.push_back(':');
    put_hex(out, address);
    for (const std::uint8_t b : pdu) put_hex(out, b);
    // Taking the address off the PDU's LRC gives the LRC over both without joining them: unit 1
    // and PDU 03 give FD - 01 = FC, so the frame is ":0103FC" and CR LF.
    put_hex(out, static_cast<std::uint8_t>(lrc(pdu) - address));
    out.push_back('\r');
    out.push_back('\n');
    return out;
}

Decoded decode(std::span<const std::uint8_t> received) {
    // An LF past the 513th byte is not looked at, so an overlong run that starts with ':' is
    // too_long even if it ends properly later.
    const auto window = received.first(std::min(received.size(), MAX_FRAME));
    const auto lf = std::find(window.begin(), window.end(), '\n');
    if (lf == window.end()) {
        // A wrong first byte is refused at once, without waiting for an LF that may never come.
        if (!received.empty() && received[0] != ':') return {Verdict::bad_text, 1, {}};
        return received.size() >= MAX_FRAME ? Decoded{Verdict::too_long, 0, {}} : Decoded{Verdict::need_more, 0, {}};
    }
    const std::size_t size = static_cast<std::size_t>(lf - window.begin()) + 1;
    // ':' and CR LF around an even number of hex digits.
    if (window[0] != ':' || size < 3 || window[size - 2] != '\r') return {Verdict::bad_text, size, {}};
    // The size test above keeps size - 3 from wrapping below zero. ":0103FC" with CR LF has size
    // 9, which leaves 6 digits for 3 bytes.
    const auto text = window.subspan(1, size - 3);
    if (text.size() % 2 != 0) return {Verdict::bad_text, size, {}};
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto high = digit_value(text[i]);
        const auto low = digit_value(text[i + 1]);
        if (!high || !low) return {Verdict::bad_text, size, {}};
        bytes.push_back(static_cast<std::uint8_t>(*high << 4 | *low));
    }
    // With three bytes or more, the PDU cut out below holds at least the function code.
    if (bytes.size() < 3) return {Verdict::too_short, size, {}};  // unit, function code, LRC
    if (lrc(std::span<const std::uint8_t>(bytes).first(bytes.size() - 1)) != bytes.back())
        return {Verdict::bad_check, size, {}};
    return {Verdict::frame, size, Frame{bytes[0], Bytes(bytes.begin() + 1, bytes.end() - 1), 0}};
}

namespace {

Bytes encode_request(std::uint8_t unit, std::span<const std::uint8_t> pdu, std::uint16_t) { return frame(unit, pdu); }

// The transaction id and the silence flag go unused: the frame carries no id, and its end is the
// LF.
ReplyCheck check_reply(std::span<const std::uint8_t> received, std::uint8_t unit, std::uint16_t, bool) {
    using Kind = ReplyCheck::Kind;
    Decoded decoded = decode(received);
    const auto malformed = [&](std::string why) {
        return ReplyCheck{
            .kind = Kind::malformed, .verdict = decoded.verdict, .size = decoded.size, .why = std::move(why)};
    };
    switch (decoded.verdict) {
    case Verdict::need_more: return {};
    case Verdict::frame:
        if (decoded.frame.unit != unit) {
            // Worded before the frame is moved into the result.
            std::string why = other_unit_text(decoded.frame.unit, unit);
            return {.kind = Kind::other_unit,
                    .verdict = Verdict::frame,
                    .size = decoded.size,
                    .frame = std::move(decoded.frame),
                    .why = std::move(why)};
        }
        return {
            .kind = Kind::answer, .verdict = Verdict::frame, .size = decoded.size, .frame = std::move(decoded.frame)};
    // decode hands back no frame with this verdict, so there is no unit to compare.
    case Verdict::bad_check:
        return {.kind = Kind::bad_check, .verdict = Verdict::bad_check, .size = decoded.size, .why = "bad LRC"};
    case Verdict::too_long: return malformed(fmt::format("no end of the ASCII reply frame within {} bytes", MAX_FRAME));
    case Verdict::too_short: return malformed("reply frame too short");
    // bad_text ends up here.
    default: return malformed("reply is not an ASCII frame");
    }
}

}  // namespace

const Codec CODEC{.name = "ascii",
                  .title = "ASCII",
                  .on_serial_lines = true,
                  .max_frame = MAX_FRAME,
                  .check_name = "LRC",
                  .cut_short = "no CR LF at the end of the ASCII frame",
                  .encode = encode_request,
                  .check_reply = check_reply};

}  // namespace korvane::framing::ascii
